// The look-ahead: a pool of worker threads over a bounded window of the copy
// list ahead of the walker. Workers only read, compare and prepare; nothing
// they do is seen at the destination before the walker commits it, so a q,
// an Abort, a fatal error or a signal leaves nothing of their work behind.
#include "copy/lookahead.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <cstring>
#include <functional>
#include <string_view>
#include <vector>

#include "console/copyprogress.h"
#include "copy/compare.h"
#include "copy/decide.h"
#include "copy/destmap.h"
#include "copy/makedirs.h"
#include "platform/settings.h"
#include "scan/scansrc.h"

namespace {

// Bounds of the window: name items ahead of the walker, and bytes of
// prepared copies not yet named (the nearest item may always prepare, so a
// file larger than the bound still goes ahead when its turn is next).
constexpr size_t WindowItems = 256;
// Each prepared copy holds a handle or two until it is named: the window
// takes at most a quarter of the handles the process may have.
constexpr uint32_t HandlesPerItem = 4;
constexpr size_t WindowItemsMin = 16;
constexpr uint64_t WindowBytes = 64ull << 20;

// A job is queued, taken into a worker's batch (JobTaken: the walker may
// still take it back, sooner than it would wait for the batch to reach it),
// looked at, then (JobCopying) its status parts are final and the walker
// may use them while the comparison or copy ahead goes on.
enum JobState : uint8_t { JobQueued, JobTaken, JobWorking, JobCopying, JobDone };

struct Job {
    uint32_t position = 0;
    std::string src; // full drive paths
    std::string dest;
    std::string destDir; // the directory part of dest
    size_t srcHash = 0;  // of src and dest, in PathCounts
    size_t destHash = 0;
    size_t srcDirLen = 0;  // the directory parts of src and dest, with
    size_t destDirLen = 0; // their last backslash
    bool hinted = false;   // no other item in the window shares a path
    bool unbegun = false;  // taken back before any worker began it: its
                           // worker only lets go of it (walker's own)
    // Changed under Lock; the walker may read them without it (redo first).
    std::atomic<JobState> state{JobQueued};
    std::atomic<bool> redo{false};    // look again once the worker is done
    std::atomic<int> hands{0};        // workers that may still touch it: it is
                                      // freed only at 0
    bool waitingForDir = false;       // found its directory missing
    std::atomic<bool> settled{false}; // its look says the walker will ask
                                      // nothing for it
    uint64_t heldBytes = 0;           // of the window's byte budget
    LookHint hint;
    CopyProgress progress; // of its copy ahead, for the walker to show
};

// Everything below is guarded by Lock, except that the walker, which alone
// changes the window's extent, reads it without. The objects are made once and never
// destroyed, so a process that ends while workers wait needs no teardown.
std::mutex* Lock;
std::condition_variable* WorkReady;
std::condition_variable* JobFinished;
// The window is a ring of jobs made once and used again, so filling it
// allocates nothing and a job never moves (its progress is read by
// address): WindowCount jobs from RingFront, by position, the walker's item
// in front.
std::vector<Job>* Ring;
size_t RingFront;
size_t WindowCount;
std::deque<Job*>* Pending; // jobs for the workers, nearest first
uint64_t BytesHeld;
unsigned Busy; // workers at a job now
bool Stopping;
bool WatchAhead;                 // copies ahead report their progress: the walker shows it
bool CopiesHeld;                 // no copy ahead until the walker's item is done (no room)
std::atomic<bool> WalkerWaiting; // on JobFinished: workers notify only then
unsigned WorkerTotal = 1;
unsigned WorkersStarted;
constexpr size_t BatchMost = 8;
size_t WindowLimit = WindowItems;
bool Running;
bool Started; // the workers exist; they wait for jobs to the end

// Destination directories made ahead (under -m, with no question to
// come): the walker makes the directory of an item once every item before
// it in the window is settled, and holds it until it reaches the item.
bool DirsAhead;
size_t SettledIndex;      // window index: every item before it is settled
std::string LastAheadDir; // the last directory tried ahead
struct MadeDirs {
    uint32_t position; // of the item they were made for
    std::vector<int> held;
};
std::deque<MadeDirs>* MadeAhead;

// The walker's own: its cursor over FileList for filling the window, the
// item it is at, and how many jobs at the window's front it is done with
// (they are taken off when the window is filled, sparing a lock per item).
uint32_t CursorPosition;
DirMap CursorMap;
std::atomic<uint32_t> WalkerPosition; // read by workers too
Job* WalkerJob;
size_t Finished;

Job& WindowAt(size_t index)
{
    return (*Ring)[(RingFront + index) % Ring->size()];
}

// How many items of the window have each path, counted in two places
// picked by the path's hash: a path counts as shared when both places are
// taken. A false "shared" only leaves an item to the walker, so no path
// need be kept.
constexpr size_t PathCountBits = 16;
uint16_t PathCounts[size_t{1} << PathCountBits];

size_t CountPlace(size_t hash, int which)
{
    size_t mask = (size_t{1} << PathCountBits) - 1;
    return which == 0 ? hash & mask : (hash >> PathCountBits) & mask;
}

bool PathShared(size_t hash)
{
    return PathCounts[CountPlace(hash, 0)] != 0 && PathCounts[CountPlace(hash, 1)] != 0;
}

void CountPath(size_t hash, int step)
{
    PathCounts[CountPlace(hash, 0)] = static_cast<uint16_t>(PathCounts[CountPlace(hash, 0)] + step);
    PathCounts[CountPlace(hash, 1)] = static_cast<uint16_t>(PathCounts[CountPlace(hash, 1)] + step);
}

void ReleaseBytes(Job& job)
{
    BytesHeld -= job.heldBytes;
    job.heldBytes = 0;
}

// Throws away what a done job found, so it can be looked at again.
void ResetHint(Job& job)
{
    if (job.hint.prepared) DiscardCopy(&job.hint.copy);
    ReleaseBytes(job);
    job.hint = LookHint();
    job.waitingForDir = false;
    job.settled = false;
}

// Queues a job again, first: callers that queue several go from the far
// end of the window, so the nearest comes first.
void Requeue(Job& job)
{
    ResetHint(job);
    job.state = JobQueued;
    job.redo = false;
    Pending->push_front(&job);
}

// Whether a copy of size bytes may be held now. The walker's own item always
// may: its copy is the next to be named, and frees its bytes soonest.
bool ReserveBytes(Job& job, uint64_t size)
{
    std::lock_guard<std::mutex> hold(*Lock);
    if (Stopping || CopiesHeld) return false;
    if (job.position > WalkerPosition && BytesHeld + size > WindowBytes) return false;
    BytesHeld += size;
    job.heldBytes = size;
    return true;
}

// What a worker does for an item after its first look.
enum AheadWork : uint8_t { AheadNone, AheadCompare, AheadCopy };

// The copy of a looked-at item is to be made ahead: reserves its bytes and
// sets *plan. False when the window's bytes do not allow it now.
bool PlanCopy(Job& job, CopyPlan* plan)
{
    // -l copies nothing, ahead or not.
    if (ListOnly) return false;
    LookHint& h = job.hint;
    if (!ReserveBytes(job, h.src.size)) return false;
    // The copy ends read-only when the old destination was, or, for a new
    // one, when the source is; it carries the source's time.
    const FileStatus& kept = h.destMissing ? h.src : h.dest;
    *plan = {h.destMissing, !(kept.mode & ModeWrite), h.src.mtime, h.src.size};
    return true;
}

// The worker's first look at one item: the statuses, and the same
// decisions the transfer makes from them, taken only as far as no question
// and no change at the destination is needed. What is left to do ahead;
// *plan is set for AheadCopy.
AheadWork LookAt(Job& job, CopyPlan* plan)
{
    LookHint& h = job.hint;
    // A failure to look, or a directory in a file's place, is the walker's
    // to report: nothing is asked.
    job.settled = true;
    if (GetFileStatus(job.src.c_str(), &h.src) != 0) return AheadNone;
    h.srcKnown = true;
    if (h.src.mode & ModeDir) return AheadNone;

    if (GetFileStatus(job.dest.c_str(), &h.dest) != 0) {
        if (GetErrorNumber() != ENOENT) return AheadNone;
        h.destKnown = true;
        h.destMissing = true;
        if (UpdateOnly) return AheadNone;
        if (!IsDirectory(job.destDir.c_str())) {
            job.waitingForDir = true;
            job.settled = NeverMkDir || (AutoMkDir && !PromptEach);
            return AheadNone;
        }
        h.dirPresent = true;
        job.settled = !PromptEach;
        return !PromptEach && PlanCopy(job, plan) ? AheadCopy : AheadNone;
    }
    h.destKnown = true;
    job.settled = false;
    if (h.dest.mode & ModeDir) return AheadNone;
    PairCase found = CaseOfPair(h.src, h.dest, job.dest.c_str());
    if (found == PairSame) {
        job.settled = !CompareContents;
        return CompareContents ? AheadCompare : AheadNone;
    }
    job.settled = AsksNothing(found, h.dest);
    return CopiesWithoutQuestion(found, h.dest) && PlanCopy(job, plan) ? AheadCopy : AheadNone;
}

// The work after the first look, while the walker may already show the
// item's line: the comparison, and the copy where one is to be made,
// reporting into the job's progress record. The outcome goes into the
// hint under the lock (held by hold on return).
void WorkAhead(Job& job, AheadWork work, CopyPlan plan, std::unique_lock<std::mutex>& hold)
{
    LookHint& h = job.hint;
    WatchCopies(WatchAhead ? &job.progress : nullptr);
    CompareHint compared = CompareNotDone;
    if (work == AheadCompare) {
        compared = CompareQuietly(job.src.c_str(), job.dest.c_str());
        job.settled = compared == CompareEqual ||
                      (compared == CompareDiffer && AsksNothing(PairSame, h.dest));
        bool copies = compared == CompareDiffer && CopiesWithoutQuestion(PairSame, h.dest);
        work = copies && PlanCopy(job, &plan) ? AheadCopy : AheadNone;
    }
    PreparedCopy copy;
    uint32_t code =
        work == AheadCopy ? PrepareCopy(job.src.c_str(), job.dest.c_str(), &plan, &copy) : NoError;
    WatchCopies(nullptr);
    hold.lock();
    h.compare = compared;
    if (work != AheadCopy) return;
    h.prepareCode = code;
    h.prepared = code == NoError;
    if (h.prepared) {
        h.copy = std::move(copy);
        return;
    }
    // The walker copies it itself, and reports what goes wrong.
    ReleaseBytes(job);
}

// The walker waits on JobFinished until done() holds (at most for, when
// it is not zero).
template <typename Done>
void WaitForWorkers(std::unique_lock<std::mutex>& hold, Done done,
                    std::chrono::milliseconds most = std::chrono::milliseconds(0))
{
    WalkerWaiting = true;
    if (most.count() == 0)
        JobFinished->wait(hold, done);
    else
        JobFinished->wait_for(hold, most, done);
    WalkerWaiting = false;
}

// Ends a job whose work ahead ran (under the lock): done, or queued again
// when the walker asked for a new look meanwhile.
void EndJob(Job& job)
{
    job.state = JobDone;
    // Not one the walker has reached: it may have done it itself.
    if (job.redo && !Stopping && job.position > WalkerPosition) {
        Requeue(job);
        WorkReady->notify_one();
    }
    if (WalkerWaiting) JobFinished->notify_all();
}

// One job. The common one, a look with nothing to do ahead, takes no lock
// unless the walker waits or asked for a new look: the state is published
// first and redo read after it, while RedoAhead sets redo first and reads
// the state after it, so one of the two sees the other and queues it again.
void RunJob(Job& job)
{
    // The walker took it back while it waited in the batch.
    JobState taken = JobTaken;
    if (!job.state.compare_exchange_strong(taken, JobWorking)) {
        --job.hands;
        return;
    }
    CopyPlan plan = {};
    AheadWork work = LookAt(job, &plan);
    JobState working = JobWorking;
    if (work != AheadNone) {
        std::unique_lock<std::mutex> hold(*Lock);
        job.hint.workAhead = true;
        // The walker may have met it and done it itself meanwhile.
        if (!Stopping && !job.redo && job.state.compare_exchange_strong(working, JobCopying)) {
            // The walker may take the statuses now, and wait for the rest.
            if (WalkerWaiting) JobFinished->notify_all();
            hold.unlock();
            WorkAhead(job, work, plan, hold);
        } else {
            ReleaseBytes(job);
        }
        EndJob(job);
        --job.hands;
        return;
    }
    if (!job.state.compare_exchange_strong(working, JobDone)) {
        --job.hands; // done by the walker, which may wait for it to let go
        if (!WalkerWaiting) return;
        std::lock_guard<std::mutex> hold(*Lock);
        JobFinished->notify_all();
        return;
    }
    if (job.redo) {
        std::lock_guard<std::mutex> hold(*Lock);
        if (job.redo && job.state == JobDone && !Stopping && job.position > WalkerPosition) {
            Requeue(job);
            WorkReady->notify_one();
        }
        --job.hands;
        if (WalkerWaiting) JobFinished->notify_all();
        return;
    }
    // The last touch of the job: the walker may free it from here on.
    --job.hands;
    if (!WalkerWaiting) return;
    std::lock_guard<std::mutex> hold(*Lock);
    JobFinished->notify_all();
}

// A worker never returns: it waits for jobs until the process ends, so no
// thread is ever torn down while the process exits. It takes a few jobs at a
// time, so the workers meet at the lock less often; few enough that the
// walker seldom waits for one far down a batch.
void RunWorker()
{
    std::vector<Job*> batch;
    std::unique_lock<std::mutex> hold(*Lock);
    for (;;) {
        WorkReady->wait(hold, [] { return !Stopping && !Pending->empty(); });
        size_t take = std::clamp<size_t>(Pending->size() / (2 * WorkerTotal), 1, BatchMost);
        batch.clear();
        for (; take > 0 && !Pending->empty(); --take) {
            Job* job = Pending->front();
            Pending->pop_front();
            job->state = JobTaken;
            ++job->hands;
            batch.push_back(job);
        }
        Busy += static_cast<unsigned>(batch.size());
        // Workers start one another while jobs are left over, so a short
        // list that the walker does itself starts few of them.
        if (!Pending->empty() && WorkersStarted < WorkerTotal) {
            ++WorkersStarted;
            std::thread(RunWorker).detach();
        }
        hold.unlock();
        for (Job* job : batch)
            RunJob(*job);
        hold.lock();
        Busy -= static_cast<unsigned>(batch.size());
        if (WalkerWaiting) JobFinished->notify_all();
    }
}

// Takes the jobs the walker is done with off the window's front; a copy
// ahead that the walker did not take may still be running.
void TrimFinished(std::unique_lock<std::mutex>& hold)
{
    for (; Finished > 0; --Finished) {
        Job& job = WindowAt(0);
        WaitForWorkers(hold, [&job] {
            return (job.state == JobDone || job.state == JobQueued) && job.hands == 0;
        });
        if (job.state == JobQueued)
            Pending->erase(std::find(Pending->begin(), Pending->end(), &job));
        ResetHint(job);
        CountPath(job.srcHash, -1);
        CountPath(job.destHash, -1);
        RingFront = (RingFront + 1) % Ring->size();
        --WindowCount;
        if (SettledIndex > 0) --SettledIndex;
    }
}

// Fills the window from the cursor up to its bounds, once it is down to
// half of them, in one go. Walker thread only.
void FillWindow()
{
    if (CursorPosition >= FileList.count || WindowCount - Finished > WindowLimit * 3 / 4) return;
    std::unique_lock<std::mutex> hold(*Lock);
    TrimFinished(hold);
    bool queued = false;
    while (CursorPosition < FileList.count && WindowCount < WindowLimit) {
        uint32_t position = CursorPosition++;
        const char* const* element =
            static_cast<const char* const*>(DynArrayGet(&FileList, position));
        const char* item = element ? *element : nullptr;
        if (!item) {
            MapRootMarker(&CursorMap);
            continue;
        }
        if (item[0] != '\0' && item[1] == ':') {
            // A group whose root can not be placed ends the run when the
            // walker reaches it: nothing past it is looked at.
            if (MapDirItem(&CursorMap, item)) {
                CursorPosition = FileList.count;
                break;
            }
            continue;
        }
        Job& job = WindowAt(WindowCount++);
        job.position = position;
        job.src.assign(CursorMap.item ? CursorMap.item : "");
        job.src += item;
        job.destDir = CursorMap.destDir;
        job.dest.assign(CursorMap.destDir);
        job.dest += item;
        job.srcDirLen = job.src.size() - strlen(item);
        job.destDirLen = CursorMap.destDir.size();
        bool fits = CursorMap.fits && job.src.size() < PathMax && job.dest.size() < PathMax;
        if (!job.destDir.empty() && job.destDir.back() == '\\' && job.destDir.size() > 1 &&
            job.destDir[job.destDir.size() - 2] != ':')
            job.destDir.pop_back();
        ResetHint(job);
        job.redo = false;
        job.unbegun = false;
        job.progress.done = 0;
        job.progress.total = 0;
        job.progress.startNs = 0;
        job.progress.onChunk = nullptr;
        // An item that shares a path with one ahead of it depends on what
        // that one does: the walker looks at it itself.
        job.srcHash = std::hash<std::string>()(job.src);
        job.destHash = std::hash<std::string>()(job.dest);
        job.hinted = fits && !PathShared(job.srcHash) && !PathShared(job.destHash);
        CountPath(job.srcHash, 1);
        CountPath(job.destHash, 1);
        job.state = job.hinted ? JobQueued : JobDone;
        if (job.hinted) {
            Pending->push_back(&job);
            queued = true;
        }
    }
    if (queued) WorkReady->notify_all();
}

// The walker takes the job at its position back from the workers when no
// look of it has ended yet: it does that item itself. True when it did.
bool TakeBack(Job& job)
{
    for (JobState from : {JobTaken, JobWorking}) {
        if (job.state.compare_exchange_strong(from, JobDone)) {
            job.unbegun = from == JobTaken;
            job.hinted = false;
            WalkerJob = nullptr;
            return true;
        }
    }
    return false;
}

// Whether an item in the window names dir, or a directory on the way to
// it, as a file: making it ahead would change what that item finds.
bool DirNamedInWindow(const std::string& dir)
{
    std::hash<std::string_view> hash;
    for (size_t i = 3; i < dir.size(); ++i)
        if (dir[i] == '\\' && PathShared(hash(std::string_view(dir).substr(0, i)))) return true;
    return PathShared(hash(dir));
}

// Makes the directory of job ahead: its items are looked at again and may
// be copied ahead. False when it was not made.
bool MakeDirAheadFor(Job& job)
{
    if (DirNamedInWindow(job.destDir)) return false;
    char path[PathMax];
    if (!ClipInto(path, 0, job.dest.data(), job.dest.size())) return false;
    MadeDirs made = {job.position, {}};
    int result =
        MakeDestDirsAhead(path, {job.src.c_str(), job.srcDirLen, job.destDirLen}, &made.held);
    if (!made.held.empty()) MadeAhead->push_back(std::move(made));
    if (result != 0) return false;
    NoteDestDirPresent(job.destDir.c_str());
    return true;
}

// Walks the settled items ahead of the walker, making the destination
// directories they wait for. An item whose look is not done, or that may
// ask a question, ends the walk until it is settled or the walker is past it.
void MakeDirsAhead()
{
    if (CopiesHeld) return;
    if (SettledIndex < Finished) SettledIndex = Finished;
    for (; SettledIndex < WindowCount; ++SettledIndex) {
        Job& job = WindowAt(SettledIndex);
        // redo first: a job is made queued before its redo is cleared.
        if (!job.hinted || job.redo || job.state < JobCopying || !job.settled) return;
        if (!job.waitingForDir || job.destDir == LastAheadDir) continue;
        LastAheadDir = job.destDir;
        if (!MakeDirAheadFor(job)) return;
    }
}

} // namespace

void StartLookAhead(unsigned workers)
{
    if (!Lock) {
        Lock = new std::mutex;
        WorkReady = new std::condition_variable;
        JobFinished = new std::condition_variable;
        Ring = new std::vector<Job>(WindowItems);
        Pending = new std::deque<Job*>;
        MadeAhead = new std::deque<MadeDirs>;
    }
    // Workers of an earlier run may still let go of jobs in the ring.
    if (Started) {
        std::unique_lock<std::mutex> hold(*Lock);
        WaitForWorkers(hold, [] { return Busy == 0; });
    }
    // The drive map is read once, before any worker translates a path.
    QueryCurrentDrive();
    CursorPosition = 0;
    WalkerPosition = 0;
    Finished = 0;
    CursorMap = DirMap();
    Stopping = false;
    BytesHeld = 0;
    WatchAhead = WatchedCopies() != nullptr;
    CopiesHeld = false;
    DirsAhead = AutoMkDir && !NeverMkDir && !PromptEach && !UpdateOnly && !ListOnly;
    SettledIndex = 0;
    LastAheadDir.clear();
    WindowLimit =
        std::clamp<size_t>(QueryHandleLimit() / HandlesPerItem, WindowItemsMin, WindowItems);
    Running = true;
    if (Started) return;
    Started = true;
    WorkerTotal = workers;
    WorkersStarted = 1;
    std::thread(RunWorker).detach();
}

LookHint* AwaitLookAhead(uint32_t position)
{
    if (!Running) return nullptr;
    FillWindow();
    WalkerPosition = position;
    WalkerJob = nullptr;
    Job* job = nullptr;
    for (size_t i = Finished; i < WindowCount && !job; ++i)
        if (WindowAt(i).position == position) job = &WindowAt(i);
    if (!job || !job->hinted) return nullptr;
    WalkerJob = job;
    // Most items are looked at by the time the walker comes: no lock then.
    // redo is read first: a job is made queued before its redo is cleared.
    if (!job->redo && job->state >= JobCopying) return &job->hint;
    // Not begun, or held up in the middle of its look (by the scheduler,
    // say): the walker does it itself, sooner than it could wait for it.
    if (TakeBack(*job)) return nullptr;
    std::unique_lock<std::mutex> hold(*Lock);
    for (;;) {
        if (!job->redo && job->state >= JobCopying) return &job->hint;
        if (job->state == JobQueued) {
            Pending->erase(std::find(Pending->begin(), Pending->end(), job));
            job->state = JobDone;
            job->hinted = false;
            WalkerJob = nullptr;
            return nullptr;
        }
        if (TakeBack(*job)) return nullptr;
        // Looked at before a question: no worker looks at it again now
        // that the walker is here, so the walker does it itself, once
        // the work ahead of that look is over.
        if (job->state == JobDone) {
            job->redo = false;
            job->hinted = false;
            WalkerJob = nullptr;
            return nullptr;
        }
        WaitForWorkers(hold, [job] { return job->state != JobCopying; });
    }
}

void AwaitWorkAhead(const LookHint* hint)
{
    Job* job = WalkerJob;
    if (!job || &job->hint != hint || job->state == JobDone) return;
    std::unique_lock<std::mutex> hold(*Lock);
    while (job->state != JobDone) {
        WaitForWorkers(
            hold, [job] { return job->state == JobDone; }, std::chrono::milliseconds(50));
        if (job->state == JobDone || (!WatchAhead && !DirsAhead)) continue;
        hold.unlock();
        if (WatchAhead) ShowCopyProgressOf(job->progress);
        // A long copy: the items after it need not wait for their
        // directories until it is done.
        if (DirsAhead) MakeDirsAhead();
        hold.lock();
    }
}

void FinishLookAhead(uint32_t position)
{
    if (!Running) return;
    if (CopiesHeld) {
        std::lock_guard<std::mutex> hold(*Lock);
        CopiesHeld = false;
    }
    while (Finished < WindowCount && WindowAt(Finished).position <= position)
        ++Finished;
    WalkerJob = nullptr;
    // The walker is at or past the items they were made for: they stay.
    while (!MadeAhead->empty() && MadeAhead->front().position <= position) {
        for (int held : MadeAhead->front().held)
            KeepDirectoryAhead(held);
        MadeAhead->pop_front();
    }
    if (DirsAhead) MakeDirsAhead();
}

void NoteDestDirPresent(const char* dir)
{
    if (!Running) return;
    std::lock_guard<std::mutex> hold(*Lock);
    bool any = false;
    // Not the walker's own item, whose hint it holds. From the far end, so
    // the nearest job ends up first in the queue.
    for (size_t i = WindowCount; i-- > Finished;) {
        Job& job = WindowAt(i);
        if (job.position <= WalkerPosition) continue;
        if (job.state == JobDone && job.waitingForDir && job.destDir == dir) {
            Requeue(job);
            any = true;
        }
    }
    if (any) WorkReady->notify_all();
}

bool DiscardAhead()
{
    if (!Running) return false;
    std::unique_lock<std::mutex> hold(*Lock);
    uint32_t position = WalkerPosition;
    // A copy being prepared holds space too: wait until it is done.
    WaitForWorkers(hold, [position] {
        for (size_t i = 0; i < WindowCount; ++i) {
            const Job& job = WindowAt(i);
            if (job.position > position && (job.state == JobWorking || job.state == JobCopying))
                return false;
        }
        return true;
    });
    // Until the walker's own copy is done, nothing else takes room.
    CopiesHeld = true;
    // Copies the walker did not take hold room too.
    TrimFinished(hold);
    bool any = false;
    for (size_t i = WindowCount; i-- > 0;) {
        Job& job = WindowAt(i);
        if (job.position > position && job.state == JobDone && job.hint.prepared) {
            Requeue(job);
            any = true;
        }
    }
    if (any) WorkReady->notify_all();
    return any;
}

void RedoAhead()
{
    if (!Running) return;
    std::lock_guard<std::mutex> hold(*Lock);
    bool any = false;
    for (size_t i = WindowCount; i-- > Finished;) {
        Job& job = WindowAt(i);
        if (!job.hinted || job.position <= WalkerPosition) continue;
        if (job.state == JobWorking || job.state == JobCopying) job.redo = true;
        // Read again after redo is set: a worker that ended the job without
        // the lock meanwhile may not have seen it (RunJob).
        if (job.state == JobDone) {
            Requeue(job);
            any = true;
        }
    }
    if (any) WorkReady->notify_all();
}

void StopLookAhead()
{
    if (!Running) return;
    std::unique_lock<std::mutex> hold(*Lock);
    Stopping = true;
    Pending->clear();
    CancelCopies(true);
    // A job in a batch that no worker has begun is not begun now: the
    // worker that holds it only lets go of it, whenever it next runs, and
    // the process need not wait for that.
    for (size_t i = 0; i < WindowCount; ++i) {
        JobState taken = JobTaken;
        if (WindowAt(i).state.compare_exchange_strong(taken, JobDone)) WindowAt(i).unbegun = true;
    }
    // Every look or copy begun is over before the walker goes on: the
    // process may end next, and a worker in the middle of one uses what
    // the end takes down.
    WaitForWorkers(hold, [] {
        for (size_t i = 0; i < WindowCount; ++i) {
            const Job& job = WindowAt(i);
            if (job.state == JobWorking || job.state == JobCopying) return false;
            if (job.hands != 0 && !job.unbegun) return false;
        }
        return true;
    });
    for (size_t i = 0; i < WindowCount; ++i) {
        Job& job = WindowAt(i);
        // One still held was never begun: nothing is prepared for it. The
        // next run begins after every worker let go (StartLookAhead).
        if (job.hands == 0) ResetHint(job);
        CountPath(job.srcHash, -1);
        CountPath(job.destHash, -1);
    }
    RingFront = 0;
    WindowCount = 0;
    Pending->clear();
    // Made for items the walker never reached (a q, an Abort): removed if
    // nothing was put in them, the deepest first.
    for (; !MadeAhead->empty(); MadeAhead->pop_back())
        for (auto held = MadeAhead->back().held.rbegin(); held != MadeAhead->back().held.rend();
             ++held)
            RemoveDirectoryAhead(*held);
    Finished = 0;
    WalkerJob = nullptr;
    CancelCopies(false);
    Running = false;
    Stopping = false;
}
