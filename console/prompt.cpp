// placeholder
#include "console/prompt.h"
uint8_t AskYNQ(const char*) { return 'q'; }
