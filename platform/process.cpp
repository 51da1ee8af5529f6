// Start of the process: the signal handlers that clean up before the
// process ends or stops.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/internal.h"
#include "platform/libc.h"
#include "platform/os.h"

namespace {

// The temporary file of the copy under way: HeldPaths[HeldIndex], none when
// HeldIndex is -1. A new path is written into the slot not in use and only
// then made current, so a handler that interrupts the copy reads either the
// old or the new path, never half of one, and a copy costs no system call.
char HeldPaths[2][PathMax];
volatile sig_atomic_t HeldIndex = -1;

const int EndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Puts back the default action of sig and delivers it again, so the
// process ends (or stops) by it and the shell sees which signal it was.
void RaiseByDefault(int sig)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

// Async-signal-safe calls only from here on.
void OnEndingSignal(int sig)
{
    int held = HeldIndex;
    if (held >= 0) unlink(HeldPaths[held]);
    RestoreTerminal();
    WriteErrOnSignal();
    RaiseByDefault(sig);
    _exit(128 + sig); // not reached: the default action ends the process
}

void Install(int sig, void (*handler)(int), int flags, bool keepIgnored)
{
    struct sigaction action, old;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = flags;
    // A signal the invoker set to be ignored (nohup, a background job)
    // stays ignored.
    if (keepIgnored && sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    sigaction(sig, &action, nullptr);
}

void OnStopSignal(int sig)
{
    int savedErrno = errno;
    SuspendTerminal();
    RaiseByDefault(sig);
    // Continued (or never stopped, in an orphaned process group): catch the
    // next stop again and put the keyboard mode back.
    Install(sig, OnStopSignal, SA_RESTART, false);
    ResumeTerminal();
    errno = savedErrno;
}

void OnContinue(int)
{
    int savedErrno = errno;
    ResumeTerminal();
    errno = savedErrno;
}

} // namespace

void StartPlatform()
{
    // Every way out writes the console text out, a plain exit() too.
    atexit(ErrFlush);
    for (int sig : EndingSignals)
        Install(sig, OnEndingSignal, 0, true);
    Install(SIGTSTP, OnStopSignal, SA_RESTART, true);
    Install(SIGCONT, OnContinue, SA_RESTART, false);
    // A file-size limit (ulimit -f) then makes the write fail with EFBIG,
    // which the copy reports like a full disk, and the run goes on.
    Install(SIGXFSZ, SIG_IGN, 0, false);
}

void HoldTempFile(const char* hostPath)
{
    size_t length = hostPath ? strlen(hostPath) : 0;
    if (length == 0 || length >= PathMax) {
        HeldIndex = -1;
        return;
    }
    int slot = HeldIndex == 0 ? 1 : 0;
    memcpy(HeldPaths[slot], hostPath, length + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    HeldIndex = slot;
}
