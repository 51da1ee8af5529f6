// placeholder
#include "console/report.h"
#include "platform/libc.h"
uint32_t ReportCount;
char* ErrnoText(char* b) { b[0] = 0; return b; }
void ReportError(const char*, const char*) { ++ReportCount; }
void ReportReason(const char*, const char*, const char*) { ++ReportCount; }
void ReportOsError(const char*, const char*, uint32_t) { ++ReportCount; }
void Fatal(const char*, ...) { ExitProcess(FatalStatus); }
void FatalError(const char*, const char*) { ExitProcess(FatalStatus); }
