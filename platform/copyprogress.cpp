// The progress records of copies and comparisons: each thread names the
// record its work reports into, so a worker's copy never reports into the
// walker's record, and the walker reads whichever record it waits for.
#include <atomic>

#include "platform/copyprogress.h"
#include "platform/libc.h"
#include "platform/os.h"

namespace {

thread_local CopyProgress* Watched = nullptr;

std::atomic<void (*)(uint64_t, uint64_t)> ChunkHook{nullptr};

} // namespace

void WatchCopies(CopyProgress* progress)
{
    Watched = progress;
}

CopyProgress* WatchedCopies()
{
    return Watched;
}

bool CopyProgressWanted()
{
    return Watched != nullptr || ChunkHook.load(std::memory_order_relaxed) != nullptr;
}

void StartCopyProgress(CopyProgress* progress, uint64_t total)
{
    if (!progress) return;
    progress->done.store(0, std::memory_order_relaxed);
    progress->total.store(total, std::memory_order_relaxed);
    progress->startNs.store(GetMonotonicNs(), std::memory_order_release);
}

void AdvanceCopyProgress(CopyProgress* progress, uint64_t done, uint64_t total)
{
    if (progress) {
        progress->total.store(total, std::memory_order_relaxed);
        progress->done.store(done, std::memory_order_release);
        if (progress->onChunk) progress->onChunk(*progress);
    }
    if (auto hook = ChunkHook.load(std::memory_order_relaxed)) hook(done, total);
}

void SetCopyChunkHook(void (*hook)(uint64_t done, uint64_t total))
{
    ChunkHook.store(hook, std::memory_order_relaxed);
}
