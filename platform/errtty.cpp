// Whether the standard error stream is a terminal: a display that rewrites
// its line with backspaces belongs on a screen, never in a log or a pipe.
#include <unistd.h>

#include <atomic>

#include "platform/libc.h"

namespace {

// -1 not asked yet, else the answer; atomic, as any thread may ask.
std::atomic<int> ErrTerminal{-1};

} // namespace

bool IsErrTerminal()
{
    int answer = ErrTerminal.load(std::memory_order_relaxed);
    if (answer < 0) {
        answer = isatty(STDERR_FILENO) ? 1 : 0;
        ErrTerminal.store(answer, std::memory_order_relaxed);
    }
    return answer == 1;
}

void SetErrTerminal(int answer)
{
    ErrTerminal.store(answer < 0 ? -1 : (answer ? 1 : 0), std::memory_order_relaxed);
}
