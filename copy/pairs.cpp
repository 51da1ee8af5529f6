// The walk of FileList into file pairs, shared by the walker and the engine.
#include "copy/pairs.h"

#include <cstring>

#include "platform/libc.h"
#include "scan/dynarray.h"
#include "scan/scansrc.h"

// Each call takes one list item and tells its kind from the text alone: null is a root marker, a
// colon in second place a directory item that updates the cursor's map, and other text a name
// joined to the directories that map holds. Past the end, neither cursor nor pair is touched.
PairStep NextPair(PairCursor* cursor, FilePair* pair)
{
    if (cursor->position >= FileList.count) return StepEnd;
    pair->position = cursor->position++;
    const char* const* element =
        static_cast<const char* const*>(DynArrayGet(&FileList, pair->position));
    const char* item = element ? *element : nullptr;
    pair->item = item;
    pair->fault = nullptr;
    if (!item) {
        MapRootMarker(&cursor->map);
        return StepRoot;
    }
    if (item[0] != '\0' && item[1] == ':') {
        pair->fault = MapDirItem(&cursor->map, item);
        return pair->fault ? StepBadRoot : StepDir;
    }
    // From here src, dest, their lengths and fits keep what an earlier call left.
    if (!cursor->namePaths) return StepName;
    const DirMap& map = cursor->map;
    pair->src.assign(map.item ? map.item : "", map.item ? map.length : 0);
    pair->srcDirLen = pair->src.size();
    pair->src += item;
    pair->dest.assign(map.destDir);
    pair->destDirLen = pair->dest.size();
    pair->dest += item;
    // Strictly below PathMax, to leave room for the terminator.
    pair->fits = map.fits && pair->src.size() < PathMax && pair->dest.size() < PathMax;
    return StepName;
}
