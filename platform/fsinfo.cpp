// What a destination's file system can keep: the step of its last-write
// times, the names it holds, its permission bits. Found once per device and
// kept, so a file costs nothing more than the look-up of its device.
//
// Measured through FUSE: fusefat keeps even seconds (an odd one is cut to
// the even one below), exfat-fuse whole seconds, ntfs-3g 100 ns. statfs
// tells none of them apart (all FUSE); the mount table names fusefat
// ("fuse.fusefat") but shows exfat-fuse and ntfs-3g alike as "fuseblk". So
// a kernel file system is known by its type, a FUSE one by the mount
// table's subtype, and failing that by what a time set on it becomes.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errmap.h"
#include "platform/fsinfo.h"
#include "platform/held.h"
#include "platform/hostat.h"
#include "platform/libc.h"
#include "platform/os.h"

namespace {

constexpr long MsdosMagic = 0x4d44;
constexpr long ExfatMagic = 0x2011BAB0;
constexpr long FuseMagic = 0x65735546;
constexpr long NtfsMagic = 0x5346544e;  // the old kernel driver
constexpr long Ntfs3Magic = 0x7366746e; // ntfs3
constexpr long CifsMagic = 0xFF534D42;
constexpr long NfsMagic = 0x6969;
constexpr long Smb2Magic = 0xFE534D42;

struct FsTraits {
    int timeStep = 1;         // seconds between the times it can keep
    bool fatNames = false;    // refuses the names FAT refuses
    bool timesMoved = false;  // a rename may move a file's times (FUSE)
    bool timesKnown = true;   // timesMoved is known, not yet to be seen
    bool unnamedFiles = true; // it makes files with no name (O_TMPFILE)
    bool foldsCase = false;   // names that differ only in case are one
    WriterLimit writers = WritersAny;
    bool namesRefused = false; // may refuse a name with "no such file"
    LinkTimes linkTimes = LinkTimesKept;
};

struct KnownFs {
    dev_t dev;
    FsTraits traits;
};

std::vector<KnownFs> KnownDevices;
std::atomic<bool> NoLinkTimes; // a test's: no destination keeps a link's time
std::mutex KnownDevicesLock;   // workers of the copy phase ask too

// The mount table's type for the file system on dev ("vfat", "fuseblk",
// "fuse.fusefat"); "" when it is not found.
std::string MountType(dev_t dev)
{
    FILE* table = fopen("/proc/self/mountinfo", "re");
    if (!table) return "";
    char wanted[32];
    snprintf(wanted, sizeof wanted, "%u:%u", major(dev), minor(dev));
    std::string type;
    char* line = nullptr;
    size_t size = 0;
    while (type.empty() && getline(&line, &size, table) > 0) {
        // id parent major:minor root mountpoint options [tags] - type source
        char id[32], parent[32], devText[32];
        if (sscanf(line, "%31s %31s %31s", id, parent, devText) != 3) continue;
        if (strcmp(devText, wanted) != 0) continue;
        const char* dash = strstr(line, " - ");
        if (!dash) continue;
        char fsType[64];
        if (sscanf(dash + 3, "%63s", fsType) == 1) type = fsType;
    }
    free(line);
    fclose(table);
    return type;
}

// What a last-write time set on a scratch file in dirFd becomes: 2 when an
// odd second comes back even, else 1 (also when nothing can be written).
int ProbeTimeStep(int dirFd)
{
    std::string name;
    int held = -1;
    int fd = openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        char text[64];
        snprintf(text, sizeof text, ".tresyn-probe-%d-%ld", static_cast<int>(getpid()),
                 static_cast<long>(now.tv_nsec));
        name = text;
        // Not made when it can not be held for the signal handler.
        held = HoldTempFile(dirFd, name.c_str());
        if (held < 0) return 1;
        fd = openat(dirFd, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) {
            ReleaseHeld(held);
            return 1;
        }
    }
    constexpr time_t OddSecond = 1600000001; // 2020, inside every range
    struct timespec times[2] = {{OddSecond, 500000000}, {OddSecond, 500000000}};
    int set = name.empty() ? futimens(fd, times) : utimensat(dirFd, name.c_str(), times, 0);
    struct stat st;
    int step = 1;
    if (set == 0 && fstat(fd, &st) == 0 && st.st_mtim.tv_sec != OddSecond &&
        st.st_mtim.tv_sec % 2 == 0)
        step = 2;
    close(fd);
    if (!name.empty()) {
        unlinkat(dirFd, name.c_str(), 0);
        ReleaseHeld(held);
    }
    return step;
}

// Whether a FUSE mount of type (as the mount table names it) is a disk
// format served by a process of its own: fusefat shares clusters between
// files written at once, and the others keep one allocation table too.
bool FuseDiskFormat(const std::string& type)
{
    if (type.empty() || type == "fuse" || type.rfind("fuseblk", 0) == 0) return true;
    for (const char* disk : {"fuse.fusefat", "fuse.exfat", "fuse.ntfs-3g", "fuse.ntfs",
                             "fuse.fuse2fs", "fuse.lowntfs-3g"})
        if (type == disk) return true;
    return false;
}

FsTraits FindTraits(int dirFd, dev_t dev)
{
    FsTraits traits;
    struct statfs fs;
    if (fstatfs(dirFd, &fs) != 0) return traits;
    long type = static_cast<long>(fs.f_type);
    // FAT, exFAT and NTFS keep one name whatever its case, and so does a
    // Windows share. Two names taken for one where they are not cost only
    // the workers' help with them.
    traits.foldsCase = type == MsdosMagic || type == ExfatMagic || type == Ntfs3Magic ||
                       type == NtfsMagic || type == CifsMagic || type == Smb2Magic;
    if (type == MsdosMagic) traits.timeStep = 2;
    traits.fatNames = type == MsdosMagic || type == ExfatMagic;
    // A share's server may take a time set on a link for its target's.
    if (type == CifsMagic || type == Smb2Magic || type == NfsMagic)
        traits.linkTimes = LinkTimesNotSet;
    if (type != FuseMagic) return traits;
    // What a FUSE file system does to a file's times on a rename is up to
    // it: fusefat and exfat-fuse set them to the time of the rename; any
    // other is seen once, at its first.
    traits.timesMoved = true;
    traits.timesKnown = false;
    std::string mount = MountType(dev);
    if (mount == "fuse.fusefat" || mount == "fuseblk.fusefat") {
        traits.timeStep = 2;
        traits.fatNames = true;
        traits.timesKnown = true;
    } else if (mount == "fuse.exfat" || mount == "fuseblk.exfat") {
        traits.fatNames = true;
        traits.timesKnown = true;
    } else {
        traits.timeStep = ProbeTimeStep(dirFd);
        traits.fatNames = traits.timeStep == 2; // only FAT keeps even seconds
    }
    // The mount table names ntfs-3g and exfat-fuse alike ("fuseblk", or
    // "fuse" on an image): every disk format through FUSE but ext2 folds.
    traits.foldsCase = traits.fatNames || (FuseDiskFormat(mount) && mount != "fuse.fuse2fs");
    // A disk format keeps a link's time or not, as a link set once shows;
    // a network file system's server (sshfs's) sets its target's.
    traits.linkTimes = FuseDiskFormat(mount) ? LinkTimesUnknown : LinkTimesNotSet;
    return traits;
}

// Whether the file system of the directory dirFd (on dev) refuses some names
// a Linux name may hold, so that "no such file" for a name in a directory
// that is there may be the name's fault: FAT and exFAT, NTFS, and the disk
// formats through FUSE (exfat-fuse says so for "a:b", and shows as fuseblk
// alone). A network share through FUSE is none: sshfs says it when the
// directory is gone on the server behind its cache.
bool RefusesNames(int dirFd, dev_t dev, const FsTraits& traits)
{
    if (traits.fatNames) return true;
    struct statfs fs;
    if (fstatfs(dirFd, &fs) != 0) return false;
    if (fs.f_type == NtfsMagic || fs.f_type == Ntfs3Magic) return true;
    return fs.f_type == FuseMagic && FuseDiskFormat(MountType(dev));
}

// How many copies into the directory dirFd may be made at once: one in the
// whole file system for a disk format through FUSE; any number on other FUSE
// file systems (network shares, whose servers take parallel writers: sshfs
// copies twice as fast with eight); one in each directory on those without
// unnamed files (O_TMPFILE: every copy ahead is a named file of its own to
// sweep).
WriterLimit FindWriterLimit(int dirFd, dev_t dev, bool* unnamedFiles)
{
    int fd = openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    // No right to write there says nothing of the file system.
    *unnamedFiles = fd >= 0 || errno == EACCES || errno == EPERM || errno == EROFS;
    struct statfs fs;
    if (fstatfs(dirFd, &fs) == 0 && fs.f_type == FuseMagic)
        return FuseDiskFormat(MountType(dev)) ? WritersOne : WritersMany;
    if (fs.f_type == CifsMagic || fs.f_type == Smb2Magic || fs.f_type == NfsMagic)
        return WritersMany;
    return *unnamedFiles ? WritersAny : WritersPerDir;
}

// The traits found for device, or null. Under KnownDevicesLock.
FsTraits* KnownTraits(uint64_t device)
{
    for (KnownFs& k : KnownDevices)
        if (k.dev == device) return &k.traits;
    return nullptr;
}

// The traits of the file system that holds the directory hostDir (open as
// dirFd, or AT_FDCWD), found once per device; device, when not 0, is the
// directory's, so that one found before is had without a status call.
FsTraits TraitsOfDir(int dirFd, const char* hostDir, uint64_t device = 0)
{
    if (device != 0) {
        std::lock_guard<std::mutex> hold(KnownDevicesLock);
        if (FsTraits* known = KnownTraits(device)) return *known;
    }
    int fd = dirFd;
    if (fd == AT_FDCWD) fd = open(hostDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FsTraits traits;
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
        // Found under the lock, so two threads never probe one device.
        std::lock_guard<std::mutex> hold(KnownDevicesLock);
        bool known = false;
        for (const KnownFs& k : KnownDevices)
            if (k.dev == st.st_dev) {
                traits = k.traits;
                known = true;
            }
        if (!known) {
            traits = FindTraits(fd, st.st_dev);
            traits.writers = FindWriterLimit(fd, st.st_dev, &traits.unnamedFiles);
            traits.namesRefused = RefusesNames(fd, st.st_dev, traits);
            KnownDevices.push_back({st.st_dev, traits});
        }
    }
    if (fd >= 0 && fd != dirFd) close(fd);
    return traits;
}

// A name that FAT can not hold: one of " * : < > ? \ |, a control
// character, or a dot or blank at its end.
bool FatRefusesName(const char* name)
{
    size_t length = strlen(name);
    if (length == 0) return false;
    for (size_t i = 0; i < length; ++i) {
        unsigned char ch = static_cast<unsigned char>(name[i]);
        if (ch < 0x20 || ch == 0x7F || strchr("\"*:<>?\\|", ch)) return true;
    }
    return name[length - 1] == '.' || name[length - 1] == ' ';
}

// Whether a time set on a scratch link in dirFd stays: LinkTimesUnknown
// when no link can be made there to tell (nothing may be written, or the
// file system holds none: then NotSet).
LinkTimes ProbeLinkTimes(int dirFd)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    char name[64];
    snprintf(name, sizeof name, ".tresyn-probe-%d-%ld", static_cast<int>(getpid()),
             static_cast<long>(now.tv_nsec));
    // Not made when it can not be held for the signal handler.
    int held = HoldTempFile(dirFd, name);
    if (held < 0) return LinkTimesUnknown;
    if (symlinkat("tresyn-probe", dirFd, name) != 0) {
        int err = errno;
        ReleaseHeld(held);
        return err == EPERM || err == ENOSYS || err == EOPNOTSUPP ? LinkTimesNotSet
                                                                  : LinkTimesUnknown;
    }
    constexpr time_t OddSecond = 1600000001;
    struct timespec times[2] = {{OddSecond, 0}, {OddSecond, 0}};
    struct stat st;
    bool kept = utimensat(dirFd, name, times, AT_SYMLINK_NOFOLLOW) == 0 &&
                fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                st.st_mtim.tv_sec == OddSecond;
    unlinkat(dirFd, name, 0);
    ReleaseHeld(held);
    return kept ? LinkTimesKept : LinkTimesNotSet;
}

} // namespace

LinkTimes LinkTimesOf(const HostAt& at, const char* hostTarget, uint64_t device)
{
    if (NoLinkTimes.load(std::memory_order_relaxed)) return LinkTimesNotSet;
    return TraitsOfDir(at.dirFd, HostDirOf(hostTarget).c_str(), device).linkTimes;
}

void NoteLinkTimes(uint64_t device, bool kept)
{
    std::lock_guard<std::mutex> hold(KnownDevicesLock);
    if (FsTraits* traits = KnownTraits(device))
        traits->linkTimes = kept ? LinkTimesKept : LinkTimesNotSet;
}

bool IsTimelessRoot(const char* hostDir)
{
    struct stat st, up;
    if (stat(hostDir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::string parent = std::string(hostDir) + "/..";
    if (stat(parent.c_str(), &up) != 0) return false;
    bool root = up.st_dev != st.st_dev || up.st_ino == st.st_ino;
    return root && TraitsOfDir(AT_FDCWD, hostDir, st.st_dev).timeStep == 2;
}

bool KeepsLinkTimes(const char* path)
{
    if (NoLinkTimes.load(std::memory_order_relaxed)) return false;
    char host[PathMax];
    if (TranslatePath(path, host, sizeof host) != 0) return false;
    std::string dir = HostDirOf(host);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    LinkTimes way = LinkTimesUnknown;
    if (fstat(fd, &st) == 0) way = TraitsOfDir(fd, dir.c_str(), st.st_dev).linkTimes;
    if (way == LinkTimesUnknown) {
        way = ProbeLinkTimes(fd);
        // A probe that could not tell is made again at the next question.
        if (way != LinkTimesUnknown) NoteLinkTimes(st.st_dev, way == LinkTimesKept);
    }
    close(fd);
    return way == LinkTimesKept;
}

void SetNoLinkTimes(bool none)
{
    NoLinkTimes.store(none, std::memory_order_relaxed);
}

int QueryTimeStep(const char* path)
{
    char host[PathMax];
    if (TranslatePath(path, host, sizeof host) != 0) return 1;
    struct stat st;
    if (stat(host, &st) != 0) return 1;
    std::string dir = S_ISDIR(st.st_mode) ? std::string(host) : HostDirOf(host);
    return TraitsOfDir(AT_FDCWD, dir.c_str()).timeStep;
}

WriterLimit QueryWriterLimit(const char* path)
{
    char host[PathMax];
    if (TranslatePath(path, host, sizeof host) != 0) return WritersAny;
    struct stat st;
    if (stat(host, &st) != 0) return WritersAny;
    std::string dir = S_ISDIR(st.st_mode) ? std::string(host) : HostDirOf(host);
    return TraitsOfDir(AT_FDCWD, dir.c_str()).writers;
}

bool FoldsCase(const char* path)
{
    char host[PathMax];
    if (TranslatePath(path, host, sizeof host) != 0) return false;
    std::string at = host;
    // A directory still to be made is made on the file system of the
    // nearest one on the way that exists.
    for (;;) {
        struct stat st;
        if (stat(at.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return TraitsOfDir(AT_FDCWD, at.c_str()).foldsCase;
        } else if (errno != ENOENT) {
            return false;
        }
        if (at == "/" || at == "." || at.empty()) return false;
        at = HostDirOf(at.c_str());
    }
}

bool IsWriteProtected(const char* path)
{
    char host[PathMax];
    if (TranslatePath(path, host, sizeof host) != 0) return false;
    std::string at = host;
    // The nearest part of the path that exists tells for what is missing.
    for (;;) {
        struct statvfs vfs;
        if (statvfs(at.c_str(), &vfs) == 0) return (vfs.f_flag & ST_RDONLY) != 0;
        if (errno != ENOENT || at == "/" || at.empty()) return false;
        at = HostDirOf(at.c_str());
    }
}

uint32_t CheckTargetName(const HostAt& at, const char* hostTarget)
{
    // Only a name FAT would refuse needs its file system looked at.
    if (!FatRefusesName(at.name)) return NoError;
    std::string dir = HostDirOf(hostTarget);
    return TraitsOfDir(at.dirFd, dir.c_str()).fatNames ? ErrorInvalidName : NoError;
}

TimesAfterRename TimesMovedByRename(const HostAt& at, const char* hostTarget, uint64_t device)
{
    FsTraits traits = TraitsOfDir(at.dirFd, HostDirOf(hostTarget).c_str(), device);
    if (!traits.timesKnown) return TimesMaybeMoved;
    return traits.timesMoved ? TimesMoved : TimesKept;
}

void NoteTimesMoved(const HostAt& at, const char* hostTarget, uint64_t device, bool moved)
{
    if (device == 0) {
        struct stat st;
        std::string dir = HostDirOf(hostTarget);
        if ((at.dirFd == AT_FDCWD ? stat(dir.c_str(), &st) : fstat(at.dirFd, &st)) != 0) return;
        device = st.st_dev;
    }
    std::lock_guard<std::mutex> hold(KnownDevicesLock);
    if (FsTraits* traits = KnownTraits(device)) {
        traits->timesMoved = moved;
        traits->timesKnown = true;
    }
}

bool MakesUnnamedFiles(const HostAt& at, const char* hostTarget, uint64_t device)
{
    return TraitsOfDir(at.dirFd, HostDirOf(hostTarget).c_str(), device).unnamedFiles;
}

ErrnoSide NameSide(int err, const HostAt& at, const char* hostTarget)
{
    std::string dir = HostDirOf(hostTarget);
    struct stat st;
    bool dirThere = at.dirFd != AT_FDCWD ? fstat(at.dirFd, &st) == 0 && S_ISDIR(st.st_mode)
                                         : stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!dirThere) return ErrnoTarget;
    // "No such file" is the name's fault only where names are refused so;
    // elsewhere the directory went (behind a network share's cache).
    if (err == ENOENT)
        return TraitsOfDir(at.dirFd, dir.c_str()).namesRefused ? ErrnoTargetName : ErrnoTarget;
    if (err == EINVAL || err == EILSEQ) return ErrnoTargetName;
    // fusefat refuses a name with EPERM.
    if (err == EPERM && TraitsOfDir(at.dirFd, dir.c_str()).fatNames) return ErrnoTargetName;
    return ErrnoTarget;
}

bool ModeNotHeld(int err, bool owner)
{
    return err == ENOSYS || err == EOPNOTSUPP || (err == EPERM && owner);
}
