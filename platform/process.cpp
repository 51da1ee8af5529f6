// Start of the process: the signal handlers that clean up before the
// process ends or stops.
#include <sched.h>
#include <sys/resource.h>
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

// The named temporary files that exist now, of any thread. A slot is taken
// (free -> filling), written, and only then marked held, so a handler that
// interrupts reads whole paths only, and holding costs no system call.
enum HeldState : int { SlotFree, SlotFilling, SlotHeld, SlotHeldDir };
// A prepared copy per window place, and the directories made ahead.
constexpr int HeldSlots = 2 * 256 + 8 + 64;
char HeldPaths[HeldSlots][PathMax];
std::atomic<int> HeldStates[HeldSlots];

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
    RemoveHeldTempFiles();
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

int HoldSlot(const char* hostPath, HeldState kind)
{
    size_t length = strlen(hostPath);
    if (length == 0 || length >= PathMax) return -1;
    for (int slot = 0; slot < HeldSlots; ++slot) {
        int expected = SlotFree;
        if (!HeldStates[slot].compare_exchange_strong(expected, SlotFilling)) continue;
        memcpy(HeldPaths[slot], hostPath, length + 1);
        HeldStates[slot].store(kind);
        return slot;
    }
    return -1;
}

int HoldTempFile(const char* hostPath)
{
    return HoldSlot(hostPath, SlotHeld);
}

int HoldMadeDirectory(const char* hostPath)
{
    return HoldSlot(hostPath, SlotHeldDir);
}

const char* HeldPath(int slot)
{
    if (slot < 0 || slot >= HeldSlots || HeldStates[slot].load() < SlotHeld) return nullptr;
    return HeldPaths[slot];
}

void ReleaseTempFile(int slot)
{
    if (slot >= 0 && slot < HeldSlots) HeldStates[slot].store(SlotFree);
}

void RemoveHeldTempFiles()
{
    for (int slot = 0; slot < HeldSlots; ++slot)
        if (HeldStates[slot].load() == SlotHeld) unlink(HeldPaths[slot]);
    // A directory is longer than the one above it: the longest first, so
    // the files' directories go before their parents.
    bool gone[HeldSlots] = {};
    for (;;) {
        int longest = -1;
        size_t most = 0;
        for (int slot = 0; slot < HeldSlots; ++slot) {
            if (gone[slot] || HeldStates[slot].load() != SlotHeldDir) continue;
            size_t length = strlen(HeldPaths[slot]);
            if (length > most) {
                most = length;
                longest = slot;
            }
        }
        if (longest < 0) return;
        gone[longest] = true;
        rmdir(HeldPaths[longest]);
    }
}

unsigned QueryProcessorCount()
{
    // The processors this process may run on (taskset, cgroups' cpusets),
    // not all the machine has.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count < 1 ? 1u : static_cast<unsigned>(count);
}

uint32_t QueryHandleLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
    return limit.rlim_cur > (1u << 20) ? 1u << 20 : static_cast<uint32_t>(limit.rlim_cur);
}
