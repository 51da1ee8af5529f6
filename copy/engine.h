// The engine: worker threads that do the copy list's files whole ahead of
// the walker, in a bounded window, while the walker writes every console
// byte in list order and does itself every file that asks a question or
// depends on another. What the console shows, and what a q, an Abort, a
// fatal error or an ending signal leaves at the destination, are those of a
// run on one thread. The protocol is written at the top of engine.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "copy/enginelock.h"
#include "copy/pairs.h"
#include "copy/settle.h"
#include "platform/os.h"

// Items the window holds at most: enough that the workers stay far enough
// ahead of the walker not to wait for it, few enough that what a stop
// takes back is little.
constexpr size_t EngineWindowItems = 1024;

// Every item of the window may hold one copy ahead for the signal handler,
// with room left for the scratch files under way and directories made.
static_assert(EngineWindowItems + 2 * 64 + 64 <= HeldPathsMax,
              "the held table must hold every copy the window may make ahead");

struct EngineSetup {
    unsigned workers = 1; // threads besides the walker; 0: none, the
                          // walker does every item (a test may step
                          // the workers' part by hand)
    size_t windowItems = EngineWindowItems;
    bool copiesAhead = true;    // workers copy new files (false: they look,
                                // and the walker copies)
    bool replacesAhead = true;  // ... and replace existing ones
    bool settles = true;        // items may ask nothing (false under -p)
    bool watchAhead = false;    // the walker shows a long copy's progress
    unsigned searchHelpers = 0; // read-ahead threads of the directory search
};

// The setup for a run with workers threads besides the walker, from the
// settings, the destination's file system and the open-file limit.
EngineSetup SetupForRun(unsigned workers);

enum JobState : uint8_t {
    JobQueued,  // in the window, for the next worker (or the walker) to take
    JobWorking, // a worker does it
    JobDone,    // done whole; its work waits for the walker
    JobWalker,  // the walker's to do
};

class Engine {
public:
    explicit Engine(const EngineSetup& setup);
    ~Engine(); // Stop()
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // --- The walker ---

    // Adds the copy list's items after those already in the window, as far
    // as it holds them; may be called at any time (the scan calls it as the
    // list grows).
    void Fill();

    // The scan that filled the window as it went has ended: its read-ahead
    // helpers are stopped and joined.
    void EndScan();

    // The paths of the name item at position, the walker's next (valid
    // until Finish), or null when the engine is stopped.
    const ItemPaths* PathsAt(uint32_t position);

    // The name item at position, the walker's next: waits while a worker
    // does it. Its work, done whole (by a worker, or by the walker just
    // now), valid until Finish; null when the walker is to do the item with
    // its own transfer. *looked: not null only while a worker still copies
    // the item (watchAhead): the look the line can be shown from, and
    // AwaitCopy gives the rest. *comparing: true (with null returned) while
    // a worker's long comparison of the item runs (watchAhead): the walker
    // shows the paths, AwaitCompare, and then asks again.
    ItemWork* Await(uint32_t position, const ItemWork** looked, bool* comparing);

    // Waits while a worker compares the item at position (Await's
    // *comparing), showing the comparison's progress.
    void AwaitCompare(uint32_t position);

    // Waits for the copy of the item looked at (Await's *looked), showing
    // its progress, or makes it on the walker's thread. Its work (which says
    // how a copy failed); null when the item is to be looked at again from
    // the start (a worker's copy found it changed, or could not be made
    // ahead).
    ItemWork* AwaitCopy(uint32_t position);

    // The walker has written the item at position: what was done for it
    // stays.
    void Finish(uint32_t position);

    // The walker leaves the item at position as it was, though it was done
    // or is being copied (its line found no directory may be made): what
    // was done for it is taken back.
    void Reject(uint32_t position);

    // The walker found no room for its own copy: copies ahead hold some.
    // Everything done past its item is taken back, and nothing more is
    // copied ahead until the item is finished. True when anything was.
    bool MakeRoom();

    // Stops and joins every thread and takes back what was done past the
    // walker's item: the destination as one thread would have left it.
    // Again: nothing.
    void Stop();

    // --- Tests: the workers' part stepped on the calling thread ---

    // Takes up to most queued jobs as a worker does: their positions. Then
    // WorkTaken does them and publishes what was found.
    std::vector<uint32_t> TakeJobs(size_t most);
    void WorkTaken(const std::vector<uint32_t>& positions);
    JobState StateAt(uint32_t position);

    // A path counts as shared when both its places among the counts are
    // taken; a false "shared" only leaves an item to the walker.
    static constexpr size_t PathCountBits = 16;

private:
    // A directory item's files in the window; the walker's but for dirs.
    struct Run {
        ItemDirs dirs;
        size_t pending = 0;            // its jobs not yet finished
        bool closed = false;           // no job of it comes any more
        bool shared = false;           // a directory of its destination is an
                                       // item's path in the window
        std::vector<size_t> dirHashes; // of its destination directories
        uint64_t srcDirHash = 0;       // its directory parts, hashed
        uint64_t destDirHash = 0;
    };

    struct Job {
        // Set by the walker as it enters the window; fixed until Finish.
        ItemPaths item;
        Run* run = nullptr;  // its directory item's
        bool shared = false; // shares a path with another item in the window
        size_t srcHash = 0, destHash = 0;
        // Moved as the protocol says.
        std::atomic<uint8_t> state{JobQueued};
        std::atomic<bool> looked{false}; // work.look and work.need are final
        // The worker's while Working; the walker's from Done or Walker on.
        ItemWork work;
        bool toCopy = false;   // the look found a copy to make (SettledToCopy)
        bool tried = false;    // a worker did what it could: the rest is the
                               // walker's own transfer
        CopyProgress progress; // of its copy, read by the walker
    };
    Job& JobAt(uint64_t index) { return ring_[index & ringMask_]; }
    Job* Find(uint32_t position);
    void Take(std::vector<Job*>* batch, size_t most) REQUIRES(lock_);
    void Work(Job& job, bool ahead);
    void Publish(Job& job, JobState state);
    void RunWorker() EXCLUDES(lock_);
    void StartWorker() REQUIRES(lock_);
    ItemWork* DoOwn(Job& job);
    ItemWork* TakeOwn(Job& job, const ItemWork** looked);
    void WaitFor(Job& job) EXCLUDES(lock_);
    static bool IsShowing(const Job& job);
    bool HelpAhead() EXCLUDES(lock_);
    void FreeRuns();
    void TakeBackAhead(uint64_t from);
    void StartRun();
    static bool Counted(const std::vector<uint16_t>& counts, size_t hash);
    static void Count(std::vector<uint16_t>* counts, size_t hash, int step);

    const EngineSetup setup_;
    std::thread::id walker_;

    EngineMutex lock_;
    std::condition_variable workReady_; // workers wait for queued jobs
    std::condition_variable jobDone_;   // the walker waits for a job
    std::vector<Job> ring_;             // a power of two long
    uint64_t ringMask_;
    // The window: [walked_, taken_) taken, [taken_, added_) queued.
    uint64_t added_ GUARDED_BY(lock_) = 0;
    uint64_t taken_ GUARDED_BY(lock_) = 0;
    bool stopping_ GUARDED_BY(lock_) = false;
    unsigned idle_ GUARDED_BY(lock_) = 0; // workers waiting for jobs
    std::vector<std::thread> threads_ GUARDED_BY(lock_);
    std::vector<int> toClose_ GUARDED_BY(lock_); // handles of finished runs
    std::atomic<bool> walkerWaits_{false};       // the walker sleeps on jobDone_
    std::atomic<bool> quitting_{false};          // Stop: workers leave their batch
    std::atomic<bool> copiesHeld_{false};        // no copy ahead until the walker's
                                                 // item is finished (no room)

    // The walker's own.
    uint64_t walked_ = 0; // jobs before it are finished
    uint64_t filled_ = 0; // added_ as the walker last set it
    PairCursor cursor_;
    FilePair pair_;
    bool cursorEnded_ = false;
    std::deque<Run> runs_; // of the jobs from walked_ on, in list order
    // Hashes of the paths of the items in the window (sources and
    // destinations), and of their runs' destination directories.
    std::vector<uint16_t> pathCounts_, dirCounts_;
    // Whether the destination's file system, and the current source's,
    // take names that differ only in case for one: paths are hashed so.
    bool destFolds_ = false;
    bool srcFolds_ = false;
    bool groupStart_ = true; // the next directory item begins a source
    bool stopped_ = false;
};
