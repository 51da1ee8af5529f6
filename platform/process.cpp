// Start of the process: the signal handlers that clean up before the
// process ends or stops.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/errstream.h"
#include "platform/held.h"
#include "platform/terminal.h"
#include "platform/libc.h"
#include "platform/os.h"

namespace {

// The temporary files and the directories made ahead that exist now, of
// any thread, each as a handle of its directory and its name there, never
// as a path that a link swapped in could send elsewhere. A slot is taken
// (free -> filling), written, and only then marked held, so a handler that
// interrupts reads whole entries only; holding a temporary file costs no
// system call (its directory's handle is the caller's), a directory one.
enum HeldState : int { SlotFree, SlotFilling, SlotHeldFile, SlotHeldDir, SlotHeldCopy };
struct HeldEntry {
    std::atomic<int> state;
    int dirFd;
    bool ownsFd;             // a directory's handle of its own, else borrowed
    std::atomic<bool> known; // dev and ino are the made one's
    dev_t dev;
    ino_t ino;
    unsigned long long order; // a directory is held after the one above it
    char name[NAME_MAX + 1];
    // A copy ahead: what it was made as, and where its old file is kept.
    uint64_t size;
    int64_t mtime, mtimeNs;
    char kept[NAME_MAX + 1]; // "" for a new file
    dev_t oldDev;
    ino_t oldIno;
    bool link; // a symbolic link: known by its identity, else its size
};
HeldEntry Held[HeldPathsMax];
std::atomic<unsigned long long> HoldOrder;

// The changes ahead under way on threads other than the walker, and
// whether the process is ending: each side writes its own first and then
// reads the other's, so a change either sees the end and is not made, or
// the handler sees it under way and waits for it.
std::atomic<int> ChangesUnderWay{0};
std::atomic<bool> Ending{false};

// The thread whose handler does the ending: the one that started the
// platform (the walker). A signal that reaches another thread goes to it.
pid_t WalkerTid;

const int EndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Puts back the default action of sig and delivers it again, so the
// process ends (or stops) by it and the shell sees which signal it was.
void RaiseByDefault(int sig)
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

// Async-signal-safe calls only from here on.
void OnEndingSignal(int sig)
{
    if (gettid() != WalkerTid) {
        // A thread that had no time yet to block the ending signals.
        int savedErrno = errno;
        syscall(SYS_tgkill, getpid(), WalkerTid, sig);
        errno = savedErrno;
        return;
    }
    RemoveAllHeld();
    RestoreTerminal();
    WriteErrOnSignal();
    RaiseByDefault(sig);
    _exit(128 + sig); // not reached: the default action ends the process
}

void Install(int sig, void (*handler)(int), int flags, bool keepIgnored)
{
    struct sigaction action, old;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigfillset(&action.sa_mask);
    action.sa_flags = flags;
    // A signal the invoker set to be ignored (nohup, a background job)
    // stays ignored.
    if (keepIgnored && sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    sigaction(sig, &action, nullptr);
}

void OnStopSignal(int sig)
{
    int savedErrno = errno;
    SuspendTerminal();
    RaiseByDefault(sig);
    // Continued (or never stopped, in an orphaned process group): catch the
    // next stop again and put the keyboard mode back.
    Install(sig, OnStopSignal, SA_RESTART, false);
    ResumeTerminal();
    errno = savedErrno;
}

void OnContinue(int)
{
    int savedErrno = errno;
    ResumeTerminal();
    errno = savedErrno;
}

// The kernel grows a process's table of descriptors by doubling it, and
// once threads share the table each growth waits until every processor has
// passed a quiescent point: 10 to 40 ms in which every thread that opens a
// file waits too. A window of copies ahead holds a few hundred directories
// open, so the table is grown once now, while the process has one thread.
void GrowDescriptorTable()
{
    constexpr uint32_t Wanted = 2048;
    uint32_t limit = QueryHandleLimit();
    int fd = open("/", O_PATH | O_CLOEXEC);
    if (fd < 0) return;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>((limit < Wanted ? limit : Wanted) - 1));
    if (high >= 0) close(high);
    close(fd);
}

} // namespace

void StartPlatform()
{
    GrowDescriptorTable();
    // Every way out writes the console text out, a plain exit() too.
    atexit(ErrFlush);
    WalkerTid = gettid();
    for (int sig : EndingSignals)
        Install(sig, OnEndingSignal, 0, true);
    Install(SIGTSTP, OnStopSignal, SA_RESTART, true);
    Install(SIGCONT, OnContinue, SA_RESTART, false);
    // A file-size limit (ulimit -f) then makes the write fail with EFBIG,
    // which the copy reports like a full disk, and the run goes on.
    Install(SIGXFSZ, SIG_IGN, 0, false);
}

void BlockEndingSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : EndingSignals)
        sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

int HoldSlot(int dirFd, const char* name, HeldState kind)
{
    size_t length = strlen(name);
    if (length == 0 || length > NAME_MAX || strchr(name, '/') || dirFd < 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    for (int slot = 0; slot < HeldPathsMax; ++slot) {
        HeldEntry& entry = Held[slot];
        int expected = SlotFree;
        if (!entry.state.compare_exchange_strong(expected, SlotFilling)) continue;
        entry.ownsFd = kind == SlotHeldDir;
        entry.dirFd = entry.ownsFd ? fcntl(dirFd, F_DUPFD_CLOEXEC, 0) : dirFd;
        if (entry.dirFd < 0) {
            entry.state.store(SlotFree);
            return -1;
        }
        entry.known.store(false);
        entry.order = ++HoldOrder;
        memcpy(entry.name, name, length + 1);
        entry.kept[0] = '\0';
        entry.link = false;
        if (kind != SlotHeldCopy) entry.state.store(kind);
        return slot;
    }
    errno = EMFILE;
    return -1;
}

// Removes what entry holds if its name still stands for the file or
// directory made (where that is known yet): a name that another took over
// stays. Relative to the held handle, so no link is followed, and a link
// put in its place is no directory. Async-signal-safe.
void RemoveEntry(const HeldEntry& entry, bool dir)
{
    struct stat st;
    if (fstatat(entry.dirFd, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    // A temporary name may be a link's that is being copied.
    if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return;
    if (entry.known.load() && (st.st_dev != entry.dev || st.st_ino != entry.ino)) return;
    unlinkat(entry.dirFd, entry.name, dir ? AT_REMOVEDIR : 0);
}

bool IsHeld(int slot)
{
    return slot >= 0 && slot < HeldPathsMax && Held[slot].state.load() >= SlotHeldFile;
}

// Whether the file at name in dirFd is regular and has the size and time
// the copy was made with. Async-signal-safe.
bool IsTheCopy(const HeldEntry& entry)
{
    struct stat st;
    if (entry.link)
        return fstatat(entry.dirFd, entry.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISLNK(st.st_mode) &&
               (entry.known.load() ? st.st_dev == entry.dev && st.st_ino == entry.ino
                                   : static_cast<uint64_t>(st.st_size) == entry.size);
    return fstatat(entry.dirFd, entry.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           static_cast<uint64_t>(st.st_size) == entry.size && st.st_mtim.tv_sec == entry.mtime &&
           st.st_mtim.tv_nsec == entry.mtimeNs;
}

// Takes back a copy ahead: a new file removed, a replaced one exchanged
// back with its old file, which is checked to be the one kept. 0, or -1
// when the names stand for something else now. Async-signal-safe.
int TakeBackCopy(const HeldEntry& entry)
{
    if (!IsTheCopy(entry)) return -1;
    if (entry.kept[0] == '\0') return unlinkat(entry.dirFd, entry.name, 0) == 0 ? 0 : -1;
    struct stat old;
    if (fstatat(entry.dirFd, entry.kept, &old, AT_SYMLINK_NOFOLLOW) != 0 ||
        old.st_dev != entry.oldDev || old.st_ino != entry.oldIno)
        return -1;
    if (syscall(SYS_renameat2, entry.dirFd, entry.kept, entry.dirFd, entry.name, RENAME_EXCHANGE) !=
        0)
        return -1;
    // The copy now has the kept name.
    unlinkat(entry.dirFd, entry.kept, 0);
    return 0;
}

} // namespace

int HoldTempFile(int dirFd, const char* name)
{
    return HoldSlot(dirFd, name, SlotHeldFile);
}

int HoldMadeDirectory(int dirFd, const char* name)
{
    return HoldSlot(dirFd, name, SlotHeldDir);
}

namespace {

int HoldCopy(int dirFd, const char* name, const char* kept, uint64_t size, int64_t mtime,
             int64_t mtimeNs, const struct stat* old, bool link)
{
    if (kept && strlen(kept) > NAME_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int slot = HoldSlot(dirFd, name, SlotHeldCopy);
    if (slot < 0) return -1;
    HeldEntry& entry = Held[slot];
    entry.size = size;
    entry.mtime = mtime;
    entry.mtimeNs = mtimeNs;
    if (kept) memcpy(entry.kept, kept, strlen(kept) + 1);
    entry.oldDev = old ? old->st_dev : 0;
    entry.oldIno = old ? old->st_ino : 0;
    entry.link = link;
    entry.state.store(SlotHeldCopy);
    return slot;
}

} // namespace

int HoldCopyAhead(int dirFd, const char* name, const char* kept, uint64_t size, int64_t mtime,
                  int64_t mtimeNs, const struct stat* old)
{
    return HoldCopy(dirFd, name, kept, size, mtime, mtimeNs, old, false);
}

int HoldLinkAhead(int dirFd, const char* name, const char* kept, uint64_t size,
                  const struct stat* old)
{
    return HoldCopy(dirFd, name, kept, size, 0, 0, old, true);
}

int UndoHeld(int slot)
{
    if (!IsHeld(slot)) return -1;
    int result = Held[slot].state.load() == SlotHeldCopy ? TakeBackCopy(Held[slot]) : -1;
    ReleaseHeld(slot);
    return result;
}

// This thread's id, asked once: the C library asks the kernel each time.
pid_t ThisThread()
{
    thread_local pid_t tid = gettid();
    return tid;
}

bool BeginChangeAhead()
{
    if (ThisThread() == WalkerTid) return true;
    ChangesUnderWay.fetch_add(1);
    if (!Ending.load()) return true;
    ChangesUnderWay.fetch_sub(1);
    return false;
}

void EndChangeAhead()
{
    if (ThisThread() != WalkerTid) ChangesUnderWay.fetch_sub(1);
}

int HeldDirFd(int slot)
{
    return IsHeld(slot) ? Held[slot].dirFd : -1;
}

void NoteHeldIdentity(int slot, const struct stat& made)
{
    if (!IsHeld(slot)) return;
    Held[slot].dev = made.st_dev;
    Held[slot].ino = made.st_ino;
    Held[slot].known.store(true);
}

void ReleaseHeld(int slot)
{
    if (!IsHeld(slot)) return;
    HeldEntry& entry = Held[slot];
    int fd = entry.ownsFd ? entry.dirFd : -1;
    entry.state.store(SlotFree);
    if (fd >= 0) close(fd);
}

void RemoveHeld(int slot)
{
    if (!IsHeld(slot)) return;
    RemoveEntry(Held[slot], Held[slot].state.load() == SlotHeldDir);
    ReleaseHeld(slot);
}

void RemoveHeldDirs(const int* slots, size_t count)
{
    std::vector<int> latestFirst;
    for (size_t i = 0; i < count; ++i)
        if (IsHeld(slots[i])) latestFirst.push_back(slots[i]);
    std::sort(latestFirst.begin(), latestFirst.end(),
              [](int a, int b) { return Held[a].order > Held[b].order; });
    for (int slot : latestFirst)
        RemoveHeld(slot);
}

void RemoveAllHeld()
{
    // No change ahead is made from here on, and those under way are waited
    // for (a name is given in microseconds; a file system that hangs is
    // given up on after a while).
    Ending.store(true);
    for (int round = 0; ChangesUnderWay.load() > 0 && round < 2000; ++round) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    for (const HeldEntry& entry : Held)
        if (entry.state.load() == SlotHeldFile) RemoveEntry(entry, false);
    for (const HeldEntry& entry : Held)
        if (entry.state.load() == SlotHeldCopy) TakeBackCopy(entry);
    // A directory is held after the one above it: the latest first, so the
    // files' directories go before their parents.
    bool gone[HeldPathsMax] = {};
    for (;;) {
        int latest = -1;
        unsigned long long most = 0;
        for (int slot = 0; slot < HeldPathsMax; ++slot) {
            if (gone[slot] || Held[slot].state.load() != SlotHeldDir) continue;
            if (Held[slot].order > most) {
                most = Held[slot].order;
                latest = slot;
            }
        }
        if (latest < 0) return;
        gone[latest] = true;
        RemoveEntry(Held[latest], true);
    }
}

unsigned QueryProcessorCount()
{
    // The processors this process may run on (taskset, cgroups' cpusets),
    // not all the machine has.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count < 1 ? 1u : static_cast<unsigned>(count);
}

uint32_t QueryHandleLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1u << 20;
    return limit.rlim_cur > (1u << 20) ? 1u << 20 : static_cast<uint32_t>(limit.rlim_cur);
}
