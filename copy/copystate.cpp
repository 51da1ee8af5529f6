// The copy phase's shared state, and the closing of the comparison handles
// that the walker, the transfer and the comparison all do.
#include "copy/copystate.h"

#include "console/report.h"

char SrcFullPath[PathMax];
uint32_t SrcDirLen;
char DestFullPath[PathMax];
uint32_t DestDirLen;
bool MkDirAllowed = true;
bool QuitRequested = false;
int SrcHandle = -1;
int DestHandle = -1;

bool CloseCopyHandle(int* handle, const char* path)
{
    if (*handle < 0) return true;
    int result = CloseFile(*handle);
    *handle = -1;
    if (result == 0) return true;
    ReportError("close", path);
    return false;
}

void ResetCopyState()
{
    if (SrcHandle >= 0) CloseFile(SrcHandle);
    if (DestHandle >= 0) CloseFile(DestHandle);
    SrcFullPath[0] = '\0';
    SrcDirLen = 0;
    DestFullPath[0] = '\0';
    DestDirLen = 0;
    MkDirAllowed = true;
    QuitRequested = false;
    SrcHandle = -1;
    DestHandle = -1;
}
