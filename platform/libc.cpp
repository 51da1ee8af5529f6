// placeholder until the C-library layer lands
#include "platform/libc.h"
#include <cerrno>
#include <cstdlib>
#include <cstring>
int GetFileStatus(const char*, FileStatus*) { errno = ENOENT; return -1; }
bool IsDirectory(const char*) { return false; }
int SetFileMode(const char*, uint32_t) { return -1; }
int SetFileTimes(const char*, int64_t, int64_t) { return -1; }
int MakeDirectory(const char*) { return -1; }
int RemoveFile(const char*) { return -1; }
int OpenForRead(const char*) { return -1; }
int OpenResponseFile(const char*) { return -1; }
int32_t ReadFile(int, void*, int32_t) { return -1; }
int CloseFile(int) { return -1; }
int64_t GetClock() { return 0; }
void SetTestClock(int64_t (*)()) {}
const char* FormatDateText(int64_t) { return "Thu Jan  1 00:00:00 1970\n"; }
int GetErrorNumber() { return errno; }
void SetErrorNumber(int e) { errno = e; }
const char* GetErrorText(int e) { return strerror(e); }
void* HeapAlloc(size_t n) { return malloc(n); }
void* HeapRealloc(void* p, size_t n) { return realloc(p, n); }
void HeapFree(void* p) { free(p); }
void SetHeapFailAfter(long) {}
void ErrPutc(int c) { fputc(c, stderr); }
void ErrPuts(const char* s) { fputs(s, stderr); }
void ErrWrite(const char* p, size_t n) { fwrite(p, 1, n, stderr); }
void ErrPrintf(const char* f, ...) { va_list a; va_start(a, f); vfprintf(stderr, f, a); va_end(a); }
void ErrVPrintf(const char* f, va_list a) { vfprintf(stderr, f, a); }
void ErrFlush() { fflush(stderr); }
void SetErrStream(FILE*) {}
void ExitProcess(int s) { exit(s); }
