// The standard error stream, which a test may send elsewhere.
#include <cstdarg>
#include <cstdio>

#include "platform/libc.h"

namespace {

FILE* ErrStream = nullptr;

FILE* CurrentErrStream()
{
    return ErrStream ? ErrStream : stderr;
}

} // namespace

// One thread: the stream needs no locking.
void ErrPutc(int ch)
{
    fputc_unlocked(ch, CurrentErrStream());
}

void ErrPuts(const char* text)
{
    fputs(text, CurrentErrStream());
}

void ErrWrite(const char* bytes, size_t count)
{
    if (count) fwrite_unlocked(bytes, 1, count, CurrentErrStream());
}

void ErrPrintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(CurrentErrStream(), format, args);
    va_end(args);
}

void ErrVPrintf(const char* format, va_list args)
{
    vfprintf(CurrentErrStream(), format, args);
}

void ErrFlush()
{
    fflush(CurrentErrStream());
}

void SetErrStream(FILE* stream)
{
    ErrStream = stream;
}
