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
// and in or below a source root (RegisterSourceRoot) the directory handle
// was reached with no link followed below that directory; when it can not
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

// A handle (O_PATH) of the host directory hostDir, reached as SplitHostAt
// reaches a file's directory: below a source root (RegisterSourceRoot) or
// the destination directory with no link followed on the way. It is this
// thread's kept one: valid until this thread's next call of SplitHostAt or
// HostDirHandle. -1 with errno (ELOOP: a link on the way).
int HostDirHandle(const char* hostDir);

// The source directory hostDir opened for reading its entries (O_RDONLY):
// in or below a source root reached as HostDirHandle reaches it, elsewhere
// by its path (the destination directory's rule is not looked at). The
// caller closes it. Safe from any thread. -1 with errno.
int OpenHostDir(const char* hostDir);

// The status of the source directory hostDir that stands there now: looked
// up below the source root it lies in, its last component not followed,
// else by its path. It opens nothing, so it only tells whether a directory
// read earlier (opened as OpenHostDir opens it) is still the one there.
// Safe from any thread. 0, or -1 with errno.
int StatHostDir(const std::string& hostDir, struct stat* st);

// A handle (O_PATH) of the host directory hostDir (no trailing '/' but for
// the root) of the caller's own, reached as HostDirHandle reaches it.
// *beneath: the names in it are below the destination directory (no call
// on them may follow a link). The caller closes it. -1 with errno.
int OpenConfinedDir(const std::string& hostDir, bool* beneath);

// The status fields the program reads, from a host status.
void StatusFromHost(const struct stat& hs, FileStatus* st);
