// The copy-list walker: follows the list's pairs of source and destination
// and runs the transfer on every file, with the engine's calls around it.
#include "copy/copyfiles.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "console/conout.h"
#include "console/copyprogress.h"
#include "console/prompt.h"
#include "console/report.h"
#include "copy/copystate.h"
#include "copy/decide.h"
#include "copy/destmap.h"
#include "copy/engine.h"
#include "copy/pairs.h"
#include "copy/transfer.h"
#include "copy/treedirs.h"
#include "scan/scansrc.h"
#include "platform/libc.h"
#include "platform/os.h"
#include "platform/settings.h"

namespace {

constexpr size_t PathChars = PathMax - 1; // characters a full path holds

// What the engine did for the file, for the transfer to write.
void TakeWork(FileTransfer* t, const ItemWork& work)
{
    t->found = &work.look;
    t->done = work.copied;
    t->mkdirError = work.mkdirError;
    t->copyCode = work.failed;
    t->copyStep = work.change.failedStep;
    t->copyErrno = work.change.failedErrno;
}

// Runs the transfer of the file in hand to its end: from the work the
// engine did for it, or from its look while the engine copies it, or from
// the start where the engine left it to the walker.
void RunTransfer(Engine* engine, uint32_t position)
{
    uint32_t reportsBefore = ReportCount;
    FileTransfer t;
    const ItemWork* looked = nullptr;
    bool comparing = false;
    ItemWork* work = engine->Await(position, &looked, &comparing);
    if (comparing) {
        // A worker compares it: the line shows its progress meanwhile.
        ShowTransferPaths(&t);
        engine->AwaitCompare(position);
        EraseCopyProgress();
        work = engine->Await(position, &looked, &comparing);
    }
    if (work) {
        TakeWork(&t, *work);
    } else if (looked) {
        t.found = &looked->look;
        t.workAhead = true;
    }
    for (;;) {
        TransferStop stop = TransferFile(&t);
        if (stop == TransferOver) break;
        if (stop == TransferNoRoom) {
            // Tried again only when copies ahead gave room back; else the
            // failure is reported.
            if (engine->MakeRoom()) t.copyCode = NoError;
            t.roomMade = true;
        } else if (stop == TransferAwaitsWork) {
            t.workAhead = false;
            work = engine->AwaitCopy(position);
            if (work) {
                TakeWork(&t, *work);
            } else {
                // Changed since, or failed: looked at again from the start,
                // the line as it is.
                t.found = nullptr;
                t.state = XferCheck;
            }
        }
    }
    if (t.rejected) engine->Reject(position);
    // A file written counts as written, one left by an answer as such (the
    // end of the input's report on its line too); any other with a report
    // on its line as failed.
    bool written = t.outcome == OutcomeCreated || t.outcome == OutcomeCopied;
    bool failed = !written && t.outcome != OutcomeAnswered && ReportCount != reportsBefore;
    CountOutcome(failed ? OutcomeFailed : t.outcome, t.src.size);
}

// A name item: the transfer of one file, or the report that its paths do not
// fit.
void TransferNameItem(Engine* engine, uint32_t position)
{
    const ItemPaths* item = engine->PathsAt(position);
    if (!item) return;
    bool fits = ClipInto(SrcFullPath, 0, item->src.data(), item->src.size());
    if (!ClipInto(DestFullPath, 0, item->dest.data(), item->dest.size())) fits = false;
    SrcDirLen = static_cast<uint32_t>(item->srcDirLen < PathChars ? item->srcDirLen : PathChars);
    DestDirLen = static_cast<uint32_t>(item->destDirLen < PathChars ? item->destDirLen : PathChars);
    if (fits && item->fits) {
        RunTransfer(engine, position);
    } else {
        // Too long for the path buffers: say so, with as much of the source
        // path as fits, and go on with the next file.
        SetErrorNumber(ENAMETOOLONG);
        ReportError("copy", SrcFullPath);
        CountOutcome(OutcomeFailed, 0);
    }
    engine->Finish(position);
    CloseCopyHandle(&SrcHandle, SrcFullPath);
    CloseCopyHandle(&DestHandle, DestFullPath);
    ConBreak();
}

// A key waiting offers the Abort question. True when it was confirmed.
bool AbortConfirmed()
{
    // -l reads no key: it asks nothing, so there is nothing to stop.
    if (ListOnly || !KbdKeyWaiting()) return false;
    ConBreak();
    if (AskYNQ("Abort") == 'y') {
        ConBreak();
        return true;
    }
    return false;
}

} // namespace

void CopyFiles(unsigned workers, void (*scanSources)())
{
    ShowCopiesOnLine();
    // One thread is the same engine with no workers: the walker does every
    // item as a worker would, and writes it.
    EngineSetup setup = SetupForRun(workers);
    // A descent's directories are read ahead by as many helpers as there
    // are workers.
    if (scanSources && Recurse) setup.searchHelpers = workers;
    auto engine = std::make_unique<Engine>(setup);
    if (scanSources) {
        // The items go to the workers as the scan appends them; the walker
        // writes its first line once the scan has ended.
        SetScanListener([](void* context) { static_cast<Engine*>(context)->Fill(); }, engine.get());
        scanSources();
        SetScanListener(nullptr, nullptr);
        engine->EndScan();
    }
    // The walker's cursor maps the directories; the paths of each name item
    // are the engine's.
    PairCursor cursor;
    cursor.namePaths = false;
    FilePair pair;
    bool whole = false; // the end of the list was reached
    while (!QuitRequested) {
        PairStep step = NextPair(&cursor, &pair);
        if (step == StepEnd) {
            whole = true;
            break;
        }
        if (DebugTrace) {
            ConBreak();
            ConPuts("L: ");
            ConPutsName("", pair.item ? pair.item : "(root)");
            ConBreak();
        }
        if (step == StepBadRoot) Fatal("%s", pair.fault);
        // -a: directories made and given their times as the walk passes them.
        if (Archive) PassTreeItem(step, cursor.map);
        if (step == StepDir) MkDirAllowed = true;
        if (step != StepName) continue;
        if (AbortConfirmed()) {
            ExitCode = FatalStatus;
            break;
        }
        TransferNameItem(engine.get(), pair.position);
    }
    // A q, an Abort or the end: the workers are joined, and nothing
    // prepared ahead is left behind.
    engine.reset();
    if (Archive) EndTreeItems(whole);
    // What was written is on the device before the prompt comes back; the
    // lines are out first, as the flush may take a while.
    ErrFlush();
    char path[PathMax];
    if (uint32_t code = FlushWrites(path, sizeof path)) ReportOsError("flush", path, code);
}
