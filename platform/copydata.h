// The data of one copy moved from the source to the scratch file.
// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

#include "platform/errmap.h"

// Copies the data of in, a regular file of size bytes with allocated bytes
// of blocks when it was opened, into out, which is empty and at offset 0.
// A source with holes (allocated below size) has only its data regions
// copied, to the same offsets, and out is then extended to size: the holes
// stay holes where out's file system keeps them, and read as zeros
// everywhere. The write limit (SetCopyWriteLimit) applies to data written.
// After every chunk the bytes reached are reported to the thread's watched
// record and the test chunk hook (AdvanceCopyProgress).
// 0, or -1 with errno and *side telling whether the source or the target
// failed.
int CopyData(int in, int out, unsigned long long size, unsigned long long allocated,
             ErrnoSide* side);
