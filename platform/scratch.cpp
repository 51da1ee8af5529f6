// The scratch file a copy is written to before it takes the target's name.
// It is an unnamed file where the file system has them: a new target is
// linked in when complete, a replacement gets the hidden temporary name only
// for the rename over the old target. Elsewhere it is a named temporary
// file from the start. Either way it is locked (flock) while it exists, so
// a later run can tell one that a killed run left (unlocked) from one that
// a live run is writing, and removes only the first kind.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <unordered_map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/faults.h"
#include "platform/fsinfo.h"
#include "platform/held.h"
#include "platform/hostat.h"
#include "platform/scratch.h"
#include "platform/libc.h"

namespace {

constexpr char TempTag[] = ".tresyn-XXXXXX";
constexpr size_t TagLength = sizeof TempTag - 1;
constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Directories cleared of left temporary files in this run (true), or being
// cleared (false), by host path: a directory that another takes the place
// of meanwhile is not swept again, which only leaves what it holds. The
// workers of the copy phase sweep too, and a copy into a directory being
// cleared waits until it is, so that nothing the run places there is
// taken for a left one. Directories the run made have nothing to sweep.
std::unordered_map<std::string, bool> SweptDirs;
std::mutex SweptDirsLock;
std::condition_variable SweepDone;

// The temporary name ".<name>.tresyn-XXXXXX" beside the target, with six
// random characters; the name part is shortened to keep the whole within a
// file name.
std::string TempName(const char* name)
{
    // Each thread draws its own names.
    thread_local unsigned long long state = 0;
    if (state == 0) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        state = (static_cast<unsigned long long>(now.tv_nsec) << 20) ^
                static_cast<unsigned long long>(gettid()) ^ 0x9E3779B97F4A7C15ull;
    }
    size_t room = NAME_MAX - 1 - TagLength;
    std::string temp = ".";
    temp.append(name, strnlen(name, room));
    temp += TempTag;
    for (size_t i = temp.size() - 6; i < temp.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        temp[i] = Alphabet[state % (sizeof Alphabet - 1)];
    }
    return temp;
}

// True for a name of the form TempName makes.
bool IsTempName(const char* name)
{
    size_t length = strlen(name);
    if (name[0] != '.' || length < 2 + TagLength) return false;
    const char* tag = name + length - TagLength;
    if (memcmp(tag, TempTag, TagLength - 6) != 0) return false;
    for (const char* p = tag + TagLength - 6; *p; ++p)
        if (!strchr(Alphabet, *p)) return false;
    return true;
}

// The directory handle the scratch file's temporary name is relative to:
// its own, else the target's kept one; one of its own is opened (O_PATH)
// when the target's directory has none. -1 with errno.
int TempDirFor(Scratch* scratch, const HostAt& at, const char* hostTarget)
{
    if (scratch->tempDirFd >= 0) return scratch->tempDirFd;
    if (at.dirFd != AT_FDCWD) return at.dirFd;
    scratch->tempDirFd = open(HostDirOf(hostTarget).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return scratch->tempDirFd;
}

// Makes a name with make (a call giving -1 with errno on failure) unless
// the process is ending: an ending signal's handler waits for the names
// under way and then takes every held one back, so none is made after.
template <typename Make>
int MakeNameAhead(Make make)
{
    if (!BeginChangeAhead()) {
        errno = ECANCELED;
        return -1;
    }
    int made = make();
    int err = errno;
    EndChangeAhead();
    errno = err;
    return made;
}

// Removes the temporary file name in dir when nobody holds its lock: a run
// that was killed left it. Never opens anything but a regular file.
void RemoveIfLeft(int dir, const char* name)
{
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat opened, again;
    if (fstat(fd, &opened) == 0 && opened.st_ino == st.st_ino && opened.st_dev == st.st_dev &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && fstatat(dir, name, &again, AT_SYMLINK_NOFOLLOW) == 0 &&
        again.st_ino == opened.st_ino && again.st_dev == opened.st_dev)
        unlinkat(dir, name, 0);
    close(fd);
}

// True when the source's directory holds name: the run copies or compares
// that name in the target's directory, so it is no left temporary file
// even when its name looks like one.
bool NamedBySource(const char* hostSource, const char* name)
{
    std::string path = HostDirOf(hostSource);
    path += path == "/" ? "" : "/";
    path += name;
    struct stat st;
    return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Takes the directory dir (status st) for this thread to sweep: false when
// it is swept already or another thread sweeps it, after waiting for that.
bool ClaimSweep(const std::string& hostDir)
{
    std::unique_lock<std::mutex> hold(SweptDirsLock);
    auto claimed = SweptDirs.try_emplace(hostDir, false);
    if (claimed.second) return true;
    const bool& done = claimed.first->second;
    SweepDone.wait(hold, [&done] { return done; });
    return false;
}

void EndSweep(const std::string& hostDir)
{
    std::lock_guard<std::mutex> hold(SweptDirsLock);
    SweptDirs[hostDir] = true;
    SweepDone.notify_all();
}

void SweepOpenDir(int dir, const char* hostSource)
{
    int listed = dup(dir);
    DIR* stream = listed < 0 ? nullptr : fdopendir(listed);
    if (stream == nullptr) {
        if (listed >= 0) close(listed);
        return;
    }
    while (struct dirent* entry = readdir(stream))
        if (IsTempName(entry->d_name) && !NamedBySource(hostSource, entry->d_name))
            RemoveIfLeft(dir, entry->d_name);
    closedir(stream);
}

// Once per directory and run, before the run's first file is placed
// there: removes the temporary files that killed runs left in it.
void SweepLeftTemps(const HostAt& at, const char* hostTarget, const char* hostSource)
{
    std::string hostDir = HostDirOf(hostTarget);
    if (!ClaimSweep(hostDir)) return;
    int dir = at.dirFd == AT_FDCWD ? open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                   : openat(at.dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        SweepOpenDir(dir, hostSource);
        close(dir);
    }
    EndSweep(hostDir);
}

// Gives an unnamed file the name name in dir; fails (EEXIST) rather than
// replace a file of that name.
int LinkUnnamed(int fd, int dir, const char* name)
{
    if (linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return -1;
    // Without the right to link by descriptor, through its /proc name.
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    return linkat(AT_FDCWD, proc, dir, name, AT_SYMLINK_FOLLOW);
}

// The directory handle the scratch file's temporary name is relative to.
int TempDirOf(const Scratch* scratch, const HostAt& at)
{
    return scratch->tempDirFd >= 0 ? scratch->tempDirFd : at.dirFd;
}

// Removes the scratch file's temporary name, if it has one.
void DropTempName(Scratch* scratch, const HostAt& at)
{
    if (scratch->tempName.empty()) return;
    unlinkat(TempDirOf(scratch, at), scratch->tempName.c_str(), 0);
    scratch->tempName.clear();
    ReleaseHeld(scratch->held);
    scratch->held = -1;
}

// A named temporary file, created exclusively and locked; one that a
// sweeping run removed before the lock was taken is given up for another
// name. It keeps a handle of its own of the directory, since it may be
// placed from another thread, whose kept handles differ. None is made that
// can not be held for the signal handler. 0, or -1 with errno (EMFILE: no
// place left to hold it).
int OpenNamedScratch(const HostAt& at, const char* hostTarget, Scratch* scratch)
{
    scratch->tempDirFd = at.dirFd != AT_FDCWD ? fcntl(at.dirFd, F_DUPFD_CLOEXEC, 0)
                                              : open(HostDirOf(hostTarget).c_str(),
                                                     O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (scratch->tempDirFd < 0) return -1;
    int dir = scratch->tempDirFd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = TempName(at.name);
        // Held before it exists, so no moment passes with the name unheld.
        int held = HoldTempFile(dir, name.c_str());
        if (held < 0) return -1;
        int fd = MakeNameAhead([&] {
            return openat(dir, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        });
        if (fd < 0) {
            int err = errno;
            ReleaseHeld(held);
            if (err == EEXIST) continue;
            errno = err;
            return -1;
        }
        struct stat opened, named;
        if (flock(fd, LOCK_EX) != 0 || fstat(fd, &opened) != 0 ||
            fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            named.st_ino != opened.st_ino || named.st_dev != opened.st_dev) {
            ReleaseHeld(held);
            close(fd);
            continue;
        }
        NoteHeldIdentity(held, opened);
        scratch->fd = fd;
        scratch->tempName = name;
        scratch->held = held;
        scratch->device = opened.st_dev;
        return 0;
    }
    errno = EEXIST;
    return -1;
}

// How a named scratch file takes a new target's name where the file system
// has no unnamed files: a rename that refuses to replace, else a link (and
// the temporary name removed), else, where it has neither, a plain rename,
// which replaces a file that appeared meanwhile. Learnt once per device.
enum NewNameWay : uint8_t { NameNoReplace, NameLink, NameRename };
std::mutex NewNameLock;
std::unordered_map<uint64_t, NewNameWay> NewNameWays;

NewNameWay NewNameWayOf(uint64_t device)
{
    std::lock_guard<std::mutex> hold(NewNameLock);
    auto known = NewNameWays.find(device);
    return known == NewNameWays.end() ? NameNoReplace : known->second;
}

void LearnNewNameWay(uint64_t device, NewNameWay way)
{
    std::lock_guard<std::mutex> hold(NewNameLock);
    NewNameWays[device] = way;
}

// Gives the named temporary file temp in tempDir the new name at, failing
// with EEXIST rather than replace one where the file system allows. 0, or
// -1 with errno.
int NameNew(int tempDir, const char* temp, const HostAt& at, uint64_t device)
{
    NewNameWay way = NewNameWayOf(device);
    if (way == NameNoReplace) {
        if (renameat2(tempDir, temp, at.dirFd, at.name, RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
        LearnNewNameWay(device, way = NameLink);
    }
    if (way == NameLink) {
        if (linkat(tempDir, temp, at.dirFd, at.name, 0) == 0) {
            unlinkat(tempDir, temp, 0);
            return 0;
        }
        if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) return -1;
        LearnNewNameWay(device, way = NameRename);
    }
    return renameat(tempDir, temp, at.dirFd, at.name);
}

// The placed file at has the times it was given, where the placing moved
// them; where that is not known yet, it is seen once here.
void KeepTimesAfterPlace(const Scratch& scratch, const HostAt& at, const char* hostTarget)
{
    TimesAfterRename moved = TimesMovedByRename(at, hostTarget, scratch.device);
    if (moved == TimesKept) return;
    if (moved == TimesMaybeMoved) {
        struct stat st;
        // Seconds alone: a file system that keeps no finer time (sftp)
        // moves nothing by dropping the rest.
        bool changed = fstatat(at.dirFd, at.name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                       st.st_mtim.tv_sec != scratch.mtime;
        NoteTimesMoved(at, hostTarget, scratch.device, changed);
        if (!changed) return;
    }
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(scratch.mtime);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(scratch.mtimeNs);
    utimensat(at.dirFd, at.name, times, AT_SYMLINK_NOFOLLOW);
}

// Closes a scratch file's descriptor fd: 0, or -1 with errno when the
// close failed (a write-back error, a FUSE server's flush).
int CloseWritten(int fd)
{
    int failed = FaultFor(FaultFlushCopy);
    int closed = close(fd);
    if (failed == 0) return closed;
    errno = failed;
    return -1;
}

// Gives the scratch file fd the name name in dir, as LinkUnnamed does.
int LinkInPlace(int fd, int dir, const char* name)
{
    if (FaultFor(FaultPlaceCopy)) return -1;
    return LinkUnnamed(fd, dir, name);
}

// Closes the scratch file's descriptor, keeping its lock on a duplicate, so
// that a failing close (a write-back error) is seen before the file gets
// the target's name. The duplicate, or -1 with errno.
int CloseKeepingLock(Scratch* scratch)
{
    int lock = dup(scratch->fd);
    int closed = CloseWritten(scratch->fd);
    scratch->fd = -1;
    if (closed == 0) return lock;
    int err = errno;
    if (lock >= 0) close(lock);
    errno = err;
    return -1;
}

// Gives an unnamed replacement its temporary name (held), beside the
// target. 0; or -1 with errno, the scratch file removed.
int GiveTempName(Scratch* scratch, const HostAt& at, const char* hostTarget)
{
    // The replacement has a name only between these calls. A target that
    // appeared since the copy was opened finds it not yet locked.
    if (!scratch->replacing) flock(scratch->fd, LOCK_EX);
    int dir = TempDirFor(scratch, at, hostTarget);
    if (dir < 0) {
        int err = errno;
        DropScratch(scratch, at);
        errno = err;
        return -1;
    }
    struct stat opened;
    if (fstat(scratch->fd, &opened) != 0) opened.st_ino = 0;
    for (int attempt = 0; scratch->tempName.empty(); ++attempt) {
        std::string name = TempName(at.name);
        // No name is given that the signal handler could not take away.
        int held = HoldTempFile(dir, name.c_str());
        if (held >= 0 &&
            MakeNameAhead([&] { return LinkUnnamed(scratch->fd, dir, name.c_str()); }) == 0) {
            if (opened.st_ino != 0) NoteHeldIdentity(held, opened);
            scratch->tempName = name;
            scratch->held = held;
        } else {
            int err = errno;
            ReleaseHeld(held);
            if (held < 0 || err != EEXIST || attempt == 100) {
                DropScratch(scratch, at);
                errno = err;
                return -1;
            }
        }
    }
    return 0;
}

} // namespace

void NoteDirectoryMade(const char* hostDir)
{
    EndSweep(hostDir);
}

int OpenScratch(const HostAt& at, const char* hostTarget, const char* hostSource, bool replacing,
                Scratch* scratch, mode_t unnamedBits)
{
    SweepLeftTemps(at, hostTarget, hostSource);
    if (FaultFor(FaultCreateCopy)) return -1;
    // Where the file system is known to make no unnamed file, none is asked.
    int fd = -1;
    errno = EOPNOTSUPP;
    if (scratch->device == 0 || MakesUnnamedFiles(at, hostTarget, scratch->device))
        fd =
            at.dirFd == AT_FDCWD
                ? open(HostDirOf(hostTarget).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, unnamedBits)
                : openat(at.dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, unnamedBits);
    if (fd >= 0) {
        // Locked before it can ever have a name: only a replacement gets a
        // temporary one (PlaceScratch locks it then if it is not yet).
        if (replacing) flock(fd, LOCK_EX);
        scratch->fd = fd;
        scratch->unnamed = true;
        return 0;
    }
    // File systems without unnamed files fall back to a named one.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    return OpenNamedScratch(at, hostTarget, scratch);
}

int PlaceScratch(Scratch* scratch, const HostAt& at, const char* hostTarget, bool replacing,
                 bool overwrite)
{
    if (scratch->unnamed && !replacing) {
        // Linked while still open (an unnamed file cannot be named after
        // its close); a failing close then takes the new name away again.
        int linked = LinkInPlace(scratch->fd, at.dirFd, at.name);
        int err = errno;
        int closed = CloseWritten(scratch->fd);
        scratch->fd = -1;
        if (linked != 0) {
            errno = err;
            return -1;
        }
        if (closed != 0) {
            err = errno;
            unlinkat(at.dirFd, at.name, 0);
            errno = err;
            return -1;
        }
        return 0;
    }
    if (scratch->unnamed && GiveTempName(scratch, at, hostTarget) != 0) return -1;
    int lock = CloseKeepingLock(scratch);
    int placed = -1;
    if (lock >= 0) {
        int tempDir = TempDirOf(scratch, at);
        const char* temp = scratch->tempName.c_str();
        // Without overwrite the temporary file takes the name in a way that
        // fails rather than replace a target that appeared meanwhile, where
        // the file system has one.
        if (FaultFor(FaultPlaceCopy) == 0)
            placed = overwrite ? renameat(tempDir, temp, at.dirFd, at.name)
                               : NameNew(tempDir, temp, at, scratch->device);
        if (placed == 0) scratch->tempName.clear();
        // Where the placing moved the time, it is set again. The copy is
        // whole and in place by now: a failure leaves it a time off, as
        // the file system chose, rather than lose it.
        if (placed == 0 && scratch->timed) KeepTimesAfterPlace(*scratch, at, hostTarget);
    }
    int err = errno;
    DropScratch(scratch, at);
    if (lock >= 0) close(lock);
    errno = err;
    return placed;
}

int ExchangeScratch(Scratch* scratch, const HostAt& at, const char* hostTarget,
                    std::string* keptName, const std::function<bool()>& beforeExchange)
{
    if (scratch->unnamed && GiveTempName(scratch, at, hostTarget) != 0) return -1;
    int lock = CloseKeepingLock(scratch);
    int exchanged = -1;
    if (lock >= 0 && beforeExchange()) {
        int tempDir = TempDirOf(scratch, at);
        if (FaultFor(FaultPlaceCopy) == 0)
            exchanged = static_cast<int>(syscall(SYS_renameat2, tempDir, scratch->tempName.c_str(),
                                                 at.dirFd, at.name, RENAME_EXCHANGE));
        // The old file has the temporary name now: it is no scratch file,
        // and the name is the caller's.
        if (exchanged == 0) {
            *keptName = scratch->tempName;
            scratch->tempName.clear();
        }
        if (exchanged == 0 && scratch->timed) KeepTimesAfterPlace(*scratch, at, hostTarget);
    }
    int err = errno;
    DropScratch(scratch, at);
    if (lock >= 0) close(lock);
    errno = err;
    return exchanged;
}

void DropScratch(Scratch* scratch, const HostAt& at)
{
    // The name goes before the lock, so no sweeping run takes it meanwhile.
    DropTempName(scratch, at);
    ReleaseHeld(scratch->held);
    scratch->held = -1;
    if (scratch->fd >= 0) close(scratch->fd);
    scratch->fd = -1;
    if (scratch->tempDirFd >= 0) close(scratch->tempDirFd);
    scratch->tempDirFd = -1;
}

std::string ScratchTempName(const char* name)
{
    return TempName(name);
}
