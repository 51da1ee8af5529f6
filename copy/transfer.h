// The decision and transfer for one source file and its destination.
#pragma once

// Runs the state machine on SrcFullPath and DestFullPath (copystate.h) and
// writes the file's console line, not ending it. May clear MkDirAllowed,
// set QuitRequested, and leave SrcHandle/DestHandle open.
void TransferFile();

// Tests only: forgets the destination directory last found present and the
// question flag, as at program start.
void ResetTransfer();
