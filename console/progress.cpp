// placeholder
#include "console/progress.h"
int64_t ProgressStart;
int64_t ProgressLastTime;
uint32_t ProgressLastCount;
void ShowScanProgress(int) {}
