// A directory's names read once, for the search and for the helpers that
// read ahead of it alike: whoever reads a directory does the work on its
// names (the sort, the encoding, the kinds), so the search only matches.
#include "platform/dirlisting.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/linkowner.h"
#include "platform/os.h"
#include "platform/settings.h"

namespace {

// What an entry of this mode is, a link not yet told apart.
uint8_t KindOf(mode_t mode)
{
    if (S_ISFIFO(mode)) return EntryFifo;
    if (S_ISSOCK(mode)) return EntrySocket;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return EntryDevice;
    return EntryPlain;
}

// The kind a d_type gives; false for no type at all, and but under -a for
// a link, which only a look at the entry tells.
bool KindOfType(unsigned char type, uint8_t* attributes, uint8_t* kind)
{
    *kind = EntryPlain;
    switch (type) {
    case DT_REG: *attributes = FileArchived; return true;
    case DT_DIR: *attributes = FileDirectory; return true;
    case DT_FIFO: *kind = EntryFifo; break;
    case DT_SOCK: *kind = EntrySocket; break;
    case DT_CHR:
    case DT_BLK: *kind = EntryDevice; break;
    // Under -a a link is itself, whatever it points to.
    case DT_LNK:
        if (!Archive) return false;
        *kind = EntryLink;
        break;
    default: return false;
    }
    *attributes = FileSystem;
    return true;
}

// Eight bytes of a name from from on, as a number that orders as the bytes
// do (those past its end count as zero, below any byte a name holds).
uint64_t BytesAt(const char* name, size_t length, size_t from)
{
    uint64_t bytes = 0;
    for (size_t i = from; i < from + 8; ++i)
        bytes = bytes << 8 | (i < length ? static_cast<unsigned char>(name[i]) : 0u);
    return bytes;
}

// A name's first sixteen bytes and its place in the listing as read.
struct SortKey {
    uint64_t high;
    uint64_t low;
    uint32_t index;
};

// The bytes that the encoding escapes (os.h).
bool NeedsEncoding(const char* name)
{
    return strpbrk(name, "\\:*?\x01") != nullptr;
}

} // namespace

int ReadDirListing(int fd, DirListing* listing)
{
    // The size the C library reads a directory with: most directories take
    // one read and one that finds the end.
    alignas(struct dirent64) char buffer[32 * 1024];
    // The names as read, and their order: room kept by each reading thread.
    thread_local std::string read;
    thread_local std::vector<SortKey> keys;
    read.clear();
    keys.clear();
    std::vector<ListedEntry>& entries = listing->entries;
    for (;;) {
        ssize_t got = getdents64(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* found = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += found->d_reclen;
            size_t length = strlen(found->d_name);
            ListedEntry entry = {};
            entry.hostAt = static_cast<uint32_t>(read.size());
            entry.hostLength = static_cast<uint16_t>(length);
            entry.type = found->d_type;
            entry.look =
                KindOfType(found->d_type, &entry.attributes, &entry.kind) ? LookKnown : LookPending;
            if (entry.look == LookPending) ++listing->lookPending;
            read.append(found->d_name, length + 1);
            keys.push_back({BytesAt(found->d_name, length, 0), BytesAt(found->d_name, length, 8),
                            static_cast<uint32_t>(entries.size())});
            entries.push_back(entry);
        }
    }
    // Sorted by the first bytes of each name first, held as numbers beside
    // where the name is: most names differ in them.
    const char* names = read.data();
    std::sort(keys.begin(), keys.end(), [names, &entries](const SortKey& a, const SortKey& b) {
        if (a.high != b.high) return a.high < b.high;
        if (a.low != b.low) return a.low < b.low;
        return strcmp(names + entries[a.index].hostAt, names + entries[b.index].hostAt) < 0;
    });
    // The names laid out in their order, so that the search reads them
    // straight through; a name the path form can not carry is followed by
    // its encoded form, every other one is its own.
    std::vector<ListedEntry> sorted(entries.size());
    std::string& text = listing->text;
    text.reserve(read.size());
    std::string encoded;
    for (size_t i = 0; i < keys.size(); ++i) {
        ListedEntry entry = entries[keys[i].index];
        const char* name = names + entry.hostAt;
        entry.hostAt = static_cast<uint32_t>(text.size());
        entry.nameAt = entry.hostAt;
        entry.nameLength = entry.hostLength;
        text.append(name, entry.hostLength + 1u);
        if (NeedsEncoding(name)) {
            EncodeName(name, entry.hostLength, &encoded);
            entry.nameAt = static_cast<uint32_t>(text.size());
            entry.nameLength = static_cast<uint16_t>(encoded.size());
            text.append(encoded.data(), encoded.size() + 1);
        }
        sorted[i] = entry;
    }
    entries.swap(sorted);
    return 0;
}

bool LookUpName(int dirFd, const char* name, struct stat* st, uint8_t* kind, int* err)
{
    if (fstatat(dirFd, name, st, AT_SYMLINK_NOFOLLOW) != 0) {
        *err = errno;
        return false;
    }
    *kind = KindOf(st->st_mode);
    if (!S_ISLNK(st->st_mode)) return true;
    if (Archive) {
        *kind = EntryLink;
        return true;
    }
    // A link to a file stands for the file; any other link is a system
    // entry, so a descent never follows a link into a directory. As root, a
    // link to a file that its owner could not read is one too, as the copy
    // would find it.
    struct stat target;
    int t = fstatat(dirFd, name, &target, 0);
    bool readable = t == 0 && S_ISREG(target.st_mode) && LinkOwnerMayRead(dirFd, name, *st);
    if (readable) *st = target;
    *kind = t != 0                    ? EntryDanglingLink
            : readable                ? EntryPlain
            : S_ISREG(target.st_mode) ? EntryLinkDenied
            : S_ISDIR(target.st_mode) ? EntryLinkToDir
                                      : EntryLinkToOther;
    return true;
}

uint8_t KindAttributes(mode_t mode)
{
    if (S_ISREG(mode)) return FileArchived;
    if (S_ISDIR(mode)) return FileDirectory;
    return FileSystem;
}

bool ResolveEntry(int dirFd, DirListing* listing, ListedEntry* entry)
{
    if (entry->look != LookPending) return entry->look == LookKnown;
    --listing->lookPending;
    struct stat st;
    if (!LookUpName(dirFd, HostNameOf(*listing, *entry), &st, &entry->kind, &entry->lookError)) {
        entry->look = LookGone;
        return false;
    }
    entry->attributes = KindAttributes(st.st_mode);
    entry->look = LookKnown;
    return true;
}

void ResolvePending(int dirFd, DirListing* listing)
{
    for (ListedEntry& entry : listing->entries) {
        if (listing->lookPending == 0) break;
        ResolveEntry(dirFd, listing, &entry);
    }
}
