// The engine: worker threads that look ahead of the walker in a bounded
// window of the copy list. For the name items to come they read the
// statuses of source and destination, compare contents under -c, and copy
// the items that need no question into files that have no name yet. The
// walker alone gives such a copy its name, in list order, and writes every
// console byte, so what the console shows and the order in which the
// destination changes are those of a run on one thread. The protocol is
// written at the top of engine.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "copy/decide.h"
#include "copy/pairs.h"
#include "platform/os.h"

// Name items the window holds at most: enough that workers looking at
// files that need nothing (two status calls each) stay far enough ahead of
// the walker not to be woken for every few items.
constexpr size_t EngineWindowItems = 1024;
// Copies prepared and not yet named at most, and their bytes (the walker's
// next item may always prepare, so a file larger than the bound still goes
// ahead when its turn is next).
constexpr size_t EngineCopiesAheadMost = 256;
// Every copy ahead may hold two names for the signal handler (its scratch
// file and its temporary name), with room left for the walker's own.
static_assert(2 * EngineCopiesAheadMost + 8 <= HeldPathsMax,
              "the held table must hold every copy the window may prepare");
constexpr uint64_t EngineWindowBytes = 64ull << 20;

struct EngineSetup {
    unsigned workers = 1;    // threads, started as jobs wait for them;
                             // 0: none, a test steps the jobs by hand
    bool copiesAhead = true; // workers may prepare copies: false keeps
                             // to one writer, the walker
    bool copyPerDir = false; // at most one copy ahead in each destination
                             // directory at once
    size_t windowItems = EngineWindowItems;
    // Prepared copies at once.
    size_t heldCopiesMost = EngineCopiesAheadMost;
    bool dirsAhead = false;  // the walker makes directories ahead (-m,
                             // nothing asked)
    bool watchAhead = false; // copies ahead report their progress for
                             // the walker to show
};

// The setup for a run with workers threads besides the walker, from the
// settings, the destination's file system and the open-file limit: fewer
// workers where descriptors are short, no copies ahead where one writer is
// best. workers 0 gives none.
EngineSetup SetupForRun(unsigned workers);

enum JobState : uint8_t {
    JobFree,    // not in the window
    JobQueued,  // waiting for a worker
    JobLooking, // a worker's: being looked at or compared
    JobWorking, // looked at (the statuses are final), and its comparison
                // or copy ahead under way
    JobDone,    // looked at; what was found waits for the walker
    JobWalker,  // the walker's: it took what was found, or does it itself
};

class Engine {
public:
    explicit Engine(const EngineSetup& setup);
    ~Engine(); // Stop()
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // --- The walker ---

    // What was found for the name item at position, into *look, once its
    // statuses are read. False when the walker is to do the item itself
    // (not looked at yet, a look that failed, a prepared copy whose source
    // or destination changed since it was looked at). *workAhead: a
    // comparison or copy ahead still runs, and AwaitWork gives its outcome;
    // else *prepared is the finished copy to be named, or null, valid until
    // Finish.
    bool Await(uint32_t position, PairLook* look, bool* workAhead, PreparedCopy** prepared);

    // Waits for the comparison or copy ahead of the item at position
    // (showing its progress), then gives what Await gives for a finished
    // job: false when the walker is to look at the item again itself.
    bool AwaitWork(uint32_t position, PairLook* look, PreparedCopy** prepared);

    // The walker is done with the item at position: a prepared copy it did
    // not use is thrown away, directories made ahead for it stay.
    void Finish(uint32_t position);

    // After a question, whose answer may have taken any time: everything
    // found for the items after the walker's is dropped and looked at again.
    void Redo();

    // The walker found or made the destination directory dir: items ahead
    // that found it missing are looked at again.
    void DirPresent(const char* dir);

    // The walker's copy found no room (space, descriptors): the copies
    // prepared for later items are thrown away and no copy is prepared
    // until Finish. True when anything was thrown away or was being made.
    bool DropPrepared();

    // Stops and joins the workers, throws away everything prepared, removes
    // the directories made ahead for items not reached. Again: nothing.
    void Stop();

    // --- Tests: stepping the jobs on the calling thread ---

    // Takes up to most queued jobs, nearest first, as a worker does: their
    // positions. Then WorkTaken does them and publishes what was found.
    std::vector<uint32_t> TakeJobs(size_t most);
    void WorkTaken(const std::vector<uint32_t>& positions);
    JobState StateAt(uint32_t position);
    bool PreparedAt(uint32_t position);

    // A path counts as shared when both its places among the counts are
    // taken; a false "shared" only leaves an item to the walker.
    static constexpr size_t PathCountBits = 16;

private:
    struct Job {
        // Set by the walker as it enters the window; fixed until it leaves.
        uint32_t position = 0;
        std::string src, dest, destDir;
        size_t srcDirLen = 0, destDirLen = 0;
        size_t srcHash = 0, destHash = 0;
        bool ahead = false; // given to the workers (no path shared)
        // Guarded by lock_.
        JobState state = JobFree;
        uint64_t generation = 0; // of the look under way or done
        uint32_t ticket = 0;     // of its latest place in the queue
        uint64_t heldBytes = 0;  // of the byte budget
        bool heldCopy = false;   // holds a place of heldCopiesMost
        // The worker's while JobLooking, the walker's from JobDone on; the
        // look's part (looked, look, need, asksNothing) is final from
        // JobWorking on, and only compared, prepared and copy are the
        // worker's then.
        bool looked = false; // look holds the statuses
        PairLook look;
        PairNeed need = NeedNothing;
        bool asksNothing = false;
        CompareHint compared = CompareNotDone;
        bool prepared = false;
        PreparedCopy copy;
        CopyProgress progress; // of its copy ahead, read by the walker
    };
    struct Queued {
        Job* job;
        uint32_t ticket;
    };
    struct MadeDirs {
        uint32_t position; // of the item they were made for
        std::vector<int> held;
    };
    using Hold = std::unique_lock<std::mutex>;

    Job& At(size_t index) { return ring_[(front_ + index) % ring_.size()]; }
    Job* Find(uint32_t position);
    void Fill();
    void Trim(Hold& hold);
    void Queue(Job& job, bool inOrder);
    void Requeue(Job& job);
    void RequeueAhead(size_t index);
    void Release(Job& job);
    void RequeueShortOfBudget();
    void WakeWorkers(size_t jobs);
    size_t FirstTakeable();
    size_t Take(std::vector<Job*>* batch, size_t most, bool runs);
    void Look(Job& job, std::vector<Job*>* rest = nullptr, size_t next = 0);
    void Work(Job& job, bool copies);
    bool TakeDone(Job& job, PairLook* look, PreparedCopy** prepared);
    bool Reserve(Job& job);
    bool CopyHeldIn(const std::string& dir);
    void Publish(Job& job);
    void RunWorker();
    void StartWorker();
    void Wait(Hold& hold, Job* awaited);
    void MakeDirsAhead();
    // The directory whose file system was last asked whether it folds case.
    struct FoldDir {
        std::string dir;
        bool folds = false;
    };
    size_t PathHash(const std::string& path, const std::string& dir, FoldDir* fold);
    bool PathShared(size_t hash) const;
    void CountPath(size_t hash, int step);
    bool DirNamedInWindow(const std::string& dir) const;

    const EngineSetup setup_;
    std::thread::id walker_;

    // Guarded by lock_ (front_ and count_ are written only by the walker,
    // under the lock, so the walker reads them without).
    std::mutex lock_;
    std::condition_variable workReady_; // workers wait for jobs
    std::condition_variable jobDone_;   // the walker waits for a job
    std::vector<Job> ring_;
    size_t front_ = 0;
    size_t count_ = 0;
    std::deque<Queued> queue_;
    std::deque<Queued> shortOfBudget_; // found the budgets spent (Reserve)
    uint64_t generation_ = 0;
    uint64_t bytesHeld_ = 0;
    size_t copiesHeld_ = 0;
    bool holdCopies_ = false; // no copy ahead until the walker's item is done
    bool stopping_ = false;
    bool walkerWaits_ = false;
    unsigned idle_ = 0;       // workers waiting on workReady_
    uint32_t walkerNear_ = 0; // the walker's position when it last waited or
                              // took a job back: batches are small near it
    size_t lookGap_ = 0;      // queued jobs past walkerNear_ left to the walker
    std::vector<std::thread> threads_;
    // Read by workers without the lock, as hints only (see engine.cpp).
    std::atomic<uint32_t> awaited_{UINT32_MAX};
    std::atomic<bool> quitting_{false};

    // The walker's own.
    PairCursor cursor_;
    FilePair pair_;
    bool cursorEnded_ = false;
    size_t finished_ = 0;      // jobs at the front the walker is done with
    size_t scan_ = 0;          // where Find looks first
    size_t claimed_ = 0;       // jobs before it were seen done under the lock
    size_t owned_ = 0;         // jobs before it were taken back by the walker
    bool tookBack_ = false;    // the walker took back the job of its last item
    uint32_t walkerAt_ = 0;    // the position of the walker's item
    bool workPending_ = false; // its work ahead still runs (Await)
    size_t settled_ = 0;       // window index: every item before it asks nothing
    size_t windowLimit_ = 0;   // items Fill keeps at most (0: all the ring)
    size_t plainRun_ = 0;      // items in a row that needed no copy
    std::string lastAheadDir_;
    std::deque<MadeDirs> madeAhead_;
    std::vector<uint16_t> pathCounts_;
    FoldDir srcFold_, destFold_;
    bool stopped_ = false;
};
