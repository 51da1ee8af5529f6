// Message texts for the return codes of the services, in our own words.
// There is no message file on Linux: the texts live here, one for every
// code the services can return; a cause told by its error number has the C
// library's text for that number.
#include "platform/os.h"

#include <cstdio>
#include <cstring>

namespace {

// Turns a numeric return code into a fixed English sentence for the user. The lookup walks a
// constant table from the top and copies the matching text into the caller's buffer, reporting its
// length separately. No state is kept between calls, so they can come in any order and from
// several threads.
struct MessageText {
    uint32_t number;
    const char* text;
};

constexpr MessageText Messages[] = {
    {ErrorFileNotFound, "The source file does not exist.\n"},
    {ErrorPathNotFound, "A directory on the way to the file does not exist.\n"},
    {ErrorTooManyOpenFiles, "Too many files are open at once.\n"},
    {ErrorAccessDenied, "Access is denied, or the name is a directory or not a plain file.\n"},
    {ErrorInvalidHandle, "The handle of the file or search is not valid.\n"},
    {ErrorNotEnoughMemory, "There is not enough memory for the copy.\n"},
    {ErrorWriteProtect, "The file system is mounted read-only.\n"},
    {ErrorWriteFault, "The device failed while the file was written.\n"},
    {ErrorReadFault, "The device failed while the file was read.\n"},
    {ErrorGenFailure, "The copy failed for a reason the system did not name.\n"},
    {ErrorSharingViolation, "The file is busy: another process is using or changing it.\n"},
    {ErrorSharingBufferExceeded, "Too many files are locked or shared at once.\n"},
    {ErrorInvalidParameter, "The request was not valid for this file.\n"},
    {ErrorDiskFull, "There is not enough room left on the disk.\n"},
    {ErrorFilenameExceedRange, "The file name or path is too long.\n"},
    {ErrorNotSameDevice, "The operation can not move a file from one device to another.\n"},
    {ErrorNotReady, "The device is not ready, was removed, or its file system is gone.\n"},
    {ErrorNotSupported, "The file system does not support this operation.\n"},
    {ErrorCannotMake, "The directory can not hold another entry.\n"},
    {ErrorInterrupted, "The operation was interrupted.\n"},
    {ErrorInvalidName,
     "The file system can not hold this name: a character, or a dot or blank at its end.\n"},
    {ErrorDiskQuota, "The disk quota for this user is used up.\n"},
    {ErrorFileTooLarge, "The file is too large for the destination's file system.\n"},
    {ErrorFileSystemDamaged, "The file system is damaged and needs to be checked.\n"},
    {ErrorSourceDenied, "The source file could not be read: access to it is denied.\n"},
    {ErrorLinkNotHeld, "The file system can not hold a symbolic link.\n"},
};

// The text for a cause told by its error number err: the library's text for
// it and the number, "Software caused connection abort (103).", shortened
// in its words, never its number, to fit.
uint32_t ErrnoMessage(int err, char* buffer, uint32_t bufferSize, uint32_t* length)
{
    char held[128];
    // The GNU form: thread-safe, and gives a text for any number.
    const char* text = strerror_r(err, held, sizeof held);
    char number[32];
    int numberLength = snprintf(number, sizeof number, " (%d).\n", err);
    if (numberLength <= 0 || static_cast<uint32_t>(numberLength) >= bufferSize)
        return ErrorBufferOverflow;
    size_t room = bufferSize - static_cast<size_t>(numberLength);
    size_t textLength = strnlen(text, room);
    memcpy(buffer, text, textLength);
    memcpy(buffer + textLength, number, static_cast<size_t>(numberLength));
    *length = static_cast<uint32_t>(textLength + static_cast<size_t>(numberLength));
    return NoError;
}

} // namespace

uint32_t DosGetMessage(const char* const* table, uint32_t tableCount, char* buffer,
                       uint32_t bufferSize, uint32_t number, const char* file, uint32_t* length)
{
    (void)file; // the texts are built in; there is no file to open
    if (table || tableCount || !buffer || !length) return ErrorInvalidParameter;
    if (number >= ErrorErrnoBase && number <= ErrorErrnoLast)
        return ErrnoMessage(static_cast<int>(number - ErrorErrnoBase), buffer, bufferSize, length);
    for (const MessageText& message : Messages) {
        if (message.number != number) continue;
        size_t size = strlen(message.text);
        if (size > bufferSize) return ErrorBufferOverflow;
        memcpy(buffer, message.text, size);
        *length = static_cast<uint32_t>(size);
        return NoError;
    }
    return ErrorMrMidNotFound;
}
