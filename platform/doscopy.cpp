// The copy service: the source copied into a scratch file beside the target
// that takes the target's name only when whole, with its time and state set
// (copyinto.cpp), so a failed copy never leaves the target half written or
// changed, nor the scratch file behind.
#include "platform/os.h"

#include <cerrno>

#include "platform/errmap.h"
#include "platform/libc.h"

uint32_t DosCopy(const char* source, const char* target, uint32_t option)
{
    if (option & ~DcpyExisting) return ErrorInvalidParameter;
    CopyInPlan plan;
    // What is at the target now (below the destination directory, a link's
    // own status): replaced only when allowed.
    if (GetFileStatus(target, &plan.target) == 0) {
        if (!(option & DcpyExisting)) return ErrorAccessDenied;
    } else if (GetErrorNumber() == ENOENT) {
        plan.targetMissing = true;
    } else {
        return CodeForErrno(GetErrorNumber(), ErrnoTarget);
    }
    // The source's own read-only state travels.
    FileStatus st;
    plan.readOnly = GetFileStatus(source, &st) == 0 && !(st.mode & ModeWrite);
    CopyAhead result;
    return CopyFileTo(source, target, plan, &result);
}
