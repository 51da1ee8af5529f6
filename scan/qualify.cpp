// placeholder
#include "scan/qualify.h"
int16_t QualifyPath(char*, uint16_t, const char*) { return QualifyBadDrive; }
