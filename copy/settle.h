// An item done whole without a question: its statuses read, the one
// decision made, its directories made under -m, its copy made and named
// with its time and state; by a worker ahead of the walker, or by the
// walker itself. What it found and did is kept for the walker, which
// writes the item's line from it as it would have for its own transfer.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "copy/decide.h"
#include "platform/os.h"

// One name item's two full drive paths (not clipped), fixed while it is in
// the engine's window.
struct ItemPaths {
    uint32_t position = 0;
    std::string src, dest;
    size_t srcDirLen = 0, destDirLen = 0; // their directory parts, with the
                                          // last backslash
    bool fits = false;                    // both fit a path buffer
};

// The handles of a directory item's two directories, shared by its files
// and opened by the first of them that needs them (the destination readied
// for files by the first that makes one there). The lock guards the rest:
// which thread opens or makes them is whoever comes first.
struct ItemDirs {
    std::mutex lock;
    bool opened = false;      // an open was tried
    bool srcOpen = false;     // src holds the source directory
    bool destMissing = false; // no destination directory (yet)
    bool destMade = false;    // made by this run: every name in it is new
    int srcError = 0;         // the error numbers of opens that failed
    int destError = 0;
    RunDir src, dest;
};

// Closes the handles; the files that used them are done.
void CloseItemDirs(ItemDirs* dirs);

// What an item done whole found and did, failures included: the walker
// writes their reports as its own transfer would have, in its turn.
struct ItemWork {
    PairLook look;               // the statuses (or the errors) the decision read
    PairNeed need = NeedNothing; // the decision
    bool copied = false;         // a copy was made and named
    CopyAhead change;            // how to keep or take it back; why it failed
    std::vector<int> dirsHeld;   // directories made ahead for it
    int mkdirError = 0;          // the error number of directories not made
    uint32_t failed = 0;         // the code that stopped a copy, or 0
    SourceFile source;           // opened by the look for the copy
};

enum SettleEnd : uint8_t {
    SettledDone,   // asks nothing and needs nothing more (or failed, and
                   // the work says how): the walker writes its line from it
    SettledToCopy, // asks nothing and is to be copied (ActOnItem)
    SettledNot,    // left to the walker, nothing changed but directories made
                   // ahead: it asks, or failed in a way the walker's own
                   // transfer may not (a change seen since the look, a copy
                   // that could not be made ahead, no room)
};

// Reads the statuses of the item's pair through dirs, makes the one
// decision, and compares contents under -c (when compares; else a pair
// that needs it is the walker's). openSource: the caller copies at once, so
// a source found to be new is opened for the copy and its status read on
// the handle (kept in work until ActOnItem or DropItemWork). A status that
// can not be read is in the look's errors, and the item done.
SettleEnd LookAtItem(const ItemPaths& item, ItemDirs* dirs, bool openSource, bool compares,
                     ItemWork* work);

// Makes the directories (under -m) and the copy of an item LookAtItem found
// SettledToCopy, named at once and, when ahead (a worker's, before the
// walker reached it), held for undo. The source is checked to be the file
// looked at, the destination to be as it was. SettledDone, with the failure
// in work where one was met (nothing left of the copy then); SettledNot for
// the failures that are the walker's to meet again (IsRedoneAtWalker).
SettleEnd ActOnItem(const ItemPaths& item, ItemDirs* dirs, bool ahead, ItemWork* work);

// True for a copy's code that a copy ahead may meet where the walker's own
// would not: the source or destination seen changed since the look, a
// replacement that can not be made ahead, no place held for it, no room
// (copies ahead may hold it), a stop.
bool IsRedoneAtWalker(uint32_t code);

// Closes a source the look left open.
void DropItemWork(ItemWork* work);

// The walker has passed the item: its copy and directories stay.
void KeepItemWork(ItemWork* work);

// Takes back what the item changed: its copy (a new file removed, a
// replaced one's old file put back), then the directories made for it when
// empty. 0; -1 when the copy had changed since and was left.
int UndoItemWork(ItemWork* work);

// UndoItemWork's two halves, for many items at once: a directory made for
// one item may hold another's copy or the directory made for another, so
// every copy is taken back first (UndoItemCopy: 0, or -1 when it had
// changed since and was left), and then the directories made for all of
// them (when empty), the latest made first.
int UndoItemCopy(ItemWork* work);
void UndoItemDirs(const std::vector<ItemWork*>& works);

// True for a copy's code that says room ran out (space, quota, file size,
// descriptors): copies made ahead may hold the room the walker needs.
bool IsNoRoomCode(uint32_t code);
