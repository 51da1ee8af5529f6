// The standard error stream. The program keeps its own buffer instead of
// stdio's, so that a handler of an ending signal can still write out what
// is buffered (stdio's buffer can not be touched from a signal handler).
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/errstream.h"
#include "platform/libc.h"

namespace {

constexpr int ErrBufferSize = 65536;
constexpr int64_t ErrStaleMs = 200;
// A handler gives up on a reader that takes nothing for this long, so an
// ending signal never hangs on a stopped pipe.
constexpr int SignalWriteWaitMs = 1000;

// Bytes [ErrSent, ErrUsed) of ErrBuffer are buffered and not yet written.
// A byte is counted in ErrUsed only once it stands in the buffer, and the
// buffer starts again at 0 only once everything in it is written, so a
// signal handler always finds whole, unwritten bytes there. The ending
// signals are blocked from before each write(2) of the buffer until ErrSent
// counts what it took, so the handler (which runs on this thread alone)
// starts exactly where the writes stopped: no byte twice, none lost.
char ErrBuffer[ErrBufferSize];
volatile sig_atomic_t ErrUsed;
volatile sig_atomic_t ErrSent;
// The bytes of a text that did not fit while the buffer is written out to
// make room: a handler that comes during that wait writes them after the
// buffer, so the end of a line (a file's verdict) is not lost with it.
const char* volatile ErrPendingBytes;
volatile size_t ErrPendingCount;
// The characters of a display (the copy's progress) that stand at the end
// of what the stream holds and has written: a handler takes them back, as
// the display's own end would. 0 once any other text follows it; the two
// change together with the ending signals blocked, so a handler never
// takes back the wrong characters.
constexpr size_t DisplayMax = 64;
volatile sig_atomic_t DisplayShown;

// Where standard error may make a write wait for a reader (a pipe, a
// socket, a terminal): the wait is then a ppoll that lets the ending
// signals in, and each write takes no more than room was seen for.
bool ErrMayWait;
bool ErrKindKnown = false;
sigset_t EndingSet;

FILE* ErrStream = nullptr; // tests only: where the bytes go instead of fd 2
ErrBufferMode Mode = ErrByLine;
bool ModeKnown = false;
int64_t PendingSince; // ErrNowMs() when the oldest buffered byte came
int64_t (*ErrTestClock)() = nullptr;

int64_t ErrNowMs()
{
    if (ErrTestClock) return ErrTestClock();
    // Read for every piece of text: the coarse clock is a memory read, and
    // its few milliseconds are nothing against the 200 ms it measures.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void LearnErrKind()
{
    if (ErrKindKnown) return;
    struct stat st;
    ErrMayWait = fstat(STDERR_FILENO, &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
                 isatty(STDERR_FILENO);
    sigemptyset(&EndingSet);
    sigaddset(&EndingSet, SIGINT);
    sigaddset(&EndingSet, SIGTERM);
    sigaddset(&EndingSet, SIGHUP);
    ErrKindKnown = true;
}

// Writes bytes [ErrSent, end) once, or some of them: the ending signals
// are let in only while it waits for room. False when the stream refuses
// them (closed, a broken pipe): they are counted as written, and lost.
bool WriteSome(int end)
{
    sigset_t open;
    pthread_sigmask(SIG_BLOCK, &EndingSet, &open);
    int from = ErrSent;
    size_t piece = static_cast<size_t>(end - from);
    bool ok = true;
    if (ErrMayWait) {
        struct pollfd ready = {STDERR_FILENO, POLLOUT, 0};
        int polled = ppoll(&ready, 1, nullptr, &open);
        // After POLLOUT a pipe takes PIPE_BUF bytes without waiting.
        piece = std::min(piece, static_cast<size_t>(PIPE_BUF));
        if (polled < 0) piece = 0; // another signal came: wait again
        // Without a time limit, anything but room is an error or a hang-up.
        if (polled > 0 && !(ready.revents & POLLOUT)) ok = false;
    }
    if (ok && piece > 0) {
        ssize_t n = write(STDERR_FILENO, ErrBuffer + from, piece);
        if (n > 0) ErrSent = from + static_cast<int>(n);
        ok = n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
    }
    if (!ok) ErrSent = end;
    pthread_sigmask(SIG_SETMASK, &open, nullptr);
    return ok;
}

ErrBufferMode CurrentMode()
{
    if (!ModeKnown) {
        Mode = isatty(STDERR_FILENO) ? ErrByLine : ErrFull;
        ModeKnown = true;
    }
    return Mode;
}

// Only a fully buffered stream ages: on a terminal a line goes out at once.
bool IsStale()
{
    return Mode == ErrFull && ErrUsed > ErrSent && ErrNowMs() - PendingSince >= ErrStaleMs;
}

// Writes the buffered bytes before end. A stream that refuses them (closed,
// a broken pipe) loses them: the results of console writes are not examined.
void SendThrough(int end)
{
    int savedErrno = errno;
    if (ErrStream) {
        fwrite(ErrBuffer + ErrSent, 1, static_cast<size_t>(end - ErrSent), ErrStream);
        fflush(ErrStream);
        ErrSent = end;
    }
    if (!ErrStream) LearnErrKind();
    while (ErrSent < end)
        if (!WriteSome(end)) break;
    if (ErrSent == ErrUsed) {
        // ErrUsed first: in between, a handler sees nothing to write.
        ErrUsed = 0;
        ErrSent = 0;
    }
    errno = savedErrno;
}

void SendAll()
{
    if (ErrUsed > ErrSent) SendThrough(ErrUsed);
}

// Counts piece more bytes as standing in the buffer. After a display they
// follow it, so it is no longer a handler's to take back.
void CountBytes(size_t piece)
{
    if (DisplayShown == 0) {
        ErrUsed = ErrUsed + static_cast<int>(piece);
        return;
    }
    sigset_t open;
    pthread_sigmask(SIG_BLOCK, &EndingSet, &open);
    ErrUsed = ErrUsed + static_cast<int>(piece);
    DisplayShown = 0;
    pthread_sigmask(SIG_SETMASK, &open, nullptr);
}

void Append(const char* bytes, size_t count)
{
    ErrBufferMode mode = CurrentMode();
    bool stale = IsStale();
    while (count > 0) {
        if (ErrUsed == ErrBufferSize) {
            // (A display is written out as it is made: none stands here.)
            DisplayShown = 0;
            ErrPendingCount = count;
            ErrPendingBytes = bytes;
            SendAll();
            ErrPendingBytes = nullptr;
        }
        if (ErrUsed == 0 && mode == ErrFull) PendingSince = ErrNowMs();
        size_t piece = std::min(count, static_cast<size_t>(ErrBufferSize - ErrUsed));
        memcpy(ErrBuffer + ErrUsed, bytes, piece);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        CountBytes(piece);
        if (mode == ErrByLine) {
            const void* lineEnd = memrchr(bytes, '\n', piece);
            if (lineEnd)
                SendThrough(ErrUsed - static_cast<int>(bytes + piece - 1 -
                                                       static_cast<const char*>(lineEnd)));
        }
        bytes += piece;
        count -= piece;
    }
    if (stale) SendAll();
}

// Writes count bytes from a signal handler: poll and write only, giving up
// on a reader that takes nothing for a while. True when all went out.
bool WriteOnSignal(const char* bytes, size_t count)
{
    while (count > 0) {
        struct pollfd ready = {STDERR_FILENO, POLLOUT, 0};
        if (poll(&ready, 1, SignalWriteWaitMs) <= 0 || !(ready.revents & POLLOUT)) return false;
        // No more than a pipe takes at once after POLLOUT, so the write
        // does not block.
        size_t piece = std::min(count, static_cast<size_t>(PIPE_BUF));
        ssize_t n = write(STDERR_FILENO, bytes, piece);
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// One thread: the stream needs no locking.
void ErrPutc(int ch)
{
    char byte = static_cast<char>(ch);
    Append(&byte, 1);
}

void ErrPuts(const char* text)
{
    Append(text, strlen(text));
}

void ErrWrite(const char* bytes, size_t count)
{
    Append(bytes, count);
}

void ErrPrintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    ErrVPrintf(format, args);
    va_end(args);
}

void ErrVPrintf(const char* format, va_list args)
{
    char text[1024];
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(text, sizeof text, format, args);
    if (length >= 0 && static_cast<size_t>(length) < sizeof text) {
        Append(text, static_cast<size_t>(length));
    } else if (length > 0) {
        // A long path: formatted on the heap, or shortened when there is none.
        char* big = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
        if (big && vsnprintf(big, static_cast<size_t>(length) + 1, format, again) == length)
            Append(big, static_cast<size_t>(length));
        else
            Append(text, sizeof text - 1);
        free(big);
    }
    va_end(again);
}

void ErrFlush()
{
    SendAll();
}

void ErrWriteDisplay(const char* bytes, size_t count, size_t shown)
{
    // Written out first, so the display has room in the buffer without a
    // wait, and stands there alone.
    SendAll();
    if (count > static_cast<size_t>(ErrBufferSize - ErrUsed) || shown > DisplayMax) {
        Append(bytes, count);
        SendAll();
        return;
    }
    LearnErrKind();
    if (ErrUsed == 0 && CurrentMode() == ErrFull) PendingSince = ErrNowMs();
    memcpy(ErrBuffer + ErrUsed, bytes, count);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    sigset_t open;
    pthread_sigmask(SIG_BLOCK, &EndingSet, &open);
    ErrUsed = ErrUsed + static_cast<int>(count);
    DisplayShown = static_cast<sig_atomic_t>(shown);
    pthread_sigmask(SIG_SETMASK, &open, nullptr);
    SendAll();
}

void ErrFlushLine()
{
    if (CurrentMode() == ErrByLine || IsStale()) SendAll();
}

void ErrFlushBeforeWait(uint64_t bytes)
{
    if (CurrentMode() == ErrByLine || bytes >= ErrLongWaitBytes || IsStale()) SendAll();
}

void ErrFlushIfStale()
{
    if (IsStale()) SendAll();
}

void SetErrStream(FILE* stream)
{
    SendAll();
    ErrStream = stream;
    // A test's stream behaves as a terminal unless the test says otherwise.
    Mode = ErrByLine;
    ModeKnown = stream != nullptr;
}

void SetErrBuffering(ErrBufferMode mode)
{
    SendAll();
    Mode = mode;
    ModeKnown = true;
}

void SetErrTestClock(int64_t (*clock)())
{
    ErrTestClock = clock;
}

// Async-signal-safe: poll and write only. The process ends right after, so
// nothing here is put back for the interrupted code.
void WriteErrOnSignal()
{
    if (ErrStream) return;
    int savedErrno = errno;
    int from = ErrSent;
    int end = ErrUsed;
    bool written = WriteOnSignal(ErrBuffer + from, static_cast<size_t>(end - from));
    ErrSent = end;
    const char* pending = ErrPendingBytes;
    if (written && pending) written = WriteOnSignal(pending, ErrPendingCount);
    // A display left standing would stay on the screen after the process:
    // taken back as its own end takes it back. On the stack, built byte by
    // byte: nothing here may allocate.
    size_t shown = static_cast<size_t>(DisplayShown);
    if (written && shown > 0 && shown <= DisplayMax) {
        char erase[3 * DisplayMax];
        for (size_t i = 0; i < shown; ++i) {
            erase[i] = '\b';
            erase[shown + i] = ' ';
            erase[2 * shown + i] = '\b';
        }
        WriteOnSignal(erase, 3 * shown);
    }
    errno = savedErrno;
}
