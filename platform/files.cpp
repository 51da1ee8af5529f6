// The file calls on Linux: every path goes through the drive map first, and
// is looked up relative to a kept handle of its directory. Below the
// destination directory no call follows a link, not even in the last
// component: a status is the link's own, a change of mode or time never
// reaches what a link points to.
#include "platform/libc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/copymode.h"
#include "platform/faults.h"
#include "platform/fsinfo.h"
#include "platform/held.h"
#include "platform/hostat.h"
#include "platform/linkowner.h"
#include "platform/respfile.h"
#include "platform/scratch.h"
#include "platform/os.h"
#include "platform/settings.h"
#include "platform/written.h"

namespace {

// Translates path into host, leaving errno set on failure.
int ToHost(const char* path, char (&host)[PathMax])
{
    return TranslatePath(path, host, sizeof host) == 0 ? 0 : -1;
}

// Translates path and splits it for the *at() calls: at->name points into
// host, which must outlive its use.
int ToHostAt(const char* path, char (&host)[PathMax], HostAt* at)
{
    if (ToHost(path, host) != 0) return -1;
    return SplitHostAt(host, at);
}

// The flags for a call on at's last component: no link followed below the
// destination directory.
int AtFlags(const HostAt& at)
{
    return at.beneath ? AT_SYMLINK_NOFOLLOW : 0;
}

int OpenFlags(const HostAt& at)
{
    return at.beneath ? O_NOFOLLOW : 0;
}

} // namespace

// --- Files ---------------------------------------------------------------

int GetFileStatus(const char* path, FileStatus* st)
{
    if (FaultFor(FaultGetFileStatus)) return -1;
    char host[PathMax];
    HostAt at;
    if (ToHostAt(path, host, &at) != 0) return -1;
    struct stat hs;
    bool denied = false;
    if (at.beneath ? fstatat(at.dirFd, at.name, &hs, AT_SYMLINK_NOFOLLOW) != 0
                   : StatThroughLink(at.dirFd, at.name, &hs, &denied) != 0)
        return -1;
    StatusFromHost(hs, st);
    if (denied) st->mode |= ModeLinkDenied;
    return 0;
}

bool SameFileStatus(const FileStatus& a, const FileStatus& b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtime == b.mtime &&
           a.mtimeNs == b.mtimeNs && a.mode == b.mode;
}

bool IsDirectory(const char* path)
{
    FileStatus st;
    return GetFileStatus(path, &st) == 0 && (st.mode & ModeDir) != 0;
}

int GetSourceStatus(const char* path, FileStatus* st)
{
    if (!Archive) return GetFileStatus(path, st);
    if (FaultFor(FaultGetFileStatus)) return -1;
    char host[PathMax];
    HostAt at;
    if (ToHostAt(path, host, &at) != 0) return -1;
    struct stat hs;
    if (fstatat(at.dirFd, at.name, &hs, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    StatusFromHost(hs, st);
    return 0;
}

long ReadLinkTarget(const char* path, char* buffer, size_t size)
{
    char host[PathMax];
    HostAt at;
    if (size == 0 || ToHostAt(path, host, &at) != 0) return -1;
    ssize_t length = readlinkat(at.dirFd, at.name, buffer, size);
    if (length < 0) return -1;
    if (static_cast<size_t>(length) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    buffer[length] = '\0';
    return static_cast<long>(length);
}

int SetFileMode(const char* path, uint32_t mode)
{
    if (FaultFor(FaultSetFileMode)) return -1;
    char host[PathMax];
    HostAt at;
    if (ToHostAt(path, host, &at) != 0) return -1;
    struct stat hs;
    if (fstatat(at.dirFd, at.name, &hs, AtFlags(at)) != 0) return -1;
    if (S_ISLNK(hs.st_mode)) {
        errno = ELOOP; // only a link below the destination directory
        return -1;
    }
    mode_t bits = hs.st_mode & 07777;
    if (mode & ModeWrite)
        bits |= S_IWUSR;
    else
        bits &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    // Most calls find the state already right (a fresh copy has it).
    if (bits == (hs.st_mode & 07777)) return 0;
    if (fchmodat(at.dirFd, at.name, bits, AtFlags(at)) == 0) {
        NoteWritten(path, at.dirFd, host);
        return 0;
    }
    // A file system without permission bits (FAT) keeps what it shows.
    return ModeNotHeld(errno, geteuid() == 0 || geteuid() == hs.st_uid) ? 0 : -1;
}

int SetFileTimes(const char* path, int64_t atime, int64_t mtime)
{
    if (FaultFor(FaultSetFileTimes)) return -1;
    char host[PathMax];
    HostAt at;
    if (ToHostAt(path, host, &at) != 0) return -1;
    struct timespec times[2] = {};
    times[0].tv_sec = static_cast<time_t>(atime);
    times[1].tv_sec = static_cast<time_t>(mtime);
    if (utimensat(at.dirFd, at.name, times, AtFlags(at)) != 0) return -1;
    NoteWritten(path, at.dirFd, host);
    return 0;
}

int SetTimesLike(const char* path, const FileStatus& model)
{
    if (FaultFor(FaultSetFileTimes)) return -1;
    char host[PathMax];
    HostAt at;
    if (ToHostAt(path, host, &at) != 0) return -1;
    // The root of a FAT file system keeps no time.
    if (IsTimelessRoot(host)) return 0;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(model.mtime);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(model.mtimeNs);
    if (utimensat(at.dirFd, at.name, times, AtFlags(at)) != 0)
        return errno == ENOSYS || errno == EOPNOTSUPP ? 0 : -1;
    NoteWritten(path, at.dirFd, host);
    return 0;
}

int MakeDirectory(const char* path)
{
    if (FaultFor(FaultMakeDirectory)) return -1;
    char host[PathMax];
    HostAt at;
    if (ToHostAt(path, host, &at) != 0) return -1;
    if (mkdirat(at.dirFd, at.name, 0777) != 0) return -1;
    NoteWritten(path, at.dirFd, host);
    return 0;
}

int MakeDirectoryLike(const char* path, const char* model)
{
    if (FaultFor(FaultMakeDirectory)) return -1;
    struct stat ms;
    char modelHost[PathMax];
    HostAt from;
    // The model is a source directory, reached as the copy reaches its
    // files; a link to it counts as it.
    bool haveModel = model != nullptr && ToHostAt(model, modelHost, &from) == 0 &&
                     fstatat(from.dirFd, from.name, &ms, AtFlags(from)) == 0 && S_ISDIR(ms.st_mode);
    char host[PathMax];
    HostAt at;
    if (ToHostAt(path, host, &at) != 0) return -1;
    if (!haveModel) {
        if (mkdirat(at.dirFd, at.name, 0777) != 0) return -1;
        NoteDirectoryMade(host);
        NoteWritten(path, at.dirFd, host);
        return 0;
    }
    // Private until its bits are set, and set through a handle of the
    // directory made, never through a name that may have been swapped.
    if (mkdirat(at.dirFd, at.name, 0700) != 0) return -1;
    NoteDirectoryMade(host);
    int fd = openat(at.dirFd, at.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat made;
    if (fd < 0 || fstat(fd, &made) != 0) {
        // Made; it keeps the private bits.
        NoteWritten(path, at.dirFd, host);
        if (fd >= 0) close(fd);
        return 0;
    }
    // On the file system of the directory it is in.
    NoteWrittenOn(path, at.dirFd, made.st_dev);
    // Its owner, who makes the files in it, keeps full access to it.
    fchmod(fd, CopyModeFor(ms, made.st_uid, made.st_gid) | S_IRWXU);
    close(fd);
    return 0;
}

int MakeDirectoryAhead(const char* path, const char* model, int* held)
{
    *held = -1;
    char host[PathMax];
    HostAt at;
    if (ToHostAt(path, host, &at) != 0) return -1;
    // Held before it exists, so no signal comes between the two; by a
    // handle of the directory it is made in, so its removal never follows
    // a link put on the way meanwhile.
    int slot = at.dirFd == AT_FDCWD ? -1 : HoldMadeDirectory(at.dirFd, at.name);
    if (slot < 0) {
        if (at.dirFd == AT_FDCWD) errno = ENOSPC;
        return -1;
    }
    if (!BeginChangeAhead()) {
        ReleaseHeld(slot);
        errno = ECANCELED;
        return -1;
    }
    int madeDir = MakeDirectoryLike(path, model);
    EndChangeAhead();
    if (madeDir != 0) {
        int err = errno;
        ReleaseHeld(slot);
        errno = err;
        return -1;
    }
    struct stat made;
    if (fstatat(HeldDirFd(slot), at.name, &made, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(made.st_mode))
        NoteHeldIdentity(slot, made);
    *held = slot;
    return 0;
}

void KeepDirectoryAhead(int held)
{
    ReleaseHeld(held);
}

void RemoveDirectoryAhead(int held)
{
    RemoveHeld(held);
}

void RemoveDirectoriesAhead(const int* held, size_t count)
{
    RemoveHeldDirs(held, count);
}

int RemoveFile(const char* path)
{
    if (FaultFor(FaultRemoveFile)) return -1;
    char host[PathMax];
    HostAt at;
    if (ToHostAt(path, host, &at) != 0) return -1;
    if (unlinkat(at.dirFd, at.name, 0) != 0) return -1;
    NoteWritten(path, at.dirFd, host);
    return 0;
}

int OpenForRead(const char* path)
{
    if (FaultFor(FaultOpenForRead)) return -1;
    char host[PathMax];
    HostAt at;
    if (ToHostAt(path, host, &at) != 0) return -1;
    return openat(at.dirFd, at.name, O_RDONLY | O_CLOEXEC | OpenFlags(at));
}

int OpenRegularForRead(const char* path)
{
    if (FaultFor(FaultOpenForRead)) return -1;
    char host[PathMax];
    HostAt at;
    if (ToHostAt(path, host, &at) != 0) return -1;
    // Looked at before the open: opening a FIFO waits for a writer, opening
    // a device may do something to it.
    struct stat hs;
    if (fstatat(at.dirFd, at.name, &hs, AtFlags(at)) != 0) return -1;
    if (!S_ISREG(hs.st_mode)) {
        errno = S_ISDIR(hs.st_mode) ? EISDIR : EOPNOTSUPP;
        return -1;
    }
    // O_NONBLOCK in case it was swapped for a FIFO since; checked again.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = at.beneath ? openat(at.dirFd, at.name, flags | O_NOFOLLOW)
                        : OpenThroughLink(at.dirFd, at.name, flags);
    if (fd < 0) return -1;
    if (fstat(fd, &hs) != 0 || !S_ISREG(hs.st_mode)) {
        close(fd);
        errno = EOPNOTSUPP;
        return -1;
    }
    return fd;
}

int32_t ReadFile(int handle, void* buffer, int32_t count)
{
    if (FaultFor(FaultReadFile)) return -1;
    if (count < 0) {
        errno = EINVAL;
        return -1;
    }
    if (count == 0) return 0;
    if (IsResponseHandle(handle))
        return ReadResponseText(handle, static_cast<char*>(buffer), count);
    ssize_t n;
    do {
        n = read(handle, buffer, static_cast<size_t>(count));
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int GetOpenFileSize(int handle, uint64_t* size)
{
    struct stat hs;
    if (fstat(handle, &hs) != 0) return -1;
    *size = static_cast<uint64_t>(hs.st_size);
    return 0;
}

int CloseFile(int handle)
{
    if (FaultFor(FaultCloseFile)) return -1;
    ForgetResponseHandle(handle);
    return close(handle);
}
