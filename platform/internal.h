// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct stat;

#include "platform/libc.h"
#include "platform/os.h"

// Puts the terminal back as it was found, if the keyboard changed it.
// Safe to call from a signal handler and more than once.
void RestoreTerminal();

// Before the process stops (SIGTSTP): puts the terminal back like
// RestoreTerminal, remembering whether the keyboard's mode was in force.
// Safe to call from a signal handler.
void SuspendTerminal();

// After the process continues (SIGCONT): puts the keyboard's mode back if it
// was in force before the stop, when the process is in the foreground.
// Safe to call from a signal handler.
void ResumeTerminal();

// From the handler of an ending signal, which does not return: writes out
// what the error stream holds and has not yet written, each byte once (the
// stream's own writes keep the ending signals out until they have counted
// what they wrote), giving up on a reader that takes nothing for a second.
// Safe to call from a signal handler on the thread that writes the stream,
// and only from one that ends the process.
void WriteErrOnSignal();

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

// A host path split for the *at() calls: a handle of its directory, kept
// from earlier calls where it can be, and its last component.
struct HostAt {
    int dirFd;        // AT_FDCWD when name is the whole path
    const char* name; // points into the path given
    bool beneath;     // below the destination directory: name must not be
                      // followed either (AT_SYMLINK_NOFOLLOW, O_NOFOLLOW)
};

// Fills at for hostPath. Below the destination directory (SetDestinationDir)
// the directory handle was reached with no link followed; when it can not
// be, -1 with errno (ELOOP: a link on the way; ENOENT: a part is missing).
// Elsewhere, when the directory cannot be opened (or the path has none), at
// holds AT_FDCWD and the whole path, so the call then fails or succeeds
// exactly as the path-based call would; 0 and errno kept.
int SplitHostAt(const char* hostPath, HostAt* at);

// The directory part of the host path hostPath: "." when it has none, "/"
// for a name in the root.
inline std::string HostDirOf(const char* hostPath)
{
    const char* slash = strrchr(hostPath, '/');
    if (slash == nullptr) return ".";
    return slash == hostPath ? "/" : std::string(hostPath, slash);
}

// Closes the kept directory handles.
void ForgetHostDirs();

// One name of a directory as read: its d_type, DT_UNKNOWN when none.
struct ListedName {
    std::string name;
    unsigned char type;
};

// Reads every name of the open directory dir into names, sorted by name
// (byte order). 0, or the errno of a read that failed half way.
int ReadSortedNames(DIR* dir, std::vector<ListedName>* names);

// The search has read hostDir (names, sorted): its sub-directories are
// read ahead by the helpers that SetSearchHelpers allows, in the order a
// descent reaches them. Does nothing without helpers.
void ReadAheadBelow(const std::string& hostDir, const std::vector<ListedName>& names);

// The names of hostDir read ahead, sorted, when the directory open as
// dirFd is the one read and has not changed since (same device, inode and
// last-write time). False when there is no such listing, or its read is not
// done: the caller reads the directory itself. Listings of directories the
// descent has gone past are dropped.
bool TakeReadAhead(const std::string& hostDir, int dirFd, std::vector<ListedName>* names);

// Where a copy is written before it gets the target's name: fd, unnamed
// (an O_TMPFILE: no name until it is placed), and while it has a temporary
// name, tempName (relative to tempDirFd, a handle of its own of the
// directory, or to the directory handle given, or the whole host path) and
// its held slot.
using Scratch = PreparedCopy;

// Opens the scratch file for the target hostTarget, split in at: an unnamed
// file where the file system has them, else a hidden named one
// ".NAME.tresyn-XXXXXX" (held for the signal handler: none is made that can
// not be, EMFILE); locked either way. Before the first scratch file of the
// run in a directory, removes the temporary files that killed runs left
// there: unlocked ones whose names the source's directory (of hostSource)
// does not hold, since the run copies and compares those. Copies into that
// directory from other threads wait until that is done, so nothing the run
// places there is taken for one. 0, or -1 with errno.
int OpenScratch(const HostAt& at, const char* hostTarget, const char* hostSource, bool replacing,
                Scratch* scratch);

// Gives the complete scratch file the target's name and closes it: a new
// target is linked in (failing with EEXIST if one appeared); a replacement
// gets a temporary name and is renamed over the old target (overwrite), or
// linked (not overwrite). 0; or -1 with errno, the scratch file removed and
// the target as it was.
int PlaceScratch(Scratch* scratch, const HostAt& at, const char* hostTarget, bool replacing,
                 bool overwrite);

// Closes and removes a scratch file that is not to be placed.
void DropScratch(Scratch* scratch, const HostAt& at);

// Response-file handles (OpenResponseFile) are read in text mode: true when
// fd is one of them.
bool IsResponseHandle(int fd);

// Reads up to count bytes of the response file fd in text mode. The number
// read, 0 at the end, -1 on an error.
int32_t ReadResponseText(int fd, char* out, int32_t count);

// fd is being closed: it is no response file any more.
void ForgetResponseHandle(int fd);

// --- Error numbers -------------------------------------------------------

// What an error number stood for: the same number means another thing on
// the source, on the target, when the target's name was made, or in a
// search (ENOENT: the file, a directory on the way, a name the file system
// refused in a directory that is there, nothing to list).
enum ErrnoSide { ErrnoSource, ErrnoTarget, ErrnoTargetName, ErrnoSearch };

// The service return code (os.h) for err seen on side; never 0. Every code
// it gives has a message text.
uint32_t CodeForErrno(int err, ErrnoSide side);

// --- Copy data -----------------------------------------------------------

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

// True when this thread's copies are watched (WatchCopies) or a test chunk
// hook is set: the data then moves in pieces small enough to report often.
bool CopyProgressWanted();

// --- What a file system keeps --------------------------------------------

// ErrorInvalidName when the target's file system refuses names like FAT
// and at.name is one of them (a character of " * : < > ? \ |, a control
// character, a dot or blank at its end); else 0. hostTarget is the path
// that at was split from.
uint32_t CheckTargetName(const HostAt& at, const char* hostTarget);

// True when the file system of the target's directory may change a file's
// times when it is renamed or linked (FUSE file systems do as they like).
bool TimesMovedByRename(const HostAt& at, const char* hostTarget);

// The side to map err by after the target's name could not be made: the
// name itself (ErrnoTargetName) when its directory is there and err is
// what file systems give for a name they refuse; else ErrnoTarget.
ErrnoSide NameSide(int err, const HostAt& at, const char* hostTarget);

// True when a permission call failed with err only because the file system
// can not hold the bits: it has no such call, or it refuses the mode on a
// file that owner says the process owns (or the process is root).
bool ModeNotHeld(int err, bool owner);

// The fault seam (libc.h), at the entry of each call it covers: calls the
// hook of SetCallPause when it chose this call; then 0 when the call is to
// run, or, when SetCallFault chose it, the error (or code), errno set.
int FaultFor(FaultCall call);

// The copy service's pause point: runs the hook of SetCopyPauseHook, if any.
void PauseCopyForTests();

// True when the user owner may be given a copy of the file whose status is
// source: owner may read the source already (owning a file lets one change
// its permission bits, so its owner can always read it).
bool MayOwnCopy(const struct stat& source, uid_t owner);

// The permission bits (07777) for a copy of source that belongs to owner
// and group: the source's owner triple; the group and other triples cut so
// that no user gets more than the source gave them; set-user-ID and
// set-group-ID only when owner and group are the source's.
mode_t CopyModeFor(const struct stat& source, uid_t owner, gid_t group);
