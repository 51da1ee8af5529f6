// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

struct stat;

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

// Closes the kept directory handles.
void ForgetHostDirs();

// Where a copy is written before it gets the target's name.
struct Scratch {
    int fd = -1;
    bool unnamed = false; // an O_TMPFILE: no name until it is placed
    std::string name;     // its temporary name while it has one (relative to
                          // the directory handle, or the whole host path)
};

// Opens the scratch file for the target hostTarget, split in at: an unnamed
// file where the file system has them, else a hidden named one
// ".NAME.tresyn-XXXXXX" (held for the signal handler); locked either way.
// When replacing, first removes once per directory and run the temporary
// files that killed runs left there (unlocked ones). 0, or -1 with errno.
int OpenScratch(const HostAt& at, const char* hostTarget, bool replacing, Scratch* scratch);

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

// True when the user owner may be given a copy of the file whose status is
// source: owner may read the source already (owning a file lets one change
// its permission bits, so its owner can always read it).
bool MayOwnCopy(const struct stat& source, uid_t owner);

// The permission bits (07777) for a copy of source that belongs to owner
// and group: the source's owner triple; the group and other triples cut so
// that no user gets more than the source gave them; set-user-ID and
// set-group-ID only when owner and group are the source's.
mode_t CopyModeFor(const struct stat& source, uid_t owner, gid_t group);
