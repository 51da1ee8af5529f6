// Copies by directory handle: the files of one directory item are looked at
// and copied through handles of its two directories, opened once, so each
// call resolves one name and no path is translated or walked again. A copy
// is named as soon as it is whole; one made ahead of the walker stays
// undoable (a new file removed, a replaced one's old file put back) until
// the walker has passed it.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "platform/copydata.h"
#include "platform/copyname.h"
#include "platform/copymode.h"
#include "platform/errmap.h"
#include "platform/faults.h"
#include "platform/fsinfo.h"
#include "platform/held.h"
#include "platform/hostat.h"
#include "platform/libc.h"
#include "platform/linkowner.h"
#include "platform/os.h"
#include "platform/scratch.h"
#include "platform/settings.h"
#include "platform/written.h"

namespace {

// An encoded name as the host has it; false when it is no single name.
bool HostName(const char* name, char (&host)[NAME_MAX + 1])
{
    size_t length = strlen(name);
    if (length == 0 || length > 2 * NAME_MAX) return false;
    char decoded[2 * NAME_MAX + 1];
    size_t count = DecodeName(name, length, decoded);
    if (count > NAME_MAX || memchr(decoded, '/', count)) return false;
    memcpy(host, decoded, count);
    host[count] = '\0';
    return true;
}

std::string HostPathIn(const RunDir& dir, const char* name)
{
    std::string path = dir.host;
    if (path != "/") path += '/';
    path += name;
    return path;
}

// The umask, read once: a copy that asks for bits the umask cuts needs
// them set again.
mode_t ProcessUmask()
{
    static const mode_t mask = [] {
        mode_t old = umask(022);
        umask(old);
        return old;
    }();
    return mask;
}

// True when the file open as fd is still the source as it was when it was
// opened: a copy whose source moved meanwhile may be a mix of two versions.
bool SourceUnchanged(int fd, const FileStatus& st)
{
    struct stat now;
    return fstat(fd, &now) == 0 && static_cast<uint64_t>(now.st_size) == st.size &&
           now.st_mtim.tv_sec == st.mtime && now.st_mtim.tv_nsec == st.mtimeNs;
}

// The bits of a copy, the read-only state applied.
mode_t BitsOfCopy(const SourceFile& source, uid_t owner, gid_t group, bool readOnly)
{
    struct stat model = {};
    model.st_mode = S_IFREG | source.bits;
    model.st_uid = source.st.uid;
    model.st_gid = source.st.gid;
    mode_t bits = CopyModeFor(model, owner, group);
    if (readOnly)
        bits &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else
        bits |= S_IWUSR;
    return bits;
}

// A replacement's owner and group (where the process may set them) and
// then its bits for them; a new file was made with its bits already, and
// gets them set again only where the umask cut them or it has a name of
// its own (made 0600). 0, or -1 with errno.
int SetOwnerAndBits(const Scratch& scratch, const SourceFile& source, const CopyInPlan& plan,
                    mode_t newBits)
{
    if (FaultFor(FaultSetFileMode)) return -1;
    mode_t bits = newBits;
    if (!plan.targetMissing) {
        struct stat model = {};
        model.st_mode = S_IFREG | source.bits;
        model.st_uid = source.st.uid;
        uid_t owner = MayOwnCopy(model, plan.target.uid) ? plan.target.uid : static_cast<uid_t>(-1);
        // The owner first: a change of owner clears set-user-ID bits.
        if (fchown(scratch.fd, owner, plan.target.gid) != 0 && errno != EPERM &&
            !ModeNotHeld(errno, true))
            return -1;
        struct stat copy;
        if (fstat(scratch.fd, &copy) != 0) return -1;
        bits = BitsOfCopy(source, copy.st_uid, copy.st_gid, plan.readOnly);
    } else if (scratch.unnamed && (bits & ~ProcessUmask()) == bits) {
        return 0;
    }
    if (fchmod(scratch.fd, bits) == 0) return 0;
    return ModeNotHeld(errno, true) ? 0 : -1;
}

int SetTimesOf(Scratch* scratch, const FileStatus& st)
{
    if (FaultFor(FaultSetFileTimes)) return -1;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(st.mtime);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(st.mtimeNs);
    if (futimens(scratch->fd, times) != 0) return -1;
    scratch->timed = true;
    scratch->mtime = st.mtime;
    scratch->mtimeNs = st.mtimeNs;
    return 0;
}

// Names a new copy: linked in, failing rather than replace a file that
// appeared since the look. Ahead, it is held first, so that an ending
// signal takes it back. 0, or -1 with errno.
int NameNewCopy(Scratch* scratch, const HostAt& to, const char* hostTarget,
                const SourceFile& source, const CopyInPlan& plan, CopyAhead* ahead)
{
    if (plan.ahead) {
        ahead->held = HoldCopyAhead(to.dirFd, to.name, nullptr, source.st.size, source.st.mtime,
                                    source.st.mtimeNs, nullptr);
        if (ahead->held < 0) return -1;
        if (!BeginChangeAhead()) {
            ReleaseHeld(ahead->held);
            ahead->held = -1;
            errno = ECANCELED;
            return -1;
        }
    }
    int placed = PlaceScratch(scratch, to, hostTarget, false, plan.freshDir);
    int err = errno;
    if (plan.ahead) EndChangeAhead();
    if (placed != 0 && ahead->held >= 0) {
        ReleaseHeld(ahead->held);
        ahead->held = -1;
    }
    errno = err;
    return placed;
}

// Names a replacement by exchanging it with the old target, which must be
// the file the plan saw; else the two are exchanged back. Ahead, the old
// file is kept aside, open and locked (a later run's sweep leaves a locked
// file alone), and the exchange is held first; else it is removed at once.
// 0; -1 with errno; ErrorSharingViolation's case as errno EBUSY.
int NameReplacement(Scratch* scratch, const HostAt& to, const char* hostTarget,
                    const SourceFile& source, const CopyInPlan& plan, CopyAhead* ahead)
{
    std::string kept;
    bool begun = false;
    auto hold = [&]() {
        if (!plan.ahead) return true;
        struct stat old = {};
        old.st_dev = static_cast<dev_t>(plan.target.device);
        old.st_ino = static_cast<ino_t>(plan.target.inode);
        // The temporary name the old file will have is the scratch file's.
        ahead->held = HoldCopyAhead(to.dirFd, to.name, scratch->tempName.c_str(), source.st.size,
                                    source.st.mtime, source.st.mtimeNs, &old);
        if (ahead->held < 0) return false;
        begun = BeginChangeAhead();
        if (!begun) errno = ECANCELED;
        return begun;
    };
    int exchanged = ExchangeScratch(scratch, to, hostTarget, &kept, hold);
    int err = errno;
    int result = exchanged;
    if (exchanged == 0 && !SettleTakenAside(to, kept, plan, ahead)) {
        result = -1;
        err = EBUSY;
    }
    if (begun) EndChangeAhead();
    if (result != 0 && ahead->held >= 0) {
        ReleaseHeld(ahead->held);
        ahead->held = -1;
    }
    errno = err;
    return result;
}

// The devices found unable to exchange two names: a replacement there is
// not made ahead (its old file could not be kept aside), and one made at
// the walker is renamed over its old file.
std::mutex NoExchangeLock;
std::set<uint64_t> NoExchangeDevices;

// The status of a source just opened, read on its handle: 0, or the errno
// of its failure (one a fault of the hooked build makes included).
int OpenedStatus(int fd, struct stat* hs)
{
    int err = FaultFor(FaultGetFileStatus);
    if (err == 0 && fstat(fd, hs) != 0) err = errno;
    return err;
}

// A source opened in vain for err: closed, the status's own failure kept
// for the report. The code for err.
uint32_t RefuseOpened(int fd, int err, int statusError, SourceFile* source)
{
    close(fd);
    source->statusError = statusError;
    return CodeForErrno(err, ErrnoSource);
}

// A source opened in dir with its status hs: the source's now.
void TakeOpened(int fd, const struct stat& hs, const RunDir& dir, SourceFile* source)
{
    source->fd = fd;
    StatusFromHost(hs, &source->st);
    source->dir = &dir;
}

// A link under -a, opened as itself (O_PATH) with its target read: the
// host name in dir. 0 or a code.
uint32_t OpenLinkIn(const RunDir& dir, const char* host, SourceFile* source)
{
    int fd = openat(dir.fd, host, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return CodeForErrno(errno, ErrnoSource);
    struct stat hs;
    int statusError = OpenedStatus(fd, &hs);
    char target[PathMax];
    ssize_t length = -1;
    int err = statusError;
    if (err == 0 && !S_ISLNK(hs.st_mode)) err = EBUSY; // replaced since the open failed
    if (err == 0 && (length = readlinkat(fd, "", target, sizeof target)) < 0) err = errno;
    if (err == 0 && static_cast<size_t>(length) >= sizeof target) err = ENAMETOOLONG;
    if (err != 0) return RefuseOpened(fd, err, statusError, source);
    TakeOpened(fd, hs, dir, source);
    source->link = true;
    source->target.assign(target, static_cast<size_t>(length));
    return NoError;
}

} // namespace

bool IsFileSeen(const struct stat& now, const FileStatus& seen)
{
    return static_cast<uint64_t>(now.st_dev) == seen.device &&
           static_cast<uint64_t>(now.st_ino) == seen.inode &&
           static_cast<uint64_t>(now.st_size) == seen.size && now.st_mtim.tv_sec == seen.mtime &&
           now.st_mtim.tv_nsec == seen.mtimeNs;
}

bool SettleTakenAside(const HostAt& to, const std::string& kept, const CopyInPlan& plan,
                      CopyAhead* ahead)
{
    // A file saved there since the look goes back, and the walker asks
    // about it.
    int fd = plan.ahead ? openat(to.dirFd, kept.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                        : -1;
    struct stat old;
    bool seen = (fd >= 0 ? fstat(fd, &old)
                         : fstatat(to.dirFd, kept.c_str(), &old, AT_SYMLINK_NOFOLLOW)) == 0 &&
                IsFileSeen(old, plan.target);
    if (!seen) {
        if (syscall(SYS_renameat2, to.dirFd, kept.c_str(), to.dirFd, to.name, RENAME_EXCHANGE) == 0)
            unlinkat(to.dirFd, kept.c_str(), 0);
        if (fd >= 0) close(fd);
        return false;
    }
    if (plan.ahead) {
        // A kept file is locked, so a later run's sweep leaves it; a kept
        // link is never swept.
        if (fd >= 0) flock(fd, LOCK_EX | LOCK_NB);
        ahead->keptName = kept;
        ahead->keptFd = fd;
    } else {
        unlinkat(to.dirFd, kept.c_str(), 0);
    }
    return true;
}

bool CannotExchange(int err)
{
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

bool ExchangesNames(uint64_t device)
{
    std::lock_guard<std::mutex> hold(NoExchangeLock);
    return NoExchangeDevices.count(device) == 0;
}

void NoteNoExchange(uint64_t device)
{
    std::lock_guard<std::mutex> hold(NoExchangeLock);
    NoExchangeDevices.insert(device);
}

int OpenRunDir(const char* dir, bool forFiles, RunDir* handle)
{
    *handle = RunDir();
    char host[PathMax];
    if (TranslatePath(dir, host, sizeof host) != 0) return -1;
    size_t length = strlen(host);
    while (length > 1 && host[length - 1] == '/')
        host[--length] = '\0';
    handle->host.assign(host, length);
    handle->drive = dir;
    int fd = OpenConfinedDir(handle->host, &handle->beneath);
    if (fd < 0) return -1;
    handle->fd = fd;
    if (!forFiles || ReadyRunDirForFiles(handle) == 0) return 0;
    int err = errno;
    CloseRunDir(handle);
    errno = err;
    return -1;
}

int ReadyRunDirForFiles(RunDir* handle)
{
    if (handle->forFiles) return 0;
    // The group a file made in it gets: the directory's own where it hands
    // it down (set-group-ID), else the process's.
    static const gid_t group = getegid();
    struct stat st;
    if (fstat(handle->fd, &st) != 0) return -1;
    handle->gid = (st.st_mode & S_ISGID) ? st.st_gid : group;
    handle->device = st.st_dev;
    handle->forFiles = true;
    return 0;
}

void CloseRunDir(RunDir* handle)
{
    if (handle->fd >= 0) close(handle->fd);
    handle->fd = -1;
}

int GetStatusIn(const RunDir& dir, const char* name, FileStatus* st)
{
    if (FaultFor(FaultGetFileStatus)) return -1;
    char host[NAME_MAX + 1];
    if (!HostName(name, host)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct stat hs;
    bool denied = false;
    // Under -a no link is followed: a link is copied as itself.
    if (dir.beneath || Archive ? fstatat(dir.fd, host, &hs, AT_SYMLINK_NOFOLLOW) != 0
                               : StatThroughLink(dir.fd, host, &hs, &denied) != 0)
        return -1;
    StatusFromHost(hs, st);
    if (denied) st->mode |= ModeLinkDenied;
    return 0;
}

int ReadLinkIn(const RunDir& dir, const char* name, std::string* target)
{
    char host[NAME_MAX + 1];
    if (!HostName(name, host)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    char text[PathMax];
    ssize_t length = readlinkat(dir.fd, host, text, sizeof text);
    if (length < 0) return -1;
    if (static_cast<size_t>(length) >= sizeof text) {
        errno = ENAMETOOLONG;
        return -1;
    }
    target->assign(text, static_cast<size_t>(length));
    return 0;
}

uint32_t OpenSourceIn(const RunDir& dir, const char* name, SourceFile* source)
{
    *source = SourceFile();
    char host[NAME_MAX + 1];
    if (!HostName(name, host)) return CodeForErrno(ENAMETOOLONG, ErrnoSource);
    // O_NONBLOCK so a FIFO does not hang the open before it is refused; as
    // root, another user's link opens only where that user could read.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = dir.beneath || Archive ? openat(dir.fd, host, flags | O_NOFOLLOW)
                                    : OpenThroughLink(dir.fd, host, flags);
    // Under -a a link is copied as itself: nothing behind it is read.
    if (fd < 0 && errno == ELOOP && Archive) return OpenLinkIn(dir, host, source);
    if (fd < 0) return CodeForErrno(errno, ErrnoSource);
    struct stat hs;
    int statusError = OpenedStatus(fd, &hs);
    int err = statusError != 0 ? statusError : S_ISREG(hs.st_mode) ? 0 : EISDIR;
    if (err != 0) return RefuseOpened(fd, err, statusError, source);
    TakeOpened(fd, hs, dir, source);
    source->allocated = static_cast<uint64_t>(hs.st_blocks) * 512;
    source->bits = hs.st_mode & 07777;
    return NoError;
}

void CloseSource(SourceFile* source)
{
    if (source->fd >= 0) close(source->fd);
    source->fd = -1;
}

uint32_t CopyInto(const SourceFile& source, const RunDir& dest, const char* destName,
                  const CopyInPlan& plan, CopyAhead* ahead)
{
    *ahead = CopyAhead();
    if (uint32_t code = FaultFor(FaultDosCopy)) return code;
    char host[NAME_MAX + 1];
    if (!HostName(destName, host)) return CodeForErrno(ENAMETOOLONG, ErrnoTarget);
    std::string hostTarget = HostPathIn(dest, host);
    HostAt to = {dest.fd, host, dest.beneath};
    if (uint32_t refused = CheckTargetName(to, hostTarget.c_str())) return refused;

    bool replacing = !plan.targetMissing;
    // A directory or another kind of file is never replaced; a link below
    // the destination directory is, and never written through.
    if (replacing && (plan.target.mode & (ModeDir | ModeSpecial))) return ErrorAccessDenied;
    if (source.link)
        return CopyLinkInto(source, dest, destName, to, hostTarget.c_str(), plan, ahead);
    bool exchanges = !replacing || ExchangesNames(dest.device);
    if (!exchanges && plan.ahead) return ErrorNotSupported;
    // A new file's owner is the process and its group the directory's: its
    // bits are known before it is made.
    static const uid_t owner = geteuid();
    mode_t newBits = BitsOfCopy(source, owner, dest.gid, plan.readOnly);
    Scratch scratch;
    scratch.device = dest.device;
    // The sweep of left temporary files spares the names the source's
    // directory holds.
    std::string hostSource = HostPathIn(*source.dir, host);
    if (OpenScratch(to, hostTarget.c_str(), hostSource.c_str(), replacing, &scratch, newBits) !=
        0) {
        int err = errno;
        DropScratch(&scratch, to);
        // A directory removed since it was opened: the walker makes it again.
        struct stat dir;
        if (fstat(dest.fd, &dir) == 0 && dir.st_nlink == 0) return ErrorPathNotFound;
        return CodeForErrno(err, NameSide(err, to, hostTarget.c_str()));
    }
    scratch.replacing = replacing;

    ErrnoSide side = ErrnoTarget;
    int failed = CopyData(source.fd, scratch.fd, source.st.size, source.allocated, &side);
    PauseCopyForTests();
    bool changed = failed == 0 && !SourceUnchanged(source.fd, source.st);
    if (failed == 0 && !changed && SetOwnerAndBits(scratch, source, plan, newBits) != 0) {
        failed = -1;
        side = ErrnoTarget;
        ahead->failedStep = StepMode;
    }
    if (failed == 0 && !changed && SetTimesOf(&scratch, source.st) != 0) {
        failed = -1;
        side = ErrnoTarget;
        ahead->failedStep = StepTimes;
    }
    if (failed != 0 || changed) {
        int err = errno;
        ahead->failedErrno = err;
        DropScratch(&scratch, to);
        return changed ? ErrorSharingViolation : CodeForErrno(err, side);
    }

    int named = !replacing  ? NameNewCopy(&scratch, to, hostTarget.c_str(), source, plan, ahead)
                : exchanges ? NameReplacement(&scratch, to, hostTarget.c_str(), source, plan, ahead)
                            : PlaceScratch(&scratch, to, hostTarget.c_str(), true, true);
    if (named == 0) {
        // What the run wrote is flushed before it ends.
        NoteWrittenIn(dest, destName);
        ahead->dirFd = dest.fd;
        ahead->name = host;
        ahead->size = source.st.size;
        ahead->mtime = source.st.mtime;
        ahead->mtimeNs = source.st.mtimeNs;
        return NoError;
    }
    int err = errno;
    if (err == EBUSY) return ErrorSharingViolation;
    // Found out on the first replacement there: the copy is made again, at
    // the walker by a rename.
    if (replacing && exchanges && CannotExchange(err)) {
        NoteNoExchange(dest.device);
        if (plan.ahead || lseek(source.fd, 0, SEEK_SET) != 0) return ErrorNotSupported;
        return CopyInto(source, dest, destName, plan, ahead);
    }
    return CodeForErrno(err, NameSide(err, to, hostTarget.c_str()));
}

namespace {

// The directory part of a drive path, and where its last name begins.
std::string DriveDirOf(const char* path, const char** name)
{
    const char* cut = nullptr;
    for (const char* p = path; *p; ++p)
        if (*p == '\\' || *p == '/' || (*p == ':' && p == path + 1)) cut = p;
    *name = cut ? cut + 1 : path;
    if (!cut) return "";
    // The root keeps its backslash: "E:\\", "\\".
    bool root = cut == path || (cut == path + 2 && path[1] == ':') || *cut == ':';
    return std::string(path, cut + (root ? 1 : 0));
}

} // namespace

uint32_t CopyFileTo(const char* source, const char* target, const CopyInPlan& plan,
                    CopyAhead* result)
{
    *result = CopyAhead();
    const char* sourceName;
    const char* targetName;
    std::string sourceDir = DriveDirOf(source, &sourceName);
    std::string targetDir = DriveDirOf(target, &targetName);
    RunDir from, to;
    if (OpenRunDir(sourceDir.c_str(), false, &from) != 0) return CodeForErrno(errno, ErrnoSource);
    if (OpenRunDir(targetDir.c_str(), true, &to) != 0) {
        int err = errno;
        CloseRunDir(&from);
        return CodeForErrno(err, ErrnoTarget);
    }
    SourceFile in;
    uint32_t code = OpenSourceIn(from, sourceName, &in);
    if (code == NoError) code = CopyInto(in, to, targetName, plan, result);
    CloseSource(&in);
    CloseRunDir(&from);
    CloseRunDir(&to);
    return code;
}

void KeepCopyAhead(CopyAhead* ahead)
{
    ReleaseHeld(ahead->held);
    ahead->held = -1;
    if (!ahead->keptName.empty()) unlinkat(ahead->dirFd, ahead->keptName.c_str(), 0);
    ahead->keptName.clear();
    if (ahead->keptFd >= 0) close(ahead->keptFd);
    ahead->keptFd = -1;
}

int UndoCopyAhead(CopyAhead* ahead)
{
    int result = UndoHeld(ahead->held);
    ahead->held = -1;
    ahead->keptName.clear();
    if (ahead->keptFd >= 0) close(ahead->keptFd);
    ahead->keptFd = -1;
    return result;
}
