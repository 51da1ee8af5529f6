// The engine's window of paths: which items share a path with one before
// them, and the destination directories made ahead of the walker under -m.
// The protocol is written at the top of engine.cpp.
#include <functional>
#include <string_view>

#include "copy/engine.h"
#include "copy/makedirs.h"
#include "platform/libc.h"

namespace {

size_t CountPlace(size_t hash, int which)
{
    size_t mask = (size_t{1} << Engine::PathCountBits) - 1;
    return which == 0 ? hash & mask : (hash >> Engine::PathCountBits) & mask;
}

// The hash of path as a file system that folds case compares it: two
// names that differ only in the case of ASCII letters are one there.
size_t FoldedHash(std::string_view path)
{
    std::string folded(path);
    for (char& ch : folded)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return std::hash<std::string>()(folded);
}

} // namespace

// The file system is asked once for each run of items in one directory.
size_t Engine::PathHash(const std::string& path, const std::string& dir, FoldDir* fold)
{
    if (fold->dir != dir) {
        fold->dir = dir;
        fold->folds = FoldsCase(dir.c_str());
    }
    return fold->folds ? FoldedHash(path) : std::hash<std::string>()(path);
}

bool Engine::PathShared(size_t hash) const
{
    return pathCounts_[CountPlace(hash, 0)] != 0 && pathCounts_[CountPlace(hash, 1)] != 0;
}

void Engine::CountPath(size_t hash, int step)
{
    for (int which = 0; which < 2; ++which) {
        uint16_t& count = pathCounts_[CountPlace(hash, which)];
        count = static_cast<uint16_t>(count + step);
    }
}

// Whether an item in the window names dir, or a directory on the way to
// it, as a file: making it ahead would change what that item finds.
bool Engine::DirNamedInWindow(const std::string& dir) const
{
    // Hashed as the items' paths on that file system are.
    bool folds = FoldsCase(dir.c_str());
    auto hash = [folds](std::string_view path) {
        return folds ? FoldedHash(path) : std::hash<std::string_view>()(path);
    };
    for (size_t i = 3; i < dir.size(); ++i)
        if (dir[i] == '\\' && PathShared(hash(std::string_view(dir).substr(0, i)))) return true;
    return PathShared(hash(dir));
}

// Walks the items ahead of the walker that ask nothing, making the
// directories they wait for, in list order. An item whose look is not done,
// or that may ask a question, ends the walk until it is settled. The lock is
// taken only to claim done jobs past claimed_.
void Engine::MakeDirsAhead()
{
    for (;;) {
        if (holdCopies_) return; // written by the walker alone
        if (settled_ < finished_) settled_ = finished_;
        if (settled_ >= claimed_) {
            // Past the jobs seen done: the run of done jobs from here is
            // claimed under the lock, then read without it.
            Hold hold(lock_);
            if (claimed_ < settled_) claimed_ = settled_;
            for (; claimed_ < count_; ++claimed_) {
                JobState state = At(claimed_).state;
                if (state != JobDone && state != JobWalker) break;
            }
            if (settled_ == claimed_) {
                // The walker's own item, its copy ahead still running, is
                // passed when it asks nothing: its look is final.
                if (settled_ >= count_) return;
                const Job& at = At(settled_);
                if (at.position != walkerAt_ || at.state != JobWorking || !at.asksNothing) return;
                ++settled_;
                continue;
            }
        }
        Job& at = At(settled_);
        if (!at.ahead || !at.looked || !at.asksNothing) return;
        if (at.need != NeedDirectory || at.destDir == lastAheadDir_) {
            ++settled_;
            continue;
        }
        lastAheadDir_ = at.destDir;
        if (DirNamedInWindow(at.destDir)) return;
        char path[PathMax];
        if (!ClipInto(path, 0, at.dest.data(), at.dest.size())) return;
        MadeDirs made = {at.position, {}};
        int result =
            MakeDestDirsAhead(path, {at.src.c_str(), at.srcDirLen, at.destDirLen}, &made.held);
        if (!made.held.empty()) madeAhead_.push_back(std::move(made));
        if (result != 0) return;
        DirPresent(at.destDir.c_str());
    }
}
