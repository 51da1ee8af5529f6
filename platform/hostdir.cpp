// Handles of recently used host directories, so a call on a file resolves
// its last component only instead of walking the whole path again: most of
// the time of an up-to-date run goes into path look-ups otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/internal.h"

namespace {

// A handle is trusted this long before its path is checked again, so a
// directory renamed or replaced behind the program's back is noticed
// within that time, as with any check-then-act on paths.
constexpr long TrustNanoseconds = 100 * 1000 * 1000;

constexpr int Slots = 4; // source and destination side, and spares

struct DirSlot {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    long long checked = 0; // monotonic nanoseconds of the last check
    unsigned long long used = 0;
};

// Each thread keeps its own, so the workers of the copy phase need no lock.
thread_local DirSlot DirSlots[Slots];
thread_local unsigned long long UseClock;

long long NowNanoseconds()
{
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

// The slot for dir, opened or checked as needed; null when the directory
// cannot be opened (the caller then uses the whole path).
DirSlot* SlotFor(const char* dir, size_t length)
{
    long long now = NowNanoseconds();
    DirSlot* oldest = &DirSlots[0];
    for (DirSlot& slot : DirSlots) {
        if (slot.fd >= 0 && slot.path.size() == length &&
            memcmp(slot.path.data(), dir, length) == 0) {
            if (now - slot.checked > TrustNanoseconds) {
                struct stat st;
                if (stat(slot.path.c_str(), &st) != 0 || st.st_dev != slot.dev ||
                    st.st_ino != slot.ino) {
                    Drop(slot);
                    oldest = &slot;
                    break;
                }
                slot.checked = now;
            }
            slot.used = ++UseClock;
            return &slot;
        }
        if (slot.used < oldest->used) oldest = &slot;
    }
    std::string path(dir, length);
    int fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return nullptr;
    }
    Drop(*oldest);
    oldest->path = std::move(path);
    oldest->fd = fd;
    oldest->dev = st.st_dev;
    oldest->ino = st.st_ino;
    oldest->checked = now;
    oldest->used = ++UseClock;
    return oldest;
}

} // namespace

void SplitHostAt(const char* hostPath, HostAt* at)
{
    at->dirFd = AT_FDCWD;
    at->name = hostPath;
    const char* slash = strrchr(hostPath, '/');
    if (slash == nullptr || slash[1] == '\0') return;
    int saved = errno;
    // "/a" lives in "/".
    DirSlot* slot =
        SlotFor(hostPath, slash == hostPath ? 1 : static_cast<size_t>(slash - hostPath));
    errno = saved;
    if (slot == nullptr) return;
    at->dirFd = slot->fd;
    at->name = slash + 1;
}

void ForgetHostDirs()
{
    for (DirSlot& slot : DirSlots)
        Drop(slot);
}
