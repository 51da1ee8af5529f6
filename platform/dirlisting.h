// A directory's names read once and made ready for the search: sorted by
// host name, each encoded as the search hands it up, with the attributes
// its kind gives.
// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// Where an entry's kind stands.
enum EntryLook : uint8_t {
    LookPending, // a link or an entry the read gave no kind: not looked at yet
    LookKnown,   // attributes and kind hold
    LookGone,    // looked at and not found (lookError tells why)
};

// One name of a listing.
struct ListedEntry {
    uint32_t hostAt;     // the host name: DirListing::text.data() + hostAt
    uint32_t nameAt;     // the encoded name, the host name itself where no
                         // byte of it is escaped; both terminated
    uint16_t hostLength; // bytes of each, without the terminator
    uint16_t nameLength;
    uint8_t type;       // d_type, DT_UNKNOWN when none
    uint8_t look;       // EntryLook
    uint8_t attributes; // FileArchived, FileDirectory or FileSystem (LookKnown)
    uint8_t kind;       // EntryKind (LookKnown)
    int lookError;      // errno of the look-up (LookGone)
};

struct DirListing {
    std::string hostDir;
    dev_t dev = 0; // the directory's status before its names were read; set
    ino_t ino = 0; // only by the read-ahead, which is taken on it
    struct timespec mtime = {};
    std::string text;                 // the names, each terminated
    std::vector<ListedEntry> entries; // sorted by host name (byte order)
    size_t lookPending = 0;           // entries still LookPending
};

inline const char* HostNameOf(const DirListing& listing, const ListedEntry& entry)
{
    return listing.text.data() + entry.hostAt;
}

inline const char* EncodedNameOf(const DirListing& listing, const ListedEntry& entry)
{
    return listing.text.data() + entry.nameAt;
}

// Reads every name of the directory open for reading as fd into listing
// (which is empty), sorted by host name; the kinds that the read gives are
// known at once. 0, or the errno of a read that failed (half way: the names
// after it are lost, so nothing is listed).
int ReadDirListing(int fd, DirListing* listing);

// The status of name in the directory open as dirFd (AT_FDCWD: name is a
// path), a link to a regular file standing for that file, and *kind, what
// the entry is: any other link, and as root a link to a file its owner could
// not read, is a system entry; under -a every link is, with its own status
// (EntryLink). False with *err when it can not be looked at.
bool LookUpName(int dirFd, const char* name, struct stat* st, uint8_t* kind, int* err);

// The attributes that an entry of this status gives: FileArchived,
// FileDirectory or FileSystem.
uint8_t KindAttributes(mode_t mode);

// Looks entry (of listing, read from the directory open as dirFd) up if it
// is still pending. True when it is there.
bool ResolveEntry(int dirFd, DirListing* listing, ListedEntry* entry);

// Looks up every entry of listing still pending.
void ResolvePending(int dirFd, DirListing* listing);
