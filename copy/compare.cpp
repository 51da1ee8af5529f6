// placeholder
#include "copy/compare.h"
char* SrcBuf;
char* DestBuf;
XferState CompareFiles(const char*, const char*) { return XferDone; }
