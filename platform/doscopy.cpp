// The copy service: a source file is copied into a scratch file beside the
// target (scratch.cpp) that takes the target's name only when complete, with
// its time and read-only state already set, so a failed copy never leaves
// the target half written or changed, nor the scratch file behind; the old
// target is never written to nor its permission changed.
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

#include "platform/copydata.h"
#include "platform/copymode.h"
#include "platform/errmap.h"
#include "platform/faults.h"
#include "platform/fsinfo.h"
#include "platform/hostat.h"
#include "platform/linkowner.h"
#include "platform/scratch.h"
#include "platform/libc.h"
#include "platform/written.h"

namespace {

// Opens the source for the copy and reads its status: a regular file only.
// Below the destination directory a link is not followed; as root, another
// user's link opens only where that user could read (EACCES). 0, or -1
// with errno.
int OpenSource(const char* hostSource, int* in, struct stat* status)
{
    HostAt from;
    if (SplitHostAt(hostSource, &from) != 0) return -1;
    // O_NONBLOCK so a FIFO does not hang the open before it is refused; it
    // changes nothing for a regular file, so it stays.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = from.beneath ? openat(from.dirFd, from.name, flags | O_NOFOLLOW)
                          : OpenThroughLink(from.dirFd, from.name, flags);
    if (fd < 0) return -1;
    // Not a plain file: refused as a directory is (EISDIR maps to access
    // denied whatever the side, unlike EACCES on the source, which means
    // it may not be read).
    int err = fstat(fd, status) != 0 ? errno : S_ISREG(status->st_mode) ? 0 : EISDIR;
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
// ErrorAccessDenied for a directory or another kind of file; else 0.
uint32_t LookAtTarget(const HostAt& to, struct stat* status, bool* replacing)
{
    *replacing = fstatat(to.dirFd, to.name, status, AT_SYMLINK_NOFOLLOW) == 0;
    if (!*replacing) return NoError;
    return S_ISREG(status->st_mode) || S_ISLNK(status->st_mode) ? NoError : ErrorAccessDenied;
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
int SetOwnerAndMode(int out, const struct stat& source, const struct stat* old, mode_t* bits)
{
    if (old) {
        uid_t owner = MayOwnCopy(source, old->st_uid) ? old->st_uid : static_cast<uid_t>(-1);
        // The owner first: a change of owner clears set-user-ID bits.
        if (fchown(out, owner, old->st_gid) != 0 && errno != EPERM && !ModeNotHeld(errno, true))
            return -1;
    }
    struct stat copy;
    if (fstat(out, &copy) != 0) return -1;
    *bits = CopyModeFor(source, copy.st_uid, copy.st_gid);
    if (fchmod(out, *bits) == 0) return 0;
    *bits = copy.st_mode & 07777;
    return ModeNotHeld(errno, true) ? 0 : -1;
}

// A plan made from a status read before no longer fits the source opened
// now: the caller decided on another version of it.
bool PlanOutdated(const CopyPlan* plan, const struct stat& source)
{
    return plan && (static_cast<uint64_t>(source.st_size) != plan->size ||
                    static_cast<int64_t>(source.st_mtim.tv_sec) != plan->mtime);
}

// PrepareCopy, refusing an existing target before any data is copied
// unless mayExist.
uint32_t Prepare(const char* source, const char* target, const CopyPlan* plan, bool mayExist,
                 PreparedCopy* copy)
{
    *copy = PreparedCopy();
    if (uint32_t code = FaultFor(FaultDosCopy)) return code;
    char hostSource[PathMax];
    char hostTarget[PathMax];
    if (TranslatePath(source, hostSource, sizeof hostSource) != 0)
        return CodeForErrno(errno, ErrnoSource);
    if (TranslatePath(target, hostTarget, sizeof hostTarget) != 0)
        return CodeForErrno(errno, ErrnoTarget);

    int in;
    struct stat sourceStat;
    if (OpenSource(hostSource, &in, &sourceStat) != 0) return CodeForErrno(errno, ErrnoSource);
    if (PlanOutdated(plan, sourceStat)) {
        close(in);
        return ErrorSharingViolation;
    }

    // The target's directory handle stays valid to the end: nothing below
    // splits another path.
    HostAt to = {AT_FDCWD, "", false};
    struct stat targetStat;
    bool replacing = false;
    uint32_t refused =
        SplitHostAt(hostTarget, &to) != 0 ? CodeForErrno(errno, ErrnoTarget) : NoError;
    // A target just found missing is not looked at again: placing the copy
    // fails rather than replace one that appeared since.
    if (refused == NoError && !(plan && plan->targetMissing))
        refused = LookAtTarget(to, &targetStat, &replacing);
    if (refused == NoError && replacing && !mayExist) refused = ErrorAccessDenied;
    if (refused == NoError) refused = CheckTargetName(to, hostTarget);
    if (refused == NoError && OpenScratch(to, hostTarget, hostSource, replacing, copy) != 0) {
        int err = errno;
        refused = CodeForErrno(err, NameSide(err, to, hostTarget));
    }
    if (refused != NoError) {
        close(in);
        DropScratch(copy, to);
        return refused;
    }
    copy->replacing = replacing;

    ErrnoSide side = ErrnoTarget;
    int failed = CopyData(in, copy->fd, static_cast<unsigned long long>(sourceStat.st_size),
                          static_cast<unsigned long long>(sourceStat.st_blocks) * 512, &side);
    PauseCopyForTests();
    bool changed = failed == 0 && SourceChanged(in, sourceStat);
    mode_t bits = 0;
    if (failed == 0 && !changed &&
        SetOwnerAndMode(copy->fd, sourceStat, replacing ? &targetStat : nullptr, &bits) != 0) {
        failed = -1;
        side = ErrnoTarget;
    }
    copy->bits = bits;
    if (failed == 0 && !changed && plan &&
        (SetCopyTimes(copy, plan->mtime) != 0 || SetCopyReadOnly(copy, plan->readOnly) != 0)) {
        failed = -1;
        side = ErrnoTarget;
    }
    int err = errno;
    close(in);
    if (failed == 0 && !changed) return NoError;
    DropScratch(copy, to);
    return changed ? ErrorSharingViolation : CodeForErrno(err, side);
}

} // namespace

uint32_t PrepareCopy(const char* source, const char* target, const CopyPlan* plan,
                     PreparedCopy* copy)
{
    return Prepare(source, target, plan, true, copy);
}

int SetCopyTimes(PreparedCopy* copy, int64_t mtime)
{
    if (FaultFor(FaultSetFileTimes)) return -1;
    struct timespec times[2] = {};
    times[0].tv_sec = static_cast<time_t>(mtime);
    times[1].tv_sec = static_cast<time_t>(mtime);
    if (futimens(copy->fd, times) != 0) return -1;
    copy->timed = true;
    copy->mtime = mtime;
    copy->mtimeNs = 0;
    return 0;
}

int SetCopyReadOnly(PreparedCopy* copy, bool readOnly)
{
    if (FaultFor(FaultSetFileMode)) return -1;
    mode_t bits = copy->bits;
    if (readOnly)
        bits &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else
        bits |= S_IWUSR;
    // Most copies have the state already (their source's).
    if (bits == copy->bits) return 0;
    if (fchmod(copy->fd, bits) == 0) {
        copy->bits = bits;
        return 0;
    }
    // A file system without permission bits (FAT) keeps what it shows.
    return ModeNotHeld(errno, true) ? 0 : -1;
}

uint32_t CommitCopy(const char* target, PreparedCopy* copy, bool mayReplace)
{
    char hostTarget[PathMax];
    HostAt to;
    int err = 0;
    if (TranslatePath(target, hostTarget, sizeof hostTarget) != 0 ||
        SplitHostAt(hostTarget, &to) != 0) {
        err = errno;
        DiscardCopy(copy);
        return CodeForErrno(err, ErrnoTarget);
    }
    if (PlaceScratch(copy, to, hostTarget, copy->replacing, mayReplace) == 0) {
        NoteWritten(target, to.dirFd, hostTarget);
        return NoError;
    }
    err = errno;
    // A link can fail where the file system has no links at all.
    return CodeForErrno(err, NameSide(err, to, hostTarget));
}

void DiscardCopy(PreparedCopy* copy)
{
    // A named scratch file keeps its own directory handle; an unnamed one
    // needs none.
    HostAt none = {AT_FDCWD, "", false};
    DropScratch(copy, none);
}

uint32_t DosCopy(const char* source, const char* target, uint32_t option)
{
    if (option & ~DcpyExisting) return ErrorInvalidParameter;
    PreparedCopy copy;
    uint32_t code = Prepare(source, target, nullptr, option & DcpyExisting, &copy);
    if (code != NoError) return code;
    return CommitCopy(target, &copy, (option & DcpyExisting) != 0);
}
