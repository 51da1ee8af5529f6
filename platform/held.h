// What the process removes when it ends by a fatal error or an ending signal.
// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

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
// stands for a file of the held kind. A slot that holds nothing is ignored.
void NoteHeldIdentity(int slot, const struct stat& made);

// What slot holds is gone, has its final name or stays: it is no longer
// held. -1 is ignored.
void ReleaseHeld(int slot);

// Removes what slot holds (a directory only when empty) as RemoveAllHeld
// would, and releases it. -1 is ignored.
void RemoveHeld(int slot);

// Removes every held temporary file, then every held directory that is
// empty, the latest made first. Async-signal-safe.
void RemoveAllHeld();
