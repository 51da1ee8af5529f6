// Directory listings: one read in sorted order, and those that helpers read
// ahead of the search.
// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

#include <dirent.h>

#include <string>
#include <vector>

// One name of a directory as read: its d_type, DT_UNKNOWN when none.
struct ListedName {
    std::string name;
    unsigned char type;
};

// The host directory hostDir opened for reading its names, reached as the
// file calls reach it (OpenHostDir); null with errno.
DIR* OpenListing(const std::string& hostDir);

// Reads every name of the open directory dir into names, sorted by name
// (byte order). 0, or the errno of a read that failed half way.
int ReadSortedNames(DIR* dir, std::vector<ListedName>* names);

// The search has read hostDir (names, sorted): its sub-directories are
// read ahead by the helpers that SetSearchHelpers allows, in the order a
// descent reaches them. Does nothing without helpers.
void ReadAheadBelow(const std::string& hostDir, const std::vector<ListedName>& names);

// The names of hostDir read ahead, sorted, when the directory open as
// dirFd is the one read and has not changed since (same device, inode and
// last-write time). False when there is no such listing, or its read is not
// done: the caller reads the directory itself. Listings of directories the
// descent has gone past are dropped. belowQueued tells that the helper has
// queued every sub-directory of it already: ReadAheadBelow need not be called.
bool TakeReadAhead(const std::string& hostDir, int dirFd, std::vector<ListedName>* names,
                   bool* belowQueued);
