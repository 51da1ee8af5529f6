// Handles of recently used host directories, so a call on a file resolves
// its last component only instead of walking the whole path again: most of
// the time of an up-to-date run goes into path look-ups otherwise.
//
// Below the destination directory that the user named, a directory is
// opened from a handle of that directory with no symbolic link followed on
// the way, and never by its whole path: a user who may write in the
// destination tree can not lead a copy made by another user (root) out of
// it with a link, planted before the run or swapped in during it.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/hostat.h"
#include "platform/libc.h"
#include "platform/os.h"

namespace {

// A handle is trusted this long before its path is checked again, so a
// directory renamed or replaced behind the program's back is noticed
// within that time, as with any check-then-act on paths.
constexpr long TrustNanoseconds = 100 * 1000 * 1000;

constexpr int Slots = 4; // source and destination side, and spares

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

// The part of dir below the destination directory ("a/b"), or null when dir
// is not below it. The destination directory itself is not below it.
const char* PartBelowRoot(const char* dir, size_t length)
{
    if (DestRoot.empty()) return nullptr;
    size_t base = DestRoot == "/" ? 0 : DestRoot.size();
    if (length <= base + 1 || memcmp(dir, DestRoot.data(), base) != 0 || dir[base] != '/')
        return nullptr;
    return dir + base + 1;
}

DirSlot* SlotFor(const char* dir, size_t length);

// One component at a time, for a kernel without openat2: each opened
// relative to the one before, refusing a link.
int OpenEachComponent(int rootFd, const std::string& below)
{
    int fd = dup(rootFd);
    size_t pos = 0;
    while (fd >= 0 && pos < below.size()) {
        size_t end = below.find('/', pos);
        if (end == std::string::npos) end = below.size();
        std::string comp = below.substr(pos, end - pos);
        int next = openat(fd, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int err = errno;
        close(fd);
        errno = err;
        fd = next;
        pos = end + 1;
    }
    return fd;
}

// Opens the directory below the destination directory whose relative part is
// below, without following any link. A handle, or -1 with errno (ELOOP for a
// link on the way, ENOENT for a missing part, ENOTDIR for a file).
int OpenBelowRoot(const std::string& below)
{
    DirSlot* root = SlotFor(DestRoot.data(), DestRoot.size());
    if (root == nullptr) return -1;
    struct open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, root->fd, below.c_str(), &how, sizeof how));
    if (fd < 0 && errno == ENOSYS) return OpenEachComponent(root->fd, below);
    return fd;
}

// Opens dir (a host path of length bytes) the way its place asks for.
int OpenDir(const std::string& path)
{
    const char* below = PartBelowRoot(path.data(), path.size());
    if (below) return OpenBelowRoot(below);
    return open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// True when slot still holds the directory its path names now. The handle's
// own status is read only here: most handles are dropped for newer ones
// before their trust runs out, so reading it on opening would cost a status
// call per directory switch for nothing.
bool StillValid(DirSlot& slot)
{
    struct stat held;
    if (fstat(slot.fd, &held) != 0) return false;
    struct stat st;
    if (PartBelowRoot(slot.path.data(), slot.path.size())) {
        int fd = OpenDir(slot.path);
        if (fd < 0) return false;
        int result = fstat(fd, &st);
        close(fd);
        if (result != 0) return false;
    } else if (stat(slot.path.c_str(), &st) != 0) {
        return false;
    }
    return st.st_dev == held.st_dev && st.st_ino == held.st_ino;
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
        // Below the destination directory nothing is looked up by the whole
        // path, which would follow links.
        if (beneath) return -1;
        errno = saved;
        return 0;
    }
    errno = saved;
    at->dirFd = slot->fd;
    at->name = slash + 1;
    at->beneath = beneath;
    return 0;
}

int OpenHostDir(const std::string& hostDir, bool* beneath)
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
