// The decision and transfer for one source file and its destination.
#pragma once

// Runs the state machine on SrcFullPath and DestFullPath (copystate.h) and
// writes the file's console line, not ending it. May clear MkDirAllowed,
// set QuitRequested, and leave SrcHandle/DestHandle open.
void TransferFile();

// Creates every missing directory on the way to the file path names; path
// is written while it works and left as found. 0, or 1 when a directory
// could not be made because the one above it is missing.
int MakeDestDirs(char* path);

// Tests only: forgets the destination directory last found present and the
// question flag, as at program start.
void ResetTransfer();
