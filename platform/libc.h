// The C-library calls the program relies on, on Linux.
//
// Every call that takes a path takes a drive path (E:\a\b, e:a, \a, a\b,
// forward slashes too) and translates it to a host path through the drive
// map (os.h) before it reaches the kernel. An unmapped drive fails with
// errno ENOENT; a host path that would not fit fails with ENAMETOOLONG.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Longest path a buffer holds, terminator included (PATH_MAX on Linux).
constexpr size_t PathMax = 4096;

// Mode word of a file status.
constexpr uint32_t ModeDir = 0x4000; // a directory
constexpr uint32_t ModeRead = 0x100; // readable: set on every entry
constexpr uint32_t ModeWrite = 0x80; // writable: clear exactly when read-only

struct FileStatus {
    uint32_t mode; // ModeDir, ModeRead, ModeWrite
    uint64_t size; // bytes
    int64_t mtime; // last-write time, seconds since the epoch
};

// --- Files ---------------------------------------------------------------

// Status of the file a path names, following symbolic links (below the
// destination directory, SetDestinationDir in os.h: a link's own status).
// 0 and *st filled; -1 with errno (ENOENT when nothing of that name exists).
int GetFileStatus(const char* path, FileStatus* st);

// True when GetFileStatus succeeds and the entry is a directory.
bool IsDirectory(const char* path);

// mode ModeRead: read-only, every write bit taken away.
// mode ModeRead|ModeWrite: writable, the owner's write bit given.
// The other permission bits (executable ones included) are kept.
// 0, or -1 with errno.
int SetFileMode(const char* path, uint32_t mode);

// Sets the access and last-write times (whole seconds). 0, or -1 with errno.
int SetFileTimes(const char* path, int64_t atime, int64_t mtime);

// Creates one directory (mode 0777 less the umask). 0, or -1 with errno:
// ENOENT when the directory above it is missing, EEXIST when the name is
// taken, any other number for other failures.
int MakeDirectory(const char* path);

// Creates one directory like MakeDirectory, with the permission bits that a
// copy of the directory model (a source directory) may carry (their owner
// always with full access); with MakeDirectory's bits when model is null or
// is not a directory. 0, or -1 with errno as MakeDirectory.
int MakeDirectoryLike(const char* path, const char* model);

// Removes a file (not a directory). 0, or -1 with errno.
int RemoveFile(const char* path);

// Opens a file read-only in binary mode. A handle >= 0, or -1 with errno.
int OpenForRead(const char* path);

// Opens a regular file read-only in binary mode; anything else is never
// opened (a FIFO would wait, a device could act). A handle >= 0, or -1 with
// errno: EISDIR for a directory, EOPNOTSUPP for any other kind of file.
int OpenRegularForRead(const char* path);

// Opens a response file read-only in text mode: ReadFile on this handle
// never delivers a carriage return, and a Ctrl-Z that is the file's last
// byte is dropped. A handle >= 0, or -1 with errno.
int OpenResponseFile(const char* path);

// Reads up to count bytes. The number read, 0 at the end, -1 on an error.
int32_t ReadFile(int handle, void* buffer, int32_t count);

// Closes a handle from OpenForRead or OpenResponseFile. 0, or -1 with errno.
int CloseFile(int handle);

// --- Time ----------------------------------------------------------------

// The current time in whole seconds since the epoch.
int64_t GetClock();

// Tests only: makes GetClock return what clock returns; null restores the
// real clock.
void SetTestClock(int64_t (*clock)());

// The local time t as 24 characters and a line end, "Tue Dec 22 16:11:17
// 2026\n", in a static buffer that the next call overwrites.
const char* FormatDateText(int64_t t);

// --- Errors --------------------------------------------------------------

// The error number the last failed call left (errno).
int GetErrorNumber();
void SetErrorNumber(int err);

// The library's message text for an error number (strerror).
const char* GetErrorText(int err);

// --- Heap ----------------------------------------------------------------

// malloc, realloc (the old block stays valid when it fails) and free.
// Null on failure.
void* HeapAlloc(size_t size);
void* HeapRealloc(void* block, size_t size);
void HeapFree(void* block);

// Tests only: the next n allocations or reallocations succeed and every one
// after them fails; n < 0 makes none fail again.
void SetHeapFailAfter(long n);

// --- Standard error stream -----------------------------------------------
// Line-buffered: a line feed sends out everything buffered.

void ErrPutc(int ch);
void ErrPuts(const char* text); // no line end added
void ErrWrite(const char* bytes, size_t count);
void ErrPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ErrVPrintf(const char* format, va_list args);
void ErrFlush();

// Tests only: sends the stream's output to stream (for example one from
// open_memstream); null restores the standard error stream.
void SetErrStream(FILE* stream);

// --- Process -------------------------------------------------------------

// Flushes the streams, restores the terminal and ends the process.
[[noreturn]] void ExitProcess(int status);
