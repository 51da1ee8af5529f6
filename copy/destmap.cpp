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

// The offset in the group's first directory item (its source root) at
// which its mapped part begins under the tree mode; NoRoot when it can not
// be placed. A source with a wildcard directory has the directory before
// the wildcard component as its root, so each matched directory keeps its
// own name.
size_t SrcRootOffset(const char* dir)
{
    switch (idCopyHow) {
    case CopyFullTree: return dir[2] == '\\' ? 3 : 2;
    case CopyFlatten: return 0;
    case CopyRelativeTree: return strlen(dir);
    case CopyCurrentTree: return CurrentTreeRoot(dir);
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
