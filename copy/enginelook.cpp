// The engine, the worker's side of one job: the look at its statuses, the
// one decision of what the pair needs, the comparison and the copy ahead
// within their budgets; and the same steps taken by hand for tests. The
// protocol is written at the top of engine.cpp.
#include <cerrno>

#include "copy/compare.h"
#include "copy/engine.h"
#include "platform/libc.h"
#include "platform/settings.h"

namespace {

// A copy larger than this holds up the jobs after it in its batch long
// enough that they go back to the queue for another worker.
constexpr uint64_t LongWorkBytes = 256 << 10;

} // namespace

// Reserves the budgets for a copy of job ahead. The item the walker waits
// for always may take bytes: its copy is named first and frees them
// soonest. Under the lock.
bool Engine::Reserve(Job& job)
{
    if (!setup_.copiesAhead || stopping_ || holdCopies_) return false;
    uint64_t size = job.look.src.size;
    bool next = job.position == awaited_.load(std::memory_order_relaxed);
    // Short of the budgets for now: looked at again once a copy named gives
    // some back, rather than left for the walker to copy on its own.
    if (copiesHeld_ >= setup_.heldCopiesMost || (setup_.copyPerDir && CopyHeldIn(job.destDir)) ||
        (!next && bytesHeld_ + size > EngineWindowBytes)) {
        shortOfBudget_.push_back({&job, job.ticket});
        return false;
    }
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
    if (GetFileStatus(job.src.c_str(), &look.src) != 0 ||
        (look.src.mode & (ModeDir | ModeLinkDenied)))
        return;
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
        // idle workers and those not started yet take them instead, and
        // so does anyone when the work is long.
        bool others = idle_ > 0 || threads_.size() < setup_.workers || compares ||
                      look.src.size > LongWorkBytes;
        if (rest && rest->size() > next && others) {
            size_t back = rest->size() - next;
            for (size_t i = next; i < rest->size(); ++i)
                Queue(*(*rest)[i], true);
            rest->resize(next);
            WakeWorkers(back);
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
