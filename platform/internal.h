// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

#include <cstdint>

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

// The copy service names each temporary file (a host path) while it
// exists, so a terminating signal can remove it. The text is copied into a
// static table, so the handler never allocates; any thread may hold files.
// The slot to release, or -1 when the path is too long for the table (never
// a cut-off one) or the table is full.
int HoldTempFile(const char* hostPath);

// The file held in slot is gone or has its final name. -1 is ignored.
void ReleaseTempFile(int slot);

// Removes every held temporary file. Async-signal-safe.
void RemoveHeldTempFiles();

// A host path split for the *at() calls: a handle of its directory, kept
// from earlier calls where it can be, and its last component.
struct HostAt {
    int dirFd;        // AT_FDCWD when name is the whole path
    const char* name; // points into the path given
};

// Fills at for hostPath. When the directory cannot be opened (or the path
// has none), at holds AT_FDCWD and the whole path, so the call then fails
// or succeeds exactly as the path-based call would. errno is kept.
void SplitHostAt(const char* hostPath, HostAt* at);

// Closes the kept directory handles.
void ForgetHostDirs();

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
// 0, or -1 with errno and *side telling whether the source or the target
// failed.
int CopyData(int in, int out, unsigned long long size, unsigned long long allocated,
             ErrnoSide* side);

// --- What a file system keeps --------------------------------------------

// ErrorInvalidName when the target's file system refuses names like FAT
// and at.name is one of them (a character of " * : < > ? \ |, a control
// character, a dot or blank at its end); else 0. hostTarget is the path
// that at was split from.
uint32_t CheckTargetName(const HostAt& at, const char* hostTarget);

// The side to map err by after the target's name could not be made: the
// name itself (ErrnoTargetName) when its directory is there and err is
// what file systems give for a name they refuse; else ErrnoTarget.
ErrnoSide NameSide(int err, const HostAt& at, const char* hostTarget);

// True when a permission call failed with err only because the file system
// can not hold the bits: it has no such call, or it refuses the mode on a
// file that owner says the process owns (or the process is root).
bool ModeNotHeld(int err, bool owner);
