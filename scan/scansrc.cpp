// placeholder: scans nothing yet
#include "scan/scansrc.h"
int16_t ScanDepth;
bool RootPending;
void ScanSource(const char*) {}
int QualifyDir(char* dir, const char*) { dir[0] = 0; return -1; }
