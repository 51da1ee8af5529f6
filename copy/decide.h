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

// The reasons shown under -a for a link's destination: another link's
// target, a file where the link should be.
extern const char LinkTargetReason[];
extern const char DestNotLinkReason[];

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

// What a comparison of contents found.
enum CompareHint : uint8_t {
    CompareNotDone,     // not compared
    CompareEqual,       // the contents are the same
    CompareSizeChanged, // a file changed size since its status was read
    CompareDiffer,      // bytes differ
    CompareFailed,      // a file could not be opened, read or closed: no
                        // answer, so the walker compares again and reports
};

// How the targets of a source link and its destination link compare (-a).
enum LinkHint : uint8_t {
    LinkNotRead,     // not both links, or not read yet
    LinkSameTarget,  // the same target text
    LinkOtherTarget, // another
};

// The statuses of a source file (not a directory) and its destination, as
// the walker or a worker read them.
struct PairLook {
    FileStatus src = {};
    bool destMissing = false;             // no file of the destination's name
    FileStatus dest = {};                 // when not destMissing
    bool dirPresent = false;              // destMissing: its directory is there
    CompareHint compare = CompareNotDone; // under -c, of a same pair
    LinkHint link = LinkNotRead;          // under -a, of a link and a link
    int srcError = 0;                     // the error number of a source status
    int destError = 0;                    // (or destination status) that failed
};

// What a pair needs.
enum PairNeed : uint8_t {
    NeedNothing,   // -u and no destination: left alone, silently
    NeedDirectory, // no destination and no directory for it
    NeedCreate,    // no destination, its directory there
    NeedUpdate,    // the destination is older
    NeedNewerDest, // inconsistent: the destination is newer
    NeedSizes,     // inconsistent: same time, other size
    NeedLink,      // inconsistent: the destination is a symbolic link
    NeedContent,   // inconsistent: same time and size, other content (-c)
    NeedCompare,   // same time and size under -c: contents not compared yet
    NeedSame,      // the same file: " OK"
    // Under -a, for a source that is a symbolic link:
    NeedLinkTarget, // inconsistent: a link of the same time (or, where links
                    // keep no time, any) with another target
    NeedNotLink,    // inconsistent: a file where the link should be
    NeedDirInWay,   // a directory where the link should be: reported, left
};

// True when both statuses are links' whose targets are to be compared.
bool AreBothLinks(const PairLook& look);

// The one decision of what a pair needs, for the walker and the workers
// alike. destPath tells the destination's time step, and whether it keeps
// a link's time. A source link and a destination link are the same link
// when their targets are (look.link) and, where the destination keeps a
// link's time, their times too; a newer source link is copied over.
PairNeed DecidePair(const PairLook& look, const char* destPath);

// True when the walker asks the user nothing for a pair of this need: no
// question, whatever the answers would be.
bool NeedAsksNothing(PairNeed need, const PairLook& look);

// True when the pair is copied without any question (and so may be copied
// before the walker reaches it).
bool NeedCopiesUnasked(PairNeed need, const PairLook& look);
