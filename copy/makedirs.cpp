// Destination directories: the file's own directory with one call when it
// is the only one missing, else every missing one from the drive's root down.
#include "copy/makedirs.h"

#include <cerrno>
#include <cstring>

#include "platform/libc.h"
#include "platform/os.h"
#include "platform/settings.h"

namespace {

// The source directory that the destination directory path[0..cut) stands
// for, copied into model; false when it has none (a part of DestPath).
// Below DestPath the destination's directory part ends in the same text as
// the source's.
bool SourceDirFor(const DirSource& source, size_t cut, char* model)
{
    size_t base = strlen(DestPath);
    if (cut < base || cut > source.destDirLen) return false;
    size_t tail = source.destDirLen - cut;
    if (tail > source.srcDirLen || source.srcDirLen - tail < 3) return false;
    size_t length = source.srcDirLen - tail;
    if (source.src[length] != '\\') return false;
    memcpy(model, source.src, length);
    model[length] = '\0';
    return true;
}

// Calls make(path, model) for each directory on the way to the file path
// names, past the drive and root in front, so every directory after them
// is made whatever form the path has. Stops at the first call that returns
// nonzero and returns that.
template <typename Make>
int ForEachDir(char* path, const DirSource& source, Make make)
{
    size_t i = 0;
    if (path[0] != '\0' && path[1] == ':')
        i = path[2] == '\\' ? 3 : 2;
    else if (path[0] == '\\')
        i = 1;

    // mark: 3 once the component holds anything but one or two dots.
    int mark = 0;
    char model[PathMax];
    for (; path[i] != '\0'; ++i) {
        if (path[i] != '\\') {
            if (mark < 3) mark = path[i] == '.' ? mark + 1 : 3;
            continue;
        }
        if (mark == 3) {
            // A directory made for a source directory gets its permission
            // bits: a private source stays private.
            bool hasModel = SourceDirFor(source, i, model);
            path[i] = '\0';
            int result = make(path, hasModel ? model : nullptr);
            path[i] = '\\';
            if (result != 0) return result;
        }
        mark = 0;
    }
    return 0;
}

// Calls make(path, model) for the directory of the file path names alone,
// when its last component is a name (not "." or ".."): most often that
// directory is the only one missing. The call's result, or -1 when there
// is no such component.
template <typename Make>
int ForLastDir(char* path, const DirSource& source, Make make)
{
    char* cut = strrchr(path, '\\');
    if (cut == nullptr || cut == path) return -1;
    char* start = cut;
    while (start > path && start[-1] != '\\' && start[-1] != ':')
        --start;
    size_t length = static_cast<size_t>(cut - start);
    if (start == path || length == 0 || (length == 1 && start[0] == '.') ||
        (length == 2 && start[0] == '.' && start[1] == '.'))
        return -1;
    char model[PathMax];
    bool hasModel = SourceDirFor(source, static_cast<size_t>(cut - path), model);
    *cut = '\0';
    int result = make(path, hasModel ? model : nullptr);
    *cut = '\\';
    return result;
}

} // namespace

int MakeDestDirs(char* path, const DirSource& source)
{
    if (ForLastDir(path, source, MakeDirectoryLike) == 0) return 0;
    return ForEachDir(path, source, [](const char* dir, const char* model) {
        int result = MakeDirectoryLike(dir, model);
        return result != 0 && GetErrorNumber() == ENOENT ? 1 : 0;
    });
}

int MakeDestDirsAhead(char* path, const DirSource& source, std::vector<int>* held)
{
    int slot = -1;
    auto makeLast = [&slot](const char* dir, const char* model) {
        return MakeDirectoryAhead(dir, model, &slot);
    };
    if (ForLastDir(path, source, makeLast) == 0) {
        held->push_back(slot);
        return 0;
    }
    return ForEachDir(path, source, [held](const char* dir, const char* model) {
        int slot = -1;
        if (MakeDirectoryAhead(dir, model, &slot) == 0) {
            held->push_back(slot);
            return 0;
        }
        // One that is there already is passed; a file of that name fails
        // the next one down, or the file's own copy.
        return GetErrorNumber() == EEXIST ? 0 : -1;
    });
}
