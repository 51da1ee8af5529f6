// placeholder until the message texts land
#include "platform/os.h"
uint32_t DosGetMessage(const char* const*, uint32_t, char*, uint32_t, uint32_t, const char*, uint32_t*) { return ErrorMrMidNotFound; }
