// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

#include <cstdint>

#include "platform/libc.h"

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

// The copy service names its temporary file (a host path) while it exists,
// so a terminating signal can remove it; null when there is none. The text
// is copied into a static buffer, so the handler never allocates. A path too
// long for the buffer is not held at all (never a cut-off one).
void HoldTempFile(const char* hostPath);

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

// The fault seam (libc.h), at the entry of each call it covers: calls the
// hook of SetCallPause when it chose this call; then 0 when the call is to
// run, or, when SetCallFault chose it, the error (or code), errno set.
int FaultFor(FaultCall call);

// The copy service's pause point: runs the hook of SetCopyPauseHook, if any.
void PauseCopyForTests();
