// Directory search with one open search per level of a recursive walk, so a
// walk can descend in the middle of a search and carry on with it after.
#include "scan/findfile.h"

#include <cstring>

#include "console/report.h"
#include "platform/libc.h"
#include "platform/os.h"
#include "scan/qualify.h"

SearchLevelState SearchLevels;

namespace {

// Makes sure the current level has a slot: 1 at first, then 4 more each
// time (the walk goes one level deeper at a time, so once is enough; the
// loop only guards callers that push several levels before a search).
void GrowLevels()
{
    while (SearchLevels.current >= SearchLevels.slotCount) {
        uint32_t newCount = SearchLevels.slotCount == 0 ? 1u : SearchLevels.slotCount + 4u;
        if (newCount > UINT16_MAX) Fatal("Can not malloc SearchLevels");
        void* block = SearchLevels.handles == nullptr
                          ? HeapAlloc(newCount * sizeof(uint32_t))
                          : HeapRealloc(SearchLevels.handles, newCount * sizeof(uint32_t));
        if (block == nullptr) Fatal("Can not malloc SearchLevels");
        SearchLevels.handles = static_cast<uint32_t*>(block);
        for (uint32_t i = SearchLevels.slotCount; i < newCount; ++i)
            SearchLevels.handles[i] = 0;
        SearchLevels.slotCount = static_cast<uint16_t>(newCount);
    }
}

void FillRecord(const FileFindBuf3& entry, FindRec* record)
{
    record->attributes = static_cast<uint8_t>(entry.attrFile & 0xFF);
    record->kind = entry.kind;
    record->lastWriteTime = entry.ftimeLastWrite;
    record->lastWriteDate = entry.fdateLastWrite;
    record->fileSize = entry.cbFile;
    memset(record->name, 0, sizeof record->name);
    size_t length = strnlen(entry.achName, sizeof entry.achName - 1);
    memcpy(record->name, entry.achName, length);
}

} // namespace

int FindFirst(const char* spec, uint16_t attributes, FindRec* record, uint32_t* code)
{
    GrowLevels();
    uint32_t& slot = SearchLevels.handles[SearchLevels.current];
    if (slot != 0) DosFindClose(slot);

    uint32_t handle = HdirCreate;
    uint32_t count = 1;
    FileFindBuf3 entry;
    uint32_t rc =
        DosFindFirst(spec, &handle, attributes, &entry, sizeof entry, &count, FilNameKind);
    if (code != nullptr) *code = rc;
    if (rc != NoError) {
        DosFindClose(handle); // nothing is open; the outcome does not matter
        slot = 0;
        return FindEnd;
    }
    FillRecord(entry, record);
    slot = handle;
    return FindOk;
}

bool IsNothingFound(uint32_t code)
{
    return code == ErrorNoMoreFiles || code == ErrorFileNotFound || code == ErrorPathNotFound;
}

int FindNext(FindRec* record)
{
    if (SearchLevels.current >= SearchLevels.slotCount) return FindNoSearch;
    uint32_t& slot = SearchLevels.handles[SearchLevels.current];
    if (slot == 0) return FindNoSearch;

    uint32_t count = 1;
    FileFindBuf3 entry;
    if (DosFindNext(slot, &entry, sizeof entry, &count) != NoError) {
        DosFindClose(slot);
        slot = 0;
        return FindEnd;
    }
    FillRecord(entry, record);
    return FindOk;
}

int FindFirstOrRoot(const char* spec, uint16_t attributes, FindRec* record, uint32_t* code)
{
    int result = FindFirst(spec, attributes, record, code);
    if (result == FindOk) return result;

    // A drive root has no entry of its own; make one up for it.
    char path[PathMax];
    size_t length = strnlen(spec, PathMax);
    if (length >= PathMax) return result;
    memcpy(path, spec, length + 1);
    if (QualifyPath(path, 0, nullptr) < 0 || strlen(path) != 3) return result;
    if (QueryCurrentDir(DriveNumber(path[0]), path, sizeof path) != 0) return result;

    if (code != nullptr) *code = NoError;
    memset(record, 0, sizeof *record);
    record->attributes = RootEntryAttributes;
    record->lastWriteDate = (1 << 5) | 1; // 1 January 1980
    return FindOk;
}

void FindLevelPush()
{
    ++SearchLevels.current;
    if (SearchLevels.current < SearchLevels.slotCount)
        SearchLevels.handles[SearchLevels.current] = 0;
}

void FindLevelPop()
{
    if (SearchLevels.current >= SearchLevels.slotCount) return;
    uint32_t slot = SearchLevels.handles[SearchLevels.current];
    if (slot != 0) DosFindClose(slot); // the slot keeps it; a push empties it
    if (SearchLevels.current > 0) --SearchLevels.current;
}

void ResetSearchLevels()
{
    // A popped level's slot keeps its closed handle; closing it again only
    // fails.
    for (uint16_t i = 0; i < SearchLevels.slotCount; ++i)
        if (SearchLevels.handles[i] != 0) DosFindClose(SearchLevels.handles[i]);
    HeapFree(SearchLevels.handles);
    SearchLevels = SearchLevelState{};
}
