// placeholder
#include "driver/driver.h"
#include "console/report.h"
#include "driver/settings.h"
#include "platform/libc.h"
void ParseCommandLine(int, char**) {}
void Usage(const char*, ...) { ExitProcess(255); }
int FinalStatus() { return ExitCode ? ExitCode : ReportCount ? 1 : 0; }
