// An item done whole: the same steps the walker's transfer takes for a file
// that asks nothing, through the handles of its directories. Anything out
// of the ordinary (a failure, a change seen since the look, a question)
// leaves the item to the walker, which does it again itself, so every
// report and every question comes from the one transfer.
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
    dirs->srcOpen = OpenRunDir(DirOf(item.src, item.srcDirLen).c_str(), &dirs->src) == 0;
    if (OpenRunDir(DirOf(item.dest, item.destDirLen).c_str(), &dirs->dest) != 0)
        dirs->destMissing = GetErrorNumber() == ENOENT;
}

// Makes the destination directories of item under -m (held ahead for undo
// when ahead) and opens the one it goes in. Under the dirs' lock; true when
// it is there now.
bool MakeDirs(const ItemPaths& item, ItemDirs* dirs, bool ahead, ItemWork* work)
{
    if (!dirs->destMissing) return dirs->dest.fd >= 0;
    char path[PathMax];
    if (!ClipInto(path, 0, item.dest.data(), item.dest.size())) return false;
    DirSource source = {item.src.c_str(), item.srcDirLen, item.destDirLen};
    int made = ahead ? MakeDestDirsAhead(path, source, &work->dirsHeld)
                     : MakeDestDirs(path, source);
    if (made != 0) return false;
    if (OpenRunDir(DirOf(item.dest, item.destDirLen).c_str(), &dirs->dest) != 0) return false;
    dirs->destMissing = false;
    // Taken as new to this run, so its names are not looked up: should
    // another have made it first and put a file there, the copy finds the
    // name taken and is left to the walker.
    dirs->destMade = true;
    return true;
}

// The directories as one thread saw them under their lock: once open, a
// handle never changes, so it is used without the lock.
struct DirsSeen {
    const RunDir* src;
    const RunDir* dest; // null while there is no destination directory
    bool destMade;
};

DirsSeen SeeDirs(const ItemDirs& dirs)
{
    return {&dirs.src, dirs.destMissing ? nullptr : &dirs.dest, dirs.destMade};
}

// The statuses of the pair into work->look; false when they can not be
// read as the walker would need them (it then reads and reports itself).
// A destination known missing has the source opened at once: it is to be
// copied, and its status then comes from the open file.
bool LookAtPair(const ItemPaths& item, const DirsSeen& dirs, bool openSource, ItemWork* work)
{
    const char* name = item.src.c_str() + item.srcDirLen;
    const char* destName = item.dest.c_str() + item.destDirLen;
    PairLook& look = work->look;
    if (dirs.dest && !dirs.destMade) {
        if (GetStatusIn(*dirs.dest, destName, &look.dest) == 0) {
            if (look.dest.mode & ModeDir) return false;
            if (GetStatusIn(*dirs.src, name, &look.src) != 0) return false;
            return !(look.src.mode & ModeDir);
        }
        if (GetErrorNumber() != ENOENT) return false;
    }
    look.destMissing = true;
    look.dirPresent = dirs.dest != nullptr;
    // -u leaves a missing destination alone, and -l copies nothing: the
    // status is enough; and so it is when the copy is made later.
    if (!openSource || UpdateOnly || ListOnly || (!dirs.dest && (NeverMkDir || !AutoMkDir)))
        return GetStatusIn(*dirs.src, name, &look.src) == 0 && !(look.src.mode & ModeDir);
    if (OpenSourceIn(*dirs.src, name, &work->source) != NoError) return false;
    look.src = work->source.st;
    return true;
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

SettleEnd LookAtItem(const ItemPaths& item, ItemDirs* dirs, bool openSource, ItemWork* work)
{
    *work = ItemWork();
    DirsSeen seen;
    {
        std::lock_guard<std::mutex> hold(dirs->lock);
        if (!dirs->opened) OpenDirs(item, dirs);
        if (!dirs->srcOpen || (!dirs->destMissing && dirs->dest.fd < 0)) return SettledNot;
        seen = SeeDirs(*dirs);
    }
    if (!LookAtPair(item, seen, openSource, work)) {
        DropItemWork(work);
        return SettledNot;
    }
    PairLook& look = work->look;
    work->need = DecidePair(look, item.dest.c_str());
    if (work->need == NeedCompare) {
        look.compare = CompareQuietly(item.src.c_str(), item.dest.c_str());
        // A comparison that could not be made is the walker's to report.
        if (look.compare == CompareNotDone) return SettledNot;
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
        bool there = work->need != NeedDirectory || MakeDirs(item, dirs, ahead, work);
        seen = SeeDirs(*dirs);
        if (!there || !seen.dest) {
            DropItemWork(work);
            return SettledNot;
        }
    }
    SourceFile& source = work->source;
    const char* name = item.src.c_str() + item.srcDirLen;
    if (source.fd < 0 && OpenSourceIn(*seen.src, name, &source) != NoError) return SettledNot;
    // Looked at by its name before: the file opened must be that one.
    const PairLook& look = work->look;
    if (!IsSourceSeen(source, look.src)) {
        DropItemWork(work);
        return SettledNot;
    }
    const FileStatus& kept = look.destMissing ? look.src : look.dest;
    CopyInPlan plan;
    plan.targetMissing = look.destMissing;
    plan.target = look.dest;
    plan.readOnly = !(kept.mode & ModeWrite);
    plan.ahead = ahead;
    const char* destName = item.dest.c_str() + item.destDirLen;
    work->failed = CopyInto(source, *seen.dest, destName, plan, &work->change);
    DropItemWork(work);
    if (work->failed != NoError) return SettledNot;
    work->copied = true;
    return SettledDone;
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

int UndoItemWork(ItemWork* work)
{
    int result = work->copied ? UndoCopyAhead(&work->change) : 0;
    work->copied = false;
    // The deepest first: each was made inside the one before.
    for (auto held = work->dirsHeld.rbegin(); held != work->dirsHeld.rend(); ++held)
        RemoveDirectoryAhead(*held);
    work->dirsHeld.clear();
    return result;
}
