// placeholder: copies nothing yet
#include "copy/copyfiles.h"
char SrcFullPath[PathMax];
uint32_t SrcDirLen;
char DestFullPath[PathMax];
uint32_t DestDirLen;
bool MkDirAllowed = true;
bool QuitRequested;
int SrcHandle = -1;
int DestHandle = -1;
void CopyFiles() {}
