// The C-library calls on Linux that are neither files nor the heap nor the
// error stream: the clock, the local-time text, error numbers, and the end
// of the process.
#include "platform/libc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/held.h"
#include "platform/os.h"
#include "platform/terminal.h"

namespace {

int64_t (*TestClock)() = nullptr;
int64_t (*TestMonotonicClock)() = nullptr;

} // namespace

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

int64_t GetMonotonicNs()
{
    if (TestMonotonicClock) return TestMonotonicClock();
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void SetTestMonotonicClock(int64_t (*clock)())
{
    TestMonotonicClock = clock;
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

// --- Standard output -----------------------------------------------------

void OutPuts(const char* text)
{
    fputs(text, stdout);
}

// --- Process -------------------------------------------------------------

namespace {
void (*ExitStop)() = nullptr;
} // namespace

void SetExitStop(void (*stop)())
{
    ExitStop = stop;
}

void ExitProcess(int status)
{
    if (void (*stop)() = ExitStop) {
        ExitStop = nullptr;
        stop();
    }
    // A fatal end may come during the scan: exit() must not take down what
    // the read-ahead helpers still use.
    StopSearchHelpers();
    RestoreTerminal();
    // A fatal end may come while copies prepared ahead hold temporary names.
    RemoveAllHeld();
    ErrFlush();
    fflush(stdout);
    fflush(stderr);
    // A fatal end too leaves what was written on the device; the walker
    // has flushed, and said what failed, at every other end.
    FlushWrites(nullptr, 0);
    exit(status);
}
