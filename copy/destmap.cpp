// The mapping of directory items to destination directories: where the
// group's source root lies under the tree mode, and what of each directory
// item is carried to the destination.
#include "copy/destmap.h"

#include <cstring>

#include "console/report.h"
#include "platform/libc.h"
#include "platform/settings.h"

namespace {

constexpr size_t PathChars = PathMax - 1; // characters a full path holds

// Where SrcRoot lies in the group's first directory item under
// CopyCurrentTree: at the start of its last component.
size_t CurrentTreeRoot(const char* dir)
{
    size_t i = strlen(dir);
    int count = 2;
    while (i > 0) {
        if (dir[i] == '\\' && --count == 0) return i + 1;
        --i;
    }
    Fatal("Current SrcRoot");
}

// The offset in the group's first directory item at which its mapped part
// begins under the tree mode.
size_t SrcRootOffset(const char* dir)
{
    switch (idCopyHow) {
    case CopyFullTree: return dir[2] == '\\' ? 3 : 2;
    case CopyFlatten: return 0;
    case CopyRelativeTree: return strlen(dir);
    case CopyCurrentTree: return CurrentTreeRoot(dir);
    default: Fatal("idCopyHow");
    }
}

} // namespace

void MapRootMarker(DirMap* map)
{
    map->srcRootSet = false;
}

void MapDirItem(DirMap* map, const char* item)
{
    map->item = item;
    map->length = strlen(item);
    if (idCopyHow > CopyCurrentTree) Fatal("idCopyHow");
    if (!map->srcRootSet) {
        map->srcRoot = SrcRootOffset(item);
        map->srcRootSet = true;
    }
    map->destDir.assign(DestPath);
    if (idCopyHow != CopyFlatten && map->srcRoot < map->length)
        map->destDir.append(item + map->srcRoot, map->length - map->srcRoot);
    map->fits = map->length <= PathChars && map->destDir.size() <= PathChars;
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
