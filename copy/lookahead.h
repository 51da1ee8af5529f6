// Workers that look ahead of the walker in a bounded window of the copy
// list: for the name items to come they read the statuses of source and
// destination, compare contents under -c, and copy the items that need no
// question into files that have no name yet. The walker alone gives such a
// copy its name, in list order, and writes every console byte, so what the
// console shows and the order in which the destination changes are those of
// a run on one thread.
#pragma once

#include <cstdint>

#include "copy/compare.h"
#include "platform/libc.h"
#include "platform/os.h"

// What a worker found out about one name item. Each part is a hint the
// transfer may use in place of a call of its own; a part not known is looked
// up by the walker as on one thread, so every failure is found and reported
// there.
struct LookHint {
    bool srcKnown = false;
    FileStatus src = {};
    bool destKnown = false;   // dest holds its status, or destMissing is set
    bool destMissing = false; // no file of that name
    FileStatus dest = {};
    bool dirPresent = false; // the destination's directory was found
    bool workAhead = false;  // a worker compares or copies it: the parts
                             // below are set once AwaitWorkAhead returns
    CompareHint compare = CompareNotDone;
    bool prepared = false; // copy holds the finished copy, not yet named
    PreparedCopy copy = {};
    uint32_t prepareCode = 0; // what a failed preparation returned, or 0
};

// Starts the look-ahead of the walker over FileList, with up to workers
// (at least 1) worker threads: one at first, and more as jobs wait for
// them. The drive map must be loaded and the settings final.
void StartLookAhead(unsigned workers);

// The hint for the name item at position, once a worker has looked at it
// (a comparison or copy ahead may still run: see workAhead); null when the look-ahead is
// not running or gives none for this item (it shares a path with an item
// before it in the window). Valid until FinishLookAhead for the same
// position.
LookHint* AwaitLookAhead(uint32_t position);

// Waits until the comparison and copy ahead of the item whose hint this is
// (from AwaitLookAhead) are done, showing their progress on the line
// meanwhile as work of the walker's own would.
void AwaitWorkAhead(const LookHint* hint);

// The walker is done with the item at position: a prepared copy it did not
// take is thrown away.
void FinishLookAhead(uint32_t position);

// The walker found or made the destination directory dir (a drive path):
// items ahead that found it missing are looked at again.
void NoteDestDirPresent(const char* dir);

// Throws away the copies prepared for the items after the walker's, looks
// at those again, and makes no copy (nor directory) ahead until the
// walker's item is done (FinishLookAhead): a copy that failed for want of
// space is retried with nothing held ahead of it, as on one thread. True
// when a copy was thrown away.
bool DiscardAhead();

// Looks again at everything after the walker's item (what is being looked
// at now, once it is done): after a question, whose answer may have taken
// any time.
void RedoAhead();

// Stops the workers and throws away everything prepared ahead. Nothing is
// left behind of it.
void StopLookAhead();
