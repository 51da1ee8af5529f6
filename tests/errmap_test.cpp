// The one errno map of the services: every cause a destination can give is
// told in words of its own, never as a failure the system did not name.
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/errmap.h"
#include "platform/os.h"

namespace {

// Gets the text of a code through DosGetMessage, so a test sees the same wording that call hands
// out. A failed call gives "(no text)", a marker that the second test looks for; it must stay
// different from every real message.
std::string MessageFor(uint32_t code)
{
    // The longest text in the table below is 83 characters with its line feed, so it fits with
    // room to spare.
    char buffer[160];
    uint32_t length = 0;
    if (DosGetMessage(nullptr, 0, buffer, sizeof buffer, code, "OSO001.MSG", &length) != NoError)
        return "(no text)";
    // The string is built from the length the call reported, so nothing here relies on a closing
    // null in the buffer.
    return std::string(buffer, length);
}

// Each row checks two steps in a chain: errno and side to code, then that code to its text. A
// changed wording or a changed mapping therefore has to be changed here as well.
TEST(ErrnoMap, EveryDestinationErrorHasATextThatNamesItsCause)
{
    // The side is part of the key, since one errno can mean different things. ENOENT, for example,
    // gives ErrorFileNotFound for ErrnoSource, ErrorPathNotFound for ErrnoTarget and
    // ErrorInvalidName for ErrnoTargetName.
    struct Case {
        int err;
        ErrnoSide side;
        uint32_t code;
        // Compared in full, including the line feed at its end.
        const char* text;
    } cases[] = {
        {ENOSYS, ErrnoTarget, ErrorNotSupported,
         "The file system does not support this operation.\n"},
        {EOPNOTSUPP, ErrnoTarget, ErrorNotSupported,
         "The file system does not support this operation.\n"},
        {EXDEV, ErrnoTarget, ErrorNotSameDevice,
         "The operation can not move a file from one device to another.\n"},
        {EROFS, ErrnoTarget, ErrorWriteProtect, "The file system is mounted read-only.\n"},
        {EDQUOT, ErrnoTarget, ErrorDiskQuota, "The disk quota for this user is used up.\n"},
        {ENOSPC, ErrnoTarget, ErrorDiskFull, "There is not enough room left on the disk.\n"},
        {EFBIG, ErrnoTarget, ErrorFileTooLarge,
         "The file is too large for the destination's file system.\n"},
        {ENAMETOOLONG, ErrnoTarget, ErrorFilenameExceedRange,
         "The file name or path is too long.\n"},
        {EILSEQ, ErrnoTargetName, ErrorInvalidName,
         "The file system can not hold this name: a character, or a dot or blank at its end.\n"},
        {EINVAL, ErrnoTargetName, ErrorInvalidName,
         "The file system can not hold this name: a character, or a dot or blank at its end.\n"},
        // exFAT through FUSE says "no such file" for a name it refuses,
        // fusefat "not permitted".
        {ENOENT, ErrnoTargetName, ErrorInvalidName,
         "The file system can not hold this name: a character, or a dot or blank at its end.\n"},
        {EPERM, ErrnoTargetName, ErrorInvalidName,
         "The file system can not hold this name: a character, or a dot or blank at its end.\n"},
        {EINVAL, ErrnoTarget, ErrorInvalidParameter, "The request was not valid for this file.\n"},
        {ENOENT, ErrnoTarget, ErrorPathNotFound,
         "A directory on the way to the file does not exist.\n"},
        {ENOENT, ErrnoSource, ErrorFileNotFound, "The source file does not exist.\n"},
        {EACCES, ErrnoSource, ErrorSourceDenied,
         "The source file could not be read: access to it is denied.\n"},
        {EPERM, ErrnoSource, ErrorSourceDenied,
         "The source file could not be read: access to it is denied.\n"},
        {EPERM, ErrnoTarget, ErrorAccessDenied,
         "Access is denied, or the name is a directory or not a plain file.\n"},
        {EIO, ErrnoTarget, ErrorWriteFault, "The device failed while the file was written.\n"},
        {EIO, ErrnoSource, ErrorReadFault, "The device failed while the file was read.\n"},
        {EUCLEAN, ErrnoTarget, ErrorFileSystemDamaged,
         "The file system is damaged and needs to be checked.\n"},
        {ENOTCONN, ErrnoTarget, ErrorNotReady,
         "The device is not ready, was removed, or its file system is gone.\n"},
        {ENODEV, ErrnoTarget, ErrorNotReady,
         "The device is not ready, was removed, or its file system is gone.\n"},
        {ENOMEDIUM, ErrnoTarget, ErrorNotReady,
         "The device is not ready, was removed, or its file system is gone.\n"},
        {EMLINK, ErrnoTarget, ErrorCannotMake, "The directory can not hold another entry.\n"},
        {EINTR, ErrnoTarget, ErrorInterrupted, "The operation was interrupted.\n"},
        {EBUSY, ErrnoTarget, ErrorSharingViolation,
         "The file is busy: another process is using or changing it.\n"},
        {EMFILE, ErrnoSearch, ErrorTooManyOpenFiles, "Too many files are open at once.\n"},
        {EACCES, ErrnoSearch, ErrorAccessDenied,
         "Access is denied, or the name is a directory or not a plain file.\n"},
    };
    for (const Case& c : cases) {
        // The expectations below do not stop the loop, so one run can report several bad rows;
        // this trace tells which row each belongs to. The side shows as its number.
        SCOPED_TRACE(std::string(strerror(c.err)) + " side " + std::to_string(c.side));
        uint32_t code = CodeForErrno(c.err, c.side);
        EXPECT_EQ(code, c.code);
        // Looks up the code the map returned, not the one the row expects, so the text checked is
        // the one that really follows from this errno.
        EXPECT_EQ(MessageFor(code), c.text);
    }
}

// Whatever the number, the map gives a code with a text; a cause nobody
// foresaw is told by the library's text and its number (a search's is "not
// found").
TEST(ErrnoMap, EveryNumberGetsACodeWithAText)
{
    // Starts at 1 because errno 0 means no error. The range runs to 133 and takes in numbers such
    // as 41 and 58, to which Linux gives no name.
    for (int err = 1; err < 134; ++err) {
        for (ErrnoSide side : {ErrnoSource, ErrnoTarget, ErrnoTargetName, ErrnoSearch}) {
            SCOPED_TRACE(std::to_string(err) + " side " + std::to_string(side));
            uint32_t code = CodeForErrno(err, side);
            // NoError here would make a failed call look like a success.
            EXPECT_NE(code, NoError);
            EXPECT_NE(MessageFor(code), "(no text)");
        }
    }
    // EADDRINUSE is 98 on Linux and has no row in the table above. MessageFor is handed only the
    // code, yet the text must still show the errno's number.
    EXPECT_EQ(MessageFor(CodeForErrno(EADDRINUSE, ErrnoTarget)), "Address already in use (98).\n");
    // The same errno with another side: a search gets a plain ErrorPathNotFound instead of the
    // library's text.
    EXPECT_EQ(CodeForErrno(EADDRINUSE, ErrnoSearch), ErrorPathNotFound);
}

} // namespace
