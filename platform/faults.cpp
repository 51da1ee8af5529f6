// Test seams of the platform: calls made to fail on purpose, and the copy
// service's pause point. Counters are atomic so the calls stay safe to make
// from more than one thread.
#include <atomic>
#include <cerrno>

#include "platform/internal.h"
#include "platform/libc.h"
#include "platform/os.h"

namespace {

struct Fault {
    std::atomic<long> callsLeft{0}; // calls until the failing one; 0: none set
    std::atomic<int> err{0};
};

Fault Faults[FaultCallCount];

// Set while any fault is armed, so a call without one costs one load.
std::atomic<int> ArmedFaults{0};

std::atomic<void (*)()> PauseHook{nullptr};

} // namespace

void SetCallFault(FaultCall call, long n, int err)
{
    if (call >= FaultCallCount) return;
    Fault& fault = Faults[call];
    bool wasArmed = fault.callsLeft.exchange(0) > 0;
    if (wasArmed) --ArmedFaults;
    if (n <= 0 || err == 0) return;
    fault.err = err;
    fault.callsLeft = n;
    ++ArmedFaults;
}

void ClearCallFaults()
{
    for (int call = 0; call < FaultCallCount; ++call)
        SetCallFault(static_cast<FaultCall>(call), 0, 0);
}

int FaultFor(FaultCall call)
{
    if (ArmedFaults.load(std::memory_order_relaxed) == 0) return 0;
    Fault& fault = Faults[call];
    long left = fault.callsLeft.load();
    // Counts down only while armed; the call that takes it to 0 fails.
    while (left > 0 && !fault.callsLeft.compare_exchange_weak(left, left - 1)) {
    }
    if (left != 1) return 0;
    --ArmedFaults;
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
