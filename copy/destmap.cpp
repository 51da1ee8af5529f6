// The mapping of directory items to destination directories: where the
// group's source root lies under the tree mode, and what of each directory
// item is carried to the destination.
#include "copy/destmap.h"

#include <cstring>

#include "platform/libc.h"
#include "platform/settings.h"

namespace {

constexpr size_t PathChars = PathMax - 1; // characters a full path holds

constexpr size_t NoRoot = static_cast<size_t>(-1);

// Where SrcRoot lies in the group's first directory item under
// CopyCurrentTree: at the start of its last component; NoRoot when it has
// none.
size_t CurrentTreeRoot(const char* dir)
{
    size_t i = strlen(dir);
    int count = 2;
    while (i > 0) {
        if (dir[i] == '\\' && --count == 0) return i + 1;
        --i;
    }
    return NoRoot;
}

// The start of the component of dir that holds its first wildcard, or -1.
// Only the source root of a source with a wildcard directory holds one
// (E:\proj*\): the scanner never lists a name with '*' or '?'.
long WildComponentStart(const char* dir)
{
    const char* wild = strpbrk(dir, "*?");
    if (wild == nullptr) return -1;
    const char* start = wild;
    while (start > dir && start[-1] != '\\' && start[-1] != ':')
        --start;
    return static_cast<long>(start - dir);
}

// The offset in the group's first directory item at which its mapped part
// begins under the tree mode. For a source with a wildcard directory every
// directory of the group lies below the part before the wildcard component,
// and each matched directory keeps its own name: cut before it, under -R and
// -C alike. NoRoot when it can not be placed.
size_t SrcRootOffset(const char* dir)
{
    long wild = WildComponentStart(dir);
    switch (idCopyHow) {
    case CopyFullTree: return dir[2] == '\\' ? 3 : 2;
    case CopyFlatten: return 0;
    case CopyRelativeTree: return wild >= 0 ? static_cast<size_t>(wild) : strlen(dir);
    case CopyCurrentTree: return wild >= 0 ? static_cast<size_t>(wild) : CurrentTreeRoot(dir);
    default: return NoRoot;
    }
}

} // namespace

void MapRootMarker(DirMap* map)
{
    map->srcRootSet = false;
}

const char* MapDirItem(DirMap* map, const char* item)
{
    if (idCopyHow > CopyCurrentTree) return "idCopyHow";
    if (!map->srcRootSet) {
        size_t root = SrcRootOffset(item);
        if (root == NoRoot) return "Current SrcRoot";
        map->srcRoot = root;
        map->srcRootSet = true;
    }
    map->item = item;
    map->length = strlen(item);
    map->destDir.assign(DestPath);
    if (idCopyHow != CopyFlatten && map->srcRoot < map->length)
        map->destDir.append(item + map->srcRoot, map->length - map->srcRoot);
    map->fits = map->length <= PathChars && map->destDir.size() <= PathChars;
    return nullptr;
}

bool ClipInto(char* buffer, size_t offset, const char* text, size_t count)
{
    if (offset > PathChars) offset = PathChars;
    size_t room = PathChars - offset;
    size_t taken = count < room ? count : room;
    memcpy(buffer + offset, text, taken);
    buffer[offset + taken] = '\0';
    return taken == count;
}
