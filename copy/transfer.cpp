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
#include "copy/makedirs.h"
#include "scan/leftout.h"
#include "platform/settings.h"
#include "platform/libc.h"
#include "platform/os.h"

namespace {

// The destination directory last found present.
std::string KnownDestDir;

// The question to make the directories of the file in hand's directory item
// was answered no: the files after it there are left by that answer too.
bool MkDirRefused;

// Asks text; the answer is taken by AnsweredYes.
uint8_t AskUser(FileTransfer& t, const char* text)
{
    // -l shows the question and goes on as a y would, reading no key.
    (ListOnly ? t.listed : t.asked) = true;
    return AskOrShowYNQ(text);
}

// Takes a y/n/q answer: q also ends the walk after this file.
bool AnsweredYes(uint8_t answer)
{
    if (answer == 'q') QuitRequested = true;
    return answer == 'y';
}

// Asks text: true for a y. Any other answer (n, q, none at the end of the
// input) leaves the file as it is, and the summary counts it so.
bool Granted(FileTransfer& t, const char* text)
{
    if (AnsweredYes(AskUser(t, text))) return true;
    t.outcome = OutcomeAnswered;
    return false;
}

// A file that would need a directory made, or a read-only destination made
// writable, on a file system mounted read-only: said at once, no question.
bool RefuseWriteProtected()
{
    if (!IsWriteProtected(DestFullPath)) return false;
    ReportOsError("copy", DestFullPath, ErrorWriteProtect);
    return true;
}

// The destination's status into t.dest. 0, 1 when there is no such file,
// -1 when the look-up failed (errno).
int DestStatus(FileTransfer& t)
{
    if (t.found) {
        if (t.found->destError != 0) {
            SetErrorNumber(t.found->destError);
            return -1;
        }
        if (t.found->destMissing) return 1;
        t.dest = t.found->dest;
        return 0;
    }
    if (GetFileStatus(DestFullPath, &t.dest) == 0) return 0;
    return GetErrorNumber() == ENOENT ? 1 : -1;
}

// The destination directory dir is there: the files of one directory item
// share it, so it is not looked up again for each of them. True when it is
// news.
bool KnowDestDir(const char* dir)
{
    if (KnownDestDir == dir) return false;
    KnownDestDir = dir;
    return true;
}

// True when the engine's directories for the file could not be made: the
// error number is set for the report.
bool MkdirFailed(FileTransfer& t)
{
    if (t.mkdirError == 0) return false;
    SetErrorNumber(t.mkdirError);
    t.mkdirError = 0;
    return true;
}

// Under -a, the targets of a source link and its destination link compared
// into look. false when one could not be read, which has been reported.
bool LookAtLinks(PairLook* look)
{
    char src[PathMax], dest[PathMax];
    if (ReadLinkTarget(SrcFullPath, src, sizeof src) < 0) {
        ReportError("stat", SrcFullPath);
        return false;
    }
    if (ReadLinkTarget(DestFullPath, dest, sizeof dest) < 0) {
        ReportError("stat", DestFullPath);
        return false;
    }
    look->link = strcmp(src, dest) == 0 ? LinkSameTarget : LinkOtherTarget;
    return true;
}

// The state after a missing destination's directory was found or made.
XferState DirFound(const char* dir)
{
    KnowDestDir(dir);
    return XferConfirm;
}

XferState Check(FileTransfer& t, TransferStop* stop)
{
    // Done by the engine, or to be: the directories are its to make.
    bool engines = t.done || t.workAhead || t.mkdirError != 0 || t.copyCode != NoError;
    // Looked at again (what was found ahead went stale): the paths are
    // shown already.
    bool shown = t.shown;
    // The source's status before its line: a file that is not copied for
    // its kind gets no line of its own.
    int srcRead = 0;
    int srcError = 0;
    if (t.found) {
        t.src = t.found->src;
        srcError = t.found->srcError;
        srcRead = srcError != 0 ? -1 : 0;
    } else {
        srcRead = GetSourceStatus(SrcFullPath, &t.src);
        srcError = GetErrorNumber();
    }
    if (srcRead == 0 && (t.src.mode & ModeLinkDenied)) {
        NoteLeftOut(SrcFullPath, EntryLinkDenied);
        return XferDone;
    }
    // -q: the line is shown only once it is known not to end in " OK".
    if (!shown && Quiet) ConHoldLine();
    if (!shown) ConPutsName("", SrcFullPath);
    if (srcRead != 0) {
        SetErrorNumber(srcError);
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
    if (!shown) ConPutsName(" ==> ", DestFullPath);
    t.shown = true;

    t.destExists = false;
    int destFound = DestStatus(t);
    if (destFound < 0) {
        ReportError("stat", DestFullPath);
        return XferDone;
    }
    PairLook look;
    if (t.found) look = *t.found;
    look.src = t.src;
    look.destMissing = destFound > 0;
    look.dest = t.dest;
    char dir[PathMax];
    dir[0] = '\0';
    if (look.destMissing && !UpdateOnly) {
        DestDirPart(DestFullPath, dir);
        look.dirPresent = KnownDestDir == dir || look.dirPresent || (!engines && IsDirectory(dir));
    }
    if (look.link == LinkNotRead && AreBothLinks(look) && !LookAtLinks(&look)) return XferDone;
    PairNeed need = DecidePair(look, DestFullPath);
    t.destExists = !look.destMissing;
    switch (need) {
    case NeedNothing: return XferDone;
    case NeedCreate: return DirFound(dir);
    case NeedDirectory:
        if (NeverMkDir) return XferDone;
        if (!engines && RefuseWriteProtected()) return XferDone;
        if (!MkDirAllowed) {
            if (MkDirRefused) t.outcome = OutcomeAnswered;
            t.rejected = engines;
            return XferDone;
        }
        MkDirAllowed = false;
        MkDirRefused = false;
        if (!AutoMkDir) {
            ConBreak();
            MkDirRefused = !Granted(t, "Make destination directories");
            ConBreak();
            if (MkDirRefused) return XferDone;
        }
        // -l: the directory a run would make counts as there for the files
        // below it.
        if (ListOnly) {
            KnowDestDir(dir);
            return XferConfirm;
        }
        if (engines ? MkdirFailed(t)
                    : MakeDestDirs(DestFullPath, {SrcFullPath, SrcDirLen, DestDirLen}) != 0) {
            ReportError("mkdir", DestFullPath);
            return XferDone;
        }
        return DirFound(dir);
    case NeedUpdate: return XferConfirm;
    case NeedNewerDest:
        if (DebugTrace) {
            ConBreak();
            ErrPrintf("Src: %s", FormatDateText(t.src.mtime));
            ErrPrintf("Dest: %s", FormatDateText(t.dest.mtime));
        }
        ConPuts(" Destination newer than source.");
        return XferInconsistent;
    case NeedSizes: ConPuts(" Sizes do not match."); return XferInconsistent;
    case NeedLink: ConPuts(DestLinkReason); return XferInconsistent;
    case NeedLinkTarget: ConPuts(LinkTargetReason); return XferInconsistent;
    case NeedNotLink: ConPuts(DestNotLinkReason); return XferInconsistent;
    case NeedDirInWay:
        ReportReason("copy", DestFullPath, "A directory is in the way");
        return XferDone;
    case NeedContent:
        if (look.compare == CompareDiffer) ConPuts(" Content does not match.");
        return XferInconsistent;
    case NeedSame: return XferSame;
    case NeedCompare: break;
    }
    (void)stop;
    ErrFlushBeforeWait(t.src.size);
    return CompareFiles(SrcFullPath, DestFullPath);
}

XferState Confirm(FileTransfer& t)
{
    if (!PromptEach) {
        // The line shows while a long copy runs.
        ErrFlushBeforeWait(t.src.size);
        return XferCopy;
    }
    return Granted(t, t.destExists ? "Copy" : "Create") ? XferCopy : XferDone;
}

XferState Inconsistent(FileTransfer& t)
{
    if (OverwriteInconsistent) return XferCopy;
    if (NoOverwriteInconsistent) return XferDone;
    return Granted(t, "Overwrite") ? XferCopy : XferDone;
}

// A copy that failed for want of room, which copies held ahead may take.
bool IsNoRoom(uint32_t code)
{
    return code == ErrorDiskFull || code == ErrorDiskQuota || code == ErrorFileTooLarge ||
           code == ErrorTooManyOpenFiles;
}

// The copy's failure reported; the clean-up follows.
XferState CopyFailed(FileTransfer& t, uint32_t code)
{
    ReportOsError("copy", DestFullPath, code);
    if (code == ErrorSharingBufferExceeded || code == ErrorDiskFull) t.undo = UndoReport;
    return XferCleanup;
}

// Under -m, a destination directory that vanished since it was found (a
// run beside this one removed it) is made again, once.
bool MadeAgain(FileTransfer& t, uint32_t code)
{
    if (code != ErrorPathNotFound || !AutoMkDir || NeverMkDir || t.retried) return false;
    t.retried = true;
    return MakeDestDirs(DestFullPath, {SrcFullPath, SrcDirLen, DestDirLen}) == 0;
}

// The verdict of a file copied (or, under -l, to be).
XferState Copied(FileTransfer& t)
{
    ConPuts(t.destExists ? " copied" : " created");
    t.outcome = t.destExists ? OutcomeCopied : OutcomeCreated;
    return XferDone;
}

// -l: the copy a run would make, said and not made; after a question the
// line ends there.
XferState ListCopy(FileTransfer& t)
{
    if (t.destExists && !(t.dest.mode & ModeWrite)) {
        if (RefuseWriteProtected()) return XferDone;
        if (!OverwriteReadOnly) AskUser(t, "Read/only, overwrite");
    }
    return t.listed ? XferDone : Copied(t);
}

XferState Copy(FileTransfer& t, TransferStop* stop)
{
    if (ListOnly) return ListCopy(t);
    t.undo = UndoNone;
    if (t.done) {
        EraseCopyProgress();
        return Copied(t);
    }
    // The engine copies it: that copy is waited for.
    if (t.workAhead) {
        *stop = TransferAwaitsWork;
        return XferCopy;
    }
    // The engine's directories or copy failed: reported as the walker's
    // own would have been; no room, or a directory gone under -m, has the
    // walker try again itself.
    if (MkdirFailed(t)) {
        ReportError("mkdir", DestFullPath);
        return XferDone;
    }
    if (t.copyCode != NoError) {
        uint32_t code = t.copyCode;
        // No room while copies ahead may hold some: the walker has them
        // taken back and, when any were, tries again itself.
        if (IsNoRoom(code) && !t.roomMade) {
            *stop = TransferNoRoom;
            return XferCopy;
        }
        t.copyCode = NoError;
        if (!MadeAgain(t, code)) {
            EraseCopyProgress();
            if (t.copyStep == StepData) return CopyFailed(t, code);
            SetErrorNumber(t.copyErrno);
            ReportError(t.copyStep == StepMode ? "chmod" : "utime", DestFullPath);
            return XferCleanup;
        }
    }
    // The copy service renames the copy over the old destination, so a
    // read-only one needs no change of permission, and a run killed at any
    // point leaves it read-only.
    if (t.destExists && !(t.dest.mode & ModeWrite) && !t.writeGranted) {
        if (RefuseWriteProtected()) return XferDone;
        if (!OverwriteReadOnly && !Granted(t, "Read/only, overwrite")) return XferDone;
    }
    t.writeGranted = true;

    // The copy ends read-only exactly when the old destination was, or,
    // for a new one, when the source is; it carries the time of the source
    // it copies (after a question, a later version than the one looked at).
    // Its name is given once the old destination is seen to be the one
    // looked at: one saved meanwhile is put back, and reported busy.
    CopyInPlan plan;
    plan.targetMissing = !t.destExists;
    plan.target = t.dest;
    plan.readOnly = !((t.destExists ? t.dest.mode : t.src.mode) & ModeWrite);
    CopyAhead result;
    uint32_t code = CopyFileTo(SrcFullPath, DestFullPath, plan, &result);
    if (MadeAgain(t, code)) code = CopyFileTo(SrcFullPath, DestFullPath, plan, &result);
    // No room while copies ahead may hold some: the walker has them taken
    // back and comes back here, to try again or to report it.
    if (IsNoRoom(code) && !t.roomMade) {
        t.copyCode = code;
        t.copyStep = result.failedStep;
        t.copyErrno = result.failedErrno;
        *stop = TransferNoRoom;
        return XferCopy;
    }
    EraseCopyProgress();
    if (code == NoError) return Copied(t);
    // The time and read-only state go on the copy before it has the
    // destination's name: when either fails, the old destination is still
    // there as it was, and nothing needs removing.
    if (result.failedStep == StepData) return CopyFailed(t, code);
    SetErrorNumber(result.failedErrno);
    ReportError(result.failedStep == StepMode ? "chmod" : "utime", DestFullPath);
    return XferCleanup;
}

XferState Cleanup(const FileTransfer& t)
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

void ShowTransferPaths(FileTransfer* t)
{
    if (Quiet) ConHoldLine();
    ConPutsName("", SrcFullPath);
    ConPutsName(" ==> ", DestFullPath);
    t->shown = true;
}

TransferStop TransferFile(FileTransfer* t)
{
    TransferStop stop = TransferOver;
    while (t->state != XferDone && stop == TransferOver) {
        switch (t->state) {
        case XferCheck:
            t->state = Check(*t, &stop);
            // The verdict is not " OK": a line held under -q is shown.
            if (t->state != XferSame && t->state != XferCheck) ConReleaseLine();
            break;
        case XferConfirm: t->state = Confirm(*t); break;
        case XferInconsistent: t->state = Inconsistent(*t); break;
        case XferSame:
            // A line held under -q goes; one already shown (the progress
            // of a long comparison) is ended as usual.
            if (!ConDropLine()) ConPuts(" OK");
            t->outcome = OutcomeOk;
            t->state = XferDone;
            break;
        case XferCopy: t->state = Copy(*t, &stop); break;
        case XferCleanup: t->state = Cleanup(*t); break;
        default: Fatal("CopyFiles case");
        }
    }
    return stop;
}

void ResetTransfer()
{
    KnownDestDir.clear();
    MkDirRefused = false;
}
