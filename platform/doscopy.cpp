// The copy service: a source file is copied into a temporary file beside the
// target and renamed over it, so a failed copy never leaves the target half
// written, and never leaves the temporary file behind.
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
#include <cstring>
#include <string>

#include "platform/internal.h"
#include "platform/libc.h"

namespace {

constexpr size_t CopyBufSize = 1 << 20;
char* CopyBuf = nullptr;             // the read/write fallback's buffer

long long WriteLimit = -1;           // bytes that may still be written; <0: any
constexpr char TempTag[] = ".tresyn-XXXXXX";

// Which side of the copy a failure happened on: a missing source is "file
// not found", a missing target directory "path not found", an I/O error a
// read or a write fault.
enum Side { SideSource, SideTarget };

uint32_t MapErrno(int err, Side side)
{
    switch (err) {
    case ENOENT:
        return side == SideSource ? ErrorFileNotFound : ErrorPathNotFound;
    case ENOTDIR:
    case ELOOP:
        return ErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EEXIST:
        return ErrorAccessDenied;
    case EROFS:
        return ErrorWriteProtect;
    case EMFILE:
    case ENFILE:
        return ErrorTooManyOpenFiles;
    case ENOMEM:
        return ErrorNotEnoughMemory;
    case EBUSY:
    case ETXTBSY:
        return ErrorSharingViolation;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ErrorDiskFull;
    case ENAMETOOLONG:
        return ErrorFilenameExceedRange;
    case EIO:
        return side == SideSource ? ErrorReadFault : ErrorWriteFault;
    case EINVAL:
        return ErrorInvalidParameter;
    default:
        return ErrorGenFailure;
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
    if (static_cast<unsigned long long>(WriteLimit) < count)
        return static_cast<size_t>(WriteLimit);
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

// Splits host path into its directory ("/" for a name at the root) and
// its last component.
void SplitHostPath(const std::string& path, std::string* dir, std::string* name)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        *dir = ".";
        *name = path;
    } else {
        *dir = slash == 0 ? "/" : path.substr(0, slash);
        *name = path.substr(slash + 1);
    }
}

// The temporary file's template: ".<name>.tresyn-XXXXXX" beside the target,
// the name part shortened when the whole would not fit a name or a path.
// False when not even an empty name part fits.
bool MakeTempTemplate(const std::string& dir, const std::string& name,
                      std::string* templ)
{
    size_t fixed = 1 + (sizeof TempTag - 1);   // "." + tag
    size_t room = NAME_MAX - fixed;
    std::string prefix = dir == "/" ? "/" : dir + "/";
    if (prefix.size() + fixed >= PathMax) return false;
    size_t pathRoom = PathMax - 1 - prefix.size() - fixed;
    if (pathRoom < room) room = pathRoom;
    *templ = prefix + "." + name.substr(0, room) + TempTag;
    return true;
}

}  // namespace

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

    // O_NONBLOCK so a FIFO does not hang the open before it is refused.
    int in = open(hostSource, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (in < 0) return MapErrno(errno, SideSource);
    struct stat sourceStat;
    if (fstat(in, &sourceStat) != 0) {
        uint32_t code = MapErrno(errno, SideSource);
        close(in);
        return code;
    }
    if (!S_ISREG(sourceStat.st_mode)) {
        close(in);
        return ErrorAccessDenied;
    }
    // O_NONBLOCK is left on: it changes nothing for a regular file.

    struct stat targetStat;
    bool replacing = stat(hostTarget, &targetStat) == 0;
    if (replacing && (S_ISDIR(targetStat.st_mode) || !(option & DcpyExisting))) {
        close(in);
        return ErrorAccessDenied;
    }

    std::string dir, name, temp;
    SplitHostPath(hostTarget, &dir, &name);
    if (!MakeTempTemplate(dir, name, &temp)) {
        close(in);
        return ErrorFilenameExceedRange;
    }
    int out = mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        uint32_t code = MapErrno(errno, SideTarget);
        close(in);
        return code;
    }
    HoldTempFile(temp.c_str());

    Side side = SideTarget;
    int failed = CopyData(in, out, static_cast<unsigned long long>(sourceStat.st_size), &side);
    // A source written to while it was copied may have given a torn mix of
    // old and new bytes: refuse the copy and keep the old target.
    struct stat after;
    bool changed = false;
    if (failed == 0 && fstat(in, &after) == 0 &&
        (after.st_size != sourceStat.st_size ||
         after.st_mtim.tv_sec != sourceStat.st_mtim.tv_sec ||
         after.st_mtim.tv_nsec != sourceStat.st_mtim.tv_nsec)) {
        failed = -1;
        changed = true;
    }
    // The owner first: a change of owner clears set-user-ID bits.
    if (failed == 0 && replacing &&
        fchown(out, targetStat.st_uid, targetStat.st_gid) != 0 && errno != EPERM) {
        failed = -1;
        side = SideTarget;
    }
    if (failed == 0 && fchmod(out, sourceStat.st_mode & 07777) != 0) {
        failed = -1;
        side = SideTarget;
    }
    int err = errno;
    close(in);
    if (close(out) != 0 && failed == 0) {
        failed = -1;
        err = errno;
        side = SideTarget;
    }
    // Without DcpyExisting the temporary file is linked in, which fails
    // rather than replace a target that appeared meanwhile.
    if (failed == 0) {
        int placed = option & DcpyExisting ? rename(temp.c_str(), hostTarget)
                                           : link(temp.c_str(), hostTarget);
        if (placed != 0) {
            failed = -1;
            err = errno;
            side = SideTarget;
        } else if (!(option & DcpyExisting)) {
            unlink(temp.c_str());
        }
    }
    if (failed != 0) unlink(temp.c_str());
    HoldTempFile(nullptr);
    if (changed) return ErrorSharingViolation;
    return failed == 0 ? NoError : MapErrno(err, side);
}
