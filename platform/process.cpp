// placeholder until the process set-up lands
#include "platform/os.h"
#include "platform/internal.h"
void StartPlatform() {}
void HoldTempFile(const char*) {}
