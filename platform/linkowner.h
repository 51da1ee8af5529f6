// Files reached through a symbolic link while the process runs as root: a
// link that another user made leads only where that user could read, so a
// copy never hands anyone a file they could not read before.
// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

struct stat;

// True when the process runs as root (its effective user is 0); read once.
bool RunsAsRoot();

// As root, true when the owner of the symbolic link name in the directory
// open as dirFd (AT_FDCWD: name is a path), whose own status is link, could
// open the file it leads to for reading: the file is opened (and closed)
// with that owner's file-system user, group and supplementary groups, so the
// kernel decides (the search bit of every directory on the way, the file's
// bits, ACLs). True when the process is not root or the link is root's.
bool LinkOwnerMayRead(int dirFd, const char* name, const struct stat& link);

// openat(dirFd, name, flags), a final symbolic link followed; as root, a
// link that another user owns is opened with that owner's identity as
// LinkOwnerMayRead says, so it opens only where its owner's open would.
// flags must not hold O_NOFOLLOW or O_CREAT. A handle, or -1 with errno
// (EACCES where the link's owner may not read the file).
int OpenThroughLink(int dirFd, const char* name, int flags);

// The status of name in dirFd, a final symbolic link followed, as fstatat
// gives it; *denied set when it is a link to a regular file that its owner
// could not read (LinkOwnerMayRead), else cleared. One status call for
// anything but a link. 0, or -1 with errno.
int StatThroughLink(int dirFd, const char* name, struct stat* st, bool* denied);
