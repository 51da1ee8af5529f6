// The engine's setup for a run: workers and copies ahead as descriptors
// and the destination's file system allow.
#include <algorithm>

#include "console/copyprogress.h"
#include "copy/engine.h"
#include "platform/libc.h"
#include "platform/settings.h"

namespace {

// Descriptors kept for the walker and the rest of the process (the standard
// streams, the terminal, the walker's own copy and comparison, its kept
// directory handles), what each worker may hold at once (a source, a copy,
// a comparison's two files), and what the window's directory items hold
// (two directory handles each, one item a directory at worst) and its
// replacements ahead (the old file kept open).
constexpr uint32_t HandlesKept = 24;
constexpr uint32_t HandlesPerWorker = 8;
constexpr uint32_t HandlesPerItem = 3;

} // namespace

EngineSetup SetupForRun(unsigned workers)
{
    EngineSetup setup;
    uint32_t limit = QueryHandleLimit();
    uint32_t spare = limit > HandlesKept ? limit - HandlesKept : 0;
    // The window takes what it may hold first; the workers share the rest.
    size_t window = std::min<size_t>(EngineWindowItems, spare / (2 * HandlesPerItem));
    setup.windowItems = std::max<size_t>(window, 1);
    uint32_t left =
        spare - std::min<uint32_t>(spare, static_cast<uint32_t>(window) * HandlesPerItem);
    setup.workers = std::min<unsigned>(workers, left / HandlesPerWorker);
    WriterLimit writers = QueryWriterLimit(DestPath);
    // A network share: each call waits on the network, so threads past the
    // processors keep it busy (2,000 files onto sshfs: 8 workers 2.2 s,
    // 15 workers 1.4 s). An -j given is kept.
    if (writers == WritersMany && WorkerCount == 0)
        setup.workers = std::min<unsigned>(2 * setup.workers, left / HandlesPerWorker);
    // -l writes nothing; a disk format through FUSE takes one writer.
    setup.copiesAhead = !ListOnly && writers != WritersOne;
    setup.replacesAhead = setup.copiesAhead;
    setup.settles = !PromptEach;
    setup.watchAhead = WatchedCopies() != nullptr;
    return setup;
}
