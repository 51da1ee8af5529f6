// placeholder until the copy service lands
#include "platform/os.h"
uint32_t DosCopy(const char*, const char*, uint32_t) { return ErrorAccessDenied; }
void SetCopyWriteLimit(long long) {}
