// Host paths split into a kept directory handle and a name, for the *at()
// calls.
// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/libc.h"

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

// Opens the host directory hostDir (no trailing '/' but for the root) as a
// path handle, the way SplitHostAt reaches directories: below the
// destination directory with no link followed, elsewhere as named.
// *beneath: the names in it are below the destination directory (no call
// on them may follow a link). A handle, or -1 with errno.
int OpenHostDir(const std::string& hostDir, bool* beneath);

// The status fields the program reads, from a host status.
void StatusFromHost(const struct stat& hs, FileStatus* st);
