// The per-file decision and transfer: a small state machine that looks at
// both files, asks where the switches leave the choice open, copies, and
// carries the last-write time and the read-only state over.
#include "copy/transfer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "console/conout.h"
#include "console/copyprogress.h"
#include "console/prompt.h"
#include "console/report.h"
#include "copy/compare.h"
#include "copy/copystate.h"
#include "copy/decide.h"
#include "copy/lookahead.h"
#include "copy/makedirs.h"
#include "copy/summary.h"
#include "platform/settings.h"
#include "platform/libc.h"
#include "platform/os.h"

namespace {

enum UndoKind { UndoNone, UndoReport };

// One file's values, fresh for every TransferFile.
struct Transfer {
    FileStatus src;
    FileStatus dest;
    bool destExists;
    UndoKind undo;
    FileOutcome outcome; // what its line said
};

// The destination directory last found present.
std::string KnownDestDir;

// Set when this file's transfer asked a question: the user may have taken
// any time over it.
bool Asked;

// -l: a question was shown for this file; what follows is what a y answer
// leads to, and no verdict is written after it.
bool Listed;

uint8_t AskUser(const char* text)
{
    if (ListOnly) {
        Listed = true;
        ShowQuestion(text);
        return 'y';
    }
    Asked = true;
    uint8_t answer = AskYNQ(text);
    // The user may have taken any time: what was found ahead is stale.
    RedoAhead();
    return answer;
}

// Takes a y/n/q answer: q also ends the walk after this file.
bool AnsweredYes(uint8_t answer)
{
    if (answer == 'q') QuitRequested = true;
    return answer == 'y';
}

// A file that would need a directory made, or a read-only destination made
// writable, on a file system mounted read-only: said at once, no question.
bool RefuseWriteProtected()
{
    if (!IsWriteProtected(DestFullPath)) return false;
    ReportOsError("copy", DestFullPath, ErrorWriteProtect);
    return true;
}

// The destination's status into t.dest, from the hint when a worker read
// it. 0, 1 when there is no such file, -1 when the look-up failed (errno).
int DestStatus(Transfer& t, const LookHint* hint)
{
    if (hint && hint->destKnown) {
        if (hint->destMissing) return 1;
        t.dest = hint->dest;
        return 0;
    }
    if (GetFileStatus(DestFullPath, &t.dest) == 0) return 0;
    return GetErrorNumber() == ENOENT ? 1 : -1;
}

// The destination directory dir is there: the files of one directory item
// share it, so it is not looked up again for each of them, and items ahead
// that found it missing are looked at again.
void KnowDestDir(const char* dir)
{
    if (KnownDestDir == dir) return;
    KnownDestDir = dir;
    NoteDestDirPresent(dir);
}

XferState Check(Transfer& t)
{
    const LookHint* hint = TransferHint;
    // -q: the line is shown only once it is known not to end in " OK".
    if (Quiet) ConHoldLine();
    ConPutsName("", SrcFullPath);
    if (hint && hint->srcKnown) {
        t.src = hint->src;
    } else if (GetFileStatus(SrcFullPath, &t.src) != 0) {
        ReportError("stat", SrcFullPath);
        return XferDone;
    }
    // A directory is never compared, asked about or copied as a file.
    if (t.src.mode & ModeDir) {
        ReportReason("copy", SrcFullPath, "It is a directory, not a file");
        return XferDone;
    }
    // The arrow and the path go out as one piece, so the wrap keeps them
    // together.
    ConPutsName(" ==> ", DestFullPath);

    t.destExists = false;
    int destFound = DestStatus(t, hint);
    if (destFound < 0) {
        ReportError("stat", DestFullPath);
        return XferDone;
    }
    if (destFound > 0) {
        if (UpdateOnly) return XferDone;
        char dir[PathMax];
        DestDirPart(DestFullPath, dir);
        if (KnownDestDir == dir || (hint && hint->dirPresent) || IsDirectory(dir)) {
            KnowDestDir(dir);
            return XferConfirm;
        }
        if (NeverMkDir) return XferDone;
        if (RefuseWriteProtected()) return XferDone;
        if (!MkDirAllowed) return XferDone;
        MkDirAllowed = false;
        if (!AutoMkDir) {
            ConBreak();
            uint8_t answer = AskUser("Make destination directories");
            ConBreak();
            if (!AnsweredYes(answer)) return XferDone;
        }
        // -l: the directory a run would make counts as there for the
        // files below it.
        if (ListOnly) {
            KnownDestDir = dir;
            return XferConfirm;
        }
        if (MakeDestDirs(DestFullPath, {SrcFullPath, SrcDirLen, DestDirLen}) != 0) {
            ReportError("mkdir", DestFullPath);
            return XferDone;
        }
        KnowDestDir(dir);
        return XferConfirm;
    }

    t.destExists = true;
    PairCase found = CaseOfPair(t.src, t.dest, DestFullPath);
    if (found == PairSrcNewer) return XferConfirm;
    if (found == PairDestNewer) {
        if (DebugTrace) {
            ConBreak();
            ErrPrintf("Src: %s", FormatDateText(t.src.mtime));
            ErrPrintf("Dest: %s", FormatDateText(t.dest.mtime));
        }
        ConPuts(" Destination newer than source.");
        return XferInconsistent;
    }
    if (found == PairSizes) {
        ConPuts(" Sizes do not match.");
        return XferInconsistent;
    }
    if (found == PairLink) {
        ConPuts(DestLinkReason);
        return XferInconsistent;
    }
    if (!CompareContents) return XferSame;
    if (hint && hint->workAhead) {
        ErrFlushBeforeWait(t.src.size);
        AwaitWorkAhead(hint);
        EraseCopyProgress();
    }
    if (hint && hint->compare != CompareNotDone) {
        if (hint->compare == CompareEqual) return XferSame;
        if (hint->compare == CompareDiffer) ConPuts(" Content does not match.");
        return XferInconsistent;
    }
    ErrFlushBeforeWait(t.src.size);
    return CompareFiles(SrcFullPath, DestFullPath);
}

XferState Confirm(const Transfer& t)
{
    if (!PromptEach) {
        // The line shows while a long copy runs.
        ErrFlushBeforeWait(t.src.size);
        return XferCopy;
    }
    return AnsweredYes(AskUser(t.destExists ? "Copy" : "Create")) ? XferCopy : XferDone;
}

XferState Inconsistent()
{
    if (OverwriteInconsistent) return XferCopy;
    if (NoOverwriteInconsistent) return XferDone;
    return AnsweredYes(AskUser("Overwrite")) ? XferCopy : XferDone;
}

// Gives the copy a worker prepared the destination's name. The time and
// read-only state are already on it.
XferState CommitPrepared(Transfer& t, LookHint* hint)
{
    t.undo = UndoNone;
    hint->prepared = false;
    EraseCopyProgress();
    uint32_t code = CommitCopy(DestFullPath, &hint->copy, true);
    if (code != NoError) {
        ReportOsError("copy", DestFullPath, code);
        if (code == ErrorSharingBufferExceeded || code == ErrorDiskFull) t.undo = UndoReport;
        return XferCleanup;
    }
    ConPuts(t.destExists ? " copied" : " created");
    t.outcome = t.destExists ? OutcomeCopied : OutcomeCreated;
    return XferDone;
}

// A copy that failed for want of room, which copies held ahead may take.
bool IsNoRoom(uint32_t code)
{
    return code == ErrorDiskFull || code == ErrorDiskQuota || code == ErrorFileTooLarge;
}

// -l: the copy a run would make, said and not made; after a question the
// line ends there.
XferState ListCopy(Transfer& t)
{
    if (t.destExists && !(t.dest.mode & ModeWrite)) {
        if (RefuseWriteProtected()) return XferDone;
        if (!OverwriteReadOnly) AskUser("Read/only, overwrite");
    }
    if (Listed) return XferDone;
    ConPuts(t.destExists ? " copied" : " created");
    t.outcome = t.destExists ? OutcomeCopied : OutcomeCreated;
    return XferDone;
}

XferState Copy(Transfer& t)
{
    LookHint* hint = TransferHint;
    // A question means the user may have taken any time: the copy made
    // ahead may be of an older version of the source than the one now.
    if (hint && hint->workAhead && !Asked) {
        AwaitWorkAhead(hint);
        if (hint->prepared) return CommitPrepared(t, hint);
    }
    // A copy ahead that found no room is retried with nothing held ahead
    // of it, as on one thread.
    if (hint && IsNoRoom(hint->prepareCode)) DiscardAhead();
    if (ListOnly) return ListCopy(t);
    // The copy service renames the copy over the old destination, so a
    // read-only one needs no change of permission, and a run killed at any
    // point leaves it read-only.
    if (t.destExists && !(t.dest.mode & ModeWrite)) {
        if (RefuseWriteProtected()) return XferDone;
        if (!OverwriteReadOnly && !AnsweredYes(AskUser("Read/only, overwrite"))) return XferDone;
    }

    t.undo = UndoNone;
    PreparedCopy copy;
    uint32_t code = PrepareCopy(SrcFullPath, DestFullPath, nullptr, &copy);
    // The walker's own copy (of an item no worker had begun) found no room
    // while copies ahead held some: tried again without them.
    if (IsNoRoom(code) && DiscardAhead())
        code = PrepareCopy(SrcFullPath, DestFullPath, nullptr, &copy);
    EraseCopyProgress();
    if (code != NoError) {
        ReportOsError("copy", DestFullPath, code);
        if (code == ErrorSharingBufferExceeded || code == ErrorDiskFull) t.undo = UndoReport;
        return XferCleanup;
    }
    // After a question the copy may hold a later version of the source
    // than the one first looked at: carry that version's time and state.
    FileStatus copied;
    if (Asked && GetFileStatus(SrcFullPath, &copied) == 0) t.src = copied;
    // The time and read-only state go on the copy before it has the
    // destination's name: when either fails, the old destination is still
    // there as it was, and nothing needs removing.
    if (SetCopyTimes(&copy, t.src.mtime) != 0) {
        ReportError("utime", DestFullPath);
        DiscardCopy(&copy);
        return XferCleanup;
    }
    // The copy ends read-only exactly when the old destination was, or,
    // for a new one, when the source is.
    uint32_t keep = t.destExists ? t.dest.mode : t.src.mode;
    if (SetCopyReadOnly(&copy, !(keep & ModeWrite)) != 0) {
        ReportError("chmod", DestFullPath);
        DiscardCopy(&copy);
        return XferCleanup;
    }
    code = CommitCopy(DestFullPath, &copy, true);
    if (code != NoError) {
        ReportOsError("copy", DestFullPath, code);
        return XferCleanup;
    }
    ConPuts(t.destExists ? " copied" : " created");
    t.outcome = t.destExists ? OutcomeCopied : OutcomeCreated;
    return XferDone;
}

XferState Cleanup(const Transfer& t)
{
    CloseCopyHandle(&DestHandle, DestFullPath);
    // " deleted" only when the destination is really gone: the copy
    // service keeps an old destination, and a copy's time and state are
    // set before it takes its name, so after a failure this is written
    // only if something else removed the destination meanwhile.
    bool gone = false;
    if (t.undo == UndoReport && t.destExists) {
        FileStatus st;
        gone = GetFileStatus(DestFullPath, &st) != 0 && GetErrorNumber() == ENOENT;
    }
    if (gone) {
        ConBreak();
        ConPutsName("", DestFullPath);
        ConPuts(" deleted");
        ConBreak();
    }
    return XferDone;
}

} // namespace

void TransferFile()
{
    Transfer t = {};
    t.outcome = OutcomeLeft;
    Asked = false;
    Listed = false;
    uint32_t reportsBefore = ReportCount;
    XferState state = XferCheck;
    while (state != XferDone) {
        switch (state) {
        case XferCheck:
            state = Check(t);
            if (state != XferSame) ConReleaseLine();
            break;
        case XferConfirm: state = Confirm(t); break;
        case XferInconsistent: state = Inconsistent(); break;
        case XferSame:
            // A line held under -q goes; one already shown (a long
            // comparison's progress) is finished.
            if (!ConDropLine()) ConPuts(" OK");
            t.outcome = OutcomeOk;
            state = XferDone;
            break;
        case XferCopy: state = Copy(t); break;
        case XferCleanup: state = Cleanup(t); break;
        default: Fatal("CopyFiles case");
        }
    }
    // A file written counts as written; any other with a report on its
    // line as failed.
    bool written = t.outcome == OutcomeCreated || t.outcome == OutcomeCopied;
    if (!written && ReportCount != reportsBefore) t.outcome = OutcomeFailed;
    CountOutcome(t.outcome, t.src.size);
}

void ResetTransfer()
{
    KnownDestDir.clear();
    Asked = false;
    Listed = false;
}
