/*
 * Gives the settings their storage and starting values, all zero or empty by static
 * initialization, which ResetSettings restores by hand.
 */
#include "platform/settings.h"

#include <cstring>

#include "platform/os.h"

uint8_t idCopyHow;
uint8_t CompareContents;
uint8_t DebugTrace;
uint8_t NoOverwriteInconsistent;
uint8_t AutoMkDir;
uint8_t NeverMkDir;
uint8_t PromptEach;
uint8_t Recurse;
uint8_t UpdateOnly;
uint8_t Verbosity;
uint8_t OverwriteReadOnly;
uint8_t OverwriteInconsistent;
uint8_t ListOnly;
uint8_t Quiet;
uint8_t Archive;
std::vector<std::string> ExcludePatterns;
uint16_t WorkerCount;

char DestPath[DestPathSize];
uint16_t ExitCode;

// A variable added above needs a line here too, or the value one test sets leaks into the next.
void ResetSettings()
{
    idCopyHow = CopyFullTree;
    CompareContents = 0;
    DebugTrace = 0;
    NoOverwriteInconsistent = 0;
    AutoMkDir = 0;
    NeverMkDir = 0;
    PromptEach = 0;
    Recurse = 0;
    UpdateOnly = 0;
    Verbosity = 0;
    OverwriteReadOnly = 0;
    OverwriteInconsistent = 0;
    ListOnly = 0;
    Quiet = 0;
    Archive = 0;
    ExcludePatterns.clear();
    WorkerCount = 0;
    memset(DestPath, 0, sizeof DestPath);
    ExitCode = 0;
}

bool IsExcludedName(const char* name)
{
    // The first match decides, so the order of the patterns does not matter; an empty list
    // excludes nothing.
    for (const std::string& pattern : ExcludePatterns)
        if (MatchesNamePattern(pattern.c_str(), name)) return true;
    return false;
}
