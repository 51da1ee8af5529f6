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
#include "copy/transfer.h"
#include "platform/settings.h"
#include "platform/os.h"
#include "scan/dynarray.h"
#include "scan/scansrc.h"

namespace {

constexpr size_t PathChars = PathMax - 1; // characters a full path holds

// Where SrcRoot lies in the group's first directory item under
// CopyCurrentTree: at the start of its last component.
size_t CurrentTreeRoot(const char* dir)
{
    size_t i = strlen(dir);
    int count = 2;
    while (i > 0) {
        if (dir[i] == '\\' && --count == 0) return i + 1;
        --i;
    }
    Fatal("Current SrcRoot");
}

// The start of the component of dir that holds its first wildcard, or -1.
// Only the source root of a source with a wildcard directory holds one
// (E:\proj*\): the scanner never lists a name with '*' or '?'.
long WildComponentStart(const char* dir)
{
    const char* wild = strpbrk(dir, "*?");
    if (wild == nullptr) return -1;
    const char* start = wild;
    while (start > dir && start[-1] != '\\' && start[-1] != ':')
        --start;
    return static_cast<long>(start - dir);
}

// The offset in the group's first directory item at which its mapped part
// begins under the tree mode. For a source with a wildcard directory every
// directory of the group lies below the part before the wildcard component,
// and each matched directory keeps its own name: cut before it, under -R and
// -C alike.
size_t SrcRootOffset(const char* dir)
{
    long wild = WildComponentStart(dir);
    switch (idCopyHow) {
    case CopyFullTree: return dir[2] == '\\' ? 3 : 2;
    case CopyFlatten: return 0;
    case CopyRelativeTree: return wild >= 0 ? static_cast<size_t>(wild) : strlen(dir);
    case CopyCurrentTree: return wild >= 0 ? static_cast<size_t>(wild) : CurrentTreeRoot(dir);
    default: Fatal("idCopyHow");
    }
}

// Copies count bytes of text to buffer at offset, as much as fits, and
// terminates. True when all of it fitted in PathChars characters.
bool ClipInto(char* buffer, size_t offset, const char* text, size_t count)
{
    if (offset > PathChars) offset = PathChars;
    size_t room = PathChars - offset;
    size_t taken = count < room ? count : room;
    memcpy(buffer + offset, text, taken);
    buffer[offset + taken] = '\0';
    return taken == count;
}

// The directory item in hand; its text lives as long as the list does.
struct DirInHand {
    const char* item = nullptr;
    size_t length = 0;
    bool srcRootSet = false; // cleared by a root marker
    size_t srcRoot = 0;
    bool fits = true; // the directory parts fit their buffers
};

// A directory item: sets the directory parts of both full paths, placing
// the source root at the group's first one.
void EnterDirItem(DirInHand& dir, const char* item)
{
    dir.item = item;
    dir.length = strlen(item);
    dir.fits = ClipInto(SrcFullPath, 0, item, dir.length);
    SrcDirLen = static_cast<uint32_t>(dir.length < PathChars ? dir.length : PathChars);
    if (idCopyHow > CopyCurrentTree) Fatal("idCopyHow");
    if (!dir.srcRootSet) {
        dir.srcRoot = SrcRootOffset(item);
        dir.srcRootSet = true;
    }
    size_t destLen = strlen(DestPath);
    dir.fits = ClipInto(DestFullPath, 0, DestPath, destLen) && dir.fits;
    if (idCopyHow != CopyFlatten && dir.srcRoot < dir.length) {
        size_t mapped = dir.length - dir.srcRoot;
        dir.fits = ClipInto(DestFullPath, destLen, item + dir.srcRoot, mapped) && dir.fits;
        destLen += mapped;
    }
    DestDirLen = static_cast<uint32_t>(destLen < PathChars ? destLen : PathChars);
    MkDirAllowed = true;
}

// A name item: the transfer of one file, or the report that its paths do not
// fit.
void TransferNameItem(const DirInHand& dir, const char* item)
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
    }
    CloseCopyHandle(&SrcHandle, SrcFullPath);
    CloseCopyHandle(&DestHandle, DestFullPath);
    ConBreak();
}

// A key waiting offers the Abort question. True when it was confirmed.
bool AbortConfirmed()
{
    if (!KbdKeyWaiting()) return false;
    ConBreak();
    if (AskYNQ("Abort") != 'y') return false;
    ConBreak();
    return true;
}

} // namespace

void CopyFiles()
{
    ShowCopiesOnLine();
    DirInHand dir;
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
            dir.srcRootSet = false;
        } else if (item[0] != '\0' && item[1] == ':') {
            EnterDirItem(dir, item);
        } else if (AbortConfirmed()) {
            ExitCode = FatalStatus;
            return;
        } else {
            TransferNameItem(dir, item);
        }
    }
}
