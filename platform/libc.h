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
constexpr uint32_t ModeDir = 0x4000;  // a directory
constexpr uint32_t ModeRead = 0x100;  // readable: set on every entry
constexpr uint32_t ModeWrite = 0x80;  // writable: clear exactly when read-only
constexpr uint32_t ModeLink = 0x1000; // a symbolic link, seen as itself (below
                                      // the destination directory)
// As root: a file reached through a link whose owner could not read it,
// which is not copied.
constexpr uint32_t ModeLinkDenied = 0x2000;
constexpr uint32_t ModeSpecial = 0x0800; // a FIFO, socket or device

struct FileStatus {
    uint32_t mode; // ModeDir, ModeRead, ModeWrite, ModeLink, ModeLinkDenied
    uint64_t size; // bytes
    int64_t mtime; // last-write time, seconds since the epoch
    // Which file it is and its time to the nanosecond, so a later look can
    // tell whether it is still the same file, unchanged.
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t mtimeNs = 0; // nanoseconds within mtime's second
    uint32_t uid = 0;    // its owner and group
    uint32_t gid = 0;
};

// True when a and b were read from the same file with nothing changed in
// between as far as its status shows (device, inode, size, time).
bool SameFileStatus(const FileStatus& a, const FileStatus& b);

// --- Files ---------------------------------------------------------------

// Status of the file a path names, following symbolic links (below the
// destination directory, SetDestinationDir in os.h: a link's own status,
// with ModeLink). As root, a regular file reached through a link whose
// owner (not root) could not open it for reading has ModeLinkDenied: the
// copy service refuses it.
// 0 and *st filled; -1 with errno (ENOENT when nothing of that name exists).
int GetFileStatus(const char* path, FileStatus* st);

// True when GetFileStatus succeeds and the entry is a directory.
bool IsDirectory(const char* path);

// The status of a source file the copy list names: GetFileStatus's, but
// under -a (Archive) a symbolic link is never followed: its own status, with
// ModeLink. 0, or -1 with errno.
int GetSourceStatus(const char* path, FileStatus* st);

// The target text of the symbolic link path names (its last component is
// never followed) into buffer (size bytes), terminated. Its length; or -1
// with errno (EINVAL when it is no link, ENAMETOOLONG when buffer can not
// hold it).
long ReadLinkTarget(const char* path, char* buffer, size_t size);

// mode ModeRead: read-only, every write bit taken away.
// mode ModeRead|ModeWrite: writable, the owner's write bit given.
// The other permission bits (executable ones included) are kept.
// 0, or -1 with errno. 0 also when the file system can not hold the bits
// (no permission call, or a mode it refuses on the caller's own file): the
// file then keeps the state the file system shows, which may be writable.
int SetFileMode(const char* path, uint32_t mode);

// Sets the access and last-write times (whole seconds). 0, or -1 with errno.
int SetFileTimes(const char* path, int64_t atime, int64_t mtime);

// Sets the access and last-write times of path (a directory, or a file) to
// the last-write time of model, to the nanosecond (below the destination
// directory a link in its place is never followed). 0, also where the file
// system has no such call or keeps no time for it (the root directory of a
// FAT file system); or -1 with errno.
int SetTimesLike(const char* path, const FileStatus& model);

// Creates one directory (mode 0777 less the umask). 0, or -1 with errno:
// ENOENT when the directory above it is missing, EEXIST when the name is
// taken, any other number for other failures.
int MakeDirectory(const char* path);

// Creates one directory like MakeDirectory, with the permission bits that a
// copy of the directory model (a source directory) may carry (their owner
// always with full access); with MakeDirectory's bits when model is null or
// is not a directory. 0, or -1 with errno as MakeDirectory.
int MakeDirectoryLike(const char* path, const char* model);

// Creates one directory like MakeDirectoryLike ahead of the files it is
// made for: until KeepDirectoryAhead, a fatal error or an ending signal
// removes it again if it is still empty. 0 and *held set; or -1 with errno
// as MakeDirectoryLike (ENOSPC: it can not be held by a handle of its
// directory; EMFILE, ENFILE: no place or handle left to hold it; nothing
// made: the walker makes it when it comes to it).
int MakeDirectoryAhead(const char* path, const char* model, int* held);

// The directory made ahead under held stays. -1 is ignored.
void KeepDirectoryAhead(int held);

// The directory made ahead under held is removed if it is empty, and is no
// longer held. -1 is ignored.
void RemoveDirectoryAhead(int held);

// The count directories made ahead under held are removed as
// RemoveDirectoryAhead does, the latest made first: one made inside
// another goes before it, in whatever order they are given.
void RemoveDirectoriesAhead(const int* held, size_t count);

// Removes a file (not a directory). 0, or -1 with errno.
int RemoveFile(const char* path);

// Opens a file read-only in binary mode. A handle >= 0, or -1 with errno.
int OpenForRead(const char* path);

// Opens a regular file read-only in binary mode; anything else is never
// opened (a FIFO would wait, a device could act). As root, a file reached
// through another user's link opens only where that user could open it.
// A handle >= 0, or -1 with errno: EISDIR for a directory, EOPNOTSUPP for
// any other kind of file, EACCES where the link's owner may not read it.
int OpenRegularForRead(const char* path);

// Opens a response file read-only in text mode: ReadFile on this handle
// never delivers a carriage return, and a Ctrl-Z that is the file's last
// byte is dropped. A handle >= 0, or -1 with errno (EISDIR for a
// directory, which opens but can not be read).
int OpenResponseFile(const char* path);

// Reads up to count bytes. The number read, 0 at the end, -1 on an error.
int32_t ReadFile(int handle, void* buffer, int32_t count);

// The size of the file open on handle. 0 and *size set, or -1 with errno.
int GetOpenFileSize(int handle, uint64_t* size);

// Closes a handle from OpenForRead or OpenResponseFile. 0, or -1 with errno.
int CloseFile(int handle);

// --- Time ----------------------------------------------------------------

// The current time in whole seconds since the epoch.
int64_t GetClock();

// Tests only: makes GetClock return what clock returns; null restores the
// real clock.
void SetTestClock(int64_t (*clock)());

// Tests only: the file calls keep handles of the directories they use and
// trust each one for 0.1 s of a monotonic clock in nanoseconds before they
// check its path again; clock replaces that clock, null restores it.
void SetDirTrustClock(long long (*clock)());

// A clock that only moves forward, in nanoseconds from an unspecified
// start; for measuring how long something takes, never for dates.
int64_t GetMonotonicNs();

// Tests only: makes GetMonotonicNs return what clock returns; null restores
// the real clock.
void SetTestMonotonicClock(int64_t (*clock)());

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

// Tests only: from now on the heap lends at most bytes more than it has out
// now. An allocation is charged its block, a reallocation its new block less
// the old one, and a release gives its block back; a call that would take
// the charge past bytes fails, changing nothing. bytes < 0 lifts the budget.
void SetHeapByteBudget(long long bytes);

// --- Faults (tests only) -------------------------------------------------

// The calls a fault can be set on. IsDirectory is a GetFileStatus call.
enum FaultCall : uint8_t {
    FaultGetFileStatus,
    FaultSetFileMode,
    FaultSetFileTimes,
    FaultMakeDirectory,
    FaultRemoveFile,
    FaultOpenForRead,
    FaultReadFile,
    FaultCloseFile,
    FaultDosCopy,      // os.h
    FaultCreateCopy,   // the copy service's steps (os.h), each failing with
    FaultWriteCopy,    // errno err: the copy's file made, its data written,
    FaultFlushCopy,    // its file closed (where a write-back error shows), its
    FaultPlaceCopy,    // name given (the rename over the old target, or the
                       // link of a new one)
    FaultDosFindFirst, // os.h
    FaultFlushWrite,   // os.h, FlushWrites: the flush of one file system
    FaultCallCount
};

// Makes the n-th call of call from now on (1: the next one) fail at its
// entry, doing nothing: a file call returns -1 with errno err, DosCopy and
// DosFindFirst return err as their code. The calls before and after it run
// normally. n <= 0 or err 0 takes the fault on call away. One fault per call
// at a time.
void SetCallFault(FaultCall call, long n, int err);

// As SetCallFault, but the n-th call and every one after it fail (a device
// or a server that is gone stays gone) until the fault is taken away.
void SetCallFaultFrom(FaultCall call, long n, int err);

// Makes the n-th call of call from now on first call hook, and then run as
// usual (or fail, as SetCallFault says). n <= 0 or a null hook takes it away.
void SetCallPause(FaultCall call, long n, void (*hook)());

// Takes every fault and pause away.
void ClearCallFaults();

// --- Standard error stream -----------------------------------------------
// On a terminal the stream is line-buffered: a line feed sends out
// everything buffered up to it, and ErrFlushLine the rest. Otherwise (a pipe,
// a log file) it is fully buffered: written out when its buffer fills, by
// ErrFlush, by ErrFlushBeforeWait before a long wait, and once the oldest
// buffered byte is 200 ms old, which every write and every ErrFlush* call
// checks. ExitProcess writes it out, and so does the handler of an ending
// signal. The bytes are the same either way. A stream that refuses bytes
// (closed, a broken pipe) loses them; nothing reports it.

void ErrPutc(int ch);
void ErrPuts(const char* text); // no line end added
void ErrWrite(const char* bytes, size_t count);
void ErrPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ErrVPrintf(const char* format, va_list args);

// Writes out everything buffered, on a terminal or not: before a question,
// at the end.
void ErrFlush();

// A piece of the console is complete (a line end, a carriage return, a
// backspace), or a text that ends in no line end is to be seen now (a
// display that the next text rewrites): written out on a terminal;
// otherwise only when stale.
void ErrFlushLine();

// Writes bytes and everything buffered before them out at once; the last
// shown characters (at most 64) are a display that stands at the end of the
// line for now (the copy's progress). Until any other text follows, the
// handler of an ending signal takes them back (backspaces, blanks,
// backspaces), so the process does not end with the display on the screen.
void ErrWriteDisplay(const char* bytes, size_t count, size_t shown);

// Before the program waits for work on bytes bytes of data (a copy, a
// comparison): written out on a terminal, so the line shows while the work
// runs; otherwise when bytes is ErrLongWaitBytes or more, or when stale. A
// smaller file is over in a moment on any disk, and a flush for each one
// would undo the buffering.
constexpr uint64_t ErrLongWaitBytes = 1 << 20;
void ErrFlushBeforeWait(uint64_t bytes);

// Written out when the oldest buffered byte is 200 ms old or more: for a
// place where the program may wait long without writing (a directory
// search). Costs nothing when nothing is buffered.
void ErrFlushIfStale();

// True when the standard error stream is a terminal (asked once, then
// kept), so a display that rewrites the line may be shown on it.
bool IsErrTerminal();

// Tests only: 1 or 0 makes IsErrTerminal answer so; -1 makes it ask the
// stream again.
void SetErrTerminal(int answer);

// Tests only: sends the stream's output to stream (for example one from
// open_memstream), buffered as on a terminal; null restores the standard
// error stream, buffered by what it is. What was buffered goes to the old
// stream first.
void SetErrStream(FILE* stream);

// Tests only: buffers as on a terminal (ErrByLine) or as on a pipe (ErrFull)
// from now on, whatever the stream is.
enum ErrBufferMode { ErrByLine, ErrFull };
void SetErrBuffering(ErrBufferMode mode);

// Tests only: the stream's staleness is measured by clock (milliseconds);
// null restores the monotonic clock.
void SetErrTestClock(int64_t (*clock)());

// --- Standard output -----------------------------------------------------

// Writes text to the standard output (for --help and --version, which a
// user pipes into a pager); ExitProcess writes it out.
void OutPuts(const char* text);

// --- Process -------------------------------------------------------------

// Flushes the streams, restores the terminal, flushes what the process
// wrote (FlushWrites, os.h) and ends the process; a stop function set by
// SetExitStop runs first, on the thread that ends it.
[[noreturn]] void ExitProcess(int status);

// stop (null: none) is called by ExitProcess before anything is taken down:
// the copy phase stops and joins its worker threads there, so none uses
// what the end destroys. A layer above registers it, so the platform calls
// upward through no link of its own.
void SetExitStop(void (*stop)());
