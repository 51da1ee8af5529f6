// The one map from the kernel's error numbers to the services' return
// codes. Every code it gives has a text in dosmsg.cpp, so no failure is
// ever told as one "the system did not name": a number without a code of
// its own is carried in the code itself and told by the library's text.
#include <cerrno>

#include "platform/errmap.h"
#include "platform/os.h"

uint32_t CodeForErrno(int err, ErrnoSide side)
{
    switch (err) {
    case ENOENT:
        if (side == ErrnoSource) return ErrorFileNotFound;
        // Some file systems (exFAT through FUSE) say "no such file" for a
        // name they refuse in a directory that is there.
        return side == ErrnoTargetName ? ErrorInvalidName : ErrorPathNotFound;
    case ENOTDIR:
    case ELOOP: return ErrorPathNotFound;
    case EPERM:
        // fusefat refuses a name it can not hold so.
        if (side == ErrnoTargetName) return ErrorInvalidName;
        return side == ErrnoSource ? ErrorSourceDenied : ErrorAccessDenied;
    case EACCES:
        // The report names the destination: the text must say which file.
        return side == ErrnoSource ? ErrorSourceDenied : ErrorAccessDenied;
    case EISDIR:
    case EEXIST: return ErrorAccessDenied;
    case EROFS: return ErrorWriteProtect;
    case EMFILE:
    case ENFILE: return ErrorTooManyOpenFiles;
    case ENOMEM: return ErrorNotEnoughMemory;
    case EBUSY:
    case ETXTBSY:
    case EAGAIN: return ErrorSharingViolation;
    case ENOLCK: return ErrorSharingBufferExceeded;
    case ENOSPC: return ErrorDiskFull;
    case EDQUOT: return ErrorDiskQuota;
    case EFBIG: return ErrorFileTooLarge;
    case ENAMETOOLONG: return ErrorFilenameExceedRange;
    case EILSEQ: return ErrorInvalidName;
    case EINVAL: return side == ErrnoTargetName ? ErrorInvalidName : ErrorInvalidParameter;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorNotSupported;
    case EXDEV: return ErrorNotSameDevice;
    case EIO: return side == ErrnoSource || side == ErrnoSearch ? ErrorReadFault : ErrorWriteFault;
    case EUCLEAN: return ErrorFileSystemDamaged;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
    case ENOTCONN:
    case ESTALE:
    case ETIMEDOUT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH: return ErrorNotReady;
    case EINTR: return ErrorInterrupted;
    case EBADF: return ErrorInvalidHandle;
    case EOVERFLOW: return ErrorFileTooLarge;
    case EMLINK: return ErrorCannotMake;
    default:
        // A search that fails for a cause nobody foresaw lists nothing, as
        // a missing directory would.
        if (side == ErrnoSearch) return ErrorPathNotFound;
        // Any other is told by its number, whose text the library has (a
        // FUSE server that dies fails the call in flight with ECONNABORTED).
        if (err > 0 && static_cast<uint32_t>(err) <= ErrorErrnoLast - ErrorErrnoBase)
            return ErrorErrnoBase + static_cast<uint32_t>(err);
        return ErrorGenFailure;
    }
}

uint32_t CodeForFailedRead(int err, bool source)
{
    // A device that fails is the read's, whichever file it holds.
    if (err == EIO) return ErrorReadFault;
    return CodeForErrno(err, source ? ErrnoSource : ErrnoTarget);
}
