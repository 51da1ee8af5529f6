// The copy-list walker: keeps the current source directory and the
// destination directory it maps to, and runs the transfer on every file.
#include "copy/copyfiles.h"

#include <cerrno>
#include <cstring>

#include "console/conout.h"
#include "console/copyprogress.h"
#include "console/prompt.h"
#include "console/report.h"
#include "copy/copystate.h"
#include "copy/destmap.h"
#include "copy/lookahead.h"
#include "copy/summary.h"
#include "copy/transfer.h"
#include "platform/settings.h"
#include "platform/os.h"
#include "scan/dynarray.h"
#include "scan/scansrc.h"

namespace {

constexpr size_t PathChars = PathMax - 1; // characters a full path holds

// A directory item: sets the directory parts of both full paths.
void EnterDirItem(DirMap& dir, const char* item)
{
    if (const char* fault = MapDirItem(&dir, item)) Fatal("%s", fault);
    ClipInto(SrcFullPath, 0, item, dir.length);
    SrcDirLen = static_cast<uint32_t>(dir.length < PathChars ? dir.length : PathChars);
    ClipInto(DestFullPath, 0, dir.destDir.data(), dir.destDir.size());
    size_t destLen = dir.destDir.size();
    DestDirLen = static_cast<uint32_t>(destLen < PathChars ? destLen : PathChars);
    MkDirAllowed = true;
}

// A name item: the transfer of one file, or the report that its paths do not
// fit.
void TransferNameItem(const DirMap& dir, const char* item)
{
    size_t nameLen = strlen(item);
    bool fits = dir.fits;
    if (!ClipInto(SrcFullPath, SrcDirLen, item, nameLen)) fits = false;
    if (!ClipInto(DestFullPath, DestDirLen, item, nameLen)) fits = false;
    if (fits) {
        TransferFile();
    } else {
        // Too long for the path buffers: say so, with as much of the source
        // path as fits, and go on with the next file.
        if (dir.item) ClipInto(SrcFullPath, 0, dir.item, dir.length);
        ClipInto(SrcFullPath, dir.item ? dir.length : 0, item, nameLen);
        SetErrorNumber(ENAMETOOLONG);
        ReportError("copy", SrcFullPath);
        CountOutcome(OutcomeFailed, 0);
    }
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
    bool abort = AskYNQ("Abort") == 'y';
    // The user may have taken any time: what was found ahead is stale.
    if (!abort) RedoAhead();
    if (!abort) return false;
    ConBreak();
    return true;
}

} // namespace

unsigned WorkersWanted()
{
    unsigned count = WorkerCount;
    if (count == 0) {
        count = QueryProcessorCount();
        if (count > DefaultWorkersCap) count = DefaultWorkersCap;
    }
    return count > 1 ? count - 1 : 0;
}

void CopyFiles()
{
    ShowCopiesOnLine();
    if (unsigned workers = WorkersWanted()) StartLookAhead(workers);
    DirMap dir;
    for (uint32_t position = 0; position < FileList.count && !QuitRequested; ++position) {
        const char* const* element =
            static_cast<const char* const*>(DynArrayGet(&FileList, position));
        const char* item = element ? *element : nullptr;

        if (DebugTrace) {
            ConBreak();
            ConPuts("L: ");
            ConPutsName("", item ? item : "(root)");
            ConBreak();
        }

        if (!item) {
            MapRootMarker(&dir);
        } else if (item[0] != '\0' && item[1] == ':') {
            EnterDirItem(dir, item);
        } else if (AbortConfirmed()) {
            ExitCode = FatalStatus;
            break;
        } else {
            TransferHint = AwaitLookAhead(position);
            TransferNameItem(dir, item);
            TransferHint = nullptr;
            FinishLookAhead(position);
        }
    }
    // A q, an Abort or the end: nothing prepared ahead is left behind.
    StopLookAhead();
}
