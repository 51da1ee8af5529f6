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
//                       path with it, as the path's file system compares
//                       names (FAT folds case) (else Free -> Walker: the
//                       walker does it itself, as what it finds depends on
//                       the other)
//   Queued  -> Looking  worker, Take (several at once, nearest first; away
//                       from the walker with the rest of the last one's
//                       directory run, so that a worker keeps its directory
//                       handles). The lookGap_ jobs nearest the walker are
//                       left to it: the gap grows each time the walker
//                       finds a job it reaches still being looked at, and
//                       shrinks each time it finds one done, so that one
//                       slow worker and the walker work apart instead of
//                       the walker waiting on every look
//   Queued  -> Walker   walker, Await: it reached a job no worker took (when
//                       it took back the item before too, it takes back the
//                       run of queued jobs from there, up to TakeBackRun,
//                       and does them itself: owned_)
//                       (a job not given to the workers is Walker from Fill)
//   Looking -> Queued   worker: the walker waited for a job of its batch,
//                       or a job of it is to compare, or to make a long
//                       copy, or any copy while workers are still to start
//                       or one is idle (Look), and the jobs after it, not
//                       begun, go back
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
//                       after the walker's own; and Finish, once a copy
//                       named gave its budget back, for the nearest job
//                       whose copy ahead found the budgets spent
//                       (shortOfBudget_, (job, ticket) pairs as the queue's)
//   Working -> (none)   walker, Await: it copies the statuses, shows the
//                       line, and waits in AwaitWork for the rest
//   Done    -> Free     walker, Trim, once Finish passed it
//   Walker  -> Free     walker, Trim
// A done job is the walker's: no worker moves it, so the walker, having
// seen a run of done jobs under the lock once (claimed_), takes each of them
// without the lock as it reaches it. Every move of a done job ahead of the
// walker's (walkerAt_) back to Queued forgets that run, and ends the run of
// items settled as asking nothing (settled_, which MakeDirsAhead claims up
// to) before it (RequeueAhead).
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
// ticket, lookGap_ and the budgets (heldBytes, heldCopy, bytesHeld_,
// copiesHeld_) are guarded by lock_.
//
// The queue holds (job, ticket) pairs; a pair whose ticket is not the job's
// latest, or whose job is no longer Queued, is passed over, so the walker
// taking a job back or queuing it again never searches the queue.
//
// Hand-offs are batched. A worker takes several jobs at once and publishes
// them together after the last, or one at once when the walker waits for
// it. Workers notify the walker only when it waits (walkerWaits_); the
// walker wakes only as many idle workers as the jobs it queued can feed.
// Two atomics are read without the lock, as hints: awaited_ (the position
// the walker waits for: the worker does that job next and publishes it at
// once) and quitting_ (set by Stop: a worker leaves the rest of its batch).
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
#include <functional>

#include "platform/libc.h"

namespace {

// Jobs a worker takes at once at most.
constexpr size_t BatchMost = 32;

Engine* Live; // the engine ExitProcess stops

void StopLive()
{
    if (Live) Live->Stop();
}

// The directory part of a destination full path, as MakeDestDirs and
// IsDirectory take it: no trailing backslash but after a drive colon.
void TrimDir(std::string* dir)
{
    if (dir->size() > 1 && dir->back() == '\\' && (*dir)[dir->size() - 2] != ':') dir->pop_back();
}

} // namespace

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

// A copy named or thrown away gave its budget back: the nearest done job
// that found the budgets spent is looked at again, to prepare its copy. One
// still being looked at is waited for. Under the lock.
void Engine::RequeueShortOfBudget()
{
    while (!shortOfBudget_.empty()) {
        Queued next = shortOfBudget_.front();
        Job& job = *next.job;
        bool current = job.ticket == next.ticket && job.position > walkerAt_;
        if (current && (job.state == JobLooking || job.state == JobWorking)) return;
        shortOfBudget_.pop_front();
        if (!current || job.state != JobDone || !job.looked || job.prepared) continue;
        RequeueAhead((&job - ring_.data() + ring_.size() - front_) % ring_.size());
        WakeWorkers(1);
        return;
    }
}

// Wakes an idle worker for each of jobs queued, as far as there are idle
// ones: waking them all has them queue up for the lock. Under the lock.
void Engine::WakeWorkers(size_t jobs)
{
    for (size_t i = 0; i < jobs && i < idle_; ++i)
        workReady_.notify_one();
}

// The done job at window index ahead of the walker looked at again, from
// the walker: the runs seen done (claimed_) and settled (settled_) no
// longer reach past it. Under the lock.
void Engine::RequeueAhead(size_t index)
{
    Requeue(At(index));
    claimed_ = 0;
    if (settled_ > index) settled_ = index;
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

// Fills the window from the cursor, once it is down to three quarters of
// its limit (the ring, or while copies are made ahead the copies that may
// be held), in one go, and wakes as many idle workers as the new jobs can
// feed.
void Engine::Fill()
{
    size_t limit = windowLimit_ ? windowLimit_ : ring_.size();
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
        std::string srcDir(job.src, 0, job.srcDirLen);
        TrimDir(&srcDir);
        job.srcHash = PathHash(job.src, srcDir, &srcFold_);
        job.destHash = PathHash(job.dest, job.destDir, &destFold_);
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
    WakeWorkers((queued + BatchMost - 1) / BatchMost);
}

// --- The workers -------------------------------------------------------------

// The first queued job a worker may take: past the stale entries and past
// the jobs left to the walker (lookGap_). Under the lock.
size_t Engine::FirstTakeable()
{
    uint32_t from = lookGap_ == 0 ? 0 : walkerNear_ + 1 + static_cast<uint32_t>(lookGap_);
    while (!queue_.empty() && (queue_.front().job->state != JobQueued ||
                               queue_.front().job->ticket != queue_.front().ticket))
        queue_.pop_front();
    for (size_t i = 0; i < queue_.size(); ++i) {
        const Queued& at = queue_[i];
        if (at.job->state == JobQueued && at.job->ticket == at.ticket && at.job->position >= from)
            return i;
    }
    return queue_.size();
}

// Takes up to most queued jobs, nearest first past the walker's gap, into
// batch, and with runs the rest of the last one's directory run too (up to
// BatchMost). Under the lock.
size_t Engine::Take(std::vector<Job*>* batch, size_t most, bool runs)
{
    size_t i = FirstTakeable();
    while (i < queue_.size()) {
        Queued next = queue_[i];
        if (next.job->state != JobQueued || next.job->ticket != next.ticket) {
            queue_.erase(queue_.begin() + i);
            continue;
        }
        // The rest of a directory's run comes along: a worker that moves to
        // another directory opens two more directory handles.
        if (batch->size() >= most && (!runs || batch->empty() || batch->size() >= BatchMost ||
                                      next.job->destDir != batch->back()->destDir))
            break;
        queue_.erase(queue_.begin() + i);
        next.job->state = JobLooking;
        next.job->generation = generation_;
        batch->push_back(next.job);
    }
    return batch->size();
}

// Ends a job's look under the lock: done, or queued again when a Redo came
// meanwhile. A comparison's outcome settles what the pair needs now.
void Engine::Publish(Job& job)
{
    if (job.generation != generation_ && !stopping_) {
        Requeue(job);
        WakeWorkers(1);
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
        size_t first = 0;
        workReady_.wait(hold, [this, &first] {
            return stopping_ || (first = FirstTakeable()) < queue_.size();
        });
        --idle_;
        if (stopping_) return;
        // Few enough that the jobs are shared out among all the workers
        // there may be, and one at a time near the walker: a job no worker
        // took is one the walker does itself rather than wait for.
        size_t most =
            std::clamp<size_t>((queue_.size() - first) / (2 * setup_.workers), 1, BatchMost);
        uint32_t front = queue_[first].job->position;
        size_t near = front > walkerNear_ ? (front - walkerNear_) / (2 * setup_.workers) : 0;
        most = std::clamp<size_t>(near, 1, most);
        batch.clear();
        if (Take(&batch, most, most > 1) == 0) continue;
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
    // Named, so that a look at the process tells its workers apart.
    pthread_setname_np(threads_.back().native_handle(), "worker");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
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
    shortOfBudget_.clear();
    // Made for items the walker never reached (a q, an Abort, a fatal
    // error): removed if nothing was put in them, the deepest first.
    for (; !madeAhead_.empty(); madeAhead_.pop_back())
        for (auto held = madeAhead_.back().held.rbegin(); held != madeAhead_.back().held.rend();
             ++held)
            RemoveDirectoryAhead(*held);
}
