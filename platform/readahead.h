// Directories read ahead of the search by helper threads.
// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

#include <memory>
#include <string>

#include "platform/dirlisting.h"

// The listing of the host directory hostDir that a helper read ahead, when
// the directory that stands there now is the one read and has not changed
// since (same device, inode and last-write time: one status call). A read
// under way is waited for. Null when there is no such listing (none, its
// read failed, or the directory changed): the caller reads the directory
// itself. Listings of directories the descent has gone past are dropped.
// Its sub-directories are read ahead already. On the searching thread.
std::shared_ptr<DirListing> TakeReadAhead(const std::string& hostDir);

// The search has read listing itself: the sub-directories in it are read
// ahead, in the order a descent reaches them. Does nothing without helpers
// (StartSearchHelpers). On the searching thread.
void ReadAheadBelow(const DirListing& listing);
