// The engine's setup for a run: workers and copies ahead as descriptors
// and the destination's file system allow.
#include <algorithm>

#include "copy/engine.h"
#include "platform/libc.h"
#include "platform/settings.h"

namespace {

// Descriptors kept for the walker and the rest of the process (the standard
// streams, the terminal, the walker's own copy and comparison, its kept
// directory handles), and what each worker may hold at once (its kept
// directory handles, a source, a copy and its directory), and each prepared
// copy until it is named (the file, a directory handle).
constexpr uint32_t HandlesKept = 24;
constexpr uint32_t HandlesPerWorker = 8;
constexpr uint32_t HandlesPerCopy = 2;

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
    setup.heldCopiesMost = std::min<size_t>(left / HandlesPerCopy, EngineCopiesAheadMost);
    setup.windowItems = EngineWindowItems;
    WriterLimit writers = QueryWriterLimit(DestPath);
    // -l writes nothing: no copy is prepared and no directory made ahead.
    setup.copiesAhead = !ListOnly && writers != WritersOne && setup.heldCopiesMost > 0;
    setup.copyPerDir = writers == WritersPerDir;
    setup.dirsAhead = AutoMkDir && !NeverMkDir && !PromptEach && !UpdateOnly && !ListOnly;
    setup.watchAhead = WatchedCopies() != nullptr;
    return setup;
}
