// The look-ahead: a pool of worker threads over a bounded window of the copy
// list ahead of the walker. Workers only read, compare and prepare; nothing
// they do is seen at the destination before the walker commits it, so a q,
// an Abort, a fatal error or a signal leaves nothing of their work behind.
#include "copy/lookahead.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "copy/compare.h"
#include "copy/decide.h"
#include "copy/destmap.h"
#include "platform/settings.h"
#include "scan/scansrc.h"

namespace {

// Bounds of the window: name items ahead of the walker, and bytes of
// prepared copies not yet named (the nearest item may always prepare, so a
// file larger than the bound still goes ahead when its turn is next).
constexpr size_t WindowItems = 256;
constexpr uint64_t WindowBytes = 64ull << 20;

enum JobState : uint8_t { JobQueued, JobWorking, JobDone };

struct Job {
    uint32_t position = 0;
    std::string src; // full drive paths
    std::string dest;
    std::string destDir;    // the directory part of dest
    bool hinted = false;    // no other item in the window shares a path
    JobState state = JobQueued;
    bool waitingForDir = false; // found its directory missing
    bool redo = false;          // look again once the worker is done
    uint64_t heldBytes = 0;     // of the window's byte budget
    LookHint hint;
};

// Everything below is guarded by Lock. The objects are made once and never
// destroyed, so a process that ends while workers wait needs no teardown.
std::mutex* Lock;
std::condition_variable* WorkReady;
std::condition_variable* JobFinished;
std::deque<Job>* Window;    // by position; the walker's item in front
std::deque<Job*>* Pending;  // jobs for the workers, nearest first
std::unordered_multiset<std::string>* WindowPaths;
uint64_t BytesHeld;
unsigned Busy; // workers at a job now
bool Stopping;
bool Running;
bool Started; // the workers exist; they wait for jobs to the end

// The walker's cursor over FileList for filling the window.
uint32_t CursorPosition;
DirMap CursorMap;

Job* FindJob(uint32_t position)
{
    for (Job& job : *Window)
        if (job.position == position) return &job;
    return nullptr;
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
}

void Requeue(Job& job)
{
    ResetHint(job);
    job.state = JobQueued;
    job.redo = false;
    Pending->push_front(&job);
}

// Whether a copy of size bytes may be held now. The nearest item in the
// window always may, so the walker never waits on a budget that only it
// can free.
bool ReserveBytes(Job& job, uint64_t size)
{
    std::lock_guard<std::mutex> hold(*Lock);
    if (Stopping) return false;
    if (&job != &Window->front() && BytesHeld + size > WindowBytes) return false;
    BytesHeld += size;
    job.heldBytes = size;
    return true;
}

// The worker's part for one item: the same decisions the transfer makes,
// taken only as far as no question and no change at the destination is
// needed.
void LookAt(Job& job)
{
    LookHint& h = job.hint;
    if (GetFileStatus(job.src.c_str(), &h.src) != 0) return;
    h.srcKnown = true;

    bool copies;
    if (GetFileStatus(job.dest.c_str(), &h.dest) != 0) {
        if (GetErrorNumber() != ENOENT) return;
        h.destKnown = true;
        h.destMissing = true;
        if (UpdateOnly) return;
        if (!IsDirectory(job.destDir.c_str())) {
            job.waitingForDir = true;
            return;
        }
        h.dirPresent = true;
        copies = !PromptEach;
    } else {
        h.destKnown = true;
        if (h.dest.mode & ModeDir) return;
        PairCase found = CaseOfPair(h.src, h.dest, job.dest.c_str());
        if (found == PairSame) {
            if (!CompareContents) return;
            h.compare = CompareQuietly(job.src.c_str(), job.dest.c_str());
            if (h.compare == CompareNotDone || h.compare == CompareEqual) return;
        }
        copies = CopiesWithoutQuestion(found, h.dest);
    }
    if (!copies || !ReserveBytes(job, h.src.size)) return;

    // The copy ends read-only when the old destination was, or, for a new
    // one, when the source is; it carries the source's time.
    const FileStatus& kept = h.destMissing ? h.src : h.dest;
    CopyPlan plan = {h.destMissing, !(kept.mode & ModeWrite), h.src.mtime, h.src.size};
    h.prepareCode = PrepareCopy(job.src.c_str(), job.dest.c_str(), &plan, &h.copy);
    h.prepared = h.prepareCode == NoError;
    if (h.prepared) return;
    std::lock_guard<std::mutex> hold(*Lock);
    ReleaseBytes(job);
    // Whatever changed under the copy, the walker looks at afresh.
    uint32_t code = h.prepareCode;
    h = LookHint();
    h.prepareCode = code;
}

// A worker never returns: it waits for jobs until the process ends, so no
// thread is ever torn down while the process exits.
void RunWorker()
{
    std::unique_lock<std::mutex> hold(*Lock);
    for (;;) {
        WorkReady->wait(hold, [] { return !Stopping && !Pending->empty(); });
        Job* job = Pending->front();
        Pending->pop_front();
        job->state = JobWorking;
        ++Busy;
        hold.unlock();
        LookAt(*job);
        hold.lock();
        --Busy;
        job->state = JobDone;
        if (job->redo && !Stopping) Requeue(*job);
        JobFinished->notify_all();
        if (job->state == JobQueued) WorkReady->notify_one();
    }
}

// Fills the window from the cursor up to its bounds. Walker thread only.
void FillWindow()
{
    while (CursorPosition < FileList.count) {
        {
            std::lock_guard<std::mutex> hold(*Lock);
            if (Window->size() >= WindowItems) return;
        }
        uint32_t position = CursorPosition++;
        const char* const* element =
            static_cast<const char* const*>(DynArrayGet(&FileList, position));
        const char* item = element ? *element : nullptr;
        if (!item) {
            MapRootMarker(&CursorMap);
            continue;
        }
        if (item[0] != '\0' && item[1] == ':') {
            MapDirItem(&CursorMap, item);
            continue;
        }
        Job job;
        job.position = position;
        job.src.assign(CursorMap.item ? CursorMap.item : "");
        job.src += item;
        job.destDir = CursorMap.destDir;
        job.dest = CursorMap.destDir + item;
        bool fits = CursorMap.fits && job.src.size() < PathMax && job.dest.size() < PathMax;
        if (!job.destDir.empty() && job.destDir.back() == '\\' && job.destDir.size() > 1 &&
            job.destDir[job.destDir.size() - 2] != ':')
            job.destDir.pop_back();

        std::lock_guard<std::mutex> hold(*Lock);
        // An item that shares a path with one ahead of it depends on what
        // that one does: the walker looks at it itself.
        job.hinted = fits && !WindowPaths->count(job.src) && !WindowPaths->count(job.dest);
        WindowPaths->insert(job.src);
        WindowPaths->insert(job.dest);
        job.state = job.hinted ? JobQueued : JobDone;
        Window->push_back(std::move(job));
        if (Window->back().hinted) {
            Pending->push_back(&Window->back());
            WorkReady->notify_one();
        }
    }
}

} // namespace

void StartLookAhead(unsigned workers)
{
    if (!Lock) {
        Lock = new std::mutex;
        WorkReady = new std::condition_variable;
        JobFinished = new std::condition_variable;
        Window = new std::deque<Job>;
        Pending = new std::deque<Job*>;
        WindowPaths = new std::unordered_multiset<std::string>;
    }
    // The drive map is read once, before any worker translates a path.
    QueryCurrentDrive();
    CursorPosition = 0;
    CursorMap = DirMap();
    Stopping = false;
    BytesHeld = 0;
    Running = true;
    if (Started) return;
    Started = true;
    for (unsigned i = 0; i < workers; ++i)
        std::thread(RunWorker).detach();
}

LookHint* AwaitLookAhead(uint32_t position)
{
    if (!Running) return nullptr;
    FillWindow();
    std::unique_lock<std::mutex> hold(*Lock);
    Job* job = FindJob(position);
    if (!job || !job->hinted) return nullptr;
    JobFinished->wait(hold, [job] { return job->state == JobDone; });
    return &job->hint;
}

void FinishLookAhead(uint32_t position)
{
    if (!Running) return;
    std::lock_guard<std::mutex> hold(*Lock);
    while (!Window->empty() && Window->front().position <= position) {
        Job& job = Window->front();
        if (job.state != JobDone) break; // never: the walker waited for it
        ResetHint(job);
        WindowPaths->erase(WindowPaths->find(job.src));
        WindowPaths->erase(WindowPaths->find(job.dest));
        Window->pop_front();
    }
}

void NoteDestDirPresent(const char* dir)
{
    if (!Running) return;
    std::lock_guard<std::mutex> hold(*Lock);
    bool any = false;
    // The front item is the walker's own, whose hint it holds.
    for (size_t i = 1; i < Window->size(); ++i) {
        Job& job = (*Window)[i];
        if (job.state == JobDone && job.waitingForDir && job.destDir == dir) {
            Requeue(job);
            any = true;
        }
    }
    if (any) WorkReady->notify_all();
}

void DiscardAhead()
{
    if (!Running) return;
    std::unique_lock<std::mutex> hold(*Lock);
    if (Window->empty()) return;
    uint32_t position = Window->front().position;
    // A copy being prepared holds space too: wait until it is done.
    JobFinished->wait(hold, [position] {
        for (const Job& job : *Window)
            if (job.position > position && job.state == JobWorking) return false;
        return true;
    });
    bool any = false;
    for (Job& job : *Window)
        if (job.position > position && job.state == JobDone && job.hint.prepared) {
            Requeue(job);
            any = true;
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
    JobFinished->wait(hold, [] { return Busy == 0; });
    for (Job& job : *Window)
        ResetHint(job);
    Window->clear();
    Pending->clear();
    WindowPaths->clear();
    CancelCopies(false);
    Running = false;
    Stopping = false;
}
