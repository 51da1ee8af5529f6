// Settings: set once by the switches, read-only afterwards. They sit at the
// bottom layer, beside the platform, so that every subsystem can read them
// without reaching up into the driver that sets them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/libc.h"

enum CopyHow : uint8_t {
    CopyFullTree = 0,     // DestPath + the whole source directory path
    CopyFlatten = 1,      // -F: DestPath alone
    CopyRelativeTree = 2, // -R: DestPath + the path below the source root
    CopyCurrentTree = 3,  // -C: DestPath + the root's last component + below
};

extern uint8_t idCopyHow;
extern uint8_t CompareContents;         // -c
extern uint8_t DebugTrace;              // -D
extern uint8_t NoOverwriteInconsistent; // -k
extern uint8_t AutoMkDir;               // -m
extern uint8_t NeverMkDir;              // -n
extern uint8_t PromptEach;              // -p
extern uint8_t Recurse;                 // -r
extern uint8_t UpdateOnly;              // -u
extern uint8_t Verbosity;               // -v, once per occurrence
extern uint8_t OverwriteReadOnly;       // -x
extern uint8_t OverwriteInconsistent;   // -z
extern uint8_t ListOnly;                // -l: decide and show, change nothing
extern uint8_t Quiet;                   // -q: no line for a file found OK
// -a: links copied as links (never followed: every call on a source name
// sees a symbolic link as itself), every directory the walk reaches made,
// and each given its source's time once everything below it is done.
extern uint8_t Archive;

// -e: name patterns with the search's wildcards, in the form the search
// gives names (os.h: a ':' of a host name encoded). Never holds '\'.
extern std::vector<std::string> ExcludePatterns;

// True when the name of one entry (encoded, as the search gives it) matches
// an -e pattern: the scan leaves it out, and never reads a directory of
// that name.
bool IsExcludedName(const char* name);

// -j: the threads that do the copy phase's work, the walker one of them (1:
// none besides it); 0 until set, which means the processors the process
// may run on, up to DefaultWorkersCap. The walker is a thread of its own,
// so n processors are kept busy by n threads, not n + 1.
extern uint16_t WorkerCount;
constexpr unsigned MaxWorkers = 256;
constexpr unsigned DefaultWorkersCap = 9;

// The destination directory: up to PathMax - 1 characters, the backslash
// that the driver may add at its end, and the terminator. Ends in '\' or
// ':' once the command line is read.
constexpr size_t DestPathSize = PathMax + 1;
extern char DestPath[DestPathSize];

// Exit status: 0, or 254 after a confirmed Abort.
extern uint16_t ExitCode;

// Tests only: every setting, DestPath and ExitCode back to their values at
// program start.
void ResetSettings();
