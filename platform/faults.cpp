// Test seams of the platform: calls made to fail on purpose, and the copy
// service's pause point. Counters are atomic so the calls stay safe to make
// from more than one thread.
#include <atomic>
#include <cerrno>

#include "platform/faults.h"
#include "platform/libc.h"
#include "platform/os.h"

namespace {

struct Fault {
    std::atomic<long> callsLeft{0}; // calls until the failing one; 0: none set
    std::atomic<int> err{0};
    std::atomic<bool> sticky{false};   // every call from the n-th on fails
    std::atomic<long> callsToPause{0}; // calls until the one that pauses
    std::atomic<void (*)()> pause{nullptr};
};

Fault Faults[FaultCallCount];

// Set while any fault is armed, so a call without one costs one load.
std::atomic<int> ArmedFaults{0};

std::atomic<void (*)()> PauseHook{nullptr};

// Sets a countdown to n calls (none for n <= 0), keeping ArmedFaults right.
void Arm(std::atomic<long>& countdown, long n)
{
    if (countdown.exchange(0) > 0) --ArmedFaults;
    if (n <= 0) return;
    countdown = n;
    ++ArmedFaults;
}

// Counts one call down; true for the call that takes it to 0.
bool CountDown(std::atomic<long>& countdown)
{
    long left = countdown.load();
    while (left > 0 && !countdown.compare_exchange_weak(left, left - 1)) {
    }
    if (left != 1) return false;
    --ArmedFaults;
    return true;
}

// Counts one call down to 1 and stays there: true for the call that finds
// it at 1 and every one after.
bool CountDownAndStay(std::atomic<long>& countdown)
{
    long left = countdown.load();
    while (left > 1 && !countdown.compare_exchange_weak(left, left - 1)) {
    }
    return left == 1;
}

void SetFault(FaultCall call, long n, int err, bool sticky)
{
    if (call >= FaultCallCount) return;
    Faults[call].err = err;
    Faults[call].sticky = sticky;
    Arm(Faults[call].callsLeft, err == 0 ? 0 : n);
}

} // namespace

void SetCallFault(FaultCall call, long n, int err)
{
    SetFault(call, n, err, false);
}

void SetCallFaultFrom(FaultCall call, long n, int err)
{
    SetFault(call, n, err, true);
}

void SetCallPause(FaultCall call, long n, void (*hook)())
{
    if (call >= FaultCallCount) return;
    Faults[call].pause = hook;
    Arm(Faults[call].callsToPause, hook ? n : 0);
}

void ClearCallFaults()
{
    for (Fault& fault : Faults) {
        Arm(fault.callsLeft, 0);
        Arm(fault.callsToPause, 0);
    }
}

int FaultFor(FaultCall call)
{
    if (ArmedFaults.load(std::memory_order_relaxed) == 0) return 0;
    Fault& fault = Faults[call];
    if (CountDown(fault.callsToPause)) fault.pause.load()();
    bool fails = fault.sticky ? CountDownAndStay(fault.callsLeft) : CountDown(fault.callsLeft);
    if (!fails) return 0;
    int err = fault.err;
    errno = err;
    return err;
}

void SetCopyPauseHook(void (*hook)())
{
    PauseHook = hook;
}

void PauseCopyForTests()
{
    if (void (*hook)() = PauseHook.load()) hook();
}
