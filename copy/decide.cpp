// The transfer's pure decisions: no console, no question, no change.
#include "copy/decide.h"

#include <cstdio>
#include <cstring>

#include "platform/os.h"
#include "platform/settings.h"

void DestDirPart(const char* dest, char* dir)
{
    snprintf(dir, PathMax, "%s", dest);
    char* slash = strrchr(dir, '\\');
    if (slash) {
        if (slash > dir && slash[-1] == ':')
            slash[1] = '\0';
        else
            *slash = '\0';
        return;
    }
    char* colon = strchr(dir, ':');
    if (colon) colon[1] = '\0';
}

int64_t TimeDifference(const FileStatus& src, const FileStatus& dest, const char* destPath)
{
    int64_t diff = src.mtime - dest.mtime;
    // Only a difference below the coarsest step asks for the step.
    if (diff == 0 || diff >= TimeStepMax || diff <= -TimeStepMax) return diff;
    int64_t step = QueryTimeStep(destPath);
    return diff < step && -diff < step ? 0 : diff;
}

const char DestLinkReason[] = " Destination is a symbolic link.";
const char LinkTargetReason[] = " Link target differs.";
const char DestNotLinkReason[] = " Destination is not a symbolic link.";

bool AreBothLinks(const PairLook& look)
{
    return (look.src.mode & ModeLink) && !look.destMissing && (look.dest.mode & ModeLink);
}

PairCase CaseOfPair(const FileStatus& src, const FileStatus& dest, const char* destPath)
{
    if (dest.mode & ModeLink) return PairLink;
    int64_t diff = TimeDifference(src, dest, destPath);
    if (diff > 0) return PairSrcNewer;
    if (diff < 0) return PairDestNewer;
    return src.size != dest.size ? PairSizes : PairSame;
}

bool CopiesWithoutQuestion(PairCase found, const FileStatus& dest)
{
    if (!(dest.mode & ModeWrite) && !OverwriteReadOnly) return false;
    // An inconsistent destination overwritten under -z asks nothing more,
    // whatever -p says.
    if (found == PairSrcNewer) return !PromptEach;
    return OverwriteInconsistent != 0;
}

bool AsksNothing(PairCase found, const FileStatus& dest)
{
    bool overwrites = (dest.mode & ModeWrite) || OverwriteReadOnly;
    if (found == PairSrcNewer) return !PromptEach && overwrites;
    if (OverwriteInconsistent) return overwrites;
    return NoOverwriteInconsistent != 0;
}

namespace {

// A source link against its existing destination destPath.
PairNeed DecideLink(const PairLook& look, const char* destPath)
{
    if (look.dest.mode & ModeDir) return NeedDirInWay;
    if (!(look.dest.mode & ModeLink)) return NeedNotLink;
    // The step of the file system the destination link is in, not of the
    // one its target may be on.
    char dir[PathMax];
    DestDirPart(destPath, dir);
    int64_t diff = TimeDifference(look.src, look.dest, dir);
    // Where a link keeps the time of its making, its target alone tells.
    if (diff != 0 && KeepsLinkTimes(destPath)) return diff > 0 ? NeedUpdate : NeedNewerDest;
    return look.link == LinkSameTarget ? NeedSame : NeedLinkTarget;
}

} // namespace

PairNeed DecidePair(const PairLook& look, const char* destPath)
{
    if (look.destMissing) {
        if (UpdateOnly) return NeedNothing;
        return look.dirPresent ? NeedCreate : NeedDirectory;
    }
    if (look.src.mode & ModeLink) return DecideLink(look, destPath);
    switch (CaseOfPair(look.src, look.dest, destPath)) {
    case PairSrcNewer: return NeedUpdate;
    case PairDestNewer: return NeedNewerDest;
    case PairSizes: return NeedSizes;
    case PairLink: return NeedLink;
    case PairSame: break;
    }
    if (!CompareContents || look.compare == CompareEqual) return NeedSame;
    if (look.compare == CompareDiffer || look.compare == CompareSizeChanged) return NeedContent;
    // Not compared, or a comparison that failed (no answer either way):
    // the walker compares, and reports what fails.
    return NeedCompare;
}

namespace {

// The case of an existing pair that a need stands for.
PairCase CaseOfNeed(PairNeed need)
{
    if (need == NeedUpdate) return PairSrcNewer;
    if (need == NeedNewerDest) return PairDestNewer;
    if (need == NeedLink || need == NeedLinkTarget || need == NeedNotLink) return PairLink;
    return need == NeedSizes ? PairSizes : PairSame;
}

} // namespace

bool NeedAsksNothing(PairNeed need, const PairLook& look)
{
    switch (need) {
    case NeedNothing:
    case NeedDirInWay:
    case NeedSame: return true;
    case NeedDirectory: return NeverMkDir || (AutoMkDir && !PromptEach);
    case NeedCreate: return !PromptEach;
    case NeedCompare: return false;
    default: return AsksNothing(CaseOfNeed(need), look.dest);
    }
}

bool NeedCopiesUnasked(PairNeed need, const PairLook& look)
{
    switch (need) {
    case NeedCreate: return !PromptEach;
    // -m makes its directories first, asking nothing.
    case NeedDirectory: return AutoMkDir && !NeverMkDir && !PromptEach;
    case NeedUpdate:
    case NeedNewerDest:
    case NeedSizes:
    case NeedLink:
    case NeedLinkTarget:
    case NeedNotLink:
    case NeedContent: return CopiesWithoutQuestion(CaseOfNeed(need), look.dest);
    default: return false;
    }
}
