// Directory search over the host file system: the matching entries of one
// directory's listing (read once, sorted by name), handed out one per call.
#include "platform/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/dirlisting.h"
#include "platform/errmap.h"
#include "platform/faults.h"
#include "platform/hostat.h"
#include "platform/readahead.h"
#include "platform/libc.h"

namespace {

constexpr uint32_t ListingBits = FileHidden | FileSystem | FileDirectory;

// What only a status gives, for a search at FilStandard.
struct EntryStatus {
    uint32_t attributes; // the kind's, and the read-only bit
    uint8_t kind;        // EntryKind
    uint64_t size;
    int64_t mtime;
};

struct OpenSearch {
    bool inUse = false;
    // Held by the search: the next directory read replaces the last one
    // while a descent goes on with this search.
    std::shared_ptr<const DirListing> listing;
    std::vector<uint32_t> found;       // the entries of listing it found, in order
    std::vector<EntryStatus> statuses; // at FilStandard, each one's status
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
    return name[0] == NameEscape && DecodedNameByte(name) >= 0 ? 2 : 1;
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
        } else if (pattern[0] == name[0] && (unit == 1 || pattern[1] == name[1])) {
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
    // The sub-directory search's pattern matches every name.
    if (pattern == "*") return true;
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

// The last listing read, kept for the search that follows it at once: the
// scanner searches each directory for files and then, with -r, for
// sub-directories, and the second search takes the same read. Once only,
// and only right after the first, so nothing grows stale.
struct LastListing {
    std::shared_ptr<DirListing> listing;
    int fd = -1; // the directory it was read from by this thread, for the
                 // look-ups of links; -1 for a listing read ahead
    bool reusable = false;
};

LastListing LastDir;

void ForgetLastListing()
{
    if (LastDir.fd >= 0) close(LastDir.fd);
    LastDir = LastListing();
}

// The listing of hostDir: the one just read when the search before was of
// the same directory, else one a helper read ahead, else read here. 0 or a
// code.
uint32_t GetListing(const std::string& hostDir, std::shared_ptr<DirListing>* listing)
{
    if (LastDir.reusable && LastDir.listing->hostDir == hostDir) {
        LastDir.reusable = false;
        *listing = LastDir.listing;
        return NoError;
    }
    ForgetLastListing();
    std::shared_ptr<DirListing> taken = TakeReadAhead(hostDir);
    int fd = -1;
    if (!taken) {
        fd = OpenHostDir(hostDir.c_str());
        if (fd < 0) return CodeForErrno(errno, ErrnoSearch);
        taken = std::make_shared<DirListing>();
        taken->hostDir = hostDir;
        if (int err = ReadDirListing(fd, taken.get())) {
            close(fd);
            return CodeForErrno(err, ErrnoSearch);
        }
        ReadAheadBelow(*taken);
    }
    LastDir.listing = taken;
    LastDir.fd = fd;
    LastDir.reusable = true;
    *listing = std::move(taken);
    return NoError;
}

// The status of an entry found from st, its kind's attributes given.
void SetStatus(const struct stat& st, uint32_t attributes, uint8_t kind, EntryStatus* status)
{
    if ((st.st_mode & S_IWUSR) == 0 && !S_ISLNK(st.st_mode)) attributes |= FileReadOnly;
    status->attributes = attributes;
    status->kind = kind;
    status->size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    status->mtime = static_cast<int64_t>(st.st_mtime);
}

// True when the mask lists entry (and it has not vanished); for a caller
// that wants the status, status receives it. A name is an ordinary name
// whatever it begins with: Linux has no hidden attribute. Where the
// directory read told the kind and the caller does not want the status, no
// status call is made; links and entries of unknown kind are looked at once,
// since only their target tells what they stand for. dirFd is the listing's
// directory (-1: none open yet; opened with hostDir when a look-up needs it).
bool FindEntry(int* dirFd, const std::string& hostDir, DirListing* listing, ListedEntry* entry,
               uint32_t mask, bool wantStatus, EntryStatus* status)
{
    // The status call is spared for entries that cannot be listed anyway.
    if (entry->look == LookKnown && !Listed(entry->attributes, mask)) return false;
    if (entry->look == LookGone) return false;
    if (entry->look == LookKnown && !wantStatus) return true;
    if (*dirFd < 0 && (*dirFd = HostDirHandle(hostDir.c_str())) < 0) return false;
    if (!wantStatus) return ResolveEntry(*dirFd, listing, entry) && Listed(entry->attributes, mask);
    struct stat st;
    uint8_t kind;
    int err;
    if (!LookUpName(*dirFd, HostNameOf(*listing, *entry), &st, &kind, &err)) return false;
    uint32_t attributes = KindAttributes(st.st_mode);
    if (!Listed(attributes, mask)) return false;
    SetStatus(st, attributes, kind, status);
    return true;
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

// Fills buffer with the found entry at index of search.
void FillBuffer(const OpenSearch& search, size_t index, FileFindBuf3* buffer)
{
    const ListedEntry& entry = search.listing->entries[search.found[index]];
    // The name is the one field of size: the rest of it is not cleared.
    buffer->fdateLastWrite = 0;
    buffer->ftimeLastWrite = 0;
    if (search.statuses.empty()) {
        buffer->lastWriteSeconds = 0;
        buffer->cbFile = 0;
        buffer->attrFile = entry.attributes;
        buffer->kind = entry.kind;
    } else {
        const EntryStatus& status = search.statuses[index];
        PackTime(status.mtime, &buffer->fdateLastWrite, &buffer->ftimeLastWrite);
        buffer->lastWriteSeconds = status.mtime;
        buffer->cbFile = status.size;
        buffer->attrFile = status.attributes;
        buffer->kind = status.kind;
    }
    size_t length = std::min<size_t>(entry.nameLength, sizeof buffer->achName - 1);
    memcpy(buffer->achName, EncodedNameOf(*search.listing, entry), length);
    buffer->achName[length] = 0;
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

// The one entry of a name looked up directly: lookName in the directory
// open as dirFd (AT_FDCWD: lookName is a path), shown as hostName encoded.
// 0 or a code.
uint32_t FindNamed(int dirFd, const char* lookName, const std::string& hostName, uint32_t mask,
                   bool wantStatus, OpenSearch* search)
{
    struct stat st;
    uint8_t kind;
    int err;
    if (!LookUpName(dirFd, lookName, &st, &kind, &err)) {
        // A name that is not there matches nothing; one that can not be
        // looked at is a failed search.
        if (err != ENOENT && err != ENOTDIR) return CodeForErrno(err, ErrnoSearch);
        return ErrorNoMoreFiles;
    }
    uint32_t attributes = KindAttributes(st.st_mode);
    if (!Listed(attributes, mask)) return ErrorNoMoreFiles;
    auto listing = std::make_shared<DirListing>();
    EncodeName(hostName.data(), hostName.size(), &listing->text);
    ListedEntry entry = {};
    entry.nameLength = static_cast<uint16_t>(listing->text.size());
    entry.look = LookKnown;
    entry.attributes = static_cast<uint8_t>(attributes);
    entry.kind = kind;
    listing->entries.push_back(entry);
    if (wantStatus) {
        search->statuses.emplace_back();
        SetStatus(st, attributes, kind, &search->statuses.back());
    }
    search->listing = std::move(listing);
    search->found.push_back(0);
    return NoError;
}

// Collects the entries of spec into search, sorted. 0 or a code:
// ErrorNoMoreFiles when nothing matches.
uint32_t Collect(const char* spec, uint32_t mask, bool wantStatus, OpenSearch* search)
{
    // The directory part ends at the last separator, or at the colon of a
    // leading drive; what follows is the pattern.
    const char* cut = nullptr;
    for (const char* p = spec; *p != 0; ++p)
        if (*p == '\\' || *p == '/') cut = p;
    if (cut == nullptr && spec[0] != 0 && spec[1] == ':') cut = spec + 1;
    // The search runs on one thread: its texts keep their room from one
    // search to the next.
    static std::string dirPart, pattern, hostDir, hostRoot;
    dirPart.assign(spec, cut == nullptr ? 0 : static_cast<size_t>(cut + 1 - spec));
    pattern.assign(cut == nullptr ? spec : cut + 1);

    if (uint32_t code = Translate(dirPart.c_str(), &hostDir)) return code;
    char rootSpec[4] = {0, ':', '\\', 0};
    rootSpec[0] =
        spec[0] != 0 && spec[1] == ':' ? spec[0] : static_cast<char>('A' + QueryCurrentDrive() - 1);
    if (uint32_t code = Translate(rootSpec, &hostRoot)) return code;

    if (HasWildcard(pattern.c_str())) {
        // Opened as the file calls reach it: below a source root, with no
        // link followed on the way.
        std::shared_ptr<DirListing> listing;
        if (uint32_t code = GetListing(hostDir, &listing)) return code;
        bool atRoot = hostDir == hostRoot;
        int dirFd = LastDir.fd;
        EntryStatus status;
        for (size_t i = 0; i < listing->entries.size(); ++i) {
            ListedEntry& entry = listing->entries[i];
            const char* name = EncodedNameOf(*listing, entry);
            if (atRoot && IsDotName(name)) continue;
            // Matched in the form the caller sees: the encoded one.
            if (entry.nameLength >= sizeof(FileFindBuf3::achName) || !MatchPattern(pattern, name))
                continue;
            if (!FindEntry(&dirFd, hostDir, listing.get(), &entry, mask, wantStatus, &status))
                continue;
            search->found.push_back(static_cast<uint32_t>(i));
            if (wantStatus) search->statuses.push_back(status);
        }
        search->listing = std::move(listing);
        if (search->found.empty()) return ErrorNoMoreFiles;
        return NoError;
    }

    // Reached as the file calls reach it: below a source root, with no link
    // followed on the way.
    int handle = HostDirHandle(hostDir.c_str());
    struct stat st;
    if (handle < 0 || fstat(handle, &st) != 0) return CodeForErrno(errno, ErrnoSearch);
    if (pattern.empty()) return ErrorNoMoreFiles;
    if (pattern == "." || pattern == "..") {
        // Resolved like any path, so ".." never leaves the drive; the root
        // itself has no entry.
        std::string path;
        if (uint32_t code = Translate(spec, &path)) return code;
        if (path == hostRoot) return ErrorNoMoreFiles;
        return FindNamed(AT_FDCWD, path.c_str(), pattern, mask, wantStatus, search);
    }
    char host[PathMax];
    if (pattern.size() >= PathMax) return ErrorFilenameExceedRange;
    std::string hostName(host, DecodeName(pattern.data(), pattern.size(), host));
    size_t prefixLength = hostDir == "/" ? 1 : hostDir.size() + 1;
    if (prefixLength + hostName.size() >= PathMax) return ErrorFilenameExceedRange;
    return FindNamed(handle, hostName.c_str(), hostName, mask, wantStatus, search);
}

OpenSearch* FindSearch(uint32_t handle)
{
    if (handle == 0 || handle > Searches.size() || !Searches[handle - 1].inUse) return nullptr;
    return &Searches[handle - 1];
}

void CloseSearch(OpenSearch* search)
{
    search->inUse = false;
    search->listing.reset();
    // The vectors keep their room for the next search of its level.
    search->found.clear();
    search->statuses.clear();
    search->next = 0;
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
    size_t slot = 0;
    while (slot < Searches.size() && Searches[slot].inUse)
        ++slot;
    try {
        if (slot == Searches.size()) Searches.emplace_back();
        OpenSearch& search = Searches[slot];
        if (uint32_t code = Collect(spec, attributes, level == FilStandard, &search)) {
            CloseSearch(&search);
            return code;
        }
        search.inUse = true;
        search.next = 1;
        FillBuffer(search, 0, buffer);
        *handle = static_cast<uint32_t>(slot + 1);
        *count = 1;
        return NoError;
    } catch (const std::bad_alloc&) {
        if (slot < Searches.size()) CloseSearch(&Searches[slot]);
        return ErrorNotEnoughMemory;
    }
}

uint32_t DosFindNext(uint32_t handle, FileFindBuf3* buffer, uint32_t bufferSize, uint32_t* count)
{
    OpenSearch* search = FindSearch(handle);
    if (search == nullptr) return ErrorInvalidHandle;
    if (buffer == nullptr || count == nullptr) return ErrorInvalidParameter;
    if (bufferSize < sizeof(FileFindBuf3)) return ErrorBufferOverflow;
    if (search->next >= search->found.size()) {
        *count = 0;
        return ErrorNoMoreFiles;
    }
    FillBuffer(*search, search->next++, buffer);
    *count = 1;
    return NoError;
}

uint32_t DosFindClose(uint32_t handle)
{
    OpenSearch* search = FindSearch(handle);
    if (search == nullptr) return ErrorInvalidHandle;
    CloseSearch(search);
    return NoError;
}

bool MatchesNamePattern(const char* pattern, const char* name)
{
    return MatchPattern(pattern, name);
}
