// The copy service: a source file is copied into a scratch file beside the
// target (scratch.cpp) that takes the target's name only when complete, so a
// failed copy never leaves the target half written, nor the scratch file
// behind; the old target is never written to nor its permission changed.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif
#include "platform/os.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/internal.h"
#include "platform/libc.h"

namespace {

constexpr size_t CopyBufSize = 1 << 20;
char* CopyBuf = nullptr; // the read/write fallback's buffer

long long WriteLimit = -1; // bytes that may still be written; <0: any

// Which side of the copy a failure happened on: a missing source is "file
// not found", a missing target directory "path not found", an I/O error a
// read or a write fault.
enum Side { SideSource, SideTarget };

uint32_t MapErrno(int err, Side side)
{
    switch (err) {
    case ENOENT: return side == SideSource ? ErrorFileNotFound : ErrorPathNotFound;
    case ENOTDIR:
    case ELOOP: return ErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EEXIST: return ErrorAccessDenied;
    case EROFS: return ErrorWriteProtect;
    case EMFILE:
    case ENFILE: return ErrorTooManyOpenFiles;
    case ENOMEM: return ErrorNotEnoughMemory;
    case EBUSY:
    case ETXTBSY: return ErrorSharingViolation;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ErrorDiskFull;
    case ENAMETOOLONG: return ErrorFilenameExceedRange;
    case EIO: return side == SideSource ? ErrorReadFault : ErrorWriteFault;
    case EINVAL: return ErrorInvalidParameter;
    default: return ErrorGenFailure;
    }
}

// How many of count bytes the write limit still lets through; 0 with errno
// ENOSPC when it is used up.
size_t AllowedBytes(size_t count)
{
    if (WriteLimit < 0) return count;
    if (WriteLimit == 0) {
        errno = ENOSPC;
        return 0;
    }
    if (static_cast<unsigned long long>(WriteLimit) < count) return static_cast<size_t>(WriteLimit);
    return count;
}

void ChargeBytes(size_t count)
{
    if (WriteLimit >= 0) WriteLimit -= static_cast<long long>(count);
}

// Writes all of count bytes, retrying the rest of a partial write; a write
// that moves nothing is a failure. 0, or -1 with errno.
int WriteAll(int fd, const char* data, size_t count)
{
    while (count > 0) {
        size_t allowed = AllowedBytes(count);
        if (allowed == 0) return -1;
        ssize_t n = write(fd, data, allowed);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            errno = ENOSPC;
            return -1;
        }
        ChargeBytes(static_cast<size_t>(n));
        data += n;
        count -= static_cast<size_t>(n);
    }
    return 0;
}

// The rest of the data through a buffer. 0, or -1 with errno and *side set.
int CopyByReadWrite(int in, int out, Side* side)
{
    if (!CopyBuf) {
        CopyBuf = static_cast<char*>(malloc(CopyBufSize));
        if (!CopyBuf) {
            errno = ENOMEM;
            *side = SideSource;
            return -1;
        }
    }
    for (;;) {
        ssize_t n = read(in, CopyBuf, CopyBufSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            *side = SideSource;
            return -1;
        }
        if (n == 0) return 0;
        if (WriteAll(out, CopyBuf, static_cast<size_t>(n)) != 0) {
            *side = SideTarget;
            return -1;
        }
    }
}

bool FallbackErrno(int err)
{
    return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL;
}

// All data of in into out: copy_file_range while the kernel offers it, else
// read/write. 0, or -1 with errno and *side set.
int CopyData(int in, int out, unsigned long long size, Side* side)
{
    unsigned long long moved = 0;
    for (;;) {
        // Done at the size the source had when opened; a source that grew
        // meanwhile is caught by the check after the copy.
        if (size > 0 && moved == size) return 0;
        if (WriteLimit == 0) {
            // The limit is used up: fine at the end of the source, else full.
            char probe;
            ssize_t n = read(in, &probe, 1);
            if (n == 0) return 0;
            errno = n < 0 ? errno : ENOSPC;
            *side = n < 0 ? SideSource : SideTarget;
            return -1;
        }
        size_t allowed = AllowedBytes(CopyBufSize * 16);
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, allowed, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (moved == 0 && FallbackErrno(errno)) break;
            // copy_file_range does not tell which side failed; a full or
            // failing target is the usual cause.
            *side = errno == EIO ? SideSource : SideTarget;
            return -1;
        }
        if (n == 0) {
            // Some files (procfs and the like) claim to be empty to
            // copy_file_range; read/write tells for sure.
            if (moved == 0) break;
            return 0;
        }
        ChargeBytes(static_cast<size_t>(n));
        moved += static_cast<unsigned long long>(n);
    }
    return CopyByReadWrite(in, out, side);
}

// Opens the source for the copy and reads its status: a regular file only.
// Below the destination directory a link is not followed. 0, or -1 with
// errno.
int OpenSource(const char* hostSource, int* in, struct stat* status)
{
    HostAt from;
    if (SplitHostAt(hostSource, &from) != 0) return -1;
    // O_NONBLOCK so a FIFO does not hang the open before it is refused; it
    // changes nothing for a regular file, so it stays.
    int fd = openat(from.dirFd, from.name,
                    O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (from.beneath ? O_NOFOLLOW : 0));
    if (fd < 0) return -1;
    int err = fstat(fd, status) != 0 ? errno : S_ISREG(status->st_mode) ? 0 : EACCES;
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    *in = fd;
    return 0;
}

// What is at the target now, never opened: *replacing is set when a file
// or a link is there (a link is replaced, never written through).
// ErrorAccessDenied for a directory or another kind of file, or for an
// existing target without DcpyExisting; else 0.
uint32_t LookAtTarget(const HostAt& to, uint32_t option, struct stat* status, bool* replacing)
{
    *replacing = fstatat(to.dirFd, to.name, status, AT_SYMLINK_NOFOLLOW) == 0;
    if (!*replacing) return NoError;
    if (!S_ISREG(status->st_mode) && !S_ISLNK(status->st_mode)) return ErrorAccessDenied;
    return option & DcpyExisting ? NoError : ErrorAccessDenied;
}

// True when the source changed while it was copied (its size or time moved
// since before was taken): the copy may be a torn mix of old and new bytes.
bool SourceChanged(int in, const struct stat& before)
{
    struct stat after;
    return fstat(in, &after) == 0 &&
           (after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
            after.st_mtim.tv_nsec != before.st_mtim.tv_nsec);
}

// Gives the copy its owner, group and permission bits: a replacement
// takes the old target's group, and its owner when that owner may read the
// source (as far as the process may set them); the bits are then what
// CopyModeFor allows for the owner and group the copy has. 0, or -1 with
// errno.
int SetOwnerAndMode(int out, const struct stat& source, const struct stat* old)
{
    if (old) {
        uid_t owner = MayOwnCopy(source, old->st_uid) ? old->st_uid : static_cast<uid_t>(-1);
        // The owner first: a change of owner clears set-user-ID bits.
        if (fchown(out, owner, old->st_gid) != 0 && errno != EPERM) return -1;
    }
    struct stat copy;
    if (fstat(out, &copy) != 0) return -1;
    return fchmod(out, CopyModeFor(source, copy.st_uid, copy.st_gid));
}

} // namespace

void SetCopyWriteLimit(long long limit)
{
    WriteLimit = limit < 0 ? -1 : limit;
}

uint32_t DosCopy(const char* source, const char* target, uint32_t option)
{
    if (option & ~DcpyExisting) return ErrorInvalidParameter;
    char hostSource[PathMax];
    char hostTarget[PathMax];
    if (TranslatePath(source, hostSource, sizeof hostSource) != 0)
        return MapErrno(errno, SideSource);
    if (TranslatePath(target, hostTarget, sizeof hostTarget) != 0)
        return MapErrno(errno, SideTarget);

    int in;
    struct stat sourceStat;
    if (OpenSource(hostSource, &in, &sourceStat) != 0) return MapErrno(errno, SideSource);

    // The target's directory handle stays valid to the end: nothing below
    // splits another path.
    HostAt to;
    struct stat targetStat;
    bool replacing = false;
    uint32_t refused = SplitHostAt(hostTarget, &to) != 0
                           ? MapErrno(errno, SideTarget)
                           : LookAtTarget(to, option, &targetStat, &replacing);
    Scratch scratch;
    if (refused == NoError && OpenScratch(to, hostTarget, replacing, &scratch) != 0)
        refused = MapErrno(errno, SideTarget);
    if (refused != NoError) {
        close(in);
        return refused;
    }

    Side side = SideTarget;
    int failed =
        CopyData(in, scratch.fd, static_cast<unsigned long long>(sourceStat.st_size), &side);
    bool changed = failed == 0 && SourceChanged(in, sourceStat);
    if (failed == 0 && !changed &&
        SetOwnerAndMode(scratch.fd, sourceStat, replacing ? &targetStat : nullptr) != 0) {
        failed = -1;
        side = SideTarget;
    }
    int err = errno;
    close(in);
    if (failed != 0 || changed) {
        DropScratch(&scratch, to);
        return changed ? ErrorSharingViolation : MapErrno(err, side);
    }
    if (PlaceScratch(&scratch, to, hostTarget, replacing, option & DcpyExisting) != 0)
        return MapErrno(errno, SideTarget);
    return NoError;
}
