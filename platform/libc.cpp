// The C-library calls on Linux: every path goes through the drive map first.
#include "platform/libc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/internal.h"
#include "platform/os.h"

namespace {

// Translates path into host, leaving errno set on failure.
int ToHost(const char* path, char (&host)[PathMax])
{
    return TranslatePath(path, host, sizeof host) == 0 ? 0 : -1;
}

// Translates path and splits it for the *at() calls: at->name points into
// host, which must outlive its use.
int ToHostAt(const char* path, char (&host)[PathMax], HostAt* at)
{
    if (ToHost(path, host) != 0) return -1;
    SplitHostAt(host, at);
    return 0;
}

// Response files are read in text mode. Each open one keeps a buffer of its
// own, so a Ctrl-Z at the end of a chunk can be held back until it is known
// whether more bytes follow.
struct TextHandle {
    int fd = -1;
    bool eof = false;
    int32_t pos = 0;
    int32_t len = 0;
    char buf[512];
};
constexpr int TextHandleCount = 4;
TextHandle TextHandles[TextHandleCount];

TextHandle* FindTextHandle(int fd)
{
    if (fd < 0) return nullptr;
    for (TextHandle& th : TextHandles)
        if (th.fd == fd) return &th;
    return nullptr;
}

ssize_t ReadRetrying(int fd, void* buffer, size_t count)
{
    ssize_t n;
    do {
        n = read(fd, buffer, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

int32_t ReadText(TextHandle& th, char* out, int32_t count)
{
    int32_t n = 0;
    while (n < count) {
        if (th.pos == th.len) {
            if (th.eof || n > 0) break;
            ssize_t got = ReadRetrying(th.fd, th.buf, sizeof th.buf);
            if (got < 0) return -1;
            if (got == 0) {
                th.eof = true;
                break;
            }
            th.pos = 0;
            th.len = static_cast<int32_t>(got);
        }
        char ch = th.buf[th.pos++];
        if (ch == '\r') continue;
        if (ch == 0x1A && th.pos == th.len) {
            // Last byte of the chunk: keep it in front of the next chunk and
            // look whether the file goes on.
            th.buf[0] = ch;
            th.pos = 0;
            th.len = 1;
            ssize_t got = ReadRetrying(th.fd, th.buf + 1, sizeof th.buf - 1);
            if (got < 0) return n > 0 ? n : -1;
            if (got == 0) {
                th.eof = true;
                th.len = 0; // the final Ctrl-Z is dropped
                break;
            }
            th.len = 1 + static_cast<int32_t>(got);
            th.pos = 1;
        }
        out[n++] = ch;
    }
    return n;
}

int64_t (*TestClock)() = nullptr;

// Allocations left before every further one fails; negative: no limit.
long HeapAllowance = -1;

bool TakeHeapAllowance()
{
    if (HeapAllowance == 0) {
        errno = ENOMEM;
        return false;
    }
    if (HeapAllowance > 0) --HeapAllowance;
    return true;
}

FILE* ErrStream = nullptr;

FILE* CurrentErrStream()
{
    return ErrStream ? ErrStream : stderr;
}

} // namespace

// --- Files ---------------------------------------------------------------

int GetFileStatus(const char* path, FileStatus* st)
{
    char host[PathMax];
    HostAt at;
    if (ToHostAt(path, host, &at) != 0) return -1;
    struct stat hs;
    if (fstatat(at.dirFd, at.name, &hs, 0) != 0) return -1;
    uint32_t mode = ModeRead;
    if (S_ISDIR(hs.st_mode)) mode |= ModeDir;
    if (hs.st_mode & S_IWUSR) mode |= ModeWrite;
    st->mode = mode;
    st->size = static_cast<uint64_t>(hs.st_size);
    st->mtime = static_cast<int64_t>(hs.st_mtim.tv_sec);
    return 0;
}

bool IsDirectory(const char* path)
{
    FileStatus st;
    return GetFileStatus(path, &st) == 0 && (st.mode & ModeDir) != 0;
}

int SetFileMode(const char* path, uint32_t mode)
{
    char host[PathMax];
    HostAt at;
    if (ToHostAt(path, host, &at) != 0) return -1;
    struct stat hs;
    if (fstatat(at.dirFd, at.name, &hs, 0) != 0) return -1;
    mode_t bits = hs.st_mode & 07777;
    if (mode & ModeWrite)
        bits |= S_IWUSR;
    else
        bits &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    // Most calls find the state already right (a fresh copy has it).
    if (bits == (hs.st_mode & 07777)) return 0;
    if (fchmodat(at.dirFd, at.name, bits, 0) == 0) return 0;
    // A file system without permission bits (FAT) keeps what it shows.
    return ModeNotHeld(errno, geteuid() == 0 || geteuid() == hs.st_uid) ? 0 : -1;
}

int SetFileTimes(const char* path, int64_t atime, int64_t mtime)
{
    char host[PathMax];
    HostAt at;
    if (ToHostAt(path, host, &at) != 0) return -1;
    struct timespec times[2] = {};
    times[0].tv_sec = static_cast<time_t>(atime);
    times[1].tv_sec = static_cast<time_t>(mtime);
    return utimensat(at.dirFd, at.name, times, 0);
}

int MakeDirectory(const char* path)
{
    char host[PathMax];
    HostAt at;
    if (ToHostAt(path, host, &at) != 0) return -1;
    return mkdirat(at.dirFd, at.name, 0777);
}

int RemoveFile(const char* path)
{
    char host[PathMax];
    HostAt at;
    if (ToHostAt(path, host, &at) != 0) return -1;
    return unlinkat(at.dirFd, at.name, 0);
}

int OpenForRead(const char* path)
{
    char host[PathMax];
    HostAt at;
    if (ToHostAt(path, host, &at) != 0) return -1;
    return openat(at.dirFd, at.name, O_RDONLY | O_CLOEXEC);
}

int OpenResponseFile(const char* path)
{
    TextHandle* slot = nullptr;
    for (TextHandle& th : TextHandles)
        if (th.fd < 0) {
            slot = &th;
            break;
        }
    if (!slot) {
        errno = EMFILE;
        return -1;
    }
    int fd = OpenForRead(path);
    if (fd < 0) return -1;
    slot->fd = fd;
    slot->eof = false;
    slot->pos = 0;
    slot->len = 0;
    return fd;
}

int32_t ReadFile(int handle, void* buffer, int32_t count)
{
    if (count < 0) {
        errno = EINVAL;
        return -1;
    }
    if (count == 0) return 0;
    if (TextHandle* th = FindTextHandle(handle))
        return ReadText(*th, static_cast<char*>(buffer), count);
    ssize_t n = ReadRetrying(handle, buffer, static_cast<size_t>(count));
    return n < 0 ? -1 : static_cast<int32_t>(n);
}

int CloseFile(int handle)
{
    if (TextHandle* th = FindTextHandle(handle)) th->fd = -1;
    return close(handle);
}

// --- Time ----------------------------------------------------------------

int64_t GetClock()
{
    if (TestClock) return TestClock();
    return static_cast<int64_t>(time(nullptr));
}

void SetTestClock(int64_t (*clock)())
{
    TestClock = clock;
}

const char* FormatDateText(int64_t t)
{
    static const char Days[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char Months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static char text[64];
    time_t tt = static_cast<time_t>(t);
    struct tm tmv;
    if (!localtime_r(&tt, &tmv) || tmv.tm_wday < 0 || tmv.tm_wday > 6 || tmv.tm_mon < 0 ||
        tmv.tm_mon > 11) {
        snprintf(text, sizeof text, "??? ??? ?? ??:??:?? ????\n");
        return text;
    }
    snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %lld\n", Days[tmv.tm_wday],
             Months[tmv.tm_mon], tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
             static_cast<long long>(tmv.tm_year) + 1900);
    return text;
}

// --- Errors --------------------------------------------------------------

int GetErrorNumber()
{
    return errno;
}

void SetErrorNumber(int err)
{
    errno = err;
}

const char* GetErrorText(int err)
{
    return strerror(err);
}

// --- Heap ----------------------------------------------------------------

// A size of 0 still takes a block, so null always means failure.
void* HeapAlloc(size_t size)
{
    if (!TakeHeapAllowance()) return nullptr;
    return malloc(size ? size : 1);
}

void* HeapRealloc(void* block, size_t size)
{
    if (!TakeHeapAllowance()) return nullptr;
    return realloc(block, size ? size : 1);
}

void HeapFree(void* block)
{
    free(block);
}

void SetHeapFailAfter(long n)
{
    HeapAllowance = n < 0 ? -1 : n;
}

// --- Standard error stream -----------------------------------------------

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

// --- Process -------------------------------------------------------------

void ExitProcess(int status)
{
    RestoreTerminal();
    fflush(CurrentErrStream());
    fflush(stdout);
    fflush(stderr);
    exit(status);
}
