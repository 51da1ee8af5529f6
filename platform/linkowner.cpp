// Links followed as root, opened with the identity of the user who made
// them. Root reads every file, so a file reached through another user's
// link is opened as that user would open it: only then can a copy not give
// that user what the directories on the way kept from them. The kernel
// decides, so search bits, ACLs and whatever else it checks all count.
//
// The identity is switched on the calling thread alone, and only for the
// file system (setfsuid, setfsgid, and setgroups as a raw call: the C
// library's setgroups changes every thread of the process, which would
// give the other threads' copies the link owner's rights).
#include "platform/linkowner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace {

// The group of an owner whom the user database does not know: the kernel's
// overflow group, which no file gives anything to. Guessing the link's own
// group instead could lend it rights its owner never had.
constexpr gid_t UnknownGroup = 65534;

struct OwnerIds {
    gid_t group = UnknownGroup;
    std::vector<gid_t> groups; // supplementary, the primary one among them
};

// Each owner's groups are looked up once: a tree's links mostly share one.
std::mutex IdsLock;
std::map<uid_t, OwnerIds> IdsOf; // under IdsLock

// The raw calls, on this thread alone; each returns what the kernel gives.
long SetFsUid(uid_t uid)
{
#ifdef SYS_setfsuid32
    return syscall(SYS_setfsuid32, uid);
#else
    return syscall(SYS_setfsuid, uid);
#endif
}

long SetFsGid(gid_t gid)
{
#ifdef SYS_setfsgid32
    return syscall(SYS_setfsgid32, gid);
#else
    return syscall(SYS_setfsgid, gid);
#endif
}

long SetGroups(const std::vector<gid_t>& groups)
{
#ifdef SYS_setgroups32
    return syscall(SYS_setgroups32, groups.size(), groups.data());
#else
    return syscall(SYS_setgroups, groups.size(), groups.data());
#endif
}

long GetGroups(std::vector<gid_t>* groups)
{
#ifdef SYS_getgroups32
    constexpr long Call = SYS_getgroups32;
#else
    constexpr long Call = SYS_getgroups;
#endif
    long count = syscall(Call, 0, nullptr);
    if (count < 0) return count;
    groups->resize(static_cast<size_t>(count));
    count = syscall(Call, groups->size(), groups->data());
    if (count >= 0) groups->resize(static_cast<size_t>(count));
    return count;
}

// The user database's view of owner: the primary group and every group
// the owner belongs to.
OwnerIds LookUpIds(uid_t owner)
{
    OwnerIds ids;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> text(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    int err;
    while ((err = getpwuid_r(owner, &entry, text.data(), text.size(), &found)) == ERANGE)
        text.resize(text.size() * 2);
    if (err != 0 || found == nullptr) return ids;
    ids.group = entry.pw_gid;
    int count = 16;
    for (;;) {
        ids.groups.resize(static_cast<size_t>(count));
        int asked = count;
        if (getgrouplist(entry.pw_name, entry.pw_gid, ids.groups.data(), &count) >= 0) break;
        // count now says how many there are; grown at least once.
        if (count <= asked) count = asked * 2;
    }
    ids.groups.resize(static_cast<size_t>(count));
    return ids;
}

OwnerIds IdsFor(uid_t owner)
{
    {
        std::lock_guard<std::mutex> hold(IdsLock);
        auto at = IdsOf.find(owner);
        if (at != IdsOf.end()) return at->second;
    }
    OwnerIds ids = LookUpIds(owner);
    std::lock_guard<std::mutex> hold(IdsLock);
    return IdsOf.emplace(owner, std::move(ids)).first->second;
}

// openat(dirFd, name, flags) with owner's file-system identity on this
// thread, which is root's again before it returns. The ending signals wait
// meanwhile: their handler removes files and must do so as root.
int OpenAsOwner(uid_t owner, int dirFd, const char* name, int flags)
{
    OwnerIds ids = IdsFor(owner);
    sigset_t ending, before;
    sigemptyset(&ending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&ending, sig);
    pthread_sigmask(SIG_BLOCK, &ending, &before);
    std::vector<gid_t> savedGroups;
    long savedUid = SetFsUid(static_cast<uid_t>(-1));
    long savedGid = SetFsGid(static_cast<gid_t>(-1));
    bool saved = GetGroups(&savedGroups) >= 0;
    // The groups and the group first, while the user is still root; each
    // change is read back, since setfsuid and setfsgid report no failure.
    bool switched = saved && SetGroups(ids.groups) == 0;
    if (switched) {
        SetFsGid(ids.group);
        switched = SetFsGid(static_cast<gid_t>(-1)) == ids.group;
    }
    if (switched) {
        SetFsUid(owner);
        switched = SetFsUid(static_cast<uid_t>(-1)) == owner;
    }
    int fd = -1;
    int err = EACCES; // an identity not taken opens nothing
    if (switched) {
        fd = openat(dirFd, name, flags);
        err = errno;
    }
    SetFsUid(static_cast<uid_t>(savedUid));
    SetFsGid(static_cast<gid_t>(savedGid));
    bool back = SetFsUid(static_cast<uid_t>(-1)) == savedUid &&
                SetFsGid(static_cast<gid_t>(-1)) == savedGid &&
                (!saved || SetGroups(savedGroups) == 0);
    // A thread left with another user's rights must not go on: its next
    // copy would belong to that user. Root can always take its own back.
    if (!back) abort();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (fd < 0) errno = err;
    return fd;
}

} // namespace

bool RunsAsRoot()
{
    static const bool root = geteuid() == 0;
    return root;
}

bool LinkOwnerMayRead(int dirFd, const char* name, const struct stat& link)
{
    if (!RunsAsRoot() || link.st_uid == 0) return true;
    int fd = OpenAsOwner(link.st_uid, dirFd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

int OpenThroughLink(int dirFd, const char* name, int flags)
{
    if (!RunsAsRoot()) return openat(dirFd, name, flags);
    // The open a file needs anyway tells a link by its failure, so a file
    // that is none costs nothing more.
    int fd = openat(dirFd, name, flags | O_NOFOLLOW);
    if (fd >= 0 || errno != ELOOP) return fd;
    struct stat link;
    if (fstatat(dirFd, name, &link, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISLNK(link.st_mode) || link.st_uid == 0) return openat(dirFd, name, flags);
    return OpenAsOwner(link.st_uid, dirFd, name, flags);
}

int StatThroughLink(int dirFd, const char* name, struct stat* st, bool* denied)
{
    *denied = false;
    if (!RunsAsRoot()) return fstatat(dirFd, name, st, 0);
    if (fstatat(dirFd, name, st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISLNK(st->st_mode)) return 0;
    struct stat link = *st;
    if (fstatat(dirFd, name, st, 0) != 0) return -1;
    if (S_ISREG(st->st_mode)) *denied = !LinkOwnerMayRead(dirFd, name, link);
    return 0;
}
