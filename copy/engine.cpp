// The engine's protocol.
//
// Threads: the walker (the thread that made the engine) and up to
// setup.workers worker threads, started one by one while jobs wait, all
// joined by Stop. Workers block SIGINT, SIGTERM and SIGHUP, so an ending
// signal's handler runs on the walker alone.
//
// The window is a ring of jobs, one per name item ahead of the walker, in
// list order. Only the walker adds jobs (Fill, from its own cursor) and
// takes them off (Trim); it does so under lock_, and is the only thread to
// write front_ and count_, so it reads them without the lock.
//
// Job states and who moves them (every move under lock_):
//   Free    -> Queued   walker, Fill: no other job in the window shares a
//                       path with it (else Free -> Walker: the walker does
//                       it itself, as what it finds depends on the other)
//   Queued  -> Looking  worker, Take (several at once, nearest first, with
//                       the rest of the last one's directory run, so that a
//                       worker keeps its directory handles)
//   Queued  -> Walker   walker, Await: it reached a job no worker took (when
//                       it took back the item before too, it takes back the
//                       run of queued jobs from there, up to TakeBackRun,
//                       and does them itself: owned_)
//                       (a job not given to the workers is Walker from Fill)
//   Looking -> Queued   worker: the walker waited for a job of its batch,
//                       or a job of it is to compare, or to copy while
//                       another worker could take the rest or a long copy
//                       (Look), and the jobs after it, not begun, go back
//   Looking -> Working  worker, Look: the statuses are read and a comparison
//                       or a copy ahead (the budgets allowing) follows
//   Looking,
//   Working -> Done     worker, Publish
//   Looking,
//   Working -> Queued   worker, Publish: a Redo came meanwhile (the job's
//                       generation is not generation_): the result is
//                       dropped and the job looked at again
//                       (the walker reaching such a job waits for it, and
//                       then takes it back)
//   Done    -> Queued   walker: Redo, DirPresent, DropPrepared, for items
//                       after the walker's own
//   Working -> (none)   walker, Await: it copies the statuses, shows the
//                       line, and waits in AwaitWork for the rest
//   Done    -> Free     walker, Trim, once Finish passed it
//   Walker  -> Free     walker, Trim
// A done job is the walker's: no worker moves it, so the walker, having
// seen a run of done jobs under the lock once (claimed_), takes each of them
// without the lock as it reaches it. Every move of a done job ahead of the
// walker's (walkerAt_) back to Queued forgets that run.
// Fields: the paths are fixed from Fill to Trim. What a look finds (looked,
// look, need, asksNothing, prepared, copy) is the worker's while Looking and
// the walker's from Done on: a worker writes it only while it holds the job
// Looking, and the walker reads it only after it saw Done under the lock,
// which orders the worker's writes before its reads. While Working the
// look's part (looked, look, need, asksNothing) is final and the walker may
// read it under the lock (a copy of the statuses for the line, the need to
// make directories ahead past a long copy); the worker then writes only
// compared, prepared and copy, and Publish settles need from compared
// under the lock. The walker works on copies of the look, never the job's. state, generation,
// ticket and the budgets (heldBytes, heldCopy, bytesHeld_, copiesHeld_) are
// guarded by lock_.
//
// The queue holds (job, ticket) pairs; a pair whose ticket is not the job's
// latest, or whose job is no longer Queued, is passed over, so the walker
// taking a job back or queuing it again never searches the queue.
//
// Hand-offs are batched. A worker takes several jobs at once and publishes
// them together after the last, or one at once when the walker waits for
// it. Workers notify the walker only when it waits (walkerWaits_); the
// walker wakes only as many idle workers as the jobs it queued can feed.
// Three atomics are read without the lock, as hints: awaited_ (the position
// the walker waits for: the worker does that job next and publishes it at
// once), quitting_ (set by Stop: a worker leaves the rest of its batch) and
// idle_ (written under the lock, read there too but for the wake-ups in
// Fill: a worker about to copy gives the jobs it has not begun back when
// one is idle).
// A hint missed only delays: the worker publishes every job it took, under
// the lock, and the walker's wait is on the state under the lock.
//
// Where the destination takes one writer in each directory (copyPerDir),
// Reserve gives a copy ahead no budget while another job holds one in the
// same directory: heldCopy is guarded by lock_, destDir fixed, so the check
// and the reservation are one step under the lock.
//
// A prepared copy is given its name only by the walker, in its turn. Before
// Await hands one over, it looks at source and destination again: when
// either is not what the worker saw (device, inode, size, time, mode; or
// the destination appeared), the copy is thrown away and the walker does
// the item itself, so a newer destination saved meanwhile is asked about
// and a source removed meanwhile is reported, as on one thread.
//
// Ends. Normal end, q and Abort: CopyFiles returns and the engine's
// destructor runs Stop. A fatal error: ExitProcess calls the stop function
// registered at construction (SetExitStop), which runs Stop on the walker
// before exit() takes anything down. Stop sets stopping_ and quitting_,
// cancels the copies under way, wakes every worker and joins each thread;
// then it throws away every prepared copy and removes the directories made
// ahead for items not reached. An ending signal: the handler, on the
// walker, removes every held temporary file and directory made ahead and
// ends the process; the workers end with it, having touched nothing named.
#include "copy/engine.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string_view>

#include "console/copyprogress.h"
#include "copy/compare.h"
#include "copy/makedirs.h"
#include "platform/libc.h"
#include "platform/settings.h"
#include "scan/scansrc.h"

namespace {

// A path counts as shared when both its places among the counts are taken;
// a false "shared" only leaves an item to the walker.
constexpr size_t PathCountBits = 16;

// Descriptors kept for the walker and the rest of the process (the standard
// streams, the terminal, the walker's own copy and comparison, its kept
// directory handles), and what each worker may hold at once (its kept
// directory handles, a source, a copy and its directory), and each prepared
// copy until it is named (the file, a directory handle).
constexpr uint32_t HandlesKept = 24;
constexpr uint32_t HandlesPerWorker = 8;
constexpr uint32_t HandlesPerCopy = 2;

// Times the walker yields, taking the lock again each time, before it
// sleeps until a job it waits for is looked at.
constexpr int SpinRounds = 64;

// Jobs the walker takes back at once when it finds the workers behind.
constexpr size_t TakeBackRun = 8;

// A copy larger than this holds up the jobs after it in its batch long
// enough that they go back to the queue for another worker.
constexpr uint64_t LongWorkBytes = 256 << 10;

// Jobs a worker takes at once at most.
constexpr size_t BatchMost = 32;

Engine* Live; // the engine ExitProcess stops

void StopLive()
{
    if (Live) Live->Stop();
}

size_t CountPlace(size_t hash, int which)
{
    size_t mask = (size_t{1} << PathCountBits) - 1;
    return which == 0 ? hash & mask : (hash >> PathCountBits) & mask;
}

// The directory part of a destination full path, as MakeDestDirs and
// IsDirectory take it: no trailing backslash but after a drive colon.
void TrimDir(std::string* dir)
{
    if (dir->size() > 1 && dir->back() == '\\' && (*dir)[dir->size() - 2] != ':') dir->pop_back();
}

} // namespace

EngineSetup SetupForRun(unsigned workers)
{
    EngineSetup setup;
    uint32_t limit = QueryHandleLimit();
    uint32_t spare = limit > HandlesKept ? limit - HandlesKept : 0;
    // Every descriptor a worker or a copy may hold is counted: a copy that
    // would find none is never begun ahead.
    unsigned fit = spare / (2 * HandlesPerWorker);
    if (fit == 0 && spare >= HandlesPerWorker) fit = 1;
    setup.workers = std::min(workers, fit);
    uint32_t left = spare - std::min(spare, setup.workers * HandlesPerWorker);
    setup.heldCopiesMost = std::min<size_t>(left / HandlesPerCopy, EngineWindowItems);
    setup.windowItems = EngineWindowItems;
    WriterLimit writers = QueryWriterLimit(DestPath);
    setup.copiesAhead = writers != WritersOne && setup.heldCopiesMost > 0;
    setup.copyPerDir = writers == WritersPerDir;
    setup.dirsAhead = AutoMkDir && !NeverMkDir && !PromptEach && !UpdateOnly;
    setup.watchAhead = WatchedCopies() != nullptr;
    return setup;
}

Engine::Engine(const EngineSetup& setup)
    : setup_(setup), walker_(std::this_thread::get_id()),
      ring_(std::max<size_t>(setup.windowItems, 1)), pathCounts_(size_t{1} << PathCountBits)
{
    // The drive map is read once, before any worker translates a path.
    QueryCurrentDrive();
    Live = this;
    SetExitStop(StopLive);
}

Engine::~Engine()
{
    Stop();
}

// --- The window ------------------------------------------------------------

bool Engine::PathShared(size_t hash) const
{
    return pathCounts_[CountPlace(hash, 0)] != 0 && pathCounts_[CountPlace(hash, 1)] != 0;
}

void Engine::CountPath(size_t hash, int step)
{
    for (int which = 0; which < 2; ++which) {
        uint16_t& count = pathCounts_[CountPlace(hash, which)];
        count = static_cast<uint16_t>(count + step);
    }
}

Engine::Job* Engine::Find(uint32_t position)
{
    if (scan_ < finished_) scan_ = finished_;
    for (; scan_ < count_; ++scan_) {
        Job& job = At(scan_);
        if (job.position == position) return &job;
        if (job.position > position) return nullptr;
    }
    return nullptr;
}

// Gives back what a job holds of the budgets and throws its copy away.
// Under the lock.
void Engine::Release(Job& job)
{
    if (job.prepared) DiscardCopy(&job.copy);
    job.prepared = false;
    bytesHeld_ -= job.heldBytes;
    job.heldBytes = 0;
    if (job.heldCopy) --copiesHeld_;
    job.heldCopy = false;
}

void Engine::Queue(Job& job, bool inOrder)
{
    job.state = JobQueued;
    ++job.ticket;
    auto place = queue_.end();
    // Nearest first: a job queued again goes before the farther ones.
    if (inOrder)
        place = std::find_if(queue_.begin(), queue_.end(),
                             [&job](const Queued& q) { return q.job->position > job.position; });
    queue_.insert(place, {&job, job.ticket});
}

// A done job looked at again, in its place in the queue. Under the lock.
void Engine::Requeue(Job& job)
{
    Release(job);
    job.looked = false;
    Queue(job, true);
}

// Takes the jobs the walker is done with off the front. Under the lock.
void Engine::Trim(Hold&)
{
    for (; finished_ > 0; --finished_) {
        Job& job = At(0);
        Release(job);
        job.state = JobFree;
        CountPath(job.srcHash, -1);
        CountPath(job.destHash, -1);
        front_ = (front_ + 1) % ring_.size();
        --count_;
        if (settled_ > 0) --settled_;
        if (scan_ > 0) --scan_;
        if (claimed_ > 0) --claimed_;
        if (owned_ > 0) --owned_;
    }
}

// Fills the window from the cursor, once it is down to three quarters, in
// one go, and wakes as many idle workers as the new jobs can feed.
void Engine::Fill()
{
    size_t limit = ring_.size();
    if (cursorEnded_ || count_ - finished_ > limit * 3 / 4) return;
    {
        Hold hold(lock_);
        Trim(hold);
    }
    // The new jobs' paths are set without the lock: their slots are free,
    // and no worker reads a job's paths before it is queued.
    size_t added = 0;
    while (count_ + added < limit) {
        PairStep step = NextPair(&cursor_, &pair_);
        // A group whose root can not be placed ends the run when the walker
        // reaches it: nothing past it is looked at.
        if (step == StepEnd || step == StepBadRoot) {
            cursorEnded_ = true;
            break;
        }
        if (step != StepName) continue;
        Job& job = At(count_ + added++);
        job.position = pair_.position;
        job.src = pair_.src;
        job.dest = pair_.dest;
        job.srcDirLen = pair_.srcDirLen;
        job.destDirLen = pair_.destDirLen;
        job.destDir.assign(pair_.dest, 0, pair_.destDirLen);
        TrimDir(&job.destDir);
        job.progress.done = 0;
        job.progress.total = 0;
        job.progress.startNs = 0;
        job.asksNothing = false;
        // An item that shares a path with one before it in the window
        // depends on what that one does: the walker does it itself.
        job.srcHash = std::hash<std::string>()(job.src);
        job.destHash = std::hash<std::string>()(job.dest);
        job.ahead = pair_.fits && !PathShared(job.srcHash) && !PathShared(job.destHash);
        CountPath(job.srcHash, 1);
        CountPath(job.destHash, 1);
    }
    if (added == 0) return;
    Hold hold(lock_);
    size_t queued = 0;
    for (size_t i = count_; i < count_ + added; ++i) {
        Job& job = At(i);
        job.looked = false;
        job.prepared = false;
        if (job.ahead) {
            Queue(job, false);
            ++queued;
        } else {
            job.state = JobWalker;
        }
    }
    count_ += added;
    if (queued == 0 || setup_.workers == 0) return;
    if (threads_.empty()) StartWorker();
    size_t wake = std::min<size_t>(idle_.load(std::memory_order_relaxed),
                                   (queued + BatchMost - 1) / BatchMost);
    for (size_t i = 0; i < wake; ++i)
        workReady_.notify_one();
}

// --- The workers -------------------------------------------------------------

// Takes up to most queued jobs, nearest first, into batch, and with runs the
// rest of the last one's directory run too (up to BatchMost). Under the lock.
size_t Engine::Take(std::vector<Job*>* batch, size_t most, bool runs)
{
    while (!queue_.empty()) {
        Queued next = queue_.front();
        if (next.job->state != JobQueued || next.job->ticket != next.ticket) {
            queue_.pop_front();
            continue;
        }
        // The rest of a directory's run comes along: a worker that moves to
        // another directory opens two more directory handles.
        if (batch->size() >= most && (!runs || batch->empty() || batch->size() >= BatchMost ||
                                      next.job->destDir != batch->back()->destDir))
            break;
        queue_.pop_front();
        next.job->state = JobLooking;
        next.job->generation = generation_;
        batch->push_back(next.job);
    }
    return batch->size();
}

// Reserves the budgets for a copy of job ahead. The item the walker waits
// for always may take bytes: its copy is named first and frees them
// soonest. Under the lock.
bool Engine::Reserve(Job& job)
{
    if (!setup_.copiesAhead || stopping_ || holdCopies_ || copiesHeld_ >= setup_.heldCopiesMost)
        return false;
    if (setup_.copyPerDir && CopyHeldIn(job.destDir)) return false;
    uint64_t size = job.look.src.size;
    bool next = job.position == awaited_.load(std::memory_order_relaxed);
    if (!next && bytesHeld_ + size > EngineWindowBytes) return false;
    bytesHeld_ += size;
    job.heldBytes = size;
    ++copiesHeld_;
    job.heldCopy = true;
    return true;
}

// Whether a job in the window holds a copy ahead (being made, or made and
// not yet named) in the destination directory dir. Under the lock.
bool Engine::CopyHeldIn(const std::string& dir)
{
    for (size_t i = 0; i < count_; ++i)
        if (At(i).heldCopy && At(i).destDir == dir) return true;
    return false;
}

// A worker's look at one job: the statuses and the one decision of what the
// pair needs. When a comparison or a copy ahead follows, the job becomes
// Working, so the walker may show the item's line meanwhile, and the jobs of
// rest from next on, not begun, go back to the queue when a worker is idle.
// A failure to look is left to the walker, which reports it.
void Engine::Look(Job& job, std::vector<Job*>* rest, size_t next)
{
    PairLook& look = job.look;
    look = PairLook();
    job.looked = false;
    job.asksNothing = true;
    job.compared = CompareNotDone;
    if (GetFileStatus(job.src.c_str(), &look.src) != 0 || (look.src.mode & ModeDir)) return;
    if (GetFileStatus(job.dest.c_str(), &look.dest) != 0) {
        if (GetErrorNumber() != ENOENT) return;
        look.destMissing = true;
        look.dirPresent = UpdateOnly || IsDirectory(job.destDir.c_str());
    } else if (look.dest.mode & ModeDir) {
        return;
    }
    job.looked = true;
    job.need = DecidePair(look, job.dest.c_str());
    job.asksNothing = NeedAsksNothing(job.need, look);
    bool compares = job.need == NeedCompare;
    bool copies = NeedCopiesUnasked(job.need, look);
    if (!compares && !(copies && setup_.copiesAhead)) return;
    {
        Hold hold(lock_);
        if (copies && !Reserve(job)) return;
        job.state = JobWorking;
        // The jobs of the batch not begun would wait for this one's work:
        // idle or new workers take them instead, and so does anyone when
        // the work is long.
        bool others = idle_.load(std::memory_order_relaxed) > 0 ||
                      threads_.size() < setup_.workers || compares || look.src.size > LongWorkBytes;
        if (rest && rest->size() > next && others) {
            for (size_t i = next; i < rest->size(); ++i)
                Queue(*(*rest)[i], true);
            rest->resize(next);
            workReady_.notify_all();
        }
    }
    Work(job, copies);
}

// The work after a look, in state Working: the comparison, then the copy
// where one is to be made (reserved already when copies), into the job's
// own fields that the walker reads once it is Done.
void Engine::Work(Job& job, bool copies)
{
    WatchCopies(setup_.watchAhead ? &job.progress : nullptr);
    if (job.need == NeedCompare) {
        job.compared = CompareQuietly(job.src.c_str(), job.dest.c_str());
        PairLook after = job.look;
        after.compare = job.compared;
        PairNeed need = DecidePair(after, job.dest.c_str());
        copies = NeedCopiesUnasked(need, after);
        if (copies) {
            Hold hold(lock_);
            copies = Reserve(job);
        }
    }
    if (copies) {
        // The copy ends read-only when the old destination was, or, for a
        // new one, when the source is; it carries the source's time.
        const PairLook& look = job.look;
        const FileStatus& kept = look.destMissing ? look.src : look.dest;
        CopyPlan plan = {look.destMissing, !(kept.mode & ModeWrite), look.src.mtime, look.src.size};
        uint32_t code = PrepareCopy(job.src.c_str(), job.dest.c_str(), &plan, &job.copy);
        // A copy that fails ahead is made by the walker, which reports.
        job.prepared = code == NoError;
    }
    WatchCopies(nullptr);
}

// Ends a job's look under the lock: done, or queued again when a Redo came
// meanwhile. A comparison's outcome settles what the pair needs now.
void Engine::Publish(Job& job)
{
    if (job.generation != generation_ && !stopping_) {
        Requeue(job);
        if (idle_ > 0) workReady_.notify_one();
        return;
    }
    if (!job.prepared) Release(job);
    if (job.looked && job.need == NeedCompare) {
        job.look.compare = job.compared;
        job.need = DecidePair(job.look, job.dest.c_str());
        job.asksNothing = NeedAsksNothing(job.need, job.look);
    }
    job.state = JobDone;
}

void Engine::RunWorker()
{
    std::vector<Job*> batch;
    Hold hold(lock_);
    for (;;) {
        ++idle_;
        workReady_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_) return;
        // Few enough that the jobs are shared out among all the workers
        // there may be, and one at a time near the walker: a job no worker
        // took is one the walker does itself rather than wait for.
        size_t most = std::clamp<size_t>(queue_.size() / (2 * setup_.workers), 1, BatchMost);
        uint32_t front = queue_.front().job->position;
        size_t near = front > walkerNear_ ? (front - walkerNear_) / (2 * setup_.workers) : 0;
        most = std::clamp<size_t>(near, 1, most);
        batch.clear();
        if (Take(&batch, most, true) == 0) continue;
        // Workers start one another while jobs are left over, so a short
        // list that the walker does itself starts few of them.
        if (!queue_.empty() && threads_.size() < setup_.workers) StartWorker();
        hold.unlock();
        size_t published = 0;
        for (size_t done = 0; done < batch.size(); ++done) {
            // The job the walker waits for goes first, and out at once.
            uint32_t awaited = awaited_.load(std::memory_order_relaxed);
            for (size_t i = done + 1; i < batch.size(); ++i)
                if (batch[i]->position == awaited) std::swap(batch[done], batch[i]);
            if (!quitting_.load(std::memory_order_relaxed)) Look(*batch[done], &batch, done + 1);
            // Published at once when the walker waits for one done.
            awaited = awaited_.load(std::memory_order_relaxed);
            bool wanted = false;
            for (size_t i = published; i <= done; ++i)
                wanted = wanted || batch[i]->position == awaited;
            if (!wanted || done + 1 == batch.size()) continue;
            hold.lock();
            for (; published <= done; ++published)
                Publish(*batch[published]);
            // The walker has caught up: the jobs of the batch not begun go
            // back to the queue, for it to take back rather than wait for.
            for (size_t i = done + 1; i < batch.size(); ++i)
                Queue(*batch[i], true);
            batch.resize(done + 1);
            if (walkerWaits_) jobDone_.notify_one();
            hold.unlock();
        }
        hold.lock();
        for (; published < batch.size(); ++published)
            Publish(*batch[published]);
        if (walkerWaits_) jobDone_.notify_one();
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
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// --- The walker --------------------------------------------------------------

// The walker waits for a job to be published (any job, when awaited is
// null), at most 50 ms when it has progress to show or directories to make.
// Callers test again what they wait for: it may return early.
void Engine::Wait(Hold& hold, Job* awaited)
{
    awaited_.store(awaited ? awaited->position : UINT32_MAX, std::memory_order_relaxed);
    // A look is over in microseconds, sooner than a sleep and a wake-up
    // take: the walker lets the lock go and yields a while first.
    if (awaited && awaited->state == JobLooking) {
        for (int round = 0; round < SpinRounds; ++round) {
            hold.unlock();
            std::this_thread::yield();
            hold.lock();
            if (awaited->state != JobLooking) {
                awaited_.store(UINT32_MAX, std::memory_order_relaxed);
                return;
            }
        }
    }
    walkerWaits_ = true;
    if (setup_.watchAhead || setup_.dirsAhead)
        jobDone_.wait_for(hold, std::chrono::milliseconds(50));
    else
        jobDone_.wait(hold);
    walkerWaits_ = false;
    awaited_.store(UINT32_MAX, std::memory_order_relaxed);
}

bool Engine::Await(uint32_t position, PairLook* look, bool* workAhead, PreparedCopy** prepared)
{
    *workAhead = false;
    *prepared = nullptr;
    if (stopped_) return false;
    walkerAt_ = position;
    Fill();
    Job* job = Find(position);
    if (!job || !job->ahead) return false;
    // Taken back before, in a run: the walker's own.
    if (scan_ < owned_) return false;
    bool tookBack = tookBack_;
    tookBack_ = false;
    // Seen done under the lock before: only the walker changes it now.
    if (scan_ < claimed_) return TakeDone(*job, look, prepared);
    Hold hold(lock_);
    walkerNear_ = position;
    for (;;) {
        if (job->state == JobQueued) {
            // The workers are behind again: the walker takes back a run of
            // the jobs no worker took, so it and they work apart.
            size_t run = tookBack ? TakeBackRun : 1;
            for (owned_ = scan_; owned_ < count_ && owned_ - scan_ < run; ++owned_) {
                if (At(owned_).state != JobQueued) break;
                At(owned_).state = JobWalker;
            }
            tookBack_ = true;
            return false;
        }
        // A look begun before a Redo is queued again when it ends: waited
        // for, then taken back.
        bool stale = job->state == JobWorking && job->generation != generation_;
        if (job->state != JobLooking && !stale) break;
        if (setup_.workers == 0) return false; // a test left it taken
        Wait(hold, job);
    }
    if (job->state == JobWorking) {
        // The statuses are final: the walker shows the line while the
        // comparison or copy goes on, and asks for it by AwaitWork.
        *look = job->look;
        *workAhead = true;
        workPending_ = true;
        return true;
    }
    // Done, and so is every job up to claimed_: the walker takes them
    // without the lock as it reaches them.
    for (claimed_ = scan_ + 1; claimed_ < count_; ++claimed_) {
        JobState state = At(claimed_).state;
        if (state != JobDone && state != JobWalker) break;
    }
    hold.unlock();
    return TakeDone(*job, look, prepared);
}

// The walker takes a job it saw Done under the lock (no worker moves a done
// job, only the walker): what was found, and
// the copy made ahead once source and destination are seen to be what the
// worker saw: else it is thrown away and the walker looks itself, as on
// one thread (a newer destination saved meanwhile is asked about, a
// source removed meanwhile reported).
bool Engine::TakeDone(Job& job, PairLook* look, PreparedCopy** prepared)
{
    if (!job.looked) return false;
    *look = job.look;
    if (!job.prepared) return true;
    FileStatus now;
    bool same = GetFileStatus(job.src.c_str(), &now) == 0 && SameFileStatus(now, job.look.src);
    if (same && job.look.destMissing)
        same = GetFileStatus(job.dest.c_str(), &now) != 0 && GetErrorNumber() == ENOENT;
    else if (same)
        same = GetFileStatus(job.dest.c_str(), &now) == 0 && SameFileStatus(now, job.look.dest);
    if (!same) {
        Hold hold(lock_);
        Release(job);
        return false;
    }
    *prepared = &job.copy;
    return true;
}

bool Engine::AwaitWork(uint32_t position, PairLook* look, PreparedCopy** prepared)
{
    *prepared = nullptr;
    if (stopped_) return false;
    Job* job = Find(position);
    if (!job) return false;
    Hold hold(lock_);
    while (job->state == JobWorking) {
        Wait(hold, job);
        if (job->state != JobWorking) break;
        hold.unlock();
        if (setup_.watchAhead) ShowCopyProgressOf(job->progress);
        // A long copy: the items after it need not wait for their
        // directories until it is done.
        if (setup_.dirsAhead) MakeDirsAhead();
        hold.lock();
    }
    workPending_ = false;
    // Queued again by a Redo meanwhile: the walker does it itself.
    if (job->state == JobQueued) {
        job->state = JobWalker;
        return false;
    }
    hold.unlock();
    if (setup_.watchAhead) EraseCopyProgress();
    return TakeDone(*job, look, prepared);
}

void Engine::Finish(uint32_t position)
{
    if (stopped_) return;
    Job* job = Find(position);
    if (job) {
        // Work ahead the walker did not wait for is over first.
        if (workPending_) {
            PairLook look;
            PreparedCopy* prepared;
            AwaitWork(position, &look, &prepared);
        }
        // A copy the walker named is used up, and throwing it away does
        // nothing; one it did not name goes.
        if (job->prepared || job->heldBytes != 0 || job->heldCopy) {
            Hold hold(lock_);
            Release(*job);
        }
    }
    while (finished_ < count_ && At(finished_).position <= position)
        ++finished_;
    if (holdCopies_) {
        Hold hold(lock_);
        holdCopies_ = false;
    }
    // The walker is at or past the items they were made for: they stay.
    while (!madeAhead_.empty() && madeAhead_.front().position <= position) {
        for (int held : madeAhead_.front().held)
            KeepDirectoryAhead(held);
        madeAhead_.pop_front();
    }
    if (setup_.dirsAhead) MakeDirsAhead();
}

void Engine::Redo()
{
    if (stopped_) return;
    Hold hold(lock_);
    ++generation_;
    claimed_ = 0;
    bool any = false;
    for (size_t i = count_; i-- > finished_;) {
        Job& job = At(i);
        if (job.state == JobDone && job.position > walkerAt_) {
            Requeue(job);
            any = true;
        }
    }
    if (any) workReady_.notify_all();
}

void Engine::DirPresent(const char* dir)
{
    if (stopped_) return;
    Hold hold(lock_);
    claimed_ = 0;
    bool any = false;
    for (size_t i = count_; i-- > finished_;) {
        Job& job = At(i);
        if (job.state == JobDone && job.position > walkerAt_ && job.looked &&
            job.need == NeedDirectory && job.destDir == dir) {
            Requeue(job);
            any = true;
        }
    }
    if (any) workReady_.notify_all();
}

bool Engine::DropPrepared()
{
    if (stopped_) return false;
    Hold hold(lock_);
    // A copy being made holds room too: wait until it is done.
    bool any = false;
    auto making = [this] {
        for (size_t i = finished_; i < count_; ++i)
            if (At(i).state == JobWorking && At(i).heldCopy) return true;
        return false;
    };
    while (making()) {
        any = true;
        Wait(hold, nullptr);
    }
    holdCopies_ = true;
    claimed_ = 0;
    for (size_t i = count_; i-- > finished_;) {
        Job& job = At(i);
        if (job.state == JobDone && job.position > walkerAt_ && job.prepared) {
            Requeue(job);
            any = true;
        }
    }
    if (any) workReady_.notify_all();
    return any;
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
    CancelCopies(true);
    {
        Hold hold(lock_);
        stopping_ = true;
        quitting_ = true;
        workReady_.notify_all();
    }
    for (std::thread& thread : threads_)
        thread.join();
    threads_.clear();
    CancelCopies(false);
    for (size_t i = 0; i < count_; ++i) {
        Job& job = At(i);
        Release(job);
        job.state = JobFree;
    }
    count_ = 0;
    queue_.clear();
    // Made for items the walker never reached (a q, an Abort, a fatal
    // error): removed if nothing was put in them, the deepest first.
    for (; !madeAhead_.empty(); madeAhead_.pop_back())
        for (auto held = madeAhead_.back().held.rbegin(); held != madeAhead_.back().held.rend();
             ++held)
            RemoveDirectoryAhead(*held);
}

// --- Directories made ahead ------------------------------------------------

// Whether an item in the window names dir, or a directory on the way to
// it, as a file: making it ahead would change what that item finds.
bool Engine::DirNamedInWindow(const std::string& dir) const
{
    std::hash<std::string_view> hash;
    for (size_t i = 3; i < dir.size(); ++i)
        if (dir[i] == '\\' && PathShared(hash(std::string_view(dir).substr(0, i)))) return true;
    return PathShared(hash(dir));
}

// Walks the items ahead of the walker that ask nothing, making the
// directories they wait for, in list order. An item whose look is not done,
// or that may ask a question, ends the walk until it is settled. The lock is
// taken only to claim done jobs past claimed_.
void Engine::MakeDirsAhead()
{
    for (;;) {
        if (holdCopies_) return; // written by the walker alone
        if (settled_ < finished_) settled_ = finished_;
        if (settled_ >= claimed_) {
            // Past the jobs seen done: the run of done jobs from here is
            // claimed under the lock, then read without it.
            Hold hold(lock_);
            if (claimed_ < settled_) claimed_ = settled_;
            for (; claimed_ < count_; ++claimed_) {
                JobState state = At(claimed_).state;
                if (state != JobDone && state != JobWalker) break;
            }
            if (settled_ == claimed_) {
                // The walker's own item, its copy ahead still running, is
                // passed when it asks nothing: its look is final.
                if (settled_ >= count_) return;
                const Job& at = At(settled_);
                if (at.position != walkerAt_ || at.state != JobWorking || !at.asksNothing) return;
                ++settled_;
                continue;
            }
        }
        Job& at = At(settled_);
        if (!at.ahead || !at.looked || !at.asksNothing) return;
        if (at.need != NeedDirectory || at.destDir == lastAheadDir_) {
            ++settled_;
            continue;
        }
        lastAheadDir_ = at.destDir;
        if (DirNamedInWindow(at.destDir)) return;
        char path[PathMax];
        if (!ClipInto(path, 0, at.dest.data(), at.dest.size())) return;
        MadeDirs made = {at.position, {}};
        int result =
            MakeDestDirsAhead(path, {at.src.c_str(), at.srcDirLen, at.destDirLen}, &made.held);
        if (!made.held.empty()) madeAhead_.push_back(std::move(made));
        if (result != 0) return;
        DirPresent(at.destDir.c_str());
    }
}

// --- Tests -------------------------------------------------------------------

std::vector<uint32_t> Engine::TakeJobs(size_t most)
{
    Fill();
    std::vector<Job*> batch;
    Hold hold(lock_);
    Take(&batch, most, false);
    std::vector<uint32_t> positions;
    for (Job* job : batch)
        positions.push_back(job->position);
    return positions;
}

void Engine::WorkTaken(const std::vector<uint32_t>& positions)
{
    for (uint32_t position : positions) {
        Job* job = nullptr;
        for (size_t i = 0; i < count_ && !job; ++i)
            if (At(i).position == position && At(i).state == JobLooking) job = &At(i);
        if (!job) continue;
        Look(*job);
        Hold hold(lock_);
        Publish(*job);
    }
}

JobState Engine::StateAt(uint32_t position)
{
    Hold hold(lock_);
    for (size_t i = 0; i < count_; ++i)
        if (At(i).position == position) return At(i).state;
    return JobFree;
}

bool Engine::PreparedAt(uint32_t position)
{
    Hold hold(lock_);
    for (size_t i = 0; i < count_; ++i)
        if (At(i).position == position) return At(i).prepared;
    return false;
}
