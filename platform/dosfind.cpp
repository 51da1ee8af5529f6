// Directory search over the host file system: the matching entries of one
// directory, read once, sorted by name and handed out one per call.
#include "platform/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "platform/errmap.h"
#include "platform/faults.h"
#include "platform/hostat.h"
#include "platform/linkowner.h"
#include "platform/readahead.h"
#include "platform/libc.h"

namespace {

constexpr uint32_t ListingBits = FileHidden | FileSystem | FileDirectory;

struct FoundEntry {
    std::string name;
    uint32_t attributes;
    uint64_t size;
    int64_t mtime;
    bool hasStatus; // size, time and the read-only bit were asked for
    uint8_t kind;   // EntryKind
};

struct OpenSearch {
    bool inUse = false;
    std::vector<FoundEntry> entries;
    size_t next = 0;
};

// Handle h is Searches[h - 1]; freed slots are taken again first.
std::vector<OpenSearch> Searches;

bool HasWildcard(const char* text)
{
    return strpbrk(text, "*?") != nullptr;
}

// The bytes of the name's character at name: two for an encoded pair.
size_t UnitLength(const char* name)
{
    return DecodedNameByte(name) >= 0 ? 2 : 1;
}

// '*' any run (dots included), '?' exactly one character; an encoded pair
// (os.h) is one character, matched only by itself, '?' or '*'.
bool MatchGlob(const char* pattern, const char* name)
{
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name != 0) {
        size_t unit = UnitLength(name);
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?') {
            ++pattern;
            name += unit;
        } else if (strncmp(pattern, name, unit) == 0) {
            pattern += unit;
            name += unit;
        } else if (star != nullptr) {
            pattern = star + 1;
            resume += UnitLength(resume);
            name = resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*')
        ++pattern;
    return *pattern == 0;
}

// A trailing ".*" also matches a name without a dot, so "*.*" lists all.
bool MatchPattern(const std::string& pattern, const char* name)
{
    if (MatchGlob(pattern.c_str(), name)) return true;
    size_t length = pattern.size();
    if (length >= 2 && pattern.compare(length - 2, 2, ".*") == 0 && strchr(name, '.') == nullptr)
        return MatchGlob(pattern.substr(0, length - 2).c_str(), name);
    return false;
}

bool Listed(uint32_t attributes, uint32_t mask)
{
    return (attributes & ListingBits & ~mask) == 0;
}

// One name of a directory as read, with its status looked up at most once.
struct RawEntry {
    std::string name;
    unsigned char type; // d_type, DT_UNKNOWN when none
    bool looked = false;
    bool present = false;
    int lookError = 0; // errno of a failed look-up
    uint8_t kind = EntryPlain;
    struct stat st;
};

// The last directory read, kept for the search that follows it at once:
// the scanner searches each directory for files and then, with -r, for
// sub-directories, and the second search need not read it again.
struct DirListing {
    DIR* dir = nullptr;
    std::string hostDir;
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime = {};
    bool reusable = false;         // one reuse only, so nothing grows stale
    std::vector<RawEntry> entries; // sorted by name
};

DirListing LastDir;

// What an entry of this mode is, a link not yet told apart.
uint8_t KindOf(mode_t mode)
{
    if (S_ISFIFO(mode)) return EntryFifo;
    if (S_ISSOCK(mode)) return EntrySocket;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return EntryDevice;
    return EntryPlain;
}

// The entry's status, a link to a regular file standing for that file.
// Looked up relative to dirFd when there is one, else by path.
bool LookUp(int dirFd, const char* path, RawEntry* raw)
{
    if (raw->looked) return raw->present;
    raw->looked = true;
    const char* name = raw->name.c_str();
    struct stat st;
    int r = dirFd >= 0 ? fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) : lstat(path, &st);
    if (r != 0) {
        raw->lookError = errno;
        return false;
    }
    raw->kind = KindOf(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
        // A link to a file stands for the file; any other link is a system
        // entry, so a descent never follows a link into a directory. As
        // root, a link to a file that its owner could not read is one too,
        // as the copy would find it.
        struct stat target;
        int t = dirFd >= 0 ? fstatat(dirFd, name, &target, 0) : stat(path, &target);
        bool readable =
            t == 0 && S_ISREG(target.st_mode) &&
            LinkOwnerMayRead(dirFd >= 0 ? dirFd : AT_FDCWD, dirFd >= 0 ? name : path, st);
        if (readable) st = target;
        raw->kind = t != 0                    ? EntryDanglingLink
                    : readable                ? EntryPlain
                    : S_ISREG(target.st_mode) ? EntryLinkDenied
                    : S_ISDIR(target.st_mode) ? EntryLinkToDir
                                              : EntryLinkToOther;
    }
    raw->st = st;
    raw->present = true;
    return true;
}

// The attributes that the entry's kind alone gives.
uint32_t KindAttributes(mode_t mode)
{
    if (S_ISREG(mode)) return FileArchived;
    if (S_ISDIR(mode)) return FileDirectory;
    return FileSystem;
}

// Fills entry for raw, or false when the mask does not list it (or it
// vanished). A name is an ordinary name whatever it begins with: Linux has
// no hidden attribute. Where the directory read tells the kind (a regular
// file, a directory, a FIFO, socket or device) and the caller does not want
// the status, no status call is made; links and entries of unknown kind are
// always looked at, since only their target tells what they stand for.
bool MakeEntry(int dirFd, const char* path, RawEntry* raw, uint32_t mask, bool wantStatus,
               FoundEntry* entry)
{
    uint32_t kind = 0;
    uint8_t entryKind = EntryPlain;
    bool known = true;
    switch (raw->type) {
    case DT_DIR: kind = FileDirectory; break;
    case DT_REG: kind = FileArchived; break;
    case DT_FIFO: entryKind = EntryFifo; break;
    case DT_SOCK: entryKind = EntrySocket; break;
    case DT_CHR:
    case DT_BLK: entryKind = EntryDevice; break;
    default: known = false; break;
    }
    if (entryKind != EntryPlain) kind = FileSystem;
    // The status call is spared for entries that cannot be listed anyway.
    if (kind != 0 && !Listed(kind, mask)) return false;

    EncodeName(raw->name.data(), raw->name.size(), &entry->name);
    entry->size = 0;
    entry->mtime = 0;
    entry->hasStatus = wantStatus;
    entry->kind = entryKind;
    if (known && !wantStatus) {
        entry->attributes = kind;
        return true;
    }

    if (!LookUp(dirFd, path, raw)) return false;
    entry->kind = raw->kind;
    const struct stat& st = raw->st;
    uint32_t attributes = KindAttributes(st.st_mode);
    if (!Listed(attributes, mask)) return false;
    if (!wantStatus) {
        entry->attributes = attributes;
        return true;
    }
    if ((st.st_mode & S_IWUSR) == 0 && !S_ISLNK(st.st_mode)) attributes |= FileReadOnly;
    entry->attributes = attributes;
    entry->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    entry->mtime = static_cast<int64_t>(st.st_mtime);
    return true;
}

// Reads hostDir (whose status is st) into LastDir, unless LastDir holds it
// unchanged and may be used once more. 0 or a code.
uint32_t ReadListing(const std::string& hostDir, const struct stat& st)
{
    if (LastDir.reusable && LastDir.dir != nullptr && LastDir.hostDir == hostDir &&
        LastDir.dev == st.st_dev && LastDir.ino == st.st_ino &&
        LastDir.mtime.tv_sec == st.st_mtim.tv_sec && LastDir.mtime.tv_nsec == st.st_mtim.tv_nsec) {
        LastDir.reusable = false;
        return NoError;
    }
    if (LastDir.dir != nullptr) closedir(LastDir.dir);
    LastDir = DirListing();
    DIR* dir = OpenListing(hostDir);
    if (dir == nullptr) return CodeForErrno(errno, ErrnoSearch);
    std::vector<ListedName> names;
    bool belowQueued;
    if (!TakeReadAhead(hostDir, dirfd(dir), &names, &belowQueued)) {
        // A read that fails half way is no listing: the names after it are
        // lost.
        if (int err = ReadSortedNames(dir, &names)) {
            closedir(dir);
            return CodeForErrno(err, ErrnoSearch);
        }
    }
    if (!belowQueued) ReadAheadBelow(hostDir, names);
    LastDir.entries.resize(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        LastDir.entries[i].name = std::move(names[i].name);
        LastDir.entries[i].type = names[i].type;
    }
    LastDir.dir = dir;
    LastDir.hostDir = hostDir;
    LastDir.dev = st.st_dev;
    LastDir.ino = st.st_ino;
    LastDir.mtime = st.st_mtim;
    LastDir.reusable = true;
    return NoError;
}

void PackTime(int64_t seconds, uint16_t* date, uint16_t* time)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm local;
    if (localtime_r(&t, &local) == nullptr || local.tm_year + 1900 < 1980) {
        *date = (1 << 5) | 1;
        *time = 0;
        return;
    }
    if (local.tm_year + 1900 > 2107) {
        *date = (127 << 9) | (12 << 5) | 31;
        *time = (23 << 11) | (59 << 5) | 29;
        return;
    }
    *date = static_cast<uint16_t>(((local.tm_year + 1900 - 1980) << 9) | ((local.tm_mon + 1) << 5) |
                                  local.tm_mday);
    *time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                  (std::min(local.tm_sec, 59) / 2));
}

void FillBuffer(const FoundEntry& entry, FileFindBuf3* buffer)
{
    memset(buffer, 0, sizeof *buffer);
    if (entry.hasStatus) PackTime(entry.mtime, &buffer->fdateLastWrite, &buffer->ftimeLastWrite);
    buffer->lastWriteSeconds = entry.mtime;
    buffer->cbFile = entry.size;
    buffer->attrFile = entry.attributes;
    buffer->kind = entry.kind;
    size_t length = std::min(entry.name.size(), sizeof buffer->achName - 1);
    memcpy(buffer->achName, entry.name.data(), length);
    buffer->cchName = static_cast<uint16_t>(length);
}

// Translates a drive path; 0 or the code for the failure.
uint32_t Translate(const char* path, std::string* host)
{
    char buffer[PathMax];
    if (TranslatePath(path, buffer, sizeof buffer) != 0) return CodeForErrno(errno, ErrnoSearch);
    *host = buffer;
    return NoError;
}

// Collects the entries of spec into entries, sorted. 0 or a code:
// ErrorNoMoreFiles when nothing matches.
uint32_t Collect(const char* spec, uint32_t mask, bool wantStatus, std::vector<FoundEntry>* entries)
{
    // The directory part ends at the last separator, or at the colon of a
    // leading drive; what follows is the pattern.
    const char* cut = nullptr;
    for (const char* p = spec; *p != 0; ++p)
        if (*p == '\\' || *p == '/') cut = p;
    if (cut == nullptr && spec[0] != 0 && spec[1] == ':') cut = spec + 1;
    std::string dirPart = cut == nullptr ? std::string() : std::string(spec, cut + 1);
    std::string pattern = cut == nullptr ? spec : cut + 1;

    std::string hostDir;
    if (uint32_t code = Translate(dirPart.c_str(), &hostDir)) return code;
    char rootSpec[4] = {0, ':', '\\', 0};
    rootSpec[0] =
        spec[0] != 0 && spec[1] == ':' ? spec[0] : static_cast<char>('A' + QueryCurrentDrive() - 1);
    std::string hostRoot;
    if (uint32_t code = Translate(rootSpec, &hostRoot)) return code;

    // Reached as the file calls reach it: below a source root, with no link
    // followed on the way.
    int handle = HostDirHandle(hostDir.c_str());
    struct stat st;
    if (handle < 0 || fstat(handle, &st) != 0) return CodeForErrno(errno, ErrnoSearch);
    if (pattern.empty()) return ErrorNoMoreFiles;
    std::string prefix = hostDir == "/" ? hostDir : hostDir + "/";

    if (!HasWildcard(pattern.c_str())) {
        FoundEntry entry;
        std::string path;
        std::string hostName;
        if (pattern == "." || pattern == "..") {
            // Resolved like any path, so ".." never leaves the drive; the
            // root itself has no entry.
            if (uint32_t code = Translate(spec, &path)) return code;
            if (path == hostRoot) return ErrorNoMoreFiles;
        } else {
            char host[PathMax];
            if (pattern.size() >= PathMax) return ErrorFilenameExceedRange;
            hostName.assign(host, DecodeName(pattern.data(), pattern.size(), host));
            path = prefix + hostName;
            if (path.size() >= PathMax) return ErrorFilenameExceedRange;
        }
        RawEntry raw;
        raw.name = hostName.empty() ? pattern : hostName;
        raw.type = DT_UNKNOWN;
        // A dot name is resolved by its path, as it was translated; any
        // other name is looked up in the directory's handle.
        int dirFd = hostName.empty() ? -1 : handle;
        if (!MakeEntry(dirFd, path.c_str(), &raw, mask, wantStatus, &entry)) {
            // A name that is not there matches nothing; one that can not be
            // looked at is a failed search.
            int err = raw.lookError;
            if (err != 0 && err != ENOENT && err != ENOTDIR) return CodeForErrno(err, ErrnoSearch);
            return ErrorNoMoreFiles;
        }
        entries->push_back(std::move(entry));
        return NoError;
    }

    if (uint32_t code = ReadListing(hostDir, st)) return code;
    bool atRoot = hostDir == hostRoot;
    int dirFd = dirfd(LastDir.dir);
    std::string encoded;
    for (RawEntry& raw : LastDir.entries) {
        const char* name = raw.name.c_str();
        if (atRoot && IsDotName(name)) continue;
        // Matched in the form the caller sees: the encoded one.
        const char* shown = name;
        if (strpbrk(name, "\\:*?\x01") != nullptr) {
            EncodeName(raw.name.data(), raw.name.size(), &encoded);
            shown = encoded.c_str();
        }
        if (strlen(shown) >= sizeof(FileFindBuf3::achName) || !MatchPattern(pattern, shown))
            continue;
        FoundEntry entry;
        if (MakeEntry(dirFd, nullptr, &raw, mask, wantStatus, &entry))
            entries->push_back(std::move(entry));
    }
    if (entries->empty()) return ErrorNoMoreFiles;
    return NoError;
}

OpenSearch* FindSearch(uint32_t handle)
{
    if (handle == 0 || handle > Searches.size() || !Searches[handle - 1].inUse) return nullptr;
    return &Searches[handle - 1];
}

} // namespace

uint32_t DosFindFirst(const char* spec, uint32_t* handle, uint32_t attributes, FileFindBuf3* buffer,
                      uint32_t bufferSize, uint32_t* count, uint32_t level)
{
    if (spec == nullptr || handle == nullptr || *handle != HdirCreate || buffer == nullptr ||
        count == nullptr || *count != 1 || (level != FilStandard && level != FilNameKind))
        return ErrorInvalidParameter;
    if (bufferSize < sizeof(FileFindBuf3)) return ErrorBufferOverflow;
    if (uint32_t code = FaultFor(FaultDosFindFirst)) return code;
    try {
        std::vector<FoundEntry> entries;
        if (uint32_t code = Collect(spec, attributes, level == FilStandard, &entries)) return code;
        size_t slot = 0;
        while (slot < Searches.size() && Searches[slot].inUse)
            ++slot;
        if (slot == Searches.size()) Searches.emplace_back();
        OpenSearch& search = Searches[slot];
        search.inUse = true;
        search.entries = std::move(entries);
        search.next = 1;
        FillBuffer(search.entries[0], buffer);
        *handle = static_cast<uint32_t>(slot + 1);
        *count = 1;
        return NoError;
    } catch (const std::bad_alloc&) {
        return ErrorNotEnoughMemory;
    }
}

uint32_t DosFindNext(uint32_t handle, FileFindBuf3* buffer, uint32_t bufferSize, uint32_t* count)
{
    OpenSearch* search = FindSearch(handle);
    if (search == nullptr) return ErrorInvalidHandle;
    if (buffer == nullptr || count == nullptr) return ErrorInvalidParameter;
    if (bufferSize < sizeof(FileFindBuf3)) return ErrorBufferOverflow;
    if (search->next >= search->entries.size()) {
        *count = 0;
        return ErrorNoMoreFiles;
    }
    FillBuffer(search->entries[search->next++], buffer);
    *count = 1;
    return NoError;
}

uint32_t DosFindClose(uint32_t handle)
{
    OpenSearch* search = FindSearch(handle);
    if (search == nullptr) return ErrorInvalidHandle;
    search->inUse = false;
    search->entries.clear();
    search->entries.shrink_to_fit();
    search->next = 0;
    return NoError;
}

bool MatchesNamePattern(const char* pattern, const char* name)
{
    return MatchPattern(pattern, name);
}
