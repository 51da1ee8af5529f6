// placeholder until the console writer lands
#include "console/conout.h"
uint16_t ConColumn;
void ConPutc(uint8_t) {}
void ConBreak() {}
void ConPuts(const char*) {}
