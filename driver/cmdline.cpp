// placeholder
#include "driver/cmdline.h"
const char* SwitchArg;
const char* NextArg(int, char**) { return nullptr; }
int GetSwitch(int, char**, const char*) { return -1; }
void ResetCmdLine() {}
