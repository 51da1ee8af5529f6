// The engine's protocol.
//
// Threads. The walker is the thread that made the engine; it alone adds
// jobs, writes the console and finishes jobs. Up to setup.workers worker
// threads are started as jobs wait for them. Every thread the engine
// starts blocks SIGINT, SIGTERM and SIGHUP, so an ending signal's handler
// runs on the walker alone; Stop (the destructor, or a fatal end through
// ExitProcess) joins them all.
//
// The window. A ring of jobs, one for each name item of the copy list, in
// list order, with three counters: jobs before walked_ are finished (the
// walker wrote their lines); [walked_, taken_) are taken, each in state
// Working, Done or Walker; [taken_, added_) are queued. The walker adds at
// added_ (Fill) and finishes at walked_ (Finish); jobs are taken at taken_,
// in order, by workers (a run of up to BatchMost of one directory item) and
// by the walker when it reaches a job no worker took.
//
// Job states, and who moves each:
//   Queued  -> Working  a worker, taking it; the walker, taking the next
//                       queued job while its own is Working (HelpAhead),
//                       which it then does as a worker would (under lock_)
//   Queued  -> Walker   a worker, taking a job that shares a path with
//                       another in the window, or any once Stop began; the
//                       walker, taking the job it reached (all under lock_)
//   Working -> Done     its worker, once it did the item whole, or met a
//                       failure that the walker reports from the work
//   Working -> Walker   its worker, when the item asks a question, when its
//                       copy is not made ahead (toCopy: the walker makes it
//                       from this look), or when the copy met what a copy at
//                       the walker may not (a change since the look, no
//                       room, no exchange of names: IsRedoneAtWalker)
//   Done    -> Walker   the walker, MakeRoom: the copy taken back, the item
//                       done again in its turn
//   Done, Walker        stay until the walker finishes the job
// The move from Working is a store of state that the walker reads with a
// load: what the worker wrote in the job before it (work, toCopy, tried) is
// the walker's after. No thread but the walker touches a Done or Walker
// job, nor a job it took. The handles of a directory item's directories
// (a run's ItemDirs) are opened, or made and opened, by whichever of its
// items' threads comes first, under that ItemDirs' own lock; once open a
// handle is not changed until the walker frees the run.
//
// What the lock guards: added_, taken_ (a job's move out of Queued is made
// with taken_ under the lock), stopping_, idle_, threads_, and toClose_
// (the handles of the runs the walker freed, which a worker closes as it
// takes its next jobs). Read without it: walkerWaits_, quitting_ and
// copiesHeld_ (atomics), a job's state and looked (atomics), and what the
// walker alone writes (walked_, filled_, the cursor, the runs' counts and
// hashes, the path counts, a job's item, run and shared, which are fixed
// from Fill until the job is finished).
//
// Hand-offs. A worker waits on workReady_ while nothing is queued. Fill
// wakes one idle worker; a worker that takes jobs and leaves some queued
// wakes the next idle one, or starts one more. The walker, reaching a
// Working job, does queued jobs meanwhile (HelpAhead), and when none is
// left sets walkerWaits_ and waits on jobDone_ under the lock while the job
// is Working; a worker
// stores the job's state and then reads walkerWaits_, and notifies under
// the lock when it is set. Both orders are sequentially consistent, so
// either the walker sees the new state, or the worker sees it waiting.
//
// Looked. A worker about to copy sets looked once work.look and work.need
// are final; a walker that waits with a copy's progress to show (on a
// terminal) writes the item's line from them meanwhile. Before that the
// look is the worker's alone: a comparison that runs long has the walker
// write the item's paths (which need no look) and show its progress until
// looked is set or the job is published.
//
// Changes ahead. A worker names a copy as soon as it is whole, held for the
// signal handler until the walker finishes the job (KeepItemWork) or takes
// it back (UndoItemWork). Stop, after joining the workers, takes back the
// copy of every job the walker did not finish, the latest first, and then
// the directories made for any of them, the latest made first (one made
// for a later job may hold an earlier job's copy); an ending signal's handler takes back every held copy
// (held.h), after waiting for the changes under way.
//
// Ends. Normal end, q, Abort: CopyFiles returns and the destructor runs
// Stop. A fatal error: ExitProcess calls the stop function registered at
// construction, which runs Stop on the walker. A worker never ends the
// process. An ending signal: the handler on the walker, as above.
#include "copy/engine.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <functional>
#include <string_view>

#include "console/copyprogress.h"
#include "console/report.h"
#include "platform/libc.h"
#include "platform/settings.h"

namespace {

// Jobs a worker takes at once at most, all of one directory item: it opens
// that item's directories once for them.
constexpr size_t BatchMost = 16;

Engine* Live; // the engine ExitProcess stops

void StopLive()
{
    if (Live) Live->Stop();
}

size_t CountPlace(size_t hash, int which)
{
    size_t mask = (size_t{1} << Engine::PathCountBits) - 1;
    return which == 0 ? hash & mask : (hash >> Engine::PathCountBits) & mask;
}

// Path hashes are FNV-1a over the bytes, so a run's directory part is
// hashed once and each name continues from it; Spread gives the two places
// among the counts bits that depend on every byte.
constexpr uint64_t HashStart = 14695981039346656037ull;

// folds: the path's file system takes names that differ only in the case
// of ASCII letters for one, and so do the hashes.
uint64_t HashOn(uint64_t hash, std::string_view text, bool folds)
{
    for (unsigned char byte : text) {
        if (folds && byte >= 'A' && byte <= 'Z')
            byte = static_cast<unsigned char>(byte - 'A' + 'a');
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}

size_t Spread(uint64_t hash)
{
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    return static_cast<size_t>(hash);
}

} // namespace

Engine::Engine(const EngineSetup& setup)
    : setup_(setup), walker_(std::this_thread::get_id()),
      ring_(std::bit_floor(std::max<size_t>(setup.windowItems, 1))), ringMask_(ring_.size() - 1),
      pathCounts_(size_t{1} << PathCountBits), dirCounts_(size_t{1} << PathCountBits)
{
    // The drive map is read once, before any worker translates a path.
    QueryCurrentDrive();
    // Asked once: a file system mounted inside the destination is compared
    // as the destination's own.
    destFolds_ = FoldsCase(DestPath);
    Live = this;
    SetExitStop(StopLive);
    if (setup_.searchHelpers > 0) StartSearchHelpers(setup_.searchHelpers);
}

void Engine::EndScan()
{
    if (setup_.searchHelpers > 0) StopSearchHelpers();
}

Engine::~Engine()
{
    Stop();
}

// --- The window: the walker's side -----------------------------------------

bool Engine::Counted(const std::vector<uint16_t>& counts, size_t hash)
{
    return counts[CountPlace(hash, 0)] != 0 && counts[CountPlace(hash, 1)] != 0;
}

void Engine::Count(std::vector<uint16_t>* counts, size_t hash, int step)
{
    for (int which = 0; which < 2; ++which) {
        uint16_t& count = (*counts)[CountPlace(hash, which)];
        count = static_cast<uint16_t>(count + step);
    }
}

// A directory item begins a run of files: its destination directory and
// the ones on the way to it are counted, so that an item whose path is one
// of them is the walker's; and when one of them is already an item's path,
// every file of the run is.
void Engine::StartRun()
{
    if (!runs_.empty()) runs_.back().closed = true;
    FreeRuns();
    Run& run = runs_.emplace_back();
    const std::string& dir = cursor_.map.destDir;
    uint64_t hash = HashStart;
    for (size_t i = 0; i < dir.size(); ++i) {
        if (dir[i] == '\\' && i > 0 && dir[i - 1] != ':') {
            size_t spread = Spread(hash);
            run.dirHashes.push_back(spread);
            if (Counted(pathCounts_, spread)) run.shared = true;
            Count(&dirCounts_, spread, 1);
        }
        hash = HashOn(hash, std::string_view(dir).substr(i, 1), destFolds_);
    }
    run.destDirHash = hash;
    const DirMap& map = cursor_.map;
    // Each source names its own tree: whether it folds is asked at the
    // first directory of each.
    if (groupStart_) {
        srcFolds_ = map.item && FoldsCase(map.item);
        groupStart_ = false;
    }
    run.srcDirHash =
        HashOn(HashStart, std::string_view(map.item ? map.item : "", map.length), srcFolds_);
}

// The runs at the front whose files are all finished give back their
// directories.
void Engine::FreeRuns()
{
    std::vector<int> handles;
    while (!runs_.empty() && runs_.front().closed && runs_.front().pending == 0) {
        Run& run = runs_.front();
        for (size_t hash : run.dirHashes)
            Count(&dirCounts_, hash, -1);
        for (RunDir* dir : {&run.dirs.src, &run.dirs.dest})
            if (dir->fd >= 0) handles.push_back(dir->fd);
        runs_.pop_front();
    }
    if (handles.empty()) return;
    // Closed by a worker as it takes its next jobs, not on the walker.
    if (setup_.workers > 0) {
        EngineHold hold(lock_);
        toClose_.insert(toClose_.end(), handles.begin(), handles.end());
        return;
    }
    for (int fd : handles)
        close(fd);
}

void Engine::Fill()
{
    if (cursorEnded_ || stopped_) return;
    // In steps of a quarter of the window: fewer trips to the lock.
    uint64_t size = ring_.size();
    if (filled_ - walked_ > size - size / 4) return;
    uint64_t added = filled_;
    while (added - walked_ < size) {
        PairStep step = NextPair(&cursor_, &pair_);
        // The end for now: the scan may add more.
        if (step == StepEnd) break;
        // A group whose root can not be placed ends the run when the walker
        // reaches it: nothing past it is done.
        if (step == StepBadRoot) {
            cursorEnded_ = true;
            break;
        }
        if (step == StepRoot) groupStart_ = true;
        if (step == StepDir) StartRun();
        if (step != StepName) continue;
        if (runs_.empty()) StartRun();
        Run& run = runs_.back();
        Job& job = JobAt(added++);
        job.item.position = pair_.position;
        // Swapped: the pair's next paths are made in the buffers the job
        // had.
        job.item.src.swap(pair_.src);
        job.item.dest.swap(pair_.dest);
        job.item.srcDirLen = pair_.srcDirLen;
        job.item.destDirLen = pair_.destDirLen;
        job.item.fits = pair_.fits;
        job.run = &run;
        ++run.pending;
        // An item that shares a path with another in the window depends on
        // what that one does: the walker does it in its turn.
        job.srcHash = Spread(HashOn(
            run.srcDirHash, std::string_view(job.item.src).substr(pair_.srcDirLen), srcFolds_));
        job.destHash = Spread(HashOn(
            run.destDirHash, std::string_view(job.item.dest).substr(pair_.destDirLen), destFolds_));
        job.shared = !pair_.fits || run.shared || Counted(pathCounts_, job.srcHash) ||
                     Counted(pathCounts_, job.destHash) || Counted(dirCounts_, job.destHash);
        Count(&pathCounts_, job.srcHash, 1);
        Count(&pathCounts_, job.destHash, 1);
        job.state.store(JobQueued, std::memory_order_relaxed);
        job.looked.store(false, std::memory_order_relaxed);
        job.toCopy = false;
        job.tried = false;
        // Nothing reads them before the job is queued under the lock.
        job.progress.done.store(0, std::memory_order_relaxed);
        job.progress.total.store(0, std::memory_order_relaxed);
        job.progress.startNs.store(0, std::memory_order_relaxed);
    }
    if (added == filled_) return;
    EngineHold hold(lock_);
    added_ = added;
    filled_ = added;
    if (setup_.workers == 0) return;
    if (threads_.empty()) StartWorker();
    // One idle worker is woken; one that takes jobs and leaves more wakes
    // the next, so as many wake as the jobs keep busy.
    if (idle_ > 0) workReady_.notify_one();
}

Engine::Job* Engine::Find(uint32_t position)
{
    if (walked_ == filled_) return nullptr;
    Job& job = JobAt(walked_);
    return job.item.position == position ? &job : nullptr;
}

// --- The workers -------------------------------------------------------------

// Takes up to most queued jobs of one directory item into batch; a job that
// shares a path is the walker's, passed over. Under the lock.
void Engine::Take(std::vector<Job*>* batch, size_t most)
{
    while (taken_ < added_ && batch->size() < most) {
        Job& job = JobAt(taken_);
        if (!batch->empty() && job.run != batch->front()->run) break;
        ++taken_;
        if (job.shared || quitting_.load(std::memory_order_relaxed)) {
            job.state.store(JobWalker);
            continue;
        }
        job.state.store(JobWorking, std::memory_order_relaxed);
        batch->push_back(&job);
    }
}

void Engine::Publish(Job& job, JobState state)
{
    job.state.store(state);
    if (walkerWaits_.load()) {
        EngineHold hold(lock_);
        jobDone_.notify_one();
    }
}

// A worker's job: looked at and decided; done whole when it asks nothing,
// its copy made ahead where copies are; else left to the walker.
void Engine::Work(Job& job, bool ahead)
{
    bool copies = setup_.copiesAhead && !copiesHeld_.load(std::memory_order_relaxed);
    bool redo = false;
    // The walker helping keeps its own display's record for after.
    CopyProgress* shown = WatchedCopies();
    WatchCopies(setup_.watchAhead ? &job.progress : nullptr);
    SettleEnd end = setup_.settles && !quitting_.load(std::memory_order_relaxed)
                        ? LookAtItem(job.item, &job.run->dirs, copies, true, &job.work)
                        : SettledNot;
    if (end == SettledToCopy) {
        bool replaces = !job.work.look.destMissing;
        if (copies && (!replaces || setup_.replacesAhead) &&
            !quitting_.load(std::memory_order_relaxed)) {
            job.looked.store(true, std::memory_order_release);
            end = ActOnItem(job.item, &job.run->dirs, ahead, &job.work);
            // No room: copies ahead would hold what the walker needs.
            if (end == SettledNot && IsNoRoomCode(job.work.failed)) copiesHeld_.store(true);
            // Done again by the walker, from its own look.
            redo = end == SettledNot;
        } else {
            // The walker copies it, from this look.
            DropItemWork(&job.work);
            job.toCopy = true;
            end = SettledNot;
        }
    }
    WatchCopies(shown);
    job.tried = !job.toCopy && !redo;
    Publish(job, end == SettledDone ? JobDone : JobWalker);
}

void Engine::RunWorker()
{
    std::vector<Job*> batch;
    EngineHold hold(lock_);
    for (;;) {
        while (!stopping_ && taken_ == added_) {
            ++idle_;
            hold.Wait(workReady_);
            --idle_;
        }
        if (stopping_) return;
        batch.clear();
        Take(&batch, BatchMost);
        std::vector<int> closing;
        closing.swap(toClose_);
        // Workers start and wake one another while jobs are left over, so
        // a short list starts few of them.
        if (taken_ < added_) {
            if (idle_ > 0)
                workReady_.notify_one();
            else
                StartWorker();
        }
        hold.Unlock();
        for (int fd : closing)
            close(fd);
        for (Job* job : batch)
            Work(*job, true);
        hold.Lock();
    }
}

// Starts one more worker, with the ending signals blocked: the walker's
// handler runs alone. Under the lock.
void Engine::StartWorker()
{
    if (stopping_ || threads_.size() >= setup_.workers) return;
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    threads_.emplace_back([this] { RunWorker(); });
    // Named, so that a look at the process tells its workers apart.
    pthread_setname_np(threads_.back().native_handle(), "worker");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// --- The walker's side of a job ----------------------------------------------

// The walker takes the next queued job and does it as a worker would, while
// its own is still being done: on few processors the walker and the workers
// then keep each other busy rather than waiting. False when none is queued.
bool Engine::HelpAhead()
{
    std::vector<Job*> one;
    {
        EngineHold hold(lock_);
        Take(&one, 1);
    }
    if (one.empty()) return false;
    Work(*one.front(), true);
    return true;
}

// The walker waits while a worker does the job: meanwhile it does queued
// jobs itself, and when there are none it sleeps until the worker publishes
// it. With a copy's progress to show, it comes back once the job is looked
// at and its copy has run a while.
void Engine::WaitFor(Job& job)
{
    while (job.state.load() == JobWorking)
        if (!HelpAhead()) break;
    if (job.state.load() != JobWorking) return;
    EngineHold hold(lock_);
    walkerWaits_.store(true);
    while (job.state.load() == JobWorking) {
        if (!setup_.watchAhead) {
            hold.Wait(jobDone_);
            continue;
        }
        hold.WaitFor(jobDone_, std::chrono::milliseconds(50));
        if (IsShowing(job)) break;
    }
    walkerWaits_.store(false);
}

// A worker's copy of the job has started, or its comparison has run long
// enough for its progress to show: the walker writes the line meanwhile.
bool Engine::IsShowing(const Job& job)
{
    if (job.looked.load(std::memory_order_acquire)) return job.progress.total.load() != 0;
    int64_t start = job.progress.startNs.load(std::memory_order_acquire);
    return start != 0 && job.progress.total.load(std::memory_order_relaxed) != 0 &&
           GetMonotonicNs() - start > CopyProgressDelayNs;
}

// The walker's own job: looked at on its thread, and its copy left for
// AwaitCopy, so the line shows before the copy runs.
ItemWork* Engine::DoOwn(Job& job)
{
    if (!setup_.settles) return nullptr;
    // Its comparison is the walker's transfer's, whose progress shows on
    // the item's line.
    SettleEnd end = LookAtItem(job.item, &job.run->dirs, true, false, &job.work);
    if (end == SettledDone) return &job.work;
    if (end == SettledToCopy) job.toCopy = true;
    return nullptr;
}

const ItemPaths* Engine::PathsAt(uint32_t position)
{
    if (stopped_) return nullptr;
    Fill();
    Job* job = Find(position);
    return job ? &job->item : nullptr;
}

// The walker does a job itself that no worker did: its work when done,
// else null, and *looked set when its copy is to be made (AwaitCopy).
ItemWork* Engine::TakeOwn(Job& job, const ItemWork** looked)
{
    ItemWork* done = DoOwn(job);
    if (!done && job.toCopy) *looked = &job.work;
    return done;
}

ItemWork* Engine::Await(uint32_t position, const ItemWork** looked, bool* comparing)
{
    *looked = nullptr;
    *comparing = false;
    if (stopped_) return nullptr;
    Fill();
    Job* job = Find(position);
    if (!job) return nullptr;
    if (job->state.load() == JobQueued) {
        EngineHold hold(lock_);
        if (job->state.load() == JobQueued) {
            // Queued means no job before it is: it is the next to take.
            taken_ = walked_ + 1;
            job->state.store(JobWalker);
            hold.Unlock();
            return TakeOwn(*job, looked);
        }
    }
    if (job->state.load() == JobWorking) WaitFor(*job);
    JobState state = static_cast<JobState>(job->state.load());
    if (state == JobDone) return &job->work;
    // Still comparing: its look is not final, so only the paths show.
    if (state == JobWorking && !job->looked.load(std::memory_order_acquire)) {
        *comparing = true;
        return nullptr;
    }
    // Still copying: the line is shown from the look meanwhile.
    if (state == JobWorking || job->toCopy) {
        *looked = &job->work;
        return nullptr;
    }
    // The walker's: an item a worker tried is done by the walker's own
    // transfer, which reports what failed; one no worker tried is done here
    // as it would have been ahead.
    return job->tried ? nullptr : TakeOwn(*job, looked);
}

void Engine::AwaitCompare(uint32_t position)
{
    Job* job = Find(position);
    if (!job) return;
    EngineHold hold(lock_);
    walkerWaits_.store(true);
    while (job->state.load() == JobWorking && !job->looked.load(std::memory_order_acquire)) {
        hold.Unlock();
        ShowCopyProgressOf(job->progress);
        hold.Lock();
        hold.WaitFor(jobDone_, std::chrono::milliseconds(50));
    }
    walkerWaits_.store(false);
}

ItemWork* Engine::AwaitCopy(uint32_t position)
{
    Job* job = Find(position);
    if (!job) return nullptr;
    if (job->state.load() == JobWorking) {
        EngineHold hold(lock_);
        walkerWaits_.store(true);
        while (job->state.load() == JobWorking) {
            hold.WaitFor(jobDone_, std::chrono::milliseconds(50));
            hold.Unlock();
            ShowCopyProgressOf(job->progress);
            hold.Lock();
        }
        walkerWaits_.store(false);
    }
    if (job->state.load() == JobDone) return &job->work;
    if (!job->toCopy) return nullptr;
    // The copy is the walker's: made here, its progress shown as its own.
    job->toCopy = false;
    ActOnItem(job->item, &job->run->dirs, false, &job->work);
    return &job->work;
}

void Engine::Finish(uint32_t position)
{
    if (stopped_) return;
    Job* job = Find(position);
    if (!job) return;
    KeepItemWork(&job->work);
    DropItemWork(&job->work);
    Count(&pathCounts_, job->srcHash, -1);
    Count(&pathCounts_, job->destHash, -1);
    --job->run->pending;
    ++walked_;
    FreeRuns();
    if (copiesHeld_.load(std::memory_order_relaxed)) copiesHeld_.store(false);
}

void Engine::Reject(uint32_t position)
{
    Job* job = Find(position);
    if (!job) return;
    while (job->state.load() == JobWorking)
        WaitFor(*job);
    DropItemWork(&job->work);
    if (UndoItemWork(&job->work) != 0)
        ReportReason("take back", job->item.dest.c_str(), "It changed after it was copied");
}

bool Engine::MakeRoom()
{
    if (stopped_) return false;
    copiesHeld_.store(true);
    bool any = false;
    // Copies under way hold room too: they are waited for.
    for (uint64_t i = walked_ + 1; i < filled_; ++i)
        while (JobAt(i).state.load() == JobWorking)
            WaitFor(JobAt(i));
    std::vector<ItemWork*> undone;
    for (uint64_t i = filled_; i-- > walked_ + 1;) {
        Job& job = JobAt(i);
        if (job.state.load() != JobDone || !job.work.copied) continue;
        // Taken back: the walker does it again in its turn.
        UndoItemCopy(&job.work);
        undone.push_back(&job.work);
        job.state.store(JobWalker);
        job.tried = false;
        any = true;
    }
    UndoItemDirs(undone);
    return any;
}

// Takes back what was done for the jobs from index from on: their copies,
// the latest first, then their directories; a copy found changed since is
// left, and said so.
void Engine::TakeBackAhead(uint64_t from)
{
    std::vector<ItemWork*> undone;
    for (uint64_t i = filled_; i-- > from;) {
        Job& job = JobAt(i);
        DropItemWork(&job.work);
        if (UndoItemCopy(&job.work) != 0)
            ReportReason("take back", job.item.dest.c_str(), "It changed after it was copied");
        undone.push_back(&job.work);
    }
    UndoItemDirs(undone);
}

void Engine::Stop()
{
    if (stopped_) return;
    // Only the walker stops the engine; a worker never ends the process.
    if (std::this_thread::get_id() != walker_) return;
    stopped_ = true;
    if (Live == this) {
        Live = nullptr;
        SetExitStop(nullptr);
    }
    quitting_.store(true);
    CancelCopies(true);
    std::vector<std::thread> threads;
    {
        EngineHold hold(lock_);
        stopping_ = true;
        workReady_.notify_all();
        threads.swap(threads_);
    }
    for (std::thread& thread : threads)
        thread.join();
    CancelCopies(false);
    EndScan();
    TakeBackAhead(walked_);
    for (Run& run : runs_)
        CloseItemDirs(&run.dirs);
    runs_.clear();
    EngineHold hold(lock_);
    for (int fd : toClose_)
        close(fd);
    toClose_.clear();
}

// --- Tests -------------------------------------------------------------------

std::vector<uint32_t> Engine::TakeJobs(size_t most)
{
    Fill();
    std::vector<Job*> batch;
    EngineHold hold(lock_);
    Take(&batch, most);
    std::vector<uint32_t> positions;
    for (Job* job : batch)
        positions.push_back(job->item.position);
    return positions;
}

void Engine::WorkTaken(const std::vector<uint32_t>& positions)
{
    for (uint32_t position : positions)
        for (uint64_t i = walked_; i < filled_; ++i)
            if (JobAt(i).item.position == position && JobAt(i).state.load() == JobWorking)
                Work(JobAt(i), true);
}

JobState Engine::StateAt(uint32_t position)
{
    for (uint64_t i = walked_; i < filled_; ++i)
        if (JobAt(i).item.position == position) return static_cast<JobState>(JobAt(i).state.load());
    return JobQueued;
}
