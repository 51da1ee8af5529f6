// The source scanner: a file pass for the files of the spec's directory, a
// pass over the directories that a wildcard directory component matches,
// and with -r a pass that descends into every sub-directory. Each descent is
// a call of its own at the next search level.
#include "scan/scansrc.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "console/escape.h"
#include "console/progress.h"
#include "console/report.h"
#include "platform/settings.h"
#include "platform/libc.h"
#include "platform/os.h"
#include "scan/dynarray.h"
#include "scan/findfile.h"
#include "scan/leftout.h"
#include "scan/qualify.h"

DynArray FileList;
int16_t ScanDepth;
bool RootPending;

namespace {

constexpr uint16_t AllEntries =
    FileReadOnly | FileHidden | FileSystem | FileDirectory | FileArchived;
constexpr const char* NothingFound = "Nothing matches it";

// What the top-level call of the argument being scanned has seen.
struct SourceScan {
    bool found = false;   // a file was added to the list
    std::string wildRoot; // the source root of a spec with a wildcard
                          // directory; empty for any other spec
};
SourceScan Source;

enum Pass { FilePass, WildDirPass, RecursePass };

// One call's state: the spec as it now stands and what the passes need.
struct ScanState {
    std::string spec;
    long prefixEnd = -1;   // last separator before the pattern, -1: none
    std::string remainder; // appended to every child spec
    bool needDirItem = true;
    bool dirFailed = false;           // the directory item could not be made
    bool dirFound = false;            // the file pass found the directory there
    std::vector<std::string> leftOut; // names the file pass left out
};

void (*ScanListener)(void* context) = nullptr;
void* ScanListenerContext = nullptr;

void AppendPointer(const char* item)
{
    // A lost item would put later names under the wrong directory.
    if (DynArrayAppend(&FileList, nullptr, &item) != DynArrayOk) Fatal("Can not grow FileList");
    if (Verbosity != 0) ShowScanProgress(0, FileList.count);
    if (ScanListener) ScanListener(ScanListenerContext);
}

void AppendItem(const char* text, size_t length)
{
    char* copy = static_cast<char*>(HeapAlloc(length + 1));
    if (copy == nullptr) Fatal("Can not malloc item");
    memcpy(copy, text, length);
    copy[length] = 0;
    if (DebugTrace) {
        std::string held;
        ErrPrintf("A: %s\n", EscapeName(copy, &held));
    }
    AppendPointer(copy);
}

std::string DirectoryPart(const ScanState& state)
{
    return state.spec.substr(0, static_cast<size_t>(state.prefixEnd + 1));
}

void ReportTooLong(const std::string& path)
{
    SetErrorNumber(ENAMETOOLONG);
    ReportError("scan", path.substr(0, PathMax - 1).c_str());
}

// The directory item of this call, preceded by the group's root marker and
// source root when the group has none yet. false when it does not fit.
bool AppendDirectoryItem(const ScanState& state)
{
    // Not on the stack: inlined into the search, a path buffer there would
    // be paid at every level of a deep descent. The scanner runs on one
    // thread and this does not recurse.
    static char dir[PathMax];
    int start = QualifyDir(dir, state.spec.c_str());
    if (start < 0) return false;
    size_t length = strlen(dir);
    if (state.prefixEnd >= 0 && state.spec[state.prefixEnd] != ':' && state.prefixEnd >= start) {
        size_t count = static_cast<size_t>(state.prefixEnd - start + 1);
        if (length + count > PathMax - 1) return false;
        memcpy(dir + length, state.spec.data() + start, count);
        length += count;
        dir[length] = 0;
    }

    if (RootPending) {
        RootPending = false;
        AppendPointer(nullptr);
        if (!Source.wildRoot.empty()) {
            AppendItem(Source.wildRoot.data(), Source.wildRoot.size());
            AppendItem(dir, length);
            return true;
        }
        // One directory component per level of descent: the directory that
        // the top-level call searched ends ScanDepth backslashes back.
        long passed = 0;
        long rootEnd = -1;
        for (long i = static_cast<long>(length) - 1; i >= 0; --i) {
            if (dir[i] == '\\' && ++passed == ScanDepth) {
                rootEnd = i;
                break;
            }
        }
        if (rootEnd < 0) Fatal("Record Top");
        AppendItem(dir, static_cast<size_t>(rootEnd + 1));
    }
    AppendItem(dir, length);
    return true;
}

// True when the spec's file pattern, at the top level, names one entry
// rather than matching many.
bool NamedDirectly(const ScanState& state)
{
    return ScanDepth == 1 &&
           state.spec.find_first_of("*?", static_cast<size_t>(state.prefixEnd + 1)) ==
               std::string::npos;
}

// An entry the file pass met that is no file: left out, or, when the user
// named it alone, a failure that says what it is.
void HandleOther(ScanState& state, const FindRec& record)
{
    std::string path = DirectoryPart(state) + record.name;
    if (NamedDirectly(state)) {
        std::string reason = std::string("It is ") + KindText(record.kind) + ", not a file";
        ReportReason("scan", path.c_str(), reason.c_str());
        return;
    }
    NoteLeftOut(path.c_str(), record.kind);
    state.leftOut.emplace_back(record.name);
}

// A link to a directory that a descending pass matched: never followed.
void PassLink(ScanState& state, const FindRec& record)
{
    if (record.kind != EntryLinkToDir) return;
    for (const std::string& name : state.leftOut)
        if (name == record.name) return; // the file pass named it
    NoteLeftOut((DirectoryPart(state) + record.name).c_str(), record.kind);
}

// The directory item of this call, once: before its first file, or under
// -a for the directory alone.
void NeedDirectoryItem(ScanState& state)
{
    Source.found = true;
    if (!state.needDirItem) return;
    state.needDirItem = false;
    if (!AppendDirectoryItem(state)) {
        state.dirFailed = true;
        ReportTooLong(state.spec);
    }
}

void HandleFile(ScanState& state, const char* name)
{
    NeedDirectoryItem(state);
    if (!state.dirFailed) AppendItem(name, strlen(name));
}

void Descend(const ScanState& state, const char* name)
{
    std::string child = DirectoryPart(state) + name + '\\' + state.remainder;
    if (child.size() > PathMax - 1) {
        ReportTooLong(child);
        return;
    }
    FindLevelPush();
    ScanSource(child.c_str());
    FindLevelPop();
}

// One search of the spec as it stands. false when the search failed for a
// cause other than that nothing matches, which has then been reported.
bool RunSearch(ScanState& state, Pass pass, uint16_t attributes)
{
    std::string held;
    if (DebugTrace) ErrPrintf("S: %s\n", EscapeName(state.spec.c_str(), &held));
    // A search can take long on a slow disk: what waits is written out.
    ErrFlushIfStale();
    FindRec record;
    uint32_t code = NoError;
    int found = FindFirstOrRoot(state.spec.c_str(), attributes, &record, &code);
    if (pass == FilePass) state.dirFound = found == FindOk || code == ErrorNoMoreFiles;
    if (found != FindOk) {
        if (!IsNothingFound(code)) {
            // An unreadable directory, a path too long for the host: what
            // it holds is not copied, so the run must not pass for whole.
            ReportOsError("scan", state.spec.c_str(), code);
            return false;
        }
        if (Verbosity >= 2 && pass != WildDirPass)
            ErrPrintf("Find first failed for %s\n", EscapeName(state.spec.c_str(), &held));
        return true;
    }
    do {
        // Left out by -e: a directory of that name is never descended into.
        if (record.name[0] != 0 && !ExcludePatterns.empty() && IsExcludedName(record.name))
            continue;
        if (DebugTrace)
            ErrPrintf("%c: %s\n", (record.attributes & FileDirectory) ? 'D' : 'F',
                      EscapeName(record.name, &held));
        if (pass == FilePass) {
            // The only directory the file pass meets is the made-up entry
            // of a drive root: a directory is never listed as a file, so a
            // root behaves as any directory named the same way.
            if ((record.attributes & FileDirectory) != 0) continue;
            // Under -a a link is copied as a link, whatever it points to.
            if ((record.attributes & FileSystem) != 0 && record.kind != EntryLink)
                HandleOther(state, record);
            else
                HandleFile(state, record.name);
        } else if ((record.attributes & FileDirectory) && !IsDotName(record.name) &&
                   record.name[0] != 0) {
            // (An empty name is the made-up root entry: nothing below it.)
            Descend(state, record.name);
        } else if ((record.attributes & FileSystem) != 0) {
            PassLink(state, record);
        }
    } while (FindNext(&record) == FindOk);
    return true;
}

// The source root of a top-level spec with a wildcard directory: the
// directory before the wildcard component, qualified (E:\ for E:\a*\*.txt),
// which every directory the spec reaches lies below. prefixEnd is the
// separator before that component (-1: none). Empty when it does not fit.
std::string WildSourceRoot(const std::string& spec, long prefixEnd)
{
    char dir[PathMax];
    int start = QualifyDir(dir, spec.c_str());
    if (start < 0) return std::string();
    std::string root = dir;
    if (prefixEnd >= start && spec[static_cast<size_t>(prefixEnd)] != ':')
        root.append(spec, static_cast<size_t>(start), static_cast<size_t>(prefixEnd - start + 1));
    if (root.size() > PathMax - 1) return std::string();
    return root;
}

// The directory a top-level spec names before its first component with a
// wildcard, up to the separator or drive colon that ends it ("" for a spec
// in the current directory). The scan and the copy take it as named, and
// reach what lies below it with no link followed on the way.
std::string NamedRoot(const std::string& spec)
{
    size_t wild = spec.find_first_of("*?");
    size_t end = wild == std::string::npos ? spec.size() : wild;
    size_t cut = end == 0 ? std::string::npos : spec.find_last_of("\\/:", end - 1);
    return cut == std::string::npos ? std::string() : spec.substr(0, cut + 1);
}

void ScanSpec(ScanState& state)
{
    std::string& spec = state.spec;
    long lastSep = -1;
    long wildDirEnd = -1;
    int16_t wild = WildNone;
    for (size_t i = 0;; ++i) {
        char ch = spec.c_str()[i];
        if (ch == ':') {
            lastSep = static_cast<long>(i);
        } else if (ch == '*' || ch == '?') {
            wild = WildInName;
        } else if (ch == '\\') {
            state.prefixEnd = lastSep;
            lastSep = static_cast<long>(i);
            if (wild == WildInName) {
                wild = WildInDir;
                wildDirEnd = static_cast<long>(i);
                break;
            }
        } else if (ch == 0) {
            state.prefixEnd = lastSep;
            break;
        }
    }

    bool listed = true;
    // The file pass lists system entries too, so that those it leaves out
    // are told about.
    if (wild != WildInDir) listed = RunSearch(state, FilePass, FileSystem);
    // Under -a every directory a descent reaches is an item of its own, made
    // at the destination and given its time even with no file. The one the
    // source names is the group's root item, which comes with the first
    // file or directory found: a source that finds neither adds nothing.
    if (Archive && ScanDepth > 1 && wild != WildInDir && listed && state.dirFound)
        NeedDirectoryItem(state);
    if (wild == WildInDir) {
        if (ScanDepth == 1) Source.wildRoot = WildSourceRoot(spec, state.prefixEnd);
        state.remainder = spec.substr(static_cast<size_t>(wildDirEnd + 1));
        spec.resize(static_cast<size_t>(wildDirEnd));
        RunSearch(state, WildDirPass, AllEntries);
    }
    // A directory that could not be searched for files fails the same way
    // for sub-directories: one report is enough.
    if (wild != WildInDir && Recurse && listed) {
        size_t patternStart = static_cast<size_t>(state.prefixEnd + 1);
        state.remainder = spec.substr(patternStart);
        spec.resize(patternStart);
        spec += '*';
        RunSearch(state, RecursePass, AllEntries);
    }
}

// A top-level spec that added no file and has no other report. A directory
// named by itself lists none of its files: the report says how to name
// what it holds.
void ReportNothingAdded(const char* spec)
{
    if (strpbrk(spec, "*?") != nullptr || !IsDirectory(spec)) {
        ReportReason("scan", spec, NothingFound);
        return;
    }
    std::string hint = spec;
    if (hint.back() != '\\' && hint.back() != ':') hint += '\\';
    hint += '*';
    std::string held;
    std::string reason = "It is a directory: name what it holds, as ";
    reason += EscapeName(hint.c_str(), &held);
    ReportReason("scan", spec, reason.c_str());
}

} // namespace

void ScanSource(const char* spec)
{
    ++ScanDepth;
    uint32_t reportsBefore = ReportCount;
    if (ScanDepth == 1) {
        RootPending = true;
        Source = SourceScan();
        if (Verbosity != 0) ShowScanProgress(0, FileList.count);
    }

    size_t length = strnlen(spec, PathMax);
    if (length > PathMax - 1) {
        ReportTooLong(std::string(spec, PathMax - 1));
    } else {
        ScanState state;
        state.spec.assign(spec, length);
        // A root that can not be opened is not there to search either: the
        // search says so.
        if (ScanDepth == 1) RegisterSourceRoot(NamedRoot(state.spec).c_str());
        ScanSpec(state);
    }

    --ScanDepth;
    if (ScanDepth == 0) {
        // A source that finds nothing is no success, unless a report has
        // already said why.
        if (!Source.found && ReportCount == reportsBefore) ReportNothingAdded(spec);
        DynArrayCompact(&FileList);
        if (Verbosity != 0 && FileList.count != 0) ShowScanProgress(1, FileList.count);
    }
}

void SetScanListener(void (*listener)(void* context), void* context)
{
    ScanListener = listener;
    ScanListenerContext = context;
}

void ResetFileList()
{
    for (uint32_t i = 0; i < FileList.count; ++i)
        HeapFree(*static_cast<char**>(DynArrayGet(&FileList, i)));
    HeapFree(FileList.data);
    DynArrayInit(&FileList, sizeof(const char*));
}

void ResetScanner()
{
    ResetFileList();
    ForgetSourceRoots();
    ScanDepth = 0;
    RootPending = false;
}
