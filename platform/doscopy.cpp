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
    static unsigned long long state = 0;
    if (state == 0) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        state = (static_cast<unsigned long long>(now.tv_nsec) << 20) ^
                static_cast<unsigned long long>(getpid()) ^ 0x9E3779B97F4A7C15ull;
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

// Where the copy is written before it gets the target's name.
struct Scratch {
    int fd = -1;
    bool unnamed = false; // an O_TMPFILE: no name until it is linked
    std::string name;     // the named kind's name, beside the target
};

// A new target is written to an unnamed file, which nothing can see and a
// crash cannot leave behind; a replacement to a named temporary file that is
// renamed over the old target. 0, or -1 with errno.
int OpenScratch(const HostAt& at, const char* hostTarget, bool replacing, Scratch* scratch)
{
    std::string dir = DirOf(hostTarget);
    if (!replacing) {
        int fd = at.dirFd == AT_FDCWD
                     ? open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)
                     : openat(at.dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            scratch->fd = fd;
            scratch->unnamed = true;
            return 0;
        }
        // File systems without unnamed files fall back to a named one.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = TempName(at.name);
        std::string hostTemp = (dir == "/" ? "/" : dir + "/") + name;
        if (hostTemp.size() >= PathMax) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = openat(at.dirFd, at.dirFd == AT_FDCWD ? hostTemp.c_str() : name.c_str(),
                        O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            scratch->fd = fd;
            scratch->name = at.dirFd == AT_FDCWD ? hostTemp : name;
            HoldTempFile(hostTemp.c_str());
            return 0;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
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

    // The target's directory handle stays valid to the end: nothing below
    // splits another path.
    HostAt to;
    SplitHostAt(hostTarget, &to);
    struct stat targetStat;
    bool replacing = fstatat(to.dirFd, to.name, &targetStat, 0) == 0;
    if (replacing && (S_ISDIR(targetStat.st_mode) || !(option & DcpyExisting))) {
        close(in);
        return ErrorAccessDenied;
    }
    if (uint32_t refused = CheckTargetName(to, hostTarget); refused != NoError) {
        close(in);
        return refused;
    }

    Scratch scratch;
    if (OpenScratch(to, hostTarget, replacing, &scratch) != 0) {
        int err = errno;
        uint32_t code = CodeForErrno(err, NameSide(err, to, hostTarget));
        close(in);
        return code;
    }
    int out = scratch.fd;

    ErrnoSide side = ErrnoTarget;
    int failed = CopyData(in, out, static_cast<unsigned long long>(sourceStat.st_size),
                          static_cast<unsigned long long>(sourceStat.st_blocks) * 512, &side);
    PauseCopyForTests();
    // A source written to while it was copied may have given a torn mix of
    // old and new bytes: refuse the copy and keep the old target.
    struct stat after;
    bool changed = false;
    if (failed == 0 && fstat(in, &after) == 0 &&
        (after.st_size != sourceStat.st_size || after.st_mtim.tv_sec != sourceStat.st_mtim.tv_sec ||
         after.st_mtim.tv_nsec != sourceStat.st_mtim.tv_nsec)) {
        failed = -1;
        changed = true;
    }
    // The owner first: a change of owner clears set-user-ID bits.
    if (failed == 0 && replacing && fchown(out, targetStat.st_uid, targetStat.st_gid) != 0 &&
        errno != EPERM && !ModeNotHeld(errno, true)) {
        failed = -1;
        side = ErrnoTarget;
    }
    // Bits the file system can not hold (FAT) are left as it keeps them.
    if (failed == 0 && fchmod(out, sourceStat.st_mode & 07777) != 0 && !ModeNotHeld(errno, true)) {
        failed = -1;
        side = ErrnoTarget;
    }
    int err = errno;
    close(in);

    if (scratch.unnamed) {
        // Linked while still open (an unnamed file cannot be named after
        // its close); a failing close then takes the new name away again.
        if (failed == 0 && LinkUnnamed(out, to) != 0) {
            failed = -1;
            err = errno == EEXIST ? EACCES : errno;
            side = NameSide(err, to, hostTarget);
        }
        if (close(out) != 0 && failed == 0) {
            err = errno;
            failed = -1;
            unlinkat(to.dirFd, to.name, 0);
        }
    } else {
        const char* temp = scratch.name.c_str();
        if (close(out) != 0 && failed == 0) {
            failed = -1;
            err = errno;
        }
        // Without DcpyExisting the temporary file is linked in, which fails
        // rather than replace a target that appeared meanwhile.
        if (failed == 0) {
            int placed = option & DcpyExisting ? renameat(to.dirFd, temp, to.dirFd, to.name)
                                               : linkat(to.dirFd, temp, to.dirFd, to.name, 0);
            if (placed != 0) {
                failed = -1;
                err = errno;
                // A link can fail where the file system has no links at all.
                if (option & DcpyExisting) side = NameSide(err, to, hostTarget);
            } else if (!(option & DcpyExisting)) {
                unlinkat(to.dirFd, temp, 0);
            }
        }
        if (failed != 0) unlinkat(to.dirFd, temp, 0);
        HoldTempFile(nullptr);
    }
    if (changed) return ErrorSharingViolation;
    return failed == 0 ? NoError : CodeForErrno(err, side);
}
