// The mapping of the copy list's directory items to destination
// directories under the tree mode, shared by the walker and the workers that
// look ahead of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The directory item in hand and where it maps. Its text lives as long as
// the list does.
struct DirMap {
    const char* item = nullptr; // the directory item, null before the first
    size_t length = 0;
    bool srcRootSet = false; // cleared by a root marker
    size_t srcRoot = 0;      // where the mapped part of the group's items begins
    std::string destDir;     // DestPath + the mapped part
    bool fits = true;        // both directory parts fit a path buffer
};

// A root marker: the next directory item places the group's source root.
void MapRootMarker(DirMap* map);

// A directory item: maps it, placing the source root at the group's first.
// Null; or, when the source root can not be placed (or the tree mode is
// none), the text of the fatal error the walker gives, and map unchanged.
const char* MapDirItem(DirMap* map, const char* item);

// Copies count bytes of text to buffer (PathMax bytes) at offset, as much as
// fits in PathMax - 1 characters, and terminates. True when all of it fitted.
bool ClipInto(char* buffer, size_t offset, const char* text, size_t count);
