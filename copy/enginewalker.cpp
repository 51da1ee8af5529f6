// The engine, the walker's side: waiting for what was found ahead, taking
// it, and the calls that drop it (a question, a directory found, no room).
// The protocol is written at the top of engine.cpp.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "console/copyprogress.h"
#include "copy/engine.h"
#include "platform/libc.h"

namespace {

// Times the walker yields, taking the lock again each time, before it
// sleeps until a job it waits for is looked at.
constexpr int SpinRounds = 64;

// Jobs the walker takes back at once when it finds the workers behind.
constexpr size_t TakeBackRun = 8;

} // namespace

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
    bool waited = false;
    for (;;) {
        if (job->state == JobQueued) {
            // The workers are behind again: the walker takes back a run of
            // the jobs no worker took, so it and they work apart.
            size_t run = tookBack ? std::max(TakeBackRun, lookGap_) : 1;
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
        // Caught up with a look under way: the workers leave more of the
        // jobs nearest the walker to it.
        if (!waited && !stale) lookGap_ = std::min(2 * lookGap_ + 1, ring_.size() / 8);
        waited = true;
        if (setup_.workers == 0) return false; // a test left it taken
        Wait(hold, job);
    }
    if (!waited && lookGap_ > 0) --lookGap_;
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
            RequeueShortOfBudget();
        }
        // While copies are made ahead, the window spans no more items than
        // may hold one (and never fewer than the copies ahead at most), so
        // that the items past them do not find the budgets spent and fall
        // to the walker; a long run of items without one widens it again.
        if (setup_.copiesAhead && job->looked && NeedCopiesUnasked(job->need, job->look)) {
            windowLimit_ =
                std::min(ring_.size(), std::max(setup_.heldCopiesMost, EngineCopiesAheadMost));
            plainRun_ = 0;
        } else if (++plainRun_ >= ring_.size()) {
            windowLimit_ = ring_.size();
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
    size_t again = 0;
    for (size_t i = count_; i-- > finished_;) {
        Job& job = At(i);
        if (job.state == JobDone && job.position > walkerAt_) {
            RequeueAhead(i);
            ++again;
        }
    }
    WakeWorkers(again);
}

void Engine::DirPresent(const char* dir)
{
    if (stopped_) return;
    Hold hold(lock_);
    size_t again = 0;
    for (size_t i = count_; i-- > finished_;) {
        Job& job = At(i);
        if (job.state == JobDone && job.position > walkerAt_ && job.looked &&
            job.need == NeedDirectory && job.destDir == dir) {
            RequeueAhead(i);
            ++again;
        }
    }
    // A directory's jobs are taken in runs: a worker for every eight.
    WakeWorkers((again + 7) / 8);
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
    size_t again = 0;
    for (size_t i = count_; i-- > finished_;) {
        Job& job = At(i);
        if (job.state == JobDone && job.position > walkerAt_ && job.prepared) {
            RequeueAhead(i);
            ++again;
        }
    }
    WakeWorkers(again);
    return any || again > 0;
}
