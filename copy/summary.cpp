// The run's summary line.
#include "copy/summary.h"

#include <cinttypes>
#include <cstdio>

#include "console/conout.h"
#include "platform/libc.h"
#include "platform/settings.h"
#include "scan/leftout.h"

// Outcomes are added up in Tally file by file, and at the end the counts and the time since
// StartNs become text that goes to the console piece by piece. StartRunClock has to come before
// WriteSummary, or the time is measured from the clock's zero.
RunTally Tally;

namespace {

int64_t StartNs;

void AddPiece(std::string* text, const char* format, uint64_t value)
{
    // The longest piece, a 20-digit count not copied for its kind, takes 49 bytes with its
    // terminator.
    char piece[64];
    snprintf(piece, sizeof piece, format, value);
    if (!text->empty()) *text += '\n';
    *text += piece;
}

} // namespace

void StartRunClock()
{
    StartNs = GetMonotonicNs();
}

void CountOutcome(FileOutcome outcome, uint64_t bytes)
{
    switch (outcome) {
    case OutcomeCreated:
        ++Tally.created;
        Tally.bytes += bytes;
        break;
    case OutcomeCopied:
        ++Tally.copied;
        Tally.bytes += bytes;
        break;
    case OutcomeOk: ++Tally.ok; break;
    case OutcomeFailed: ++Tally.failed; break;
    case OutcomeAnswered: ++Tally.answered; break;
    // Added to no count, so the summary's numbers can come to less than the files walked.
    case OutcomeLeft: break;
    }
}

std::string FormatSummary(const RunTally& tally, uint32_t leftOut, int64_t elapsedNs, bool listOnly)
{
    std::string text = listOnly ? "List only:" : "Summary:";
    AddPiece(&text, " %" PRIu64 " created,", tally.created);
    AddPiece(&text, " %" PRIu64 " copied,", tally.copied);
    AddPiece(&text, " %" PRIu64 " OK,", tally.ok);
    AddPiece(&text, " %" PRIu64 " failed,", tally.failed);
    AddPiece(&text, " %" PRIu64 " left by an answer,", tally.answered);
    AddPiece(&text, " %" PRIu64 " not copied for their kind,", leftOut);
    AddPiece(&text, listOnly ? " %" PRIu64 " bytes to write," : " %" PRIu64 " bytes written,",
             tally.bytes);
    // A negative time would put a minus sign after the point: -5 tenths would print as 0.-5.
    if (elapsedNs < 0) elapsedNs = 0;
    // Tenths of a second, rounded down: a run never looks shorter than
    // it was by more than that.
    char piece[64];
    // For example, 1290000000 ns gives 12 tenths, written as 1.2.
    int64_t tenths = elapsedNs / 100000000;
    snprintf(piece, sizeof piece, "\n %" PRId64 ".%d seconds.", tenths / 10,
             static_cast<int>(tenths % 10));
    text += piece;
    return text;
}

void WriteSummary()
{
    std::string text = FormatSummary(Tally, LeftOutCount, GetMonotonicNs() - StartNs, ListOnly);
    ConBreak();
    size_t start = 0;
    while (start <= text.size()) {
        // The last piece has no newline: end becomes the size, and start then passes it, which
        // ends the loop.
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        ConPuts(text.substr(start, end - start).c_str());
        start = end + 1;
    }
    ConBreak();
}

void ResetTally()
{
    Tally = RunTally();
}
