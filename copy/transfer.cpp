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
#include "platform/settings.h"
#include "platform/libc.h"
#include "platform/os.h"

namespace {

enum UndoKind { UndoNone, UndoRemove, UndoReport };

// One file's values, fresh for every TransferFile.
struct Transfer {
    FileStatus src;
    FileStatus dest;
    bool destExists;
    UndoKind undo;
};

// The destination directory last found present.
std::string KnownDestDir;

// Set when this file's transfer asked a question: the user may have taken
// any time over it.
bool Asked;

uint8_t AskUser(const char* text)
{
    Asked = true;
    return AskYNQ(text);
}

// Takes a y/n/q answer: q also ends the walk after this file.
bool AnsweredYes(uint8_t answer)
{
    if (answer == 'q') QuitRequested = true;
    return answer == 'y';
}

// The directory part of the destination full path: up to its last
// backslash, keeping that backslash after a drive colon; after the colon
// when there is no backslash; the whole path when there is neither.
void DestDirPart(char* dir)
{
    snprintf(dir, PathMax, "%s", DestFullPath);
    char* slash = strrchr(dir, '\\');
    if (slash) {
        if (slash > dir && slash[-1] == ':')
            slash[1] = '\0';
        else
            *slash = '\0';
        return;
    }
    char* colon = strchr(dir, ':');
    if (colon) colon[1] = '\0';
}

// Source time less destination time, taken as none when the destination's
// file system keeps times too coarse to tell them apart (FAT: 2 seconds).
// Only a difference below the coarsest step asks for the step.
int64_t TimeDifference(const Transfer& t)
{
    int64_t diff = t.src.mtime - t.dest.mtime;
    if (diff == 0 || diff >= TimeStepMax || diff <= -TimeStepMax) return diff;
    int64_t step = QueryTimeStep(DestFullPath);
    return diff < step && -diff < step ? 0 : diff;
}

// A file that would need a directory made, or a read-only destination made
// writable, on a file system mounted read-only: said at once, no question.
bool RefuseWriteProtected()
{
    if (!IsWriteProtected(DestFullPath)) return false;
    ReportOsError("copy", DestFullPath, ErrorWriteProtect);
    return true;
}

XferState Check(Transfer& t)
{
    ConPutsName("", SrcFullPath);
    if (GetFileStatus(SrcFullPath, &t.src) != 0) {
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
    if (GetFileStatus(DestFullPath, &t.dest) != 0) {
        if (GetErrorNumber() != ENOENT) {
            ReportError("stat", DestFullPath);
            return XferDone;
        }
        if (UpdateOnly) return XferDone;
        char dir[PathMax];
        DestDirPart(dir);
        // The files of one directory item share their directory: once seen
        // (or made), it is not looked up again for each of them.
        if (KnownDestDir == dir || IsDirectory(dir)) {
            KnownDestDir = dir;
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
        if (MakeDestDirs(DestFullPath) != 0) {
            ReportError("mkdir", DestFullPath);
            return XferDone;
        }
        KnownDestDir = dir;
        return XferConfirm;
    }

    t.destExists = true;
    int64_t diff = TimeDifference(t);
    if (diff > 0) return XferConfirm;
    if (diff < 0) {
        if (DebugTrace) {
            ConBreak();
            ErrPrintf("Src: %s", FormatDateText(t.src.mtime));
            ErrPrintf("Dest: %s", FormatDateText(t.dest.mtime));
        }
        ConPuts(" Destination newer than source.");
        return XferInconsistent;
    }
    if (t.src.size != t.dest.size) {
        ConPuts(" Sizes do not match.");
        return XferInconsistent;
    }
    if (!CompareContents) return XferSame;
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

XferState Copy(Transfer& t)
{
    // The copy service renames the copy over the old destination, so a
    // read-only one needs no change of permission, and a run killed at any
    // point leaves it read-only.
    if (t.destExists && !(t.dest.mode & ModeWrite)) {
        if (RefuseWriteProtected()) return XferDone;
        if (!OverwriteReadOnly && !AnsweredYes(AskUser("Read/only, overwrite"))) return XferDone;
    }

    t.undo = UndoNone;
    uint32_t code = DosCopy(SrcFullPath, DestFullPath, DcpyExisting);
    EraseCopyProgress();
    if (code != NoError) {
        ReportOsError("copy", DestFullPath, code);
        if (code == ErrorSharingBufferExceeded || code == ErrorDiskFull) t.undo = UndoReport;
        return XferCleanup;
    }

    t.undo = UndoRemove;
    // After a question the copy may hold a later version of the source
    // than the one first looked at: carry that version's time and state.
    FileStatus copied;
    if (Asked && GetFileStatus(SrcFullPath, &copied) == 0) t.src = copied;
    // Setting the time needs no write permission here, so a read-only copy
    // is never made writable for it.
    if (SetFileTimes(DestFullPath, t.src.mtime, t.src.mtime) != 0) {
        ReportError("utime", DestFullPath);
        return XferCleanup;
    }
    if (!t.destExists) t.dest.mode = t.src.mode;
    // The copy carries the source's read-only state, so a destination that
    // is to end in the source's state already is.
    bool alreadyRight = (t.src.mode & ModeWrite) == (t.dest.mode & ModeWrite);
    if (!alreadyRight && SetFileMode(DestFullPath, t.dest.mode & (ModeRead | ModeWrite)) != 0) {
        ReportError("chmod", DestFullPath);
        return XferCleanup;
    }
    ConPuts(t.destExists ? " copied" : " created");
    return XferDone;
}

XferState Cleanup(const Transfer& t)
{
    CloseCopyHandle(&DestHandle, DestFullPath);
    // A destination already gone (its directory renamed meanwhile) needs no
    // removal; one whose path now leads through a link or a file (its
    // directory swapped meanwhile) can not be reached, which is that file's
    // trouble alone. Any other failed removal ends the run.
    bool unreachable = false;
    if (t.undo == UndoRemove && RemoveFile(DestFullPath) != 0) {
        int err = GetErrorNumber();
        unreachable = err == ELOOP || err == ENOTDIR;
        if (unreachable)
            ReportError("unlink", DestFullPath);
        else if (err != ENOENT)
            FatalError("unlink", DestFullPath);
    }
    // " deleted" only when the destination is really gone: a destination
    // removed here, or one that existed and a failed copy took away. The
    // copy service keeps an old destination, so after a failed copy this
    // is written only if something else removed it.
    bool gone = false;
    if (t.undo == UndoRemove) {
        gone = !unreachable;
    } else if (t.undo == UndoReport && t.destExists) {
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

// The source directory that the destination directory path[0..cut) stands
// for, copied into model; false when it has none (a part of DestPath, or a
// path other than the walker's). Below DestPath the destination's directory
// part ends in the same text as the source's.
bool SourceDirFor(const char* path, size_t cut, char* model)
{
    size_t base = strlen(DestPath);
    if (path != DestFullPath || cut < base || cut > DestDirLen) return false;
    size_t tail = DestDirLen - cut;
    if (tail > SrcDirLen || SrcDirLen - tail < 3) return false;
    size_t length = SrcDirLen - tail;
    if (SrcFullPath[length] != '\\') return false;
    memcpy(model, SrcFullPath, length);
    model[length] = '\0';
    return true;
}

} // namespace

void TransferFile()
{
    Transfer t = {};
    Asked = false;
    XferState state = XferCheck;
    while (state != XferDone) {
        switch (state) {
        case XferCheck: state = Check(t); break;
        case XferConfirm: state = Confirm(t); break;
        case XferInconsistent: state = Inconsistent(); break;
        case XferSame:
            ConPuts(" OK");
            state = XferDone;
            break;
        case XferCopy: state = Copy(t); break;
        case XferCleanup: state = Cleanup(t); break;
        default: Fatal("CopyFiles case");
        }
    }
}

int MakeDestDirs(char* path)
{
    // Past the drive and root in front, so every directory after them is
    // made, whatever form the path has.
    size_t i = 0;
    if (path[0] != '\0' && path[1] == ':')
        i = path[2] == '\\' ? 3 : 2;
    else if (path[0] == '\\')
        i = 1;

    // mark: 3 once the component holds anything but one or two dots.
    int mark = 0;
    char model[PathMax];
    for (; path[i] != '\0'; ++i) {
        if (path[i] != '\\') {
            if (mark < 3) mark = path[i] == '.' ? mark + 1 : 3;
            continue;
        }
        if (mark == 3) {
            // A directory made for a source directory gets its permission
            // bits: a private source stays private.
            bool hasModel = SourceDirFor(path, i, model);
            path[i] = '\0';
            int result = MakeDirectoryLike(path, hasModel ? model : nullptr);
            int err = GetErrorNumber();
            path[i] = '\\';
            if (result != 0 && err == ENOENT) return 1;
        }
        mark = 0;
    }
    return 0;
}

void ResetTransfer()
{
    KnownDestDir.clear();
    Asked = false;
}
