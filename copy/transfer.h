// The decision and transfer for one source file and its destination.
#pragma once

#include "copy/copystate.h"
#include "copy/decide.h"
#include "copy/summary.h"
#include "platform/libc.h"
#include "platform/os.h"

// Where TransferFile stopped: over, or at a point where the walker has
// something to tell the engine before it goes on with the same file.
enum TransferStop : uint8_t {
    TransferOver,       // the file is done
    TransferNoRoom,     // the copy found no room (space or descriptors)
    TransferAwaitsWork, // the copy from the look in found is wanted now: the
                        // walker has it made and sets done, or clears found
                        // to have the file looked at again
};

enum UndoKind : uint8_t { UndoNone, UndoReport };

// One file's transfer: what was found ahead goes in, and the state machine
// keeps its place in it between calls.
struct FileTransfer {
    const PairLook* found = nullptr; // the statuses (or their errors) the engine
                                     // read, or null
    bool done = false;               // the engine made the copy: the line is
                                     // written from found
    bool workAhead = false;          // the engine makes its copy: waited for
    int mkdirError = 0;              // the engine's directories could not be made
    uint32_t copyCode = 0;           // the engine's (or the walker's) copy
                                     // failed so,
    CopyStep copyStep = StepData;    // at this step,
    int copyErrno = 0;               // with this error number
    bool rejected = false;           // done or under way, yet this file is left
                                     // as it is (no directory may be made)
    bool roomMade = false;           // nothing ahead holds room: a copy that finds
                                     // none is reported
    bool asked = false;              // a question was asked for this file
    // The machine's own.
    XferState state = XferCheck;
    bool shown = false; // the two paths are on the line
    FileStatus src = {};
    FileStatus dest = {};
    bool destExists = false;
    UndoKind undo = UndoNone;
    bool retried = false;              // a vanished directory was made again once
    bool writeGranted = false;         // a read-only destination may be replaced
    bool listed = false;               // -l: a question was shown; what follows is what a y
                                       // leads to, and no verdict is written after it
    FileOutcome outcome = OutcomeLeft; // what its line said
};

// Writes the file's two paths, as the machine's first step would once the
// source is found to be a file, and marks them shown (t->shown).
void ShowTransferPaths(FileTransfer* t);

// Runs the state machine on SrcFullPath and DestFullPath (copystate.h) from
// t->state and writes the file's console line, not ending it; calls nothing
// back. Returns at the end or at a stop the walker acts on (then it calls
// again with the same t). May clear MkDirAllowed, set QuitRequested, and
// leave SrcHandle/DestHandle open.
TransferStop TransferFile(FileTransfer* t);

// Tests only: forgets the destination directory last found present, as at
// program start.
void ResetTransfer();
