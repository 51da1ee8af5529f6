// The flush at the end of a run: what the process wrote is on the device
// before it ends, so a stick can be pulled when the prompt comes back.
//
// Measured on ext4 (a virtual disk): one syncfs also waits for what other
// processes left dirty on that file system (with 1.5 GB written by another
// just before, syncfs took 0.2 s where fsync of one file took 0.7 ms); each
// fsync of a new file is a journal commit of its own (200 files: 34 ms one by
// one against 2 ms for one syncfs). So a file system that got a few things
// is flushed thing by thing, one that got more as a whole. Through FUSE a
// syncfs tells the server nothing, while an fsync reaches it, and a disk
// format's server flushes its whole device on one (exfat-fuse writes out
// what it holds, then both fsync the device): there the latest things
// written are flushed one by one, and the file system as a whole too.
// fusefat answers an fsync and flushes nothing.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/errmap.h"
#include "platform/faults.h"
#include "platform/hostat.h"
#include "platform/libc.h"
#include "platform/os.h"
#include "platform/written.h"

namespace {

constexpr long FuseMagic = 0x65735546;

// Things written on a file system up to which each is flushed by itself.
constexpr size_t FlushEachMost = 8;

// What was written on one file system.
struct WrittenFs {
    dev_t dev = 0;
    // A directory on it, open for reading: syncfs takes no O_PATH handle.
    int fd = -1;
    bool fuse = false; // its server decides what a flush does
    // The drive path of the first directory written there, to name in a
    // report.
    std::string dir;
    size_t count = 0; // things written there
    // The drive paths of the latest FlushEachMost of them.
    std::vector<std::string> latest;
};

std::vector<WrittenFs> Written;
std::mutex WrittenLock;

// The directory part of a drive path: "D:\a" for "D:\a\b", "D:\" for
// "D:\b", "" for a bare name.
std::string DriveDirOf(const char* path)
{
    const char* cut = strrchr(path, '\\');
    if (!cut) return std::string(path, path[0] && path[1] == ':' ? 2 : 0);
    bool root = cut == path || (cut == path + 2 && path[1] == ':');
    return std::string(path, cut + (root ? 1 : 0));
}

// The record of the file system the directory dirFd is on, made when it is
// the first thing written there; null when the directory can not be
// looked at. Under WrittenLock.
WrittenFs* RecordOf(int dirFd, const char* path, const char* hostPath, const dev_t* device)
{
    std::string hostDir = dirFd == AT_FDCWD ? HostDirOf(hostPath) : "";
    struct stat st;
    if (device)
        st.st_dev = *device;
    else if ((dirFd == AT_FDCWD ? stat(hostDir.c_str(), &st) : fstat(dirFd, &st)) != 0)
        return nullptr;
    for (WrittenFs& fs : Written)
        if (fs.dev == st.st_dev) return &fs;
    WrittenFs fs;
    fs.dev = st.st_dev;
    // Without it (a directory that may be written, not read) only the
    // flushes one by one are left.
    fs.fd = dirFd == AT_FDCWD ? open(hostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                              : openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct statfs sf;
    fs.fuse = (dirFd == AT_FDCWD ? statfs(hostDir.c_str(), &sf) : fstatfs(dirFd, &sf)) == 0 &&
              sf.f_type == FuseMagic;
    fs.dir = DriveDirOf(path);
    Written.push_back(std::move(fs));
    return &Written.back();
}

// fsync of the file or directory at hostPath. 0; 1 when it is gone or is
// no file or directory (nothing of it to flush); -1 with errno when it can
// not be opened for the flush; -2 with errno when the flush failed.
int FlushPath(const char* hostPath)
{
    // A link put in its place is not followed, nor a FIFO waited on.
    int fd = open(hostPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ELOOP || errno == ENXIO ? 1 : -1;
    int flushed = fsync(fd);
    int err = errno;
    close(fd);
    errno = err;
    if (flushed == 0) return 0;
    // A FIFO or socket has nothing to flush.
    return err == EINVAL ? 1 : -2;
}

// Flushes one file system, all of it even after a failure. 0; or the code
// of the first flush that failed, and *where the drive path it was for.
uint32_t FlushFs(const WrittenFs& fs, std::string* where)
{
    if (uint32_t code = FaultFor(FaultFlushWrite)) {
        *where = fs.dir;
        return CodeForErrno(static_cast<int>(code), ErrnoTarget);
    }
    uint32_t failed = NoError;
    auto fail = [&](const std::string& path) {
        if (failed != NoError) return;
        failed = CodeForErrno(errno, ErrnoTarget);
        *where = path;
    };
    bool each = fs.count <= FlushEachMost || fs.fuse || fs.fd < 0;
    bool whole = fs.count > FlushEachMost || fs.fuse;
    std::map<std::string, std::string> dirs; // host path: drive path
    for (size_t i = 0; each && i < fs.latest.size(); ++i) {
        const char* path = fs.latest[i].c_str();
        char host[PathMax];
        int flushed = TranslatePath(path, host, sizeof host) == 0 ? FlushPath(host) : -1;
        // One that can not be opened is flushed with the rest of its file
        // system.
        if (flushed == -1) whole = true;
        if (flushed == -2) fail(path);
        // Its name is in its directory.
        if (flushed != -1) dirs.emplace(HostDirOf(host), DriveDirOf(path));
    }
    for (const auto& [host, path] : dirs)
        if (FlushPath(host.c_str()) == -2) fail(path);
    if (whole && fs.fd >= 0 && syncfs(fs.fd) != 0) fail(fs.dir);
    return failed;
}

// Notes path written in dirFd (on *device where it is known).
void Note(const char* path, int dirFd, const char* hostPath, const dev_t* device)
{
    std::lock_guard<std::mutex> hold(WrittenLock);
    WrittenFs* fs = RecordOf(dirFd, path, hostPath, device);
    if (!fs) return;
    ++fs->count;
    // Kept while they may be flushed one by one: all of them where there
    // are few, the latest through FUSE (or with no syncfs to be had).
    if (fs->count > FlushEachMost && !fs->fuse && fs->fd >= 0) return;
    if (fs->latest.size() < FlushEachMost)
        fs->latest.emplace_back(path);
    else
        fs->latest[(fs->count - 1) % FlushEachMost] = path;
}

} // namespace

void NoteWritten(const char* path, int dirFd, const char* hostPath)
{
    Note(path, dirFd, hostPath, nullptr);
}

void NoteWrittenOn(const char* path, int dirFd, uint64_t device)
{
    dev_t dev = static_cast<dev_t>(device);
    Note(path, dirFd, nullptr, &dev);
}

void NoteWrittenIn(const RunDir& dir, const char* name)
{
    std::string path = dir.drive;
    if (!path.empty() && path.back() != '\\' && path.back() != ':') path += '\\';
    path += name;
    dev_t device = static_cast<dev_t>(dir.device);
    Note(path.c_str(), dir.fd, nullptr, &device);
}

uint32_t FlushWrites(char* path, size_t size)
{
    std::vector<WrittenFs> all;
    {
        std::lock_guard<std::mutex> hold(WrittenLock);
        all.swap(Written);
    }
    uint32_t first = NoError;
    for (const WrittenFs& fs : all) {
        std::string where;
        uint32_t code = FlushFs(fs, &where);
        if (code != NoError && first == NoError) {
            first = code;
            if (path && size > 0) snprintf(path, size, "%s", where.c_str());
        }
        if (fs.fd >= 0) close(fs.fd);
    }
    return first;
}
