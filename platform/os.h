// The operating-system services the program relies on, emulated on Linux:
// drives and their current directories, directory search, the copy service,
// message texts, the keyboard, and the start and end of the process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/libc.h"

// --- Process -------------------------------------------------------------

// Called once, first thing in main: settles the standard error stream's
// buffering (libc.h) and installs the handlers that, on SIGINT, SIGTERM or
// SIGHUP, remove a copy's temporary file, restore the terminal and write out
// the buffered console text before the process ends by that signal.
// SIGXFSZ is ignored, so a write past the file-size limit fails (as a full
// disk) instead of ending the process.
void StartPlatform();

// On a thread the program starts (a worker, a read-ahead helper), first
// thing: SIGINT, SIGTERM and SIGHUP are left to the thread that called
// StartPlatform, so its handler runs alone. One that reaches such a thread
// before this is passed on to that thread.
void BlockEndingSignals();

// How many temporary files, copies made ahead and directories made ahead the
// process can hold for taking back at its end at once (a copy for each item
// of the engine's window, the scratch files under way, directories): a copy
// that would need more is not made ahead (ErrorTooManyOpenFiles).
constexpr int HeldPathsMax = 1024 + 256;

// --- Drives --------------------------------------------------------------
// The drive map: C: is the host root /, unless TRESYN_DRIVES says otherwise.
// TRESYN_DRIVES is a list separated by ';' of
//   X=/host/dir    drive X is the host directory /host/dir ("X=" unmaps X)
//   X:\dir         the current directory of drive X is X:\dir
// The current drive is the mapped drive whose root holds the working
// directory most deeply; its current directory is the working directory
// below that root. Every other drive's is its root, unless an X:\dir entry
// says otherwise (which also holds for the current drive).

// 0 when every entry of TRESYN_DRIVES can be right; -1 when one can not
// (neither form, a host directory that is not absolute, does not exist or
// is not a directory), with text (size bytes) set to a message that names
// the first such entry. Empty entries are allowed. The map translates as
// before either way: a root that is no directory stays mapped, an entry of
// neither form or with a relative root changes nothing.
int CheckDriveMap(char* text, size_t size);

// The current drive's number, 1 for A: to 26 for Z:.
int QueryCurrentDrive();

// True when a mapped drive's root holds the working directory. When none
// does, the current drive is the first one mapped, at its root: a path
// without a drive would then name a place the user never meant.
bool IsWorkDirOnDrive();

// The current directory of drive (1 to 26, or 0 for the current drive) as a
// full drive path: "E:\WORK\SUB", or "E:\" at the root, terminated.
// 0, or -1 when the drive is not mapped or the text does not fit in size.
int QueryCurrentDir(int drive, char* buffer, size_t size);

// Translates a drive path to a host path: X:\a\b, X:a (relative to X's
// current directory), \a\b (the current drive's root), a\b (relative to the
// current drive's current directory); '/' separates like '\'; the drive
// letter may be of either case. "." and ".." are resolved lexically and
// never climb above the drive's root.
// 0; -1 with errno ENOENT for an unmapped drive or a malformed drive part;
// -2 with errno ENAMETOOLONG when the host path does not fit in size.
int TranslatePath(const char* path, char* host, size_t size);

// A source or destination word typed as a host path (it begins with '/')
// as the drive path the rest of the program reads, '\' separating, into
// path (size bytes): the word as typed (each '/' a '\') when the current
// drive's root is the host root, so its root-relative reading names the
// same place; otherwise the path on the mapped drive whose root holds it
// most deeply ("/tmp/bak/x/" is "E:\x\" with E=/tmp/bak). A ':' in a
// component is carried encoded. 0; -1 when no mapped drive holds it; -2
// when the drive path would not fit.
int HostWordToDrivePath(const char* word, char* path, size_t size);

// The destination directory the user named (a drive path), set once the
// command line is read. Below it no file call follows a symbolic link, on
// the way or at the end, and none is led out of it: a link where a
// directory should be fails the call (ELOOP), a link where a file should be
// is seen as the link itself, which a copy replaces. The directory itself
// and the path to it are followed as named. null: nothing is confined.
// 0, or -1 with errno when the path can not be translated (nothing is
// confined then).
int SetDestinationDir(const char* path);

// The directory that a source argument names before any wildcard (a drive
// path: E:\src\ for E:\src\*.txt and for E:\src\a*\*.txt; "" for the
// current directory), which the scan and the copy take as named: opened now
// by its path and kept as this directory, so a later call in or below it
// reaches this one or fails (ENOENT when another stands at its path). Every
// directory below it is reached from it with no symbolic link followed on
// the way, by the search and by every file call: a directory swapped for a
// link after the scan listed it fails the call (ELOOP). Where roots nest,
// the deepest holds; the destination directory and the path to it stay as
// SetDestinationDir says. 0 (also for a root registered before); -1 with
// errno when it can not be opened, nothing registered.
int RegisterSourceRoot(const char* dir);

// Tests only: forgets every source root.
void ForgetSourceRoots();

// Tests only: forgets the drive map, so the next call reads TRESYN_DRIVES
// and the working directory again.
void ResetDriveMap();

// --- Names a path can not carry as they are -------------------------------
// A host name may hold '\', ':', '*' or '?', which would change what a drive
// path means. The search hands each such byte up as NameEscape and a letter
// ('b', 'c', 's', 'q'; NameEscape itself as NameEscape 'e'), and every call
// that turns a drive path into a host path decodes it, so such a name is
// listed, matched and copied like any other.
constexpr char NameEscape = '\x01';

// The host byte that the encoded pair at text stands for (text holds at
// least two bytes, or a terminator after the first), or -1 when text does
// not begin one.
int DecodedNameByte(const char* text);

// The length name (length bytes, a host name) takes encoded.
size_t EncodedNameLength(const char* name, size_t length);

// The encoded form of the host name (length bytes) into *out.
void EncodeName(const char* name, size_t length, std::string* out);

// The host form of text (length bytes, encoded) into out, which holds at
// least length bytes; the number of bytes written (not terminated). A
// NameEscape that begins no pair stands for itself.
size_t DecodeName(const char* text, size_t length, char* out);

// --- Directory search ----------------------------------------------------

// Attribute bits of an entry and of a search mask.
constexpr uint32_t FileReadOnly = 0x01;
constexpr uint32_t FileHidden = 0x02; // never set: Linux has no hidden
                                      // attribute, a dot name is a name
constexpr uint32_t FileSystem = 0x04; // not a regular file or directory,
                                      // or a link to a directory
constexpr uint32_t FileDirectory = 0x10;
constexpr uint32_t FileArchived = 0x20; // every file

constexpr uint32_t HdirCreate = 0xFFFFFFFFu; // asks for a new handle

// Information levels: what a search fills in for each entry.
constexpr uint32_t FilStandard = 1; // everything: attributes with the
                                    // read-only bit, size and times
constexpr uint32_t FilNameKind = 3; // the name and the attributes that the
                                    // entry's kind gives (archived,
                                    // directory, system), never read-only;
                                    // size, times and the packed words 0

// What an entry with the system bit is, which no attribute tells.
enum EntryKind : uint8_t {
    EntryPlain,        // a file or a directory (or a link standing for a file)
    EntryLinkToDir,    // a symbolic link to a directory
    EntryDanglingLink, // a symbolic link whose target can not be reached
    EntryLinkToOther,  // a symbolic link to a FIFO, socket or device
    EntryFifo,
    EntrySocket,
    EntryDevice,
    EntryLinkDenied, // a symbolic link (as root) to a regular file that the
                     // link's owner could not read
    EntryLink,       // under -a (Archive): any symbolic link, seen as itself and
                     // never followed (system, with the link's own status)
};

// One entry of a search result.
struct FileFindBuf3 {
    uint16_t fdateLastWrite;  // years since 1980 <<9 | month <<5 | day
    uint16_t ftimeLastWrite;  // hours <<11 | minutes <<5 | seconds / 2
    int64_t lastWriteSeconds; // the same time, seconds since the epoch
    uint64_t cbFile;          // size in bytes
    uint32_t attrFile;        // attribute bits above
    uint8_t kind;             // EntryKind, at every information level
    uint16_t cchName;         // length of the name
    char achName[512];        // the name (encoded, so up to twice a host
                              // name's 255 bytes), terminated
};

// Return codes of the services, the original system's numbers.
constexpr uint32_t NoError = 0;
constexpr uint32_t ErrorFileNotFound = 2;
constexpr uint32_t ErrorPathNotFound = 3;
constexpr uint32_t ErrorTooManyOpenFiles = 4;
constexpr uint32_t ErrorAccessDenied = 5;
constexpr uint32_t ErrorInvalidHandle = 6;
constexpr uint32_t ErrorNotEnoughMemory = 8;
constexpr uint32_t ErrorNoMoreFiles = 18;
constexpr uint32_t ErrorWriteProtect = 19;
constexpr uint32_t ErrorWriteFault = 29;
constexpr uint32_t ErrorReadFault = 30;
constexpr uint32_t ErrorGenFailure = 31;
constexpr uint32_t ErrorSharingViolation = 32;
constexpr uint32_t ErrorSharingBufferExceeded = 36;
constexpr uint32_t ErrorInvalidParameter = 87;
constexpr uint32_t ErrorDiskFull = 112;
constexpr uint32_t ErrorBufferOverflow = 111;
constexpr uint32_t ErrorFilenameExceedRange = 206;
constexpr uint32_t ErrorMrMidNotFound = 317;
constexpr uint32_t ErrorNotSameDevice = 17;
constexpr uint32_t ErrorNotReady = 21;
constexpr uint32_t ErrorNotSupported = 50;
constexpr uint32_t ErrorCannotMake = 82;
constexpr uint32_t ErrorInterrupted = 95;
constexpr uint32_t ErrorInvalidName = 123;
// Causes the original system has no number for: above its 16-bit range,
// so they never meet one of its codes.
constexpr uint32_t ErrorDiskQuota = 0x10001;
constexpr uint32_t ErrorFileTooLarge = 0x10002;
constexpr uint32_t ErrorFileSystemDamaged = 0x10003;
constexpr uint32_t ErrorSourceDenied = 0x10004; // the source may not be read
constexpr uint32_t ErrorLinkNotHeld = 0x10005;  // the file system holds no symbolic link
// A cause that none of the codes above names, told by its error number:
// ErrorErrnoBase plus errno, whose text is the C library's text for that
// number with the number in parentheses ("Software caused connection abort
// (103)."). Above the causes of our own, so it never meets one of them.
constexpr uint32_t ErrorErrnoBase = 0x20000;
constexpr uint32_t ErrorErrnoLast = 0x2FFFF;

// From here until StopSearchHelpers, a search may have up to count helper
// threads read the directories below the one searched before it asks for
// them; what a search finds is the same. The helpers start as directories
// wait for them, and block the ending signals. 0: every directory is read
// by the search itself, as before the first call. Called on the thread that
// searches; stops helpers started before.
void StartSearchHelpers(unsigned count);

// Stops the helpers, joins them (each once the directory it reads, if any,
// is read) and releases what they held. Nothing when none were started.
// Called on the thread that searches; ExitProcess calls it too.
void StopSearchHelpers();

// Tests only: waits until the helpers have read every directory given to
// them so far (or as many as they hold at once).
void AwaitSearchHelpers();

// Starts a search of the directory named by spec's directory part for the
// names matching its last component ("*" any run, "?" one character, a
// trailing ".*" also matching a name without a dot; case-sensitive; a last
// component without wildcards is looked up directly). An entry is listed
// when each of its hidden, system and directory bits is also in attributes.
// Entries come sorted by their host names (byte order), each name encoded
// as EncodeName gives it (the pattern is matched against that form, an
// encoded pair one character); a name that begins with a dot
// is listed like any other ("." and ".." too, except at a drive root, which
// has no entry of its own). *handle must be HdirCreate; *count must be 1.
// level FilStandard looks at every entry's status; FilNameKind makes no
// status call for an entry whose kind the directory read gives (a regular
// file, a directory, a FIFO, socket or device) and looks at links and
// entries of unknown kind as FilStandard does. Under -a (Archive) no link is
// followed: each is listed as itself (a system entry of kind EntryLink, with
// its own status), and one whose kind the read gives is not looked at.
// 0 with *handle set and the first entry in *buffer; otherwise a non-zero
// code and no search open: ErrorNoMoreFiles, ErrorFileNotFound or
// ErrorPathNotFound when nothing matches (no such directory or drive
// included), any other code when the search itself failed (a directory
// that can not be read, a path too long for the host).
uint32_t DosFindFirst(const char* spec, uint32_t* handle, uint32_t attributes, FileFindBuf3* buffer,
                      uint32_t bufferSize, uint32_t* count, uint32_t level);

// The next entry of a search. 0 and the entry, or non-zero at the end (the
// handle stays open until DosFindClose).
uint32_t DosFindNext(uint32_t handle, FileFindBuf3* buffer, uint32_t bufferSize, uint32_t* count);

// Ends a search. 0, or ErrorInvalidHandle.
uint32_t DosFindClose(uint32_t handle);

// True when name (encoded, as a search gives it) matches pattern as a
// search's last component would: "*" any run, "?" one character, a
// trailing ".*" also a name without a dot; case-sensitive.
bool MatchesNamePattern(const char* pattern, const char* name);

// True for "." and "..", the names a directory lists for itself and its
// parent.
inline bool IsDotName(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// --- Copy service --------------------------------------------------------

constexpr uint32_t DcpyExisting = 1; // an existing target may be replaced

// Copies the regular file source to target (both drive paths) through a
// scratch file in the target's directory that takes the target's name when
// complete (exchanged with an old target, whose permission is never
// changed, and which is then removed), with the source's time.
// A replacement takes the old target's group, and its owner when that owner
// may read the source; the bits are the source's, cut so that the copy's
// owner and group give no one more access than the source did (set-user-ID
// and set-group-ID only with the source's owner and group). A target that is
// a link is replaced, never written through; a directory or another kind of
// file is refused (ErrorAccessDenied) without being opened. 0 on success;
// otherwise one of the codes above, and the target exactly as it was
// before, no temporary left.
uint32_t DosCopy(const char* source, const char* target, uint32_t option);

// While cancel is true, copies under way on any thread give up at their
// next chunk of data (the code then means nothing to anyone).
void CancelCopies(bool cancel);

// The number of processors this process may run on, at least 1.
unsigned QueryProcessorCount();

// The number of handles (file descriptors) this process may have open.
uint32_t QueryHandleLimit();

// Tests only: the copy service writes at most limit bytes of data and then
// fails as on a full disk; limit < 0 lifts the limit.
void SetCopyWriteLimit(long long limit);

// --- Directories of a run, and copies named ahead of the walker ----------
// The files of one directory item are looked at and copied through handles
// of its source and destination directories, opened once for them all, so
// each call resolves one name. A copy made ahead of the walker is named at
// once, and can be taken back (UndoCopyAhead) until the walker has passed
// it (KeepCopyAhead): a new file is removed, a replaced one's old file,
// kept aside under a temporary name, is put back. An ending signal takes
// back every copy not yet kept.

// A directory opened for the calls on the names in it. Its fields are the
// platform's own.
struct RunDir {
    int fd = -1;
    bool beneath = false;  // below the destination directory: no link followed
    std::string host;      // its host path
    std::string drive;     // the drive path it was opened by
    bool forFiles = false; // gid and device are read
    uint32_t gid = 0;      // the group a file made in it gets
    uint64_t device = 0;
};

// Opens the directory dir (a drive path: "E:\\a\\b\\", "E:\\a\\b" or "E:\\")
// for the calls below, the way every file call reaches it (below the
// destination directory with no link followed); forFiles: files are to be
// made in it (CopyInto), so what they get from it is read too. 0, or -1
// with errno (ENOENT when it is not there, ENOTDIR when it is no directory).
int OpenRunDir(const char* dir, bool forFiles, RunDir* handle);

// Reads what files made in the open dir get from it, as OpenRunDir does
// with forFiles, once it is known that files are to be made there. 0, or -1
// with errno.
int ReadyRunDirForFiles(RunDir* handle);

// Closes a handle from OpenRunDir; one never opened is ignored.
void CloseRunDir(RunDir* handle);

// The status of name (encoded, as the copy list holds it) in dir, as
// GetSourceStatus (libc.h) gives it for the full path. 0, or -1 with errno.
int GetStatusIn(const RunDir& dir, const char* name, FileStatus* st);

// The target text of the symbolic link name (encoded) in dir into *target.
// 0, or -1 with errno (EINVAL when it is no link).
int ReadLinkIn(const RunDir& dir, const char* name, std::string* target);

// A source file opened for a copy, with its status read on the handle.
struct SourceFile {
    int fd = -1;
    FileStatus st = {};
    // The platform's own.
    int statusError = 0;         // OpenSourceIn failed as its status could not
                                 // be read: the error number
    const RunDir* dir = nullptr; // the directory it was opened in
    uint64_t allocated = 0;      // bytes of blocks, for the holes of a sparse file
    uint32_t bits = 0;
    bool link = false;  // under -a: a symbolic link, held by a handle of its
    std::string target; // own (O_PATH), never followed; its target text
};

// Opens the regular file name (encoded) in dir for a copy and reads its
// status: what GetFileStatus would give, from the open file. Under -a
// (Archive) a symbolic link is opened as itself, never followed: its own
// status (ModeLink) and its target text. 0; or a code as DosCopy gives for
// its source (ErrorAccessDenied for anything that is no regular file, which
// is not opened for reading).
uint32_t OpenSourceIn(const RunDir& dir, const char* name, SourceFile* source);

// Closes a source from OpenSourceIn; one never opened is ignored.
void CloseSource(SourceFile* source);

// The step of a copy into a run's directory that failed: the data (its
// code), or the permission bits or the time set on the copy (the error
// number); the report names the step.
enum CopyStep : uint8_t { StepData, StepMode, StepTimes };

// What a copy named ahead of the walker changed. Its fields are the
// platform's own, but failedStep and failedErrno.
struct CopyAhead {
    CopyStep failedStep = StepData; // when it failed
    int failedErrno = 0;
    int held = -1;        // the slot that names it for the signal handler
    int dirFd = -1;       // the target's directory: the caller's RunDir
    std::string name;     // the target's host name in it
    std::string keptName; // the old target's temporary name; "" for a new file
    int keptFd = -1;      // the old target, open and locked while kept
    uint64_t size = 0;    // the copy as made: its size and time tell it
    int64_t mtime = 0;    // from a file that took its name since
    int64_t mtimeNs = 0;
};

// What a copy into a run's directory is to find and carry.
struct CopyInPlan {
    bool targetMissing = false; // no target was there when it was looked at
    FileStatus target = {};     // else the target as it was then: what the
                                // copy replaces must still be that file
    bool readOnly = false;      // the copy ends read-only, else writable
    bool ahead = false;         // named ahead of the walker: held for
                                // UndoCopyAhead until KeepCopyAhead
    bool freshDir = false;      // the target's directory was made by this run
                                // and holds only what the run puts there: a
                                // new target's name needs no guard against a
                                // file that appeared (a plain rename will do)
};

// Copies the open source into a new file in dest, with the source's data,
// time (to the nanosecond) and permission bits (no wider than the source
// allows the copy's owner and group; a replacement takes the old target's
// group, and its owner where that owner may read the source), then names
// it destName (encoded): a new target is linked in, failing rather than
// replace a file that appeared; a replacement is exchanged with the old
// target, which must still be the file the plan saw (else they are
// exchanged back). The old file is removed at once, or, ahead, kept aside
// until KeepCopyAhead or UndoCopyAhead. A source changed since its status
// was read, or while it was copied, is refused (ErrorSharingViolation), and
// so is a target no longer as the plan saw it. ErrorNotSupported when the
// replacement can not be made ahead here (the file system can not exchange
// two names): nothing was written. 0 and *ahead set; else a code as DosCopy
// gives, and the target as it was, nothing left of the copy. The source
// stays open.
// A source that is a link (under -a) is copied as a link: one with its
// target text and its own time (where the file system keeps a link's time)
// is made, the old target's owner and group given to a replacement where
// the process may; a new one is made at destName (failing if a file of that
// name appeared), a replacement under a temporary name and exchanged with
// the old target as a file is. Nothing behind the link is read or written.
// ErrorLinkNotHeld where the file system holds no symbolic link (FAT, exFAT).
uint32_t CopyInto(const SourceFile& source, const RunDir& dest, const char* destName,
                  const CopyInPlan& plan, CopyAhead* ahead);

// CopyInto for one file named by drive paths, its directories opened for
// this copy alone: for a copy the walker makes as it asks, where no run's
// directories are at hand. 0 and *result set; else a code as CopyInto gives
// (*result says the step that failed).
uint32_t CopyFileTo(const char* source, const char* target, const CopyInPlan& plan,
                    CopyAhead* result);

// The walker has passed the copy: it stays, and a kept old file goes.
void KeepCopyAhead(CopyAhead* ahead);

// Takes the copy back: a new file is removed, a replaced one's old file put
// back in its place. 0; -1 when what has the name now is not the copy as it
// was made (changed since, or replaced): then nothing is taken back, and a
// kept old file stays where it is kept.
int UndoCopyAhead(CopyAhead* ahead);

// --- Copy progress -------------------------------------------------------
// How far a copy or a comparison is, for a display on another thread (or on
// the same one, through onChunk).

// One copy's progress. Written by the thread doing the work, readable from
// any thread while it runs.
struct CopyProgress {
    std::atomic<uint64_t> done{0};   // bytes handled so far
    std::atomic<uint64_t> total{0};  // bytes in all: the source's size when opened
    std::atomic<int64_t> startNs{0}; // GetMonotonicNs() when the work began
    // Called on the working thread after every chunk, or null.
    void (*onChunk)(const CopyProgress& progress) = nullptr;
};

// The copies (DosCopy) and comparisons this thread runs from now on report
// into progress; null: into none. The record must outlive that use. A
// watched copy moves its data in chunks of at most 1 MiB, so even a slow
// device reports a few times a second; an unwatched one in larger chunks.
void WatchCopies(CopyProgress* progress);

// The record this thread's work reports into, or null.
CopyProgress* WatchedCopies();

// Work of total bytes begins: progress (null: nothing is kept) gets done 0,
// total and the start time.
void StartCopyProgress(CopyProgress* progress, uint64_t total);

// done of total bytes are handled: stored in progress (null: not kept), then
// its onChunk and the test chunk hook are called, on this thread.
void AdvanceCopyProgress(CopyProgress* progress, uint64_t done, uint64_t total);

// Tests only: hook runs after every chunk of every copy and comparison, on
// the working thread, with the bytes done and the total; null removes it.
// While it is set every copy moves its data in the watched chunk size.
void SetCopyChunkHook(void (*hook)(uint64_t done, uint64_t total));

// --- Destination file systems ------------------------------------------

// True when the file system holding the destination path (a name in a
// directory that exists; the name itself is not looked at) keeps the time
// set on a symbolic link: links there compare by their times and targets.
// False where a link keeps the time of its making (the copy of a link sets
// none there, and links compare by their target text alone): where setting
// it is refused, and on network shares and FUSE file systems other than disk
// formats, whose servers may take a link's time for its target's. Found once
// per device, on a disk format through FUSE by a time set on a scratch link.
bool KeepsLinkTimes(const char* path);

// Tests only: none (true) makes every destination be taken to keep no time
// set on a link, as a network share's; false as found.
void SetNoLinkTimes(bool none);

// The longest step between the last-write times any file system keeps.
constexpr int64_t TimeStepMax = 2;

// The step in seconds between the last-write times that the file system
// holding path (a file or a directory) can keep: 2 on FAT, 1 elsewhere and
// when it can not be told. Found once per device: by the file system's
// type, for FUSE by the mount table, failing that by a time set on a
// scratch file beside path that is removed at once.
int QueryTimeStep(const char* path);

// How many copies into the file system holding path may be under way at once.
enum WriterLimit : uint8_t {
    WritersAny,    // as many as there are threads
    WritersMany,   // more than there are processors pay: a network share,
                   // whose calls wait on the network
    WritersPerDir, // one in each destination directory
    WritersOne,    // one in the whole file system
};

// The writer limit of the file system holding path (a file or a directory
// that exists): WritersOne for a disk format through FUSE (fusefat breaks
// under parallel writers), WritersPerDir for one that has no unnamed files
// (O_TMPFILE), else (network shares through FUSE too) WritersAny, also when
// it can not be told. Found once per device.
WriterLimit QueryWriterLimit(const char* path);

// True when the file system holding path (a file or a directory; where it
// does not exist, the nearest directory on the way to it that does) takes
// names that differ only in case, "README" and "Readme", for one name: FAT,
// exFAT and NTFS, through the kernel or FUSE (each disk format through FUSE
// but ext2), and Windows shares. Found once per device; false when it can
// not be told.
bool FoldsCase(const char* path);

// True when path, or the nearest directory on the way to it that exists,
// is on a file system mounted read-only; false also when it can not be
// told.
bool IsWriteProtected(const char* path);

// Tests only: SetCallFault(FaultDosCopy, n, code) (libc.h) makes the n-th
// copy return code without touching anything.

// Tests only: hook is called once in every copy, when the temporary or
// unnamed file holds the data and before anything checks the source again
// or the file takes the target's name; null (the start) calls nothing.
void SetCopyPauseHook(void (*hook)());

// --- The end of a run -----------------------------------------------------

// Makes what the process wrote to destinations (files and directories made,
// replaced, changed or removed) reach the devices: each file system written
// to is flushed as a whole (syncfs), or, where it got only a few of them,
// each of them and the directories they are in (fsync); through FUSE both,
// as far as its server takes a flush. What is flushed is forgotten, so a
// second call flushes only what was written since. 0; or the code of the
// first flush that failed (the rest are flushed all the same), with path
// (size bytes; null: not told) set to the drive path it was for.
uint32_t FlushWrites(char* path, size_t size);

// --- Messages ------------------------------------------------------------

// The return code that tells why a read of an open file failed with err,
// in the copy service's terms, so that any read's failure is told as the
// copy's failed read is: source says whether the file read is a copy's
// source (a denied read is then the source's) or its target. Never 0.
uint32_t CodeForFailedRead(int err, bool source);

// The text for message number (a return code above) in our own words, with
// a line end, not terminated (for a code told by its error number, from
// ErrorErrnoBase on: the library's text and the number, the text shortened
// to fit): 0 and *length set; ErrorMrMidNotFound when there is no text for
// number; ErrorBufferOverflow when it does not fit.
// table and tableCount (insertion strings) must be null and 0.
uint32_t DosGetMessage(const char* const* table, uint32_t tableCount, char* buffer,
                       uint32_t bufferSize, uint32_t number, const char* file, uint32_t* length);

// --- Keyboard ------------------------------------------------------------

// Not 0 when a key is waiting to be read. Never waits. When standard input
// is not a terminal, no key is ever waiting.
int KbdKeyWaiting();

// Waits for the next key and returns its character code, without echo. A
// key that the terminal sends as an escape sequence gives 224 and then a
// code of 128 or more at the next read; the Esc key alone gives 27. When
// standard input is not a terminal, the next byte of it. At the end of
// input (and at every call after it), KbdNoKey.
int KbdReadKey();

// KbdReadKey's result when no key can be read any more.
constexpr int KbdNoKey = -1;
