// An item done whole: the same steps the walker's transfer takes for a file
// that asks nothing, through the handles of its directories. What each
// step found, a failure included, goes into the work, and the walker's
// transfer writes the item's line and reports from it, so every text comes
// from the one transfer and no call is made twice.
#include "copy/settle.h"

#include <cerrno>

#include "copy/compare.h"
#include "copy/destmap.h"
#include "copy/makedirs.h"
#include "platform/libc.h"
#include "platform/settings.h"

namespace {

// The directory part of a full drive path as OpenRunDir takes it.
std::string DirOf(const std::string& path, size_t dirLen)
{
    return path.substr(0, dirLen);
}

// Opens the item's two directories, once for all the files of its
// directory item. Under the dirs' lock.
void OpenDirs(const ItemPaths& item, ItemDirs* dirs)
{
    dirs->opened = true;
    dirs->srcOpen = OpenRunDir(DirOf(item.src, item.srcDirLen).c_str(), false, &dirs->src) == 0;
    if (!dirs->srcOpen) dirs->srcError = GetErrorNumber();
    // What files made in it get from it is read once the first is made.
    if (OpenRunDir(DirOf(item.dest, item.destDirLen).c_str(), false, &dirs->dest) == 0) return;
    dirs->destError = GetErrorNumber();
    dirs->destMissing = dirs->destError == ENOENT;
}

// Makes the destination directories of item under -m (held ahead for undo
// when ahead) and opens the one it goes in. Under the dirs' lock; 0 when it
// is there now, else the error number.
int MakeDirs(const ItemPaths& item, ItemDirs* dirs, bool ahead, ItemWork* work)
{
    if (!dirs->destMissing) return dirs->dest.fd >= 0 ? 0 : dirs->destError;
    char path[PathMax];
    if (!ClipInto(path, 0, item.dest.data(), item.dest.size())) return ENAMETOOLONG;
    DirSource source = {item.src.c_str(), item.srcDirLen, item.destDirLen};
    int made =
        ahead ? MakeDestDirsAhead(path, source, &work->dirsHeld) : MakeDestDirs(path, source);
    if (made != 0) return GetErrorNumber();
    if (OpenRunDir(DirOf(item.dest, item.destDirLen).c_str(), true, &dirs->dest) != 0)
        return GetErrorNumber();
    dirs->destMissing = false;
    dirs->destError = 0;
    // Taken as new to this run, so its names are not looked up: should
    // another have made it first and put a file there, the copy finds the
    // name taken and is left to the walker.
    dirs->destMade = true;
    return 0;
}

// The directories as one thread saw them under their lock: once open, a
// handle never changes, so it is used without the lock.
struct DirsSeen {
    const RunDir* src;  // null when it could not be opened (srcError)
    const RunDir* dest; // null while there is no destination directory
    bool destMade;
    int srcError, destError;
};

DirsSeen SeeDirs(const ItemDirs& dirs)
{
    return {dirs.srcOpen ? &dirs.src : nullptr, dirs.dest.fd >= 0 ? &dirs.dest : nullptr,
            dirs.destMade, dirs.srcError, dirs.destMissing ? 0 : dirs.destError};
}

// The source's status into the look, or its error.
void LookAtSource(const DirsSeen& dirs, const char* name, PairLook* look)
{
    if (!dirs.src)
        look->srcError = dirs.srcError;
    else if (GetStatusIn(*dirs.src, name, &look->src) != 0)
        look->srcError = GetErrorNumber();
}

// The statuses of the pair into work->look, or their errors. A destination
// known missing has the source opened at once when it is to be copied now:
// its status then comes from the open file.
void LookAtPair(const ItemPaths& item, const DirsSeen& dirs, bool openSource, ItemWork* work)
{
    const char* name = item.src.c_str() + item.srcDirLen;
    const char* destName = item.dest.c_str() + item.destDirLen;
    PairLook& look = work->look;
    if (dirs.destError != 0) {
        LookAtSource(dirs, name, &look);
        look.destError = dirs.destError;
        return;
    }
    if (dirs.dest && !dirs.destMade) {
        if (GetStatusIn(*dirs.dest, destName, &look.dest) == 0) {
            LookAtSource(dirs, name, &look);
            return;
        }
        if (GetErrorNumber() != ENOENT) {
            look.destError = GetErrorNumber();
            LookAtSource(dirs, name, &look);
            return;
        }
    }
    look.destMissing = true;
    look.dirPresent = dirs.dest != nullptr;
    // -u leaves a missing destination alone, and -l copies nothing: the
    // status is enough; and so it is when the copy is made later.
    if (!dirs.src || !openSource || UpdateOnly || ListOnly ||
        (!dirs.dest && (NeverMkDir || !AutoMkDir))) {
        LookAtSource(dirs, name, &look);
        return;
    }
    uint32_t code = OpenSourceIn(*dirs.src, name, &work->source);
    if (code == NoError) {
        look.src = work->source.st;
        return;
    }
    if (work->source.statusError != 0) {
        look.srcError = work->source.statusError;
        return;
    }
    // Not a plain file, or not to be opened: its status tells the walker.
    LookAtSource(dirs, name, &look);
}

// Under -a, a source link and its destination link: their targets compared
// into the look, or the error of the one that could not be read.
void LookAtLinks(const ItemPaths& item, const DirsSeen& dirs, PairLook* look)
{
    std::string src, dest;
    if (ReadLinkIn(*dirs.src, item.src.c_str() + item.srcDirLen, &src) != 0) {
        look->srcError = GetErrorNumber();
        return;
    }
    if (ReadLinkIn(*dirs.dest, item.dest.c_str() + item.destDirLen, &dest) != 0) {
        look->destError = GetErrorNumber();
        return;
    }
    look->link = src == dest ? LinkSameTarget : LinkOtherTarget;
}

// Whether the open source is still the file the look saw.
bool IsSourceSeen(const SourceFile& source, const FileStatus& seen)
{
    return SameFileStatus(source.st, seen);
}

} // namespace

void CloseItemDirs(ItemDirs* dirs)
{
    CloseRunDir(&dirs->src);
    CloseRunDir(&dirs->dest);
}

bool IsNoRoomCode(uint32_t code)
{
    return code == ErrorDiskFull || code == ErrorDiskQuota || code == ErrorFileTooLarge ||
           code == ErrorTooManyOpenFiles;
}

bool IsRedoneAtWalker(uint32_t code)
{
    return code == ErrorSharingViolation || code == ErrorNotSupported || IsNoRoomCode(code);
}

SettleEnd LookAtItem(const ItemPaths& item, ItemDirs* dirs, bool openSource, bool compares,
                     ItemWork* work)
{
    // Directories made ahead for it stay held for it.
    std::vector<int> held = std::move(work->dirsHeld);
    *work = ItemWork();
    work->dirsHeld = std::move(held);
    DirsSeen seen;
    {
        std::lock_guard<std::mutex> hold(dirs->lock);
        if (!dirs->opened) OpenDirs(item, dirs);
        seen = SeeDirs(*dirs);
    }
    LookAtPair(item, seen, openSource, work);
    PairLook& look = work->look;
    if (look.srcError == 0 && look.destError == 0 && AreBothLinks(look))
        LookAtLinks(item, seen, &look);
    // A status that could not be read, or a source that is a directory, is
    // reported from the look, and one not copied for its kind left out;
    // nothing else is done.
    if (look.srcError != 0 || look.destError != 0 || (look.src.mode & (ModeDir | ModeLinkDenied))) {
        DropItemWork(work);
        return SettledDone;
    }
    work->need = DecidePair(look, item.dest.c_str());
    if (work->need == NeedCompare) {
        if (!compares) return SettledNot;
        look.compare = CompareQuietly(item.src.c_str(), item.dest.c_str());
        // A comparison that could not be made is the walker's to report.
        if (look.compare == CompareNotDone || look.compare == CompareFailed) return SettledNot;
        work->need = DecidePair(look, item.dest.c_str());
    }
    // A question is the walker's; what needs no copy (the same file, one
    // left by -k, -u or -n), or any item under -l, is done once decided.
    bool asks = !NeedAsksNothing(work->need, look);
    if (asks || !NeedCopiesUnasked(work->need, look) || ListOnly) {
        DropItemWork(work);
        return asks ? SettledNot : SettledDone;
    }
    return SettledToCopy;
}

SettleEnd ActOnItem(const ItemPaths& item, ItemDirs* dirs, bool ahead, ItemWork* work)
{
    DirsSeen seen;
    {
        std::lock_guard<std::mutex> hold(dirs->lock);
        if (work->need == NeedDirectory) work->mkdirError = MakeDirs(item, dirs, ahead, work);
        if (work->mkdirError == 0 && dirs->dest.fd >= 0 && ReadyRunDirForFiles(&dirs->dest) != 0)
            work->mkdirError = GetErrorNumber();
        seen = SeeDirs(*dirs);
    }
    if (work->mkdirError != 0 || !seen.dest) {
        DropItemWork(work);
        // Ahead, the walker makes them again: its own answer may differ (a
        // directory removed meanwhile, made by another).
        return ahead ? SettledNot : SettledDone;
    }
    SourceFile& source = work->source;
    const char* name = item.src.c_str() + item.srcDirLen;
    if (source.fd < 0) {
        work->failed = OpenSourceIn(*seen.src, name, &source);
        if (work->failed != NoError) return SettledDone;
    }
    // Looked at by its name before: the file opened must be that one.
    const PairLook& look = work->look;
    if (!IsSourceSeen(source, look.src)) {
        DropItemWork(work);
        work->failed = ErrorSharingViolation;
        return SettledNot;
    }
    const FileStatus& kept = look.destMissing ? look.src : look.dest;
    CopyInPlan plan;
    plan.targetMissing = look.destMissing;
    plan.target = look.dest;
    plan.readOnly = !(kept.mode & ModeWrite);
    plan.ahead = ahead;
    plan.freshDir = seen.destMade;
    const char* destName = item.dest.c_str() + item.destDirLen;
    work->failed = CopyInto(source, *seen.dest, destName, plan, &work->change);
    DropItemWork(work);
    if (work->failed == NoError) {
        work->copied = true;
        return SettledDone;
    }
    return ahead && IsRedoneAtWalker(work->failed) ? SettledNot : SettledDone;
}

void DropItemWork(ItemWork* work)
{
    CloseSource(&work->source);
}

void KeepItemWork(ItemWork* work)
{
    if (work->copied) KeepCopyAhead(&work->change);
    for (int held : work->dirsHeld)
        KeepDirectoryAhead(held);
    work->dirsHeld.clear();
    work->copied = false;
}

int UndoItemCopy(ItemWork* work)
{
    int result = work->copied ? UndoCopyAhead(&work->change) : 0;
    work->copied = false;
    return result;
}

void UndoItemDirs(const std::vector<ItemWork*>& works)
{
    std::vector<int> held;
    for (ItemWork* work : works) {
        held.insert(held.end(), work->dirsHeld.begin(), work->dirsHeld.end());
        work->dirsHeld.clear();
    }
    RemoveDirectoriesAhead(held.data(), held.size());
}

int UndoItemWork(ItemWork* work)
{
    int result = UndoItemCopy(work);
    UndoItemDirs({work});
    return result;
}
