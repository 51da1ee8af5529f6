// The state of the copy phase shared by the walker, the transfer and the
// comparison: the pair of paths in hand, the comparison handles and the
// transfer's states.
#pragma once

#include <cstdint>

#include "platform/libc.h"

extern char SrcFullPath[PathMax];  // current directory item + name
extern uint32_t SrcDirLen;         // length of its directory part
extern char DestFullPath[PathMax]; // DestPath + mapped directory + name
extern uint32_t DestDirLen;
extern bool MkDirAllowed;  // directories may still be made for
                           // the current directory item
extern bool QuitRequested; // a q answer: end after this item
extern int SrcHandle;      // comparison handles, -1 for none
extern int DestHandle;

enum XferState {
    XferCheck,        // examine both files, pick the case
    XferConfirm,      // optional "Copy" / "Create" question
    XferInconsistent, // destination newer, other size or other content
    XferSame,         // " OK"
    XferCopy,         // copy, time and read-only state carried over
    XferCleanup,      // undo a copy whose follow-up failed
    XferDone,
};

// Closes a comparison handle when it is open and marks it none (-1). false
// when the close failed, which has then been reported with path.
bool CloseCopyHandle(int* handle, const char* path);

// Tests only: the state above back to its values at program start, the
// handles closed.
void ResetCopyState();
