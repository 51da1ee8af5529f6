// The copy of a symbolic link (under -a): a link with the source's target
// text and its own time is made, never followed, and nothing behind either
// link is read. A new one takes its name at once, failing if a file of that
// name appeared; a replacement is made under a temporary name, its time
// set, and exchanged with the old target as a file's copy is, so the old
// target can be kept aside while the copy is made ahead of the walker.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/copyname.h"
#include "platform/errmap.h"
#include "platform/faults.h"
#include "platform/fsinfo.h"
#include "platform/held.h"
#include "platform/libc.h"
#include "platform/os.h"
#include "platform/scratch.h"
#include "platform/written.h"

namespace {

// True for what symlinkat says on a file system that holds no link.
bool HoldsNoLink(int err)
{
    return err == EPERM || err == ENOSYS || err == EOPNOTSUPP;
}

// The code for a link that could not be made as name (of to, hostTarget).
uint32_t MakeFailed(int err, const HostAt& at, const char* hostTarget)
{
    if (HoldsNoLink(err)) return ErrorLinkNotHeld;
    return CodeForErrno(err, NameSide(err, at, hostTarget));
}

// Gives the link name in dirFd (on device) the source's time where the file
// system keeps a link's time; one that turns out not to keep it is noted,
// and the link keeps the time of its making. *made: its status now. 0, or
// -1 with errno.
int SetLinkTime(int dirFd, const char* name, const char* hostTarget, uint64_t device,
                const FileStatus& source, struct stat* made)
{
    HostAt at = {dirFd, name, true};
    LinkTimes way = LinkTimesOf(at, hostTarget, device);
    if (way != LinkTimesNotSet) {
        if (FaultFor(FaultSetFileTimes)) return -1;
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(source.mtime);
        times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(source.mtimeNs);
        if (utimensat(dirFd, name, times, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL)
                return -1;
            NoteLinkTimes(device, false);
            way = LinkTimesNotSet;
        }
    }
    if (fstatat(dirFd, name, made, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (way == LinkTimesUnknown) NoteLinkTimes(device, made->st_mtim.tv_sec == source.mtime);
    return 0;
}

// The link's time could not be set: the link made is removed again.
uint32_t TimeFailed(int dirFd, const char* name, CopyAhead* ahead)
{
    ahead->failedStep = StepTimes;
    ahead->failedErrno = errno;
    unlinkat(dirFd, name, 0);
    return CodeForErrno(ahead->failedErrno, ErrnoTarget);
}

// A new link, made at its name: held first (ahead until KeepCopyAhead, else
// while it is made), so an ending signal takes it back.
uint32_t MakeNewLink(const SourceFile& source, const RunDir& dest, const HostAt& to,
                     const char* hostTarget, const CopyInPlan& plan, CopyAhead* ahead)
{
    PauseCopyForTests();
    int held = HoldLinkAhead(to.dirFd, to.name, nullptr, source.target.size(), nullptr);
    if (held < 0) return CodeForErrno(errno, ErrnoTarget);
    if (!BeginChangeAhead()) {
        ReleaseHeld(held);
        return ErrorInterrupted;
    }
    // Its time is set within the change, so the handler never finds it
    // named but not yet timed.
    uint32_t code = NoError;
    struct stat made;
    int err = FaultFor(FaultPlaceCopy);
    if (err == 0 && symlinkat(source.target.c_str(), to.dirFd, to.name) != 0) err = errno;
    if (err != 0) {
        code = MakeFailed(err, to, hostTarget);
    } else if (SetLinkTime(to.dirFd, to.name, hostTarget, dest.device, source.st, &made) != 0) {
        code = TimeFailed(to.dirFd, to.name, ahead);
    } else {
        NoteHeldIdentity(held, made);
    }
    EndChangeAhead();
    if (code != NoError || !plan.ahead) {
        ReleaseHeld(held);
        return code;
    }
    ahead->held = held;
    return NoError;
}

// Makes the link name in dirFd unless the process is ending (an ending
// signal's handler waits for the names under way, then takes every held one
// back). 0, or an error number.
int MakeLinkAhead(const char* target, int dirFd, const char* name)
{
    if (!BeginChangeAhead()) return ECANCELED;
    int err = symlinkat(target, dirFd, name) == 0 ? 0 : errno;
    EndChangeAhead();
    return err;
}

// The replacement, made under a temporary name with its time and the old
// target's owner and group, and held there: the name into *temp, the slot
// into *held, its status into *made.
uint32_t MakeTempLink(const SourceFile& source, const RunDir& dest, const HostAt& to,
                      const char* hostTarget, const CopyInPlan& plan, std::string* temp, int* held,
                      struct stat* made, CopyAhead* ahead)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        *temp = ScratchTempName(to.name);
        *held = HoldTempFile(to.dirFd, temp->c_str());
        if (*held < 0) return CodeForErrno(errno, ErrnoTarget);
        int err = FaultFor(FaultCreateCopy);
        if (err == 0) err = MakeLinkAhead(source.target.c_str(), to.dirFd, temp->c_str());
        if (err != 0) {
            ReleaseHeld(*held);
            if (err == EEXIST) continue;
            return MakeFailed(err, to, hostTarget);
        }
        // The old target's owner and group where the process may give them;
        // where it may not, the link stays the process's, as a new one is.
        if (fchownat(to.dirFd, temp->c_str(), plan.target.uid, plan.target.gid,
                     AT_SYMLINK_NOFOLLOW) != 0)
            errno = 0;
        if (SetLinkTime(to.dirFd, temp->c_str(), hostTarget, dest.device, source.st, made) != 0) {
            uint32_t code = TimeFailed(to.dirFd, temp->c_str(), ahead);
            ReleaseHeld(*held);
            return code;
        }
        NoteHeldIdentity(*held, *made);
        return NoError;
    }
    return CodeForErrno(EEXIST, ErrnoTarget);
}

uint32_t ReplaceByLink(const SourceFile& source, const RunDir& dest, const HostAt& to,
                       const char* hostTarget, const CopyInPlan& plan, CopyAhead* ahead)
{
    bool exchanges = ExchangesNames(dest.device);
    if (!exchanges && plan.ahead) return ErrorNotSupported;
    std::string temp;
    int tempHeld = -1;
    struct stat made;
    uint32_t code =
        MakeTempLink(source, dest, to, hostTarget, plan, &temp, &tempHeld, &made, ahead);
    if (code != NoError) return code;
    auto drop = [&](uint32_t failed) {
        unlinkat(to.dirFd, temp.c_str(), 0);
        ReleaseHeld(tempHeld);
        return failed;
    };
    if (!exchanges) {
        // Renamed over the old target, which is gone at once: at the walker.
        PauseCopyForTests();
        int err = FaultFor(FaultPlaceCopy);
        if (err == 0 && renameat(to.dirFd, temp.c_str(), to.dirFd, to.name) != 0) err = errno;
        if (err != 0) return drop(CodeForErrno(err, NameSide(err, to, hostTarget)));
        ReleaseHeld(tempHeld);
        return NoError;
    }
    int held = -1;
    if (plan.ahead) {
        struct stat old = {};
        old.st_dev = static_cast<dev_t>(plan.target.device);
        old.st_ino = static_cast<ino_t>(plan.target.inode);
        held = HoldLinkAhead(to.dirFd, to.name, temp.c_str(), source.target.size(), &old);
        if (held < 0) return drop(CodeForErrno(errno, ErrnoTarget));
        NoteHeldIdentity(held, made);
    }
    PauseCopyForTests();
    if (!BeginChangeAhead()) {
        ReleaseHeld(held);
        return drop(ErrorInterrupted);
    }
    int err = FaultFor(FaultPlaceCopy);
    if (err == 0 &&
        syscall(SYS_renameat2, to.dirFd, temp.c_str(), to.dirFd, to.name, RENAME_EXCHANGE) != 0)
        err = errno;
    if (err != 0) {
        EndChangeAhead();
        ReleaseHeld(held);
        if (!CannotExchange(err)) return drop(CodeForErrno(err, NameSide(err, to, hostTarget)));
        // Found out on the first replacement there: at the walker by a
        // rename, ahead not at all.
        NoteNoExchange(dest.device);
        drop(ErrorNotSupported);
        if (plan.ahead) return ErrorNotSupported;
        return ReplaceByLink(source, dest, to, hostTarget, plan, ahead);
    }
    // The temporary name is the old target's now, which its slot does not
    // stand for.
    ReleaseHeld(tempHeld);
    code = NoError;
    if (!SettleTakenAside(to, temp, plan, ahead)) {
        ReleaseHeld(held);
        code = ErrorSharingViolation;
    } else if (plan.ahead) {
        ahead->held = held;
    }
    EndChangeAhead();
    return code;
}

} // namespace

uint32_t CopyLinkInto(const SourceFile& source, const RunDir& dest, const char* destName,
                      const HostAt& to, const char* hostTarget, const CopyInPlan& plan,
                      CopyAhead* ahead)
{
    uint32_t code = plan.targetMissing ? MakeNewLink(source, dest, to, hostTarget, plan, ahead)
                                       : ReplaceByLink(source, dest, to, hostTarget, plan, ahead);
    if (code != NoError) return code;
    // What the run wrote is flushed before it ends.
    NoteWrittenIn(dest, destName);
    ahead->dirFd = dest.fd;
    ahead->name = to.name;
    ahead->size = source.st.size;
    ahead->mtime = source.st.mtime;
    ahead->mtimeNs = source.st.mtimeNs;
    return NoError;
}
