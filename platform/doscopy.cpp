// The copy service: a source file is copied into a temporary file beside the
// target that takes the target's name only when complete, so a failed copy
// never leaves the target half written, nor the temporary file behind.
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

constexpr char TempTag[] = ".tresyn-XXXXXX";

// The temporary name ".<name>.tresyn-XXXXXX" beside the target, with six
// random characters; the name part is shortened to keep the whole within a
// file name.
std::string TempName(const char* name)
{
    static const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Each thread draws its own names.
    thread_local unsigned long long state = 0;
    if (state == 0) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        state = (static_cast<unsigned long long>(now.tv_nsec) << 20) ^
                static_cast<unsigned long long>(gettid()) ^ 0x9E3779B97F4A7C15ull;
    }
    size_t room = NAME_MAX - 1 - (sizeof TempTag - 1);
    std::string temp = ".";
    temp.append(name, strnlen(name, room));
    temp += TempTag;
    for (size_t i = temp.size() - 6; i < temp.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        temp[i] = Alphabet[state % (sizeof Alphabet - 1)];
    }
    return temp;
}

// The target's directory as a host path, for the rare calls that need it
// whole (a directory whose handle could not be kept).
std::string DirOf(const char* hostTarget)
{
    const char* slash = strrchr(hostTarget, '/');
    if (slash == nullptr) return ".";
    return slash == hostTarget ? "/" : std::string(hostTarget, slash);
}

// Creates the hidden temporary ".<name>.tresyn-XXXXXX" beside the target
// and holds its name: a new empty file open as copy->fd when linkFrom is
// -1, else a second name of the open file linkFrom. 0, or -1 with errno.
int CreateTempName(const HostAt& at, const std::string& dir, PreparedCopy* copy, int linkFrom)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = TempName(at.name);
        std::string hostTemp = (dir == "/" ? "/" : dir + "/") + name;
        if (hostTemp.size() >= PathMax) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const char* where = at.dirFd == AT_FDCWD ? hostTemp.c_str() : name.c_str();
        // Held before it exists, so no moment passes with the name unheld.
        int held = HoldTempFile(hostTemp.c_str());
        int made;
        if (linkFrom >= 0) {
            made = linkat(linkFrom, "", at.dirFd, where, AT_EMPTY_PATH);
            if (made != 0 && (errno == ENOENT || errno == EPERM)) {
                char proc[64];
                snprintf(proc, sizeof proc, "/proc/self/fd/%d", linkFrom);
                made = linkat(AT_FDCWD, proc, at.dirFd, where, AT_SYMLINK_FOLLOW);
            }
        } else {
            made = openat(at.dirFd, where, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            if (made >= 0) copy->fd = made;
        }
        if (made >= 0) {
            copy->tempName = where;
            copy->held = held;
            return 0;
        }
        int err = errno;
        ReleaseTempFile(held);
        errno = err;
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// A new file in the target's directory that nothing can see: an unnamed
// file where the file system has them, else a hidden temporary name held for
// the signal handlers. 0, or -1 with errno.
int OpenScratch(const HostAt& at, const char* hostTarget, PreparedCopy* copy)
{
    std::string dir = DirOf(hostTarget);
    int fd = at.dirFd == AT_FDCWD ? open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)
                                  : openat(at.dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        copy->fd = fd;
        copy->unnamed = true;
        return 0;
    }
    // File systems without unnamed files fall back to a named one, which
    // keeps a handle of its directory: it may be thrown away later, when
    // the kept handles have moved on.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    if (at.dirFd != AT_FDCWD) {
        copy->tempDirFd = fcntl(at.dirFd, F_DUPFD_CLOEXEC, 0);
        if (copy->tempDirFd < 0) return -1;
    }
    return CreateTempName(at, dir, copy, -1);
}


// Gives an unnamed file the target's name; fails (EEXIST) rather than
// replace a file that appeared meanwhile.
int LinkUnnamed(int fd, const HostAt& at)
{
    if (linkat(fd, "", at.dirFd, at.name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
    // Without the right to link by descriptor, through its /proc name.
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc, at.dirFd, at.name, AT_SYMLINK_FOLLOW);
}

// True when the source changed (size or time) between open and end: its
// copy may be a torn mix of old and new bytes.
bool SourceChanged(int in, const struct stat& opened)
{
    struct stat after;
    return fstat(in, &after) == 0 &&
           (after.st_size != opened.st_size || after.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
            after.st_mtim.tv_nsec != opened.st_mtim.tv_nsec);
}

// The permission bits a copy ends with: the source's, with the write bits
// the plan's read-only state asks for.
mode_t FinalMode(const struct stat& source, const CopyPlan* plan)
{
    mode_t bits = source.st_mode & 07777;
    if (!plan) return bits;
    if (plan->readOnly) return bits & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    return bits | S_IWUSR;
}

// Owner, permission bits and, with a plan, times on the open copy. Bits
// the file system can not hold (FAT) are left as it keeps them. 0, or -1
// with errno.
int SetCopyAttributes(int out, const struct stat& source, const struct stat* target,
                      const CopyPlan* plan)
{
    // The owner first: a change of owner clears set-user-ID bits.
    if (target && fchown(out, target->st_uid, target->st_gid) != 0 && errno != EPERM &&
        !ModeNotHeld(errno, true))
        return -1;
    if (fchmod(out, FinalMode(source, plan)) != 0 && !ModeNotHeld(errno, true)) return -1;
    if (plan) {
        struct timespec times[2] = {};
        times[0].tv_sec = static_cast<time_t>(plan->mtime);
        times[1].tv_sec = static_cast<time_t>(plan->mtime);
        if (futimens(out, times) != 0) return -1;
    }
    return 0;
}

// Forgets a prepared copy's file: closed, and a temporary name it still
// has removed (relative to at's directory, or to its own handle of it).
void DropScratch(PreparedCopy* copy, const HostAt* at)
{
    if (copy->fd >= 0) close(copy->fd);
    if (!copy->tempName.empty()) {
        int dirFd = copy->tempDirFd >= 0 ? copy->tempDirFd : at ? at->dirFd : AT_FDCWD;
        unlinkat(dirFd, copy->tempName.c_str(), 0);
        ReleaseTempFile(copy->held);
    }
    if (copy->tempDirFd >= 0) close(copy->tempDirFd);
    *copy = PreparedCopy();
}

} // namespace

uint32_t PrepareCopy(const char* source, const char* target, const CopyPlan* plan,
                     PreparedCopy* copy)
{
    *copy = PreparedCopy();
    char hostSource[PathMax];
    char hostTarget[PathMax];
    if (TranslatePath(source, hostSource, sizeof hostSource) != 0)
        return CodeForErrno(errno, ErrnoSource);
    if (TranslatePath(target, hostTarget, sizeof hostTarget) != 0)
        return CodeForErrno(errno, ErrnoTarget);

    HostAt from;
    SplitHostAt(hostSource, &from);
    // O_NONBLOCK so a FIFO does not hang the open before it is refused; it
    // changes nothing for a regular file, so it stays.
    int in = openat(from.dirFd, from.name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (in < 0) return CodeForErrno(errno, ErrnoSource);
    struct stat sourceStat;
    if (fstat(in, &sourceStat) != 0) {
        uint32_t code = CodeForErrno(errno, ErrnoSource);
        close(in);
        return code;
    }
    if (!S_ISREG(sourceStat.st_mode)) {
        close(in);
        return ErrorAccessDenied;
    }
    // The plan's time and size were read before: a source changed since
    // is not the one the caller decided on.
    if (plan && (static_cast<uint64_t>(sourceStat.st_size) != plan->size ||
                 static_cast<int64_t>(sourceStat.st_mtim.tv_sec) != plan->mtime)) {
        close(in);
        return ErrorSharingViolation;
    }

    // The target's directory handle stays valid to the end: nothing below
    // splits another path.
    HostAt to;
    SplitHostAt(hostTarget, &to);
    struct stat targetStat;
    // A target just found missing is not looked at again: linking fails
    // rather than replace one that appeared since.
    copy->replacing = !(plan && plan->targetMissing) && fstatat(to.dirFd, to.name, &targetStat, 0) == 0;
    if (copy->replacing && S_ISDIR(targetStat.st_mode)) {
        close(in);
        return ErrorAccessDenied;
    }
    if (uint32_t refused = CheckTargetName(to, hostTarget); refused != NoError) {
        close(in);
        return refused;
    }
    if (OpenScratch(to, hostTarget, copy) != 0) {
        int err = errno;
        uint32_t code = CodeForErrno(err, NameSide(err, to, hostTarget));
        close(in);
        *copy = PreparedCopy();
        return code;
    }

    ErrnoSide side = ErrnoTarget;
    int failed = CopyData(in, copy->fd, static_cast<unsigned long long>(sourceStat.st_size),
                          static_cast<unsigned long long>(sourceStat.st_blocks) * 512, &side);
    bool changed = failed == 0 && SourceChanged(in, sourceStat);
    if (failed == 0 && !changed &&
        SetCopyAttributes(copy->fd, sourceStat, copy->replacing ? &targetStat : nullptr, plan) != 0) {
        failed = -1;
        side = ErrnoTarget;
    }
    int err = errno;
    close(in);
    if (failed == 0 && !changed) return NoError;
    DropScratch(copy, &to);
    return changed ? ErrorSharingViolation : CodeForErrno(err, side);
}

uint32_t CommitCopy(const char* target, PreparedCopy* copy, bool mayReplace)
{
    char hostTarget[PathMax];
    if (TranslatePath(target, hostTarget, sizeof hostTarget) != 0) {
        int err = errno;
        DiscardCopy(copy);
        return CodeForErrno(err, ErrnoTarget);
    }
    HostAt to;
    SplitHostAt(hostTarget, &to);
    int failed = 0;
    int err = 0;
    ErrnoSide side = ErrnoTarget;
    if (copy->unnamed && !(copy->replacing && mayReplace)) {
        // Linked while still open (an unnamed file cannot be named after
        // its close); a failing close then takes the new name away again.
        if (LinkUnnamed(copy->fd, to) != 0) {
            failed = -1;
            err = errno == EEXIST ? EACCES : errno;
            side = NameSide(err, to, hostTarget);
        }
        int fd = copy->fd;
        copy->fd = -1;
        if (close(fd) != 0 && failed == 0) {
            err = errno;
            failed = -1;
            unlinkat(to.dirFd, to.name, 0);
        }
    } else {
        // A replacement: an unnamed copy gets the hidden temporary name only
        // now, for the rename over the old target.
        if (copy->unnamed && CreateTempName(to, DirOf(hostTarget), copy, copy->fd) != 0) {
            failed = -1;
            err = errno;
        }
        int fd = copy->fd;
        copy->fd = -1;
        if (close(fd) != 0 && failed == 0) {
            failed = -1;
            err = errno;
        }
        // Without leave to replace, the temporary file is linked in, which
        // fails rather than replace a target that appeared meanwhile.
        if (failed == 0) {
            int tempDir = copy->tempDirFd >= 0 ? copy->tempDirFd : to.dirFd;
            const char* temp = copy->tempName.c_str();
            int placed = mayReplace ? renameat(tempDir, temp, to.dirFd, to.name)
                                    : linkat(tempDir, temp, to.dirFd, to.name, 0);
            if (placed != 0) {
                failed = -1;
                err = errno;
                // A link can fail where the file system has no links at all.
                if (mayReplace) side = NameSide(err, to, hostTarget);
            } else if (mayReplace) {
                ReleaseTempFile(copy->held);
                copy->tempName.clear();
            }
        }
    }
    DropScratch(copy, &to);
    return failed == 0 ? NoError : CodeForErrno(err, side);
}

void DiscardCopy(PreparedCopy* copy)
{
    DropScratch(copy, nullptr);
}

uint32_t DosCopy(const char* source, const char* target, uint32_t option)
{
    if (option & ~DcpyExisting) return ErrorInvalidParameter;
    PreparedCopy copy;
    uint32_t code = PrepareCopy(source, target, nullptr, &copy);
    if (code != NoError) return code;
    if (copy.replacing && !(option & DcpyExisting)) {
        DiscardCopy(&copy);
        return ErrorAccessDenied;
    }
    return CommitCopy(target, &copy, (option & DcpyExisting) != 0);
}
