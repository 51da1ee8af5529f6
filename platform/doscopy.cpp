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
#include <cstring>
#include <string>

#include "platform/internal.h"
#include "platform/libc.h"

namespace {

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
// CopyModeFor allows for the owner and group the copy has. Bits the file
// system can not hold (FAT) are left as it keeps them. 0, or -1 with errno.
int SetOwnerAndMode(int out, const struct stat& source, const struct stat* old)
{
    if (old) {
        uid_t owner = MayOwnCopy(source, old->st_uid) ? old->st_uid : static_cast<uid_t>(-1);
        // The owner first: a change of owner clears set-user-ID bits.
        if (fchown(out, owner, old->st_gid) != 0 && errno != EPERM && !ModeNotHeld(errno, true))
            return -1;
    }
    struct stat copy;
    if (fstat(out, &copy) != 0) return -1;
    if (fchmod(out, CopyModeFor(source, copy.st_uid, copy.st_gid)) != 0 &&
        !ModeNotHeld(errno, true))
        return -1;
    return 0;
}

} // namespace

uint32_t DosCopy(const char* source, const char* target, uint32_t option)
{
    if (uint32_t code = FaultFor(FaultDosCopy)) return code;
    if (option & ~DcpyExisting) return ErrorInvalidParameter;
    char hostSource[PathMax];
    char hostTarget[PathMax];
    if (TranslatePath(source, hostSource, sizeof hostSource) != 0)
        return CodeForErrno(errno, ErrnoSource);
    if (TranslatePath(target, hostTarget, sizeof hostTarget) != 0)
        return CodeForErrno(errno, ErrnoTarget);

    int in;
    struct stat sourceStat;
    if (OpenSource(hostSource, &in, &sourceStat) != 0) return CodeForErrno(errno, ErrnoSource);

    // The target's directory handle stays valid to the end: nothing below
    // splits another path.
    HostAt to;
    struct stat targetStat;
    bool replacing = false;
    uint32_t refused = SplitHostAt(hostTarget, &to) != 0
                           ? CodeForErrno(errno, ErrnoTarget)
                           : LookAtTarget(to, option, &targetStat, &replacing);
    if (refused == NoError) refused = CheckTargetName(to, hostTarget);
    Scratch scratch;
    if (refused == NoError && OpenScratch(to, hostTarget, replacing, &scratch) != 0) {
        int err = errno;
        refused = CodeForErrno(err, NameSide(err, to, hostTarget));
    }
    if (refused != NoError) {
        close(in);
        return refused;
    }

    ErrnoSide side = ErrnoTarget;
    int failed = CopyData(in, scratch.fd, static_cast<unsigned long long>(sourceStat.st_size),
                          static_cast<unsigned long long>(sourceStat.st_blocks) * 512, &side);
    PauseCopyForTests();
    bool changed = failed == 0 && SourceChanged(in, sourceStat);
    if (failed == 0 && !changed &&
        SetOwnerAndMode(scratch.fd, sourceStat, replacing ? &targetStat : nullptr) != 0) {
        failed = -1;
        side = ErrnoTarget;
    }
    int err = errno;
    close(in);
    if (failed != 0 || changed) {
        DropScratch(&scratch, to);
        return changed ? ErrorSharingViolation : CodeForErrno(err, side);
    }
    if (PlaceScratch(&scratch, to, hostTarget, replacing, option & DcpyExisting) != 0) {
        err = errno;
        // A link can fail where the file system has no links at all.
        return CodeForErrno(err, NameSide(err, to, hostTarget));
    }
    return NoError;
}
