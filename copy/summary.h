// The summary of a run with -q or -l: what became of its files, the bytes
// written and the time taken, on one line written through the console
// writer.
#pragma once

#include <cstdint>
#include <string>

// What became of one file of the copy list, as its line said.
enum FileOutcome : uint8_t {
    OutcomeCreated,  // " created" (under -l: would be)
    OutcomeCopied,   // " copied" (under -l: would be)
    OutcomeOk,       // " OK"
    OutcomeFailed,   // a "Can not" report on its line
    OutcomeAnswered, // left as it was by an answer: n or q, or none at the end of input
    OutcomeLeft,     // left as it was by the switches: -u, -n, -k, a question under -l
};

struct RunTally {
    uint32_t created = 0;
    uint32_t copied = 0;
    uint32_t ok = 0;
    uint32_t failed = 0;
    uint32_t answered = 0; // left by an answer
    uint64_t bytes = 0;    // written (under -l: that a run would write)
};

extern RunTally Tally;

// Starts the run's clock; at program start.
void StartRunClock();

// Counts one file's outcome; bytes is its size for a created or copied
// file, else ignored.
void CountOutcome(FileOutcome outcome, uint64_t bytes);

// The summary's text, without a line end: "Summary: 3 created, 1 copied,
// 120 OK, 0 failed, 1 left by an answer, 2 not copied for their kind, 5120
// bytes written, 1.2 seconds." Under listOnly it begins "List only:" and
// says "bytes to write". Each piece after the first begins with a blank and
// is separated by '\n' here, so the writer may wrap between pieces and
// never inside one.
std::string FormatSummary(const RunTally& tally, uint32_t leftOut, int64_t elapsedNs,
                          bool listOnly);

// Writes the summary on a line of its own (ListOnly from the settings, the
// left-out count from the scan, the time since StartRunClock).
void WriteSummary();

// Tests only: the tally back to zero.
void ResetTally();
