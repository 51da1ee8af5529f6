// The decision and transfer for one source file and its destination.
#pragma once

enum XferState {
    XferCheck,        // examine both files, pick the case
    XferConfirm,      // optional "Copy" / "Create" question
    XferInconsistent, // destination newer, other size or other content
    XferSame,         // " OK"
    XferCopy,         // copy, time and read-only state carried over
    XferCleanup,      // undo a copy whose follow-up failed
    XferDone,
};

// Runs the state machine on SrcFullPath and DestFullPath (copyfiles.h) and
// writes the file's console line, not ending it. May clear MkDirAllowed,
// set QuitRequested, and leave SrcHandle/DestHandle open.
void TransferFile();

// Creates every missing directory on the way to the file path names; path
// is written while it works and left as found. 0, or 1 when a directory
// could not be made because the one above it is missing.
int MakeDestDirs(char* path);
