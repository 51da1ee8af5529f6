#include "tests/e2e.h"
const char* TresynBinary() { return TRESYN_BINARY; }
RunResult RunTresyn(const RunSpec&) { return RunResult{}; }
