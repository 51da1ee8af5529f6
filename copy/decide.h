// The transfer's decisions that depend on nothing but the statuses and the
// switches, shared by the walker and the workers that look ahead of it.
#pragma once

#include <cstdint>

#include "platform/libc.h"

// How a source and an existing destination stand to each other.
enum PairCase : uint8_t {
    PairSrcNewer,  // the destination is older: copy
    PairDestNewer, // inconsistent: the destination is newer
    PairSizes,     // inconsistent: same time, other size
    PairSame,      // same time and size (contents not yet looked at)
    PairLink,      // inconsistent: the destination is a symbolic link, whose
                   // own size and time say nothing of a copy
};

// The reason shown for a destination that is a symbolic link.
extern const char DestLinkReason[];

// Writes into dir (PathMax bytes) the directory part of the destination
// full path dest: up to its last backslash, keeping that backslash after a
// drive colon; after the colon when there is no backslash; the whole path
// when there is neither.
void DestDirPart(const char* dest, char* dir);

// Source time less destination time, taken as none when the destination's
// file system keeps times too coarse to tell them apart (FAT: 2 seconds).
int64_t TimeDifference(const FileStatus& src, const FileStatus& dest, const char* destPath);

// The case of a source against its existing destination destPath.
PairCase CaseOfPair(const FileStatus& src, const FileStatus& dest, const char* destPath);

// True when the switches copy a pair of this case (PairSame meaning
// contents that differ) over the existing destination dest without asking.
bool CopiesWithoutQuestion(PairCase found, const FileStatus& dest);

// True when the transfer of an existing destination dest in this case
// (PairSame meaning contents that differ) asks the user nothing: it copies
// without a question, or the switches leave it as it is.
bool AsksNothing(PairCase found, const FileStatus& dest);
