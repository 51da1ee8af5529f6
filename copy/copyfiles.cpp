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
#include "platform/libc.h"
#include "platform/os.h"
#include "platform/settings.h"

namespace {

constexpr size_t PathChars = PathMax - 1; // characters a full path holds

// Runs the transfer of the file in hand to its end, telling the engine what
// it stops for: a question (what was found ahead is stale), a directory
// found (items ahead that wait for it), no room (copies ahead hold it).
void RunTransfer(Engine* engine, uint32_t position)
{
    uint32_t reportsBefore = ReportCount;
    FileTransfer t;
    PairLook found;
    if (engine && engine->Await(position, &found, &t.workAhead, &t.prepared)) t.found = &found;
    t.roomMade = engine == nullptr;
    for (;;) {
        TransferStop stop = TransferFile(&t);
        if (stop == TransferOver) break;
        if (!engine) continue;
        if (stop == TransferAsked) {
            engine->Redo();
        } else if (stop == TransferDirFound) {
            char dir[PathMax];
            DestDirPart(DestFullPath, dir);
            engine->DirPresent(dir);
        } else if (stop == TransferNoRoom) {
            engine->DropPrepared();
            t.roomMade = true;
        } else if (stop == TransferAwaitsWork) {
            t.workAhead = false;
            // Stale: looked at again from the start, the line as it is.
            if (!engine->AwaitWork(position, &found, &t.prepared)) {
                t.found = nullptr;
                t.state = XferCheck;
            }
        }
    }
    // A file written counts as written, one left by an answer as such (the
    // end of the input's report on its line too); any other with a report
    // on its line as failed.
    bool written = t.outcome == OutcomeCreated || t.outcome == OutcomeCopied;
    bool failed = !written && t.outcome != OutcomeAnswered && ReportCount != reportsBefore;
    CountOutcome(failed ? OutcomeFailed : t.outcome, t.src.size);
}

// A name item: the transfer of one file, or the report that its paths do not
// fit.
void TransferNameItem(Engine* engine, const FilePair& pair)
{
    bool fits = ClipInto(SrcFullPath, 0, pair.src.data(), pair.src.size());
    if (!ClipInto(DestFullPath, 0, pair.dest.data(), pair.dest.size())) fits = false;
    SrcDirLen = static_cast<uint32_t>(pair.srcDirLen < PathChars ? pair.srcDirLen : PathChars);
    DestDirLen = static_cast<uint32_t>(pair.destDirLen < PathChars ? pair.destDirLen : PathChars);
    if (fits && pair.fits) {
        RunTransfer(engine, pair.position);
    } else {
        // Too long for the path buffers: say so, with as much of the source
        // path as fits, and go on with the next file.
        SetErrorNumber(ENAMETOOLONG);
        ReportError("copy", SrcFullPath);
        CountOutcome(OutcomeFailed, 0);
    }
    if (engine) engine->Finish(pair.position);
    CloseCopyHandle(&SrcHandle, SrcFullPath);
    CloseCopyHandle(&DestHandle, DestFullPath);
    ConBreak();
}

// A key waiting offers the Abort question. True when it was confirmed.
bool AbortConfirmed(Engine* engine)
{
    // -l reads no key: it asks nothing, so there is nothing to stop.
    if (ListOnly || !KbdKeyWaiting()) return false;
    ConBreak();
    if (AskYNQ("Abort") == 'y') {
        ConBreak();
        return true;
    }
    // The user may have taken any time: what was found ahead is stale.
    if (engine) engine->Redo();
    return false;
}

} // namespace

void CopyFiles(unsigned workers)
{
    ShowCopiesOnLine();
    std::unique_ptr<Engine> engine;
    if (workers > 0) {
        EngineSetup setup = SetupForRun(workers);
        if (setup.workers > 0) engine = std::make_unique<Engine>(setup);
    }
    PairCursor cursor;
    FilePair pair;
    while (!QuitRequested) {
        PairStep step = NextPair(&cursor, &pair);
        if (step == StepEnd) break;
        if (DebugTrace) {
            ConBreak();
            ConPuts("L: ");
            ConPutsName("", pair.item ? pair.item : "(root)");
            ConBreak();
        }
        if (step == StepBadRoot) Fatal("%s", pair.fault);
        if (step == StepDir) MkDirAllowed = true;
        if (step != StepName) continue;
        if (AbortConfirmed(engine.get())) {
            ExitCode = FatalStatus;
            break;
        }
        TransferNameItem(engine.get(), pair);
    }
    // A q, an Abort or the end: the workers are joined, and nothing
    // prepared ahead is left behind.
    engine.reset();
    // What was written is on the device before the prompt comes back; the
    // lines are out first, as the flush may take a while.
    ErrFlush();
    char path[PathMax];
    if (uint32_t code = FlushWrites(path, sizeof path)) ReportOsError("flush", path, code);
}
