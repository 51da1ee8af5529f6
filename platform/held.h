// What the process removes when it ends by a fatal error or an ending signal.
// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

#include <cstddef>

struct stat;

// The copy service holds each temporary file while it has a name, and
// each directory made ahead until it is kept, so that a fatal end or an
// ending signal removes them. An entry is a handle of the directory and the
// name in it, never a path, so a link swapped in on the way can not lead
// the removal elsewhere; and once the made one's identity is noted, a name
// that now stands for another file or directory is left alone. Entries are
// copied into a static table of HeldPathsMax (os.h), so the handler never
// allocates; any thread may hold them.

// Holds the temporary file name in the directory open as dirFd, which the
// caller keeps open until ReleaseHeld. The slot; or -1 with errno EMFILE
// when the table is full (the caller makes no such file: it tries again
// once others are released, or leaves the copy to the walker), or
// ENAMETOOLONG for a name that is no single file name (nothing held).
int HoldTempFile(int dirFd, const char* name);

// Holds a directory made ahead (MakeDirectoryAhead) named name in the
// directory open as dirFd, on a handle of its own. The slot; or -1 with
// errno as HoldTempFile, or EMFILE/ENFILE when no handle is left.
int HoldMadeDirectory(int dirFd, const char* name);

// The directory handle held in slot, or -1 when slot holds nothing.
int HeldDirFd(int slot);

// The file or directory held in slot now exists and has made's device and
// inode: only that one is removed. Until then, the name is removed if it
// stands for a file of the held kind (a temporary name: a regular file or a
// symbolic link). A slot that holds nothing is ignored.
void NoteHeldIdentity(int slot, const struct stat& made);

// What slot holds is gone, has its final name or stays: it is no longer
// held. -1 is ignored.
void ReleaseHeld(int slot);

// Removes what slot holds (a directory only when empty) as RemoveAllHeld
// would, and releases it. -1 is ignored.
void RemoveHeld(int slot);

// Removes the directories held in the count slots (each only when empty)
// and releases them: the latest held first, so each goes before the one it
// was made in whatever order the slots come in. -1 is ignored.
void RemoveHeldDirs(const int* slots, size_t count);

// Holds a copy that is about to take the name name in the directory open as
// dirFd ahead of the walker (the caller keeps dirFd open until ReleaseHeld),
// known by what it was made as: its size and time (a file that took the
// name since differs in them). kept: the temporary name its old file is to
// be kept aside under, known by old's device and inode; null for a new
// file. The slot, or -1 with errno as HoldTempFile.
int HoldCopyAhead(int dirFd, const char* name, const char* kept, uint64_t size, int64_t mtime,
                  int64_t mtimeNs, const struct stat* old);

// Holds a symbolic link copied ahead of the walker (or by the walker while
// it is made), under name in the directory open as dirFd (kept open until
// ReleaseHeld): known by its size (the length of its target) until its
// identity is noted (NoteHeldIdentity), and by that after. kept and old as
// for HoldCopyAhead. The slot, or -1 with errno as HoldTempFile.
int HoldLinkAhead(int dirFd, const char* name, const char* kept, uint64_t size,
                  const struct stat* old);

// Takes back the copy held in slot, as an ending signal would, and releases
// it: a new file removed, a replaced one's old file put back. 0; -1 when
// the names no longer stand for the copy (and its old file) as made: then
// nothing is changed.
int UndoHeld(int slot);

// A thread other than the walker is about to make a change ahead of it (a
// name given, a directory made), whose held entry is in place: false when
// the process is ending, and the change must not be made. Every true is
// followed by EndChangeAhead once the change is made (or failed). The
// handler of an ending signal waits for the changes under way before it
// takes back what is held, so none is made after.
bool BeginChangeAhead();
void EndChangeAhead();

// Removes every held temporary file, takes back every held copy, then
// removes every held directory that is empty, the latest made first.
// Async-signal-safe.
void RemoveAllHeld();
