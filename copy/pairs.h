// One cursor over FileList that turns its items into file pairs: the walker
// follows it item by item, and the engine runs one of its own ahead of the
// walker, so both sides pair every file alike.
#pragma once

#include <cstdint>
#include <string>

#include "copy/destmap.h"

enum PairStep : uint8_t {
    StepEnd,     // past the last item
    StepRoot,    // a root marker
    StepDir,     // a directory item, mapped
    StepName,    // a name item: pair holds both full paths
    StepBadRoot, // a directory item whose group root can not be placed
};

struct PairCursor {
    uint32_t position = 0; // of the next item
    DirMap map;
    bool namePaths = true; // a name item's paths are made (else the engine's
                           // are used)
};

// One item as the cursor last gave it.
struct FilePair {
    uint32_t position = 0;
    const char* item = nullptr;  // the list's text, null for a root marker
    const char* fault = nullptr; // StepBadRoot: the fatal text
    std::string src;             // StepName: the full drive paths,
    std::string dest;            // not clipped
    size_t srcDirLen = 0;        // their directory parts, with the last
    size_t destDirLen = 0;       // backslash
    bool fits = false;           // both paths fit a path buffer
};

// Fetches the item at cursor's position into pair and advances. A root
// marker unsets the group root; a directory item is mapped (StepBadRoot
// leaves the map as it was, the cursor past the item); a name item gets
// the paths of the directory item before it, where namePaths says so.
PairStep NextPair(PairCursor* cursor, FilePair* pair);
