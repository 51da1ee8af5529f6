// placeholder until the directory search lands
#include "platform/os.h"
uint32_t DosFindFirst(const char*, uint32_t*, uint32_t, FileFindBuf3*, uint32_t, uint32_t*, uint32_t) { return ErrorNoMoreFiles; }
uint32_t DosFindNext(uint32_t, FileFindBuf3*, uint32_t, uint32_t*) { return ErrorNoMoreFiles; }
uint32_t DosFindClose(uint32_t) { return 0; }
