// The copy-list walker: keeps the current source directory and the
// destination directory it maps to, and runs the transfer on every file.
#include "copy/copyfiles.h"

#include <cerrno>
#include <cstring>

#include "console/conout.h"
#include "console/prompt.h"
#include "console/report.h"
#include "copy/transfer.h"
#include "driver/settings.h"
#include "platform/os.h"
#include "scan/dynarray.h"

char SrcFullPath[PathMax];
uint32_t SrcDirLen;
char DestFullPath[PathMax];
uint32_t DestDirLen;
bool MkDirAllowed = true;
bool QuitRequested = false;
int SrcHandle = -1;
int DestHandle = -1;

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

size_t PlaceSrcRoot(const char* dir)
{
    switch (idCopyHow) {
    case CopyFullTree: return dir[2] == '\\' ? 3 : 2;
    case CopyFlatten: return 0;
    case CopyRelativeTree: return strlen(dir);
    case CopyCurrentTree: return CurrentTreeRoot(dir);
    default: Fatal("idCopyHow");
    }
}

// Copies count bytes of text to buffer at offset, as much as fits, and
// terminates. True when all of it fitted in PathChars characters.
bool PutText(char* buffer, size_t offset, const char* text, size_t count)
{
    if (offset > PathChars) offset = PathChars;
    size_t room = PathChars - offset;
    size_t taken = count < room ? count : room;
    memcpy(buffer + offset, text, taken);
    buffer[offset + taken] = '\0';
    return taken == count;
}

} // namespace

bool CloseCopyHandle(int* handle, const char* path)
{
    if (*handle < 0) return true;
    int result = CloseFile(*handle);
    *handle = -1;
    if (result == 0) return true;
    ReportError("close", path);
    return false;
}

void CopyFiles()
{
    // The directory item in hand; its text lives as long as the list does.
    const char* dirItem = nullptr;
    size_t dirItemLen = 0;
    bool srcRootSet = false;
    size_t srcRoot = 0;
    bool dirFits = true; // the directory parts fit their buffers

    for (uint32_t position = 0; position < FileList.count && !QuitRequested; ++position) {
        const char* const* element =
            static_cast<const char* const*>(DynArrayGet(&FileList, position));
        const char* item = element ? *element : nullptr;

        if (DebugTrace) {
            ConBreak();
            ConPuts("L: ");
            ConPuts(item ? item : "(root)");
            ConBreak();
        }

        if (!item) {
            srcRootSet = false;
            continue;
        }

        if (item[0] != '\0' && item[1] == ':') {
            dirItem = item;
            dirItemLen = strlen(item);
            dirFits = PutText(SrcFullPath, 0, item, dirItemLen);
            SrcDirLen = static_cast<uint32_t>(dirItemLen < PathChars ? dirItemLen : PathChars);
            if (idCopyHow > CopyCurrentTree) Fatal("idCopyHow");
            if (!srcRootSet) {
                srcRoot = PlaceSrcRoot(item);
                srcRootSet = true;
            }
            size_t destLen = strlen(DestPath);
            dirFits = PutText(DestFullPath, 0, DestPath, destLen) && dirFits;
            if (idCopyHow != CopyFlatten && srcRoot < dirItemLen) {
                size_t mapped = dirItemLen - srcRoot;
                dirFits = PutText(DestFullPath, destLen, item + srcRoot, mapped) && dirFits;
                destLen += mapped;
            }
            DestDirLen = static_cast<uint32_t>(destLen < PathChars ? destLen : PathChars);
            MkDirAllowed = true;
            continue;
        }

        // A name item.
        if (KbdKeyWaiting()) {
            ConBreak();
            if (AskYNQ("Abort") == 'y') {
                ConBreak();
                ExitCode = FatalStatus;
                return;
            }
        }

        size_t nameLen = strlen(item);
        bool fits = dirFits;
        if (!PutText(SrcFullPath, SrcDirLen, item, nameLen)) fits = false;
        if (!PutText(DestFullPath, DestDirLen, item, nameLen)) fits = false;
        if (fits) {
            TransferFile();
        } else {
            // Too long for the path buffers: say so, with as much of the
            // source path as fits, and go on with the next file.
            if (dirItem) PutText(SrcFullPath, 0, dirItem, dirItemLen);
            PutText(SrcFullPath, dirItem ? dirItemLen : 0, item, nameLen);
            SetErrorNumber(ENAMETOOLONG);
            ReportError("copy", SrcFullPath);
        }

        CloseCopyHandle(&SrcHandle, SrcFullPath);
        CloseCopyHandle(&DestHandle, DestFullPath);
        ConBreak();
    }
}
