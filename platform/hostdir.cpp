// Handles of recently used host directories, so a call on a file resolves
// its last component only instead of walking the whole path again: most of
// the time of an up-to-date run goes into path look-ups otherwise.
//
// Below the destination directory that the user named, a directory is
// opened from a handle of that directory with no symbolic link followed on
// the way, and never by its whole path: a user who may write in the
// destination tree can not lead a copy made by another user (root) out of
// it with a link, planted before the run or swapped in during it. Below
// each source root that the scan registered the same holds, from the
// handle of the root kept since the scan: a source directory swapped for a
// link after the scan listed it leads nowhere.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hostat.h"
#include "platform/libc.h"
#include "platform/os.h"

namespace {

// A handle is trusted this long before its path is checked again, so a
// directory renamed or replaced behind the program's back is noticed
// within that time, as with any check-then-act on paths.
constexpr long TrustNanoseconds = 100 * 1000 * 1000;

// The source and destination directories in use, the roots they are
// opened from, and spares: with fewer, a change of directory would drop a
// root's handle and open it again.
constexpr int Slots = 6;

struct DirSlot {
    std::string path;
    int fd = -1;
    long long checked = 0; // monotonic nanoseconds of the last check
    unsigned long long used = 0;
};

// Each thread keeps its own, so the workers of the copy phase need no lock.
thread_local DirSlot DirSlots[Slots];
thread_local unsigned long long UseClock;

long long (*TrustClock)() = nullptr; // a test's clock, or null
// The destination directory as a host path; empty when none is set.
std::string DestRoot;

// A source root as the scan opened it: the directory a source argument
// named, by its path.
struct SourceRoot {
    std::string path; // host path
    int fd = -1;      // an O_PATH handle kept since the scan; -1 past
                      // KeptRootsMost, where dev and ino tell it
    dev_t dev = 0;
    ino_t ino = 0;
};

// Handles kept for the first roots; a command line that names many
// directories (a shell's expansion) does not spend the descriptors that
// the copies need.
constexpr size_t KeptRootsMost = 32;

// Registered on the scanner's thread while helpers and workers read them.
std::mutex RootsLock;
std::vector<SourceRoot> SourceRoots; // under RootsLock
std::atomic<bool> AnySourceRoot;

long long NowNanoseconds()
{
    if (TrustClock) return TrustClock();
    struct timespec now;
    // The coarse clock is plenty for a 0.1 s window, and cheaper.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void Drop(DirSlot& slot)
{
    if (slot.fd >= 0) close(slot.fd);
    slot = DirSlot();
}

// The part of dir (length bytes) below the directory root ("a/b"), or null
// when dir is not below it. root itself is not below it.
const char* PartBelow(const std::string& root, const char* dir, size_t length)
{
    if (root.empty()) return nullptr;
    size_t base = root == "/" ? 0 : root.size();
    if (length <= base + 1 || memcmp(dir, root.data(), base) != 0 || dir[base] != '/')
        return nullptr;
    return dir + base + 1;
}

// The part of dir below the destination directory, or null.
const char* PartBelowRoot(const char* dir, size_t length)
{
    return PartBelow(DestRoot, dir, length);
}

// True for the destination directory and the directories on the way to
// it, which are followed as the user named them.
bool OnDestinationWay(const std::string& dir)
{
    return !DestRoot.empty() &&
           (dir == DestRoot || PartBelow(dir, DestRoot.data(), DestRoot.size()) != nullptr);
}

// The source root that dir is or lies below, the deepest where roots nest,
// into *root. False when there is none.
bool FindSourceRoot(const std::string& dir, SourceRoot* root)
{
    if (!AnySourceRoot.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> hold(RootsLock);
    const SourceRoot* found = nullptr;
    for (const SourceRoot& r : SourceRoots)
        if ((r.path == dir || PartBelow(r.path, dir.data(), dir.size()) != nullptr) &&
            (found == nullptr || r.path.size() > found->path.size()))
            found = &r;
    if (found == nullptr) return false;
    *root = *found;
    return true;
}

DirSlot* SlotFor(const char* dir, size_t length);

// How the slots open their directories: a handle for the *at() calls only.
constexpr int SlotFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// One component at a time, for a kernel without openat2: each opened
// relative to the one before, refusing a link; the last with flags.
int OpenEachComponent(int rootFd, const std::string& below, int flags)
{
    int fd = fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    size_t pos = 0;
    while (fd >= 0 && pos < below.size()) {
        size_t end = below.find('/', pos);
        if (end == std::string::npos) end = below.size();
        std::string comp = below.substr(pos, end - pos);
        int next = openat(fd, comp.c_str(), (end == below.size() ? flags : SlotFlags) | O_NOFOLLOW);
        int err = errno;
        close(fd);
        errno = err;
        fd = next;
        pos = end + 1;
    }
    return fd;
}

// Opens with flags the directory whose part below the directory open as
// rootFd is below, without following any link. A handle, or -1 with errno
// (ELOOP for a link on the way, ENOENT for a missing part, ENOTDIR for a
// file).
int OpenBeneath(int rootFd, const char* below, int flags)
{
    struct open_how how = {};
    how.flags = static_cast<unsigned>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, rootFd, below, &how, sizeof how));
    if (fd < 0 && errno == ENOSYS) return OpenEachComponent(rootFd, below, flags);
    return fd;
}

// Opens a slot's handle of the directory below the destination directory
// whose relative part is below, as OpenBeneath does.
int OpenBelowRoot(const char* below)
{
    DirSlot* root = SlotFor(DestRoot.data(), DestRoot.size());
    if (root == nullptr) return -1;
    return OpenBeneath(root->fd, below, SlotFlags);
}

// Opens with flags the source root root as the scan saw it: a copy of its
// kept handle, or by its path while that names the same directory.
int OpenSourceRoot(const SourceRoot& root, int flags)
{
    if (root.fd >= 0 && flags == SlotFlags) return fcntl(root.fd, F_DUPFD_CLOEXEC, 0);
    // Opened for reading by its path: a handle's "." would ask for the
    // search right that a directory may be listed without.
    int fd = open(root.path.c_str(), flags);
    struct stat st;
    if (fd < 0 || (fstat(fd, &st) == 0 && st.st_dev == root.dev && st.st_ino == root.ino))
        return fd;
    // Another directory than the one the scan listed stands there now.
    close(fd);
    errno = ENOENT;
    return -1;
}

// Opens with flags path, the source root root or a directory below it: the
// root as the scan saw it, anything below it from the root with no link
// followed. Reads nothing but the roots, so any thread may call it.
int OpenInSourceRoot(const SourceRoot& root, const std::string& path, int flags)
{
    if (path.size() == root.path.size()) return OpenSourceRoot(root, flags);
    const char* below = PartBelow(root.path, path.data(), path.size());
    if (root.fd >= 0) return OpenBeneath(root.fd, below, flags);
    int base = OpenSourceRoot(root, SlotFlags);
    if (base < 0) return -1;
    int fd = OpenBeneath(base, below, flags);
    int err = errno;
    close(base);
    errno = err;
    return fd;
}

// Opens a slot's handle of the directory path the way its place asks for.
int OpenDir(const std::string& path)
{
    const char* below = PartBelowRoot(path.data(), path.size());
    if (below) return OpenBelowRoot(below);
    SourceRoot root;
    if (!OnDestinationWay(path) && FindSourceRoot(path, &root))
        return OpenInSourceRoot(root, path, SlotFlags);
    return open(path.c_str(), SlotFlags);
}

// True when slot still holds the directory its path names now, reached the
// way its place asks for. The handle's own status is read only here: most
// handles are dropped for newer ones before their trust runs out, so
// reading it on opening would cost a status call per directory switch for
// nothing.
bool StillValid(DirSlot& slot)
{
    struct stat held;
    if (fstat(slot.fd, &held) != 0) return false;
    int fd = OpenDir(slot.path);
    if (fd < 0) return false;
    struct stat st;
    int result = fstat(fd, &st);
    close(fd);
    return result == 0 && st.st_dev == held.st_dev && st.st_ino == held.st_ino;
}

// The slot for dir, opened or checked as needed; null with errno when the
// directory cannot be opened.
DirSlot* SlotFor(const char* dir, size_t length)
{
    long long now = NowNanoseconds();
    for (DirSlot& slot : DirSlots) {
        if (slot.fd < 0 || slot.path.size() != length || memcmp(slot.path.data(), dir, length) != 0)
            continue;
        // Marked used first: the check may open the destination directory's
        // slot, which must not take this one.
        slot.used = ++UseClock;
        if (now - slot.checked <= TrustNanoseconds) return &slot;
        if (StillValid(slot)) {
            slot.checked = now;
            return &slot;
        }
        Drop(slot);
        break;
    }
    std::string path(dir, length);
    int fd = OpenDir(path);
    if (fd < 0) return nullptr;
    // Chosen only now: opening may have used a slot itself.
    DirSlot* oldest = &DirSlots[0];
    for (DirSlot& slot : DirSlots)
        if (slot.used < oldest->used) oldest = &slot;
    Drop(*oldest);
    oldest->path = std::move(path);
    oldest->fd = fd;
    oldest->checked = now;
    oldest->used = ++UseClock;
    return oldest;
}

} // namespace

int SplitHostAt(const char* hostPath, HostAt* at)
{
    at->dirFd = AT_FDCWD;
    at->name = hostPath;
    at->beneath = false;
    const char* slash = strrchr(hostPath, '/');
    if (slash == nullptr || slash[1] == '\0') return 0;
    // "/a" lives in "/".
    size_t dirLength = slash == hostPath ? 1 : static_cast<size_t>(slash - hostPath);
    bool beneath = PartBelowRoot(hostPath, strlen(hostPath)) != nullptr;
    int saved = errno;
    DirSlot* slot = SlotFor(hostPath, dirLength);
    if (slot == nullptr) {
        // Below the destination directory or a source root nothing is
        // looked up by the whole path, which would follow links.
        if (beneath) return -1;
        int err = errno;
        std::string dir(hostPath, dirLength);
        SourceRoot root;
        if (!OnDestinationWay(dir) && FindSourceRoot(dir, &root)) {
            errno = err;
            return -1;
        }
        errno = saved;
        return 0;
    }
    errno = saved;
    at->dirFd = slot->fd;
    at->name = slash + 1;
    at->beneath = beneath;
    return 0;
}

int OpenConfinedDir(const std::string& hostDir, bool* beneath)
{
    // The names in the destination directory are below it too.
    *beneath = (!DestRoot.empty() && hostDir == DestRoot) ||
               PartBelowRoot(hostDir.data(), hostDir.size()) != nullptr;
    return OpenDir(hostDir);
}

void StatusFromHost(const struct stat& hs, FileStatus* st)
{
    uint32_t mode = ModeRead;
    if (S_ISDIR(hs.st_mode)) mode |= ModeDir;
    if (hs.st_mode & S_IWUSR) mode |= ModeWrite;
    if (S_ISLNK(hs.st_mode)) mode |= ModeLink;
    if (!S_ISREG(hs.st_mode) && !S_ISDIR(hs.st_mode) && !S_ISLNK(hs.st_mode)) mode |= ModeSpecial;
    st->mode = mode;
    st->size = static_cast<uint64_t>(hs.st_size);
    st->mtime = static_cast<int64_t>(hs.st_mtim.tv_sec);
    st->device = static_cast<uint64_t>(hs.st_dev);
    st->inode = static_cast<uint64_t>(hs.st_ino);
    st->mtimeNs = static_cast<int64_t>(hs.st_mtim.tv_nsec);
    st->uid = hs.st_uid;
    st->gid = hs.st_gid;
}

void ForgetHostDirs()
{
    for (DirSlot& slot : DirSlots)
        Drop(slot);
}

void SetDirTrustClock(long long (*clock)())
{
    TrustClock = clock;
}

int SetDestinationDir(const char* path)
{
    ForgetHostDirs();
    DestRoot.clear();
    if (path == nullptr) return 0;
    char host[PathMax];
    if (TranslatePath(path, host, sizeof host) != 0) return -1;
    DestRoot = host;
    return 0;
}

int HostDirHandle(const char* hostDir)
{
    DirSlot* slot = SlotFor(hostDir, strlen(hostDir));
    return slot == nullptr ? -1 : slot->fd;
}

int OpenHostDir(const char* hostDir)
{
    // The read-ahead helpers call this while the destination is set, so it
    // looks at the source roots alone; nothing lists the destination's
    // directories this way.
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    std::string path = hostDir;
    SourceRoot root;
    if (FindSourceRoot(path, &root)) return OpenInSourceRoot(root, path, flags);
    return open(hostDir, flags);
}

int StatHostDir(const std::string& hostDir, struct stat* st)
{
    SourceRoot root;
    if (FindSourceRoot(hostDir, &root) && root.fd >= 0 && hostDir.size() > root.path.size())
        return fstatat(root.fd, PartBelow(root.path, hostDir.data(), hostDir.size()), st,
                       AT_SYMLINK_NOFOLLOW);
    return lstat(hostDir.c_str(), st);
}

int RegisterSourceRoot(const char* dir)
{
    char host[PathMax];
    if (TranslatePath(dir, host, sizeof host) != 0) return -1;
    std::lock_guard<std::mutex> hold(RootsLock);
    for (const SourceRoot& root : SourceRoots)
        if (root.path == host) return 0;
    SourceRoot root;
    root.path = host;
    struct stat st;
    // Past the bound, or short of descriptors, its identity stands for it.
    if (SourceRoots.size() < KeptRootsMost) {
        root.fd = open(host, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root.fd < 0 && errno != EMFILE && errno != ENFILE) return -1;
    }
    if (root.fd >= 0 && fstat(root.fd, &st) != 0) {
        int err = errno;
        close(root.fd);
        errno = err;
        return -1;
    }
    if (root.fd < 0 && stat(host, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    root.dev = st.st_dev;
    root.ino = st.st_ino;
    SourceRoots.push_back(std::move(root));
    AnySourceRoot.store(true, std::memory_order_release);
    // Handles this thread opened before may have followed a link below it.
    ForgetHostDirs();
    return 0;
}

void ForgetSourceRoots()
{
    std::lock_guard<std::mutex> hold(RootsLock);
    for (SourceRoot& root : SourceRoots)
        if (root.fd >= 0) close(root.fd);
    SourceRoots.clear();
    AnySourceRoot.store(false, std::memory_order_release);
    ForgetHostDirs();
}
