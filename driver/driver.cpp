#include "driver/driver.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "console/escape.h"
#include "console/report.h"
#include "copy/copyfiles.h"
#include "copy/summary.h"
#include "driver/cmdline.h"
#include "platform/settings.h"
#include "platform/libc.h"
#include "platform/os.h"
#include "scan/dynarray.h"
#include "scan/scansrc.h"

const char SwitchOptions[] = "aCcDd:e:Fhj:klmnpqRruvxz?";
const char* const LongSwitches[] = {"help", "version", nullptr};

namespace {

const char UsageLine[] = "\nUsage:\ttresyn [-cCDFhknprRuvxz] [-d dir] files... [dest]\n\n";

const char HelpText[] =
    "\ta\tArchive: links as links, empty directories, directory times (extension)\n"
    "\tc\tCompare contents\n"
    "\tC\tPreserve current tree\n"
    "\td dest\tSet destination to drv/dir\n"
    "\tD\tDebug\n"
    "\te pattern\tLeave out files and directories matching pattern (extension)\n"
    "\tF\tFlatten tree\n"
    "\th\tHelp\n"
    "\tj n\tUse n worker threads (extension)\n"
    "\tk\tNever overwrite inconsistent files\n"
    "\tl\tList only: show what a run would do, change nothing (extension)\n"
    "\tm\tCreate directories without prompting\n"
    "\tn\tNever create directories\n"
    "\tp\tPrompt\n"
    "\tq\tQuiet: no line for a file found OK (extension)\n"
    "\tr\tRecurse sub-directories\n"
    "\tR\tPreserve relative tree\n"
    "\tu\tUpdate existing files only\n"
    "\tv\tVerbose, repeat for more verbosity\n"
    "\tx\tOverwrite read-only files without prompting\n"
    "\tz\tOverwrite inconsistent files without prompting\n"
    "\tfiles\tSource files/directories\n"
    "\tdir\tDestination directory \n"
    "\t@file\tRead parameters from file (extension)\n"
    "\n"
    "Version 2.8\n";

const char VersionLine[] = "tresyn Version 2.8\n";

const char CopyrightLine[] = "Copyright (c) 2026 The tresyn developers";
const char RightsLine[] =
    "Released under the MIT licence: free to use, copy, modify and distribute.";

void PutNotice(void (*put)(const char*))
{
    put(CopyrightLine);
    put("\n");
    put(RightsLine);
    put("\n");
}

// --version and --help: to the standard output, so they can be piped into
// a pager, and status 0: a run that asked for no more has done its work.
[[noreturn]] void ShowVersion()
{
    OutPuts(VersionLine);
    PutNotice(OutPuts);
    ExitProcess(0);
}

[[noreturn]] void ShowHelp()
{
    OutPuts(UsageLine);
    OutPuts(HelpText);
    PutNotice(OutPuts);
    ExitProcess(0);
}

// Keeps an -e pattern in the form the search gives names: a ':' of a host
// name comes encoded, so the pattern's must be too; '*' and '?' stay
// wildcards. A pattern names one name: a separator in it is a usage error.
void TakeExcludePattern(const char* word)
{
    std::string held;
    if (word[0] == '\0') Usage("Null argument.");
    if (strpbrk(word, "\\/"))
        Usage("An exclusion pattern matches names, not paths: %s", EscapeName(word, &held));
    std::string pattern, one;
    for (const char* p = word; *p; ++p) {
        if (*p == ':' || *p == NameEscape) {
            EncodeName(p, 1, &one);
            pattern += one;
        } else {
            pattern += *p;
        }
    }
    ExcludePatterns.push_back(std::move(pattern));
}

// Copies word into path (PathMax bytes) as the drive path it names: every
// '/' turned into '\', so arguments typed the Linux way name the same
// places, and a word that begins with '/' read as the host path it is
// (HostWordToDrivePath). -1 when the word has more than PathMax - 1
// characters (path then holds nothing usable); a host path that no drive
// holds ends the run with a usage error that names it.
int CopyWithBackslashes(char* path, const char* word)
{
    size_t len = strlen(word);
    if (word[0] == '/') {
        int result = HostWordToDrivePath(word, path, PathMax);
        if (result == -1) {
            std::string held;
            Usage("No drive holds %s", EscapeName(word, &held));
        }
        if (result == 0) return 0;
        path[0] = '\0';
        return -1;
    }
    if (len > PathMax - 1) {
        path[0] = '\0';
        return -1;
    }
    for (size_t i = 0; i <= len; ++i)
        path[i] = word[i] == '/' ? '\\' : word[i];
    return 0;
}

// Copies a destination word into dest (PathMax bytes, converted), or ends
// the run when it cannot be held.
void TakeDestination(char* dest, const char* word)
{
    if (CopyWithBackslashes(dest, word) < 0) {
        std::string head(word, strnlen(word, 60)), held;
        Usage("Destination too long: %s...", EscapeName(head.c_str(), &held));
    }
}

// A response file held a word longer than a path can be.
[[noreturn]] void OverlongWord(const char* file)
{
    std::string held;
    Usage("A word in response file %s is longer than %u characters", EscapeName(file, &held),
          static_cast<unsigned>(RespWordMax));
}

// The argument of -j: a number from 1 to MaxWorkers, or the run ends with a
// usage error.
uint16_t TakeWorkerCount(const char* text)
{
    unsigned long value = 0;
    size_t i = 0;
    for (; text[i] >= '0' && text[i] <= '9' && value <= MaxWorkers; ++i)
        value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    if (i == 0 || text[i] != '\0' || value < 1 || value > MaxWorkers)
        Usage("Worker threads must be a number from 1 to %u: %.60s", MaxWorkers, text);
    return static_cast<uint16_t>(value);
}

// A word without a drive is read on the current drive; when the working
// directory lies on no drive, that is only the first drive mapped, which
// the user never meant: a usage error that names the word.
void RequireDriveFor(const char* path)
{
    if (path[0] != '\0' && path[1] == ':') return;
    if (IsWorkDirOnDrive()) return;
    std::string held;
    Usage("The working directory is on no drive: %s", EscapeName(path, &held));
}

// A source as read: the converted path, or, when the word did not fit a
// path buffer, the word itself to report.
struct SourceWord {
    std::string path; // empty when it did not fit
    std::string word;
};

// Hands a converted source to the scanner, or, when the word did not fit a
// path buffer, reports it and skips it.
void ScanSourceWord(const SourceWord& source)
{
    if (!source.path.empty()) {
        ScanSource(source.path.c_str());
        return;
    }
    SetErrorNumber(ENAMETOOLONG);
    ReportError("scan", source.word.c_str());
}

// Keeps a source for the scan that follows the whole command line: copied,
// as a response-file word lasts only until the next NextArg.
void KeepSource(std::vector<SourceWord>* sources, const char* path, bool fits, const char* word)
{
    SourceWord source;
    if (fits)
        source.path = path;
    else
        source.word = word;
    sources->push_back(std::move(source));
}

// The sources read and not yet scanned.
std::vector<SourceWord> PendingSources;

// Scans the sources not yet scanned, in order.
void ScanPendingSources()
{
    std::vector<SourceWord> sources;
    sources.swap(PendingSources);
    for (const SourceWord& source : sources)
        ScanSourceWord(source);
}

} // namespace

unsigned CopyWorkers;

void RunCopyPhase()
{
    // Below the directory the user named, no link is followed.
    SetDestinationDir(DestPath);
    // The sources still to scan are scanned by the copy phase, whose
    // workers begin on the first files meanwhile.
    CopyFiles(CopyWorkers, PendingSources.empty() ? nullptr : ScanPendingSources);
    if (Quiet || ListOnly) WriteSummary();
}

unsigned WorkersFor(unsigned count)
{
    if (count == 0) {
        count = QueryProcessorCount();
        if (count > DefaultWorkersCap) count = DefaultWorkersCap;
    }
    return count > 1 ? count - 1 : 0;
}

void ParseCommandLine(int argc, char** argv)
{
    ReadCommandLine(argc, argv);
    ScanSources();
}

void ScanSources()
{
    // A descent may read directories ahead with as many helpers as the copy
    // phase has workers; -j 1 reads each itself. They end with the scan.
    if (Recurse) StartSearchHelpers(CopyWorkers);
    ScanPendingSources();
    StopSearchHelpers();
}

void ReadCommandLine(int argc, char** argv)
{
    if (argc == 1) Usage(nullptr);
    DynArrayInit(&FileList, sizeof(const char*));

    for (;;) {
        int ch = GetSwitch(argc, argv, SwitchOptions, LongSwitches);
        if (ch == -1) break;
        if (ch == SwitchLong) {
            if (strcmp(SwitchArg, "version") == 0) ShowVersion();
            ShowHelp();
        }
        switch (ch) {
        case 'a': Archive = 1; break;
        case 'C': idCopyHow = CopyCurrentTree; break;
        case 'c': CompareContents = 1; break;
        case 'D': DebugTrace = 1; break;
        case 'd': TakeDestination(DestPath, SwitchArg); break;
        case 'e': TakeExcludePattern(SwitchArg); break;
        case 'F': idCopyHow = CopyFlatten; break;
        case 'h': Usage(nullptr);
        case 'j': WorkerCount = TakeWorkerCount(SwitchArg); break;
        case 'k': NoOverwriteInconsistent = 1; break;
        case 'l': ListOnly = 1; break;
        case 'm': AutoMkDir = 1; break;
        case 'n': NeverMkDir = 1; break;
        case 'p': PromptEach = 1; break;
        case 'q': Quiet = 1; break;
        case 'R': idCopyHow = CopyRelativeTree; break;
        case 'r': Recurse = 1; break;
        case 'u': UpdateOnly = 1; break;
        case 'v': ++Verbosity; break;
        case 'x': OverwriteReadOnly = 1; break;
        case 'z': OverwriteInconsistent = 1; break;
        case '?': Usage(nullptr);
        default:
            if (const char* file = OverlongResponseFile()) OverlongWord(file);
            Usage(""); // GetSwitch has written its message
        }
    }

    // A drive map that can not be right would only make every source find
    // nothing; say which entry before any source is looked at.
    char mapFault[PathMax];
    if (CheckDriveMap(mapFault, sizeof mapFault) != 0) Usage("%s", mapFault);
    if (DestPath[0]) RequireDriveFor(DestPath);

    CopyWorkers = WorkersFor(WorkerCount);

    // The candidate is a copy: a response-file word lasts only until the
    // next NextArg.
    char destCandidate[PathMax];
    bool haveCandidate = false;
    char path[PathMax];
    // Sources are scanned once the command line has been read whole and
    // found valid, so a usage error stands alone, as the system writes it.
    std::vector<SourceWord> sources;
    while (const char* word = NextArg(argc, argv)) {
        std::string held;
        if (word[0] == '-') Usage("Unexpected switch %s", EscapeName(word, &held));
        if (haveCandidate) Usage("%s is a directory", EscapeName(destCandidate, &held));
        if (word[0] == '\0') Usage("Null argument.");
        bool fits = CopyWithBackslashes(path, word) == 0;
        // (A host path that does not fit is reported as too long.)
        if (fits || word[0] != '/') RequireDriveFor(fits ? path : word);
        if (DestPath[0]) {
            KeepSource(&sources, path, fits, word);
            continue;
        }
        size_t len = strlen(word);
        char last = word[len - 1];
        if (len >= 2 && (last == '\\' || last == '/' || last == ':')) {
            TakeDestination(destCandidate, word);
            haveCandidate = true;
            continue;
        }
        if (fits && IsDirectory(path)) {
            memcpy(destCandidate, path, strlen(path) + 1);
            haveCandidate = true;
            continue;
        }
        KeepSource(&sources, path, fits, word);
    }
    if (const char* file = OverlongResponseFile()) OverlongWord(file);

    if (haveCandidate)
        memcpy(DestPath, destCandidate, strlen(destCandidate) + 1);
    else if (DestPath[0] == '\0')
        Usage("DestPath not set");
    // A copy was asked for and none can happen (the destination forgotten:
    // "tresyn -r src" takes src for it).
    if (sources.empty()) Usage("No source named.");

    // DestPathSize leaves room for this one character.
    size_t len = strlen(DestPath);
    if (DestPath[len - 1] != '\\' && DestPath[len - 1] != ':') {
        DestPath[len] = '\\';
        DestPath[len + 1] = '\0';
    }

    PendingSources.swap(sources);
}

void Usage(const char* format, ...)
{
    if (format && format[0]) {
        va_list args;
        va_start(args, format);
        ErrPuts("\n");
        ErrVPrintf(format, args);
        ErrPuts("\n");
        va_end(args);
    }
    ErrPuts(UsageLine);
    if (!format) {
        ErrPuts(HelpText);
        PutNotice(ErrPuts);
    }
    ExitProcess(255);
}

int FinalStatus()
{
    if (ExitCode != 0) return ExitCode;
    return ReportCount != 0 ? 1 : 0;
}
