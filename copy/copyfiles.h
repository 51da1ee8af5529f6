// The copy-list walker: pairs every listed source file with its destination
// under the tree mode and runs the transfer on the pair.
#pragma once

#include <cstdint>

#include "platform/libc.h"

// The walker's state, shared with the transfer and the comparison.
extern char SrcFullPath[PathMax];  // current directory item + name
extern uint32_t SrcDirLen;         // length of its directory part
extern char DestFullPath[PathMax]; // DestPath + mapped directory + name
extern uint32_t DestDirLen;
extern bool MkDirAllowed;  // directories may still be made for
                           // the current directory item
extern bool QuitRequested; // a q answer: end after this item
extern int SrcHandle;      // comparison handles, -1 for none
extern int DestHandle;

// Closes a comparison handle when it is open and marks it none (-1). false
// when the close failed, which has then been reported with path.
bool CloseCopyHandle(int* handle, const char* path);

// Walks FileList from first item to last. Sets ExitCode to 254 when the
// user confirms the Abort question that a key pressed during the walk
// brings up.
void CopyFiles();
