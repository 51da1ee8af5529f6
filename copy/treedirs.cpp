// The directories of the walk under -a. The list holds a directory's items
// before those of its sub-directories, each sub-tree whole before the next,
// so a directory is done once the walker reaches an item that is not below
// it: by then every file below it is finished (a copy a worker made ahead
// included, and the old file it kept aside removed), and nothing the window
// holds past the walker lies in it. Its time is set then, after the last
// change below it, and a second run finds it as it is.
#include "copy/treedirs.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "console/conout.h"
#include "console/prompt.h"
#include "console/report.h"
#include "copy/copystate.h"
#include "copy/decide.h"
#include "copy/makedirs.h"
#include "platform/libc.h"
#include "platform/os.h"
#include "platform/settings.h"

namespace {

struct TreeDir {
    std::string src;      // the directory item, "E:\src\sub\"
    std::string dest;     // its destination directory, "D:\out\sub\"
    bool blocked = false; // a link is in the way: left alone
};

// The directories whose sub-trees the walker is in, the outermost first.
std::vector<TreeDir> Open;

// The last one reached has had no file of its own yet.
bool Pending = false;

// Directories without files of their own that the walker found there:
// one may be a directory a worker made ahead for a file below it, which a
// take-back removes again.
std::vector<TreeDir> Passed;

// A directory's path as the file calls take it: without its last backslash
// (so a link in its place is seen, not followed), but for a root.
std::string CallPath(const std::string& dir)
{
    size_t length = dir.size();
    bool root = dir == "\\" || (length == 3 && dir[1] == ':' && dir[2] == '\\');
    if (length > 1 && dir.back() == '\\' && !root) return dir.substr(0, length - 1);
    return dir;
}

// The line of a directory that is reported or asked about: its two paths.
void ShowDirLine(const TreeDir& dir)
{
    ConPutsName("", dir.src.c_str());
    ConPutsName(" ==> ", dir.dest.c_str());
}

// True when a link stands where the destination directory should be, or
// on the way to it below the destination directory: reported.
bool IsLinkInTheWay(const TreeDir& dir)
{
    if (dir.dest == DestPath) return false;
    FileStatus st;
    bool link = GetFileStatus(CallPath(dir.dest).c_str(), &st) == 0 ? (st.mode & ModeLink) != 0
                                                                    : GetErrorNumber() == ELOOP;
    if (!link) return false;
    ShowDirLine(dir);
    ReportReason("copy", dir.dest.c_str(), "A link is in the way");
    return true;
}

// Makes the destination directory of dir, which no file of its own made,
// as the directories made for files are made (or leaves it, as the
// switches or an answer say).
void MakeDir(const TreeDir& dir)
{
    if (dir.blocked || UpdateOnly) return;
    if (IsDirectory(CallPath(dir.dest).c_str())) {
        Passed.push_back(dir);
        return;
    }
    if (NeverMkDir) return;
    bool shown = false;
    if (IsWriteProtected(dir.dest.c_str())) {
        ShowDirLine(dir);
        ReportOsError("mkdir", dir.dest.c_str(), ErrorWriteProtect);
        return;
    }
    if (!AutoMkDir) {
        ShowDirLine(dir);
        shown = true;
        ConBreak();
        uint8_t answer = AskOrShowYNQ("Make destination directories");
        ConBreak();
        if (answer == 'q') QuitRequested = true;
        if (answer != 'y') return;
    }
    if (ListOnly) return;
    std::string path = dir.dest;
    if (path.size() >= PathMax) return;
    char buffer[PathMax];
    memcpy(buffer, path.c_str(), path.size() + 1);
    if (MakeDestDirs(buffer, {dir.src.c_str(), dir.src.size(), dir.dest.size()}) == 0) return;
    int err = GetErrorNumber();
    if (!shown) ShowDirLine(dir);
    SetErrorNumber(err);
    ReportError("mkdir", dir.dest.c_str());
}

void ResolvePending()
{
    if (!Pending) return;
    Pending = false;
    MakeDir(Open.back());
}

// The directory's sub-tree is done: it gets its source's time, where that
// is not its time already.
void SetTime(const TreeDir& dir)
{
    if (dir.blocked || ListOnly) return;
    FileStatus src, dest;
    if (GetFileStatus(CallPath(dir.src).c_str(), &src) != 0 || !(src.mode & ModeDir)) return;
    std::string path = CallPath(dir.dest);
    // Not made (refused, left by the switches) or not one: nothing to set.
    if (GetFileStatus(path.c_str(), &dest) != 0 || !(dest.mode & ModeDir)) return;
    if (dest.mtime == src.mtime && dest.mtimeNs == src.mtimeNs) return;
    if (SetTimesLike(path.c_str(), src) == 0) return;
    // A file system that keeps no finer time than it has (FAT) is not
    // told off for it.
    if (TimeDifference(src, dest, path.c_str()) == 0) return;
    ReportError("utime", dir.dest.c_str());
}

// Every open directory that dir (a directory item) is not below is done.
void CloseAbove(const std::string& item)
{
    while (!Open.empty() && item.compare(0, Open.back().src.size(), Open.back().src) != 0) {
        SetTime(Open.back());
        Open.pop_back();
    }
}

void CloseAll()
{
    while (!Open.empty()) {
        SetTime(Open.back());
        Open.pop_back();
    }
}

} // namespace

void PassTreeItem(PairStep step, const DirMap& map)
{
    switch (step) {
    case StepName: Pending = false; return;
    case StepRoot:
        ResolvePending();
        CloseAll();
        return;
    case StepDir: break;
    default: return;
    }
    if (!map.item || !map.fits) return;
    std::string item(map.item, map.length);
    // The group's root item and its first directory item are often one.
    if (!Open.empty() && Open.back().src == item) return;
    ResolvePending();
    if (QuitRequested) return;
    CloseAbove(item);
    TreeDir dir;
    dir.src = item;
    dir.dest = map.destDir;
    // Below a directory left for a link, every path leads through it.
    dir.blocked = !Open.empty() && Open.back().blocked ? true : IsLinkInTheWay(dir);
    Open.push_back(std::move(dir));
    Pending = true;
}

void EndTreeItems(bool whole)
{
    if (whole) {
        ResolvePending();
        CloseAll();
    } else {
        for (const TreeDir& dir : Passed) {
            if (IsDirectory(CallPath(dir.dest).c_str()) || dir.dest.size() >= PathMax) continue;
            char buffer[PathMax];
            memcpy(buffer, dir.dest.c_str(), dir.dest.size() + 1);
            MakeDestDirs(buffer, {dir.src.c_str(), dir.src.size(), dir.dest.size()});
        }
    }
    ResetTreeDirs();
}

void ResetTreeDirs()
{
    Open.clear();
    Passed.clear();
    Pending = false;
}
