// The engine's lock, in the form clang's thread-safety analysis checks
// (-Wthread-safety): the standard library's mutex carries no annotations,
// so the engine's lock rules are written on these thin wrappers, and a
// member read or written without the lock it is guarded by fails to build.
// Under other compilers the annotations are empty.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define LOCK_RULE(x) __attribute__((x))
#else
#define LOCK_RULE(x)
#endif

#define CAPABILITY(x) LOCK_RULE(capability(x))
#define SCOPED_CAPABILITY LOCK_RULE(scoped_lockable)
#define GUARDED_BY(x) LOCK_RULE(guarded_by(x))
#define REQUIRES(...) LOCK_RULE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) LOCK_RULE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) LOCK_RULE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LOCK_RULE(release_capability(__VA_ARGS__))
#define NO_LOCK_RULES LOCK_RULE(no_thread_safety_analysis)

class CAPABILITY("mutex") EngineMutex {
public:
    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }
    // For the condition variable, which takes and gives back the lock
    // itself while it waits.
    std::mutex& Native() { return mutex_; }

private:
    std::mutex mutex_;
};

// Holds an EngineMutex for a scope; Unlock and Lock let a holder give it up
// for a while.
class SCOPED_CAPABILITY EngineHold {
public:
    explicit EngineHold(EngineMutex& mutex) ACQUIRE(mutex) : held_(mutex.Native()) {}
    ~EngineHold() RELEASE() {}
    void Unlock() RELEASE() { held_.unlock(); }
    void Lock() ACQUIRE() { held_.lock(); }
    // Waits on cv, the lock given up meanwhile and held again after.
    void Wait(std::condition_variable& cv) { cv.wait(held_); }
    template <typename Duration>
    void WaitFor(std::condition_variable& cv, Duration duration)
    {
        cv.wait_for(held_, duration);
    }

private:
    std::unique_lock<std::mutex> held_;
};
