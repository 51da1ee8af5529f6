// Directory search, one open search per level of a recursive walk.
#pragma once

#include <cstdint>

// The scanner reads attributes and name alone, so the search is asked for
// no more (FilNameKind): the read-only bit is never set, and the time, date
// and size stay 0 except in the made-up root entry.
struct FindRec {
    uint8_t attributes;     // FileArchived, FileSystem, FileDirectory
    uint8_t kind;           // EntryKind (os.h): what a system entry is
    uint32_t lastWriteTime; // packed: hours <<11 | minutes <<5 | seconds/2
    uint32_t lastWriteDate; // packed: (year-1980) <<9 | month <<5 | day
    uint64_t fileSize;      // bytes
    char name[512];         // terminated, zero after the terminator; a
                            // host name encoded as os.h says
};

struct SearchLevelState {
    uint16_t current;   // index of the current level
    uint16_t slotCount; // slots in handles: 0, 1, 5, 9, ...
    uint32_t* handles;  // open search per level, 0 for none
};

extern SearchLevelState SearchLevels;

constexpr int FindOk = 0;        // the record holds an entry
constexpr int FindEnd = -1;      // no (further) entry; nothing open here
constexpr int FindNoSearch = -2; // no open search at the current level

// Attributes of the made-up entry for a drive root.
constexpr uint8_t RootEntryAttributes = 0x90;

// Starts a search at the current level (closing one left open there) and
// delivers its first entry. FindOk or FindEnd; the record is written only
// on FindOk. When code is not null it receives the service's return code:
// 0 on FindOk, else why the search did not start (see DosFindFirst: one of
// the nothing-matches codes, or a failure of the search itself).
int FindFirst(const char* spec, uint16_t attributes, FindRec* record, uint32_t* code = nullptr);

// True for a code of FindFirst that means only "nothing matches".
bool IsNothingFound(uint32_t code);

// The next entry of the current level's search. FindOk, FindEnd (the search
// is closed) or FindNoSearch.
int FindNext(FindRec* record);

// FindFirst, and when that fails for a spec that qualifies to a drive root
// of an existing drive, the made-up root entry (empty name, attributes
// 0x90, date 1 January 1980). FindOk or the result of FindFirst; code as
// for FindFirst (0 for the root entry).
int FindFirstOrRoot(const char* spec, uint16_t attributes, FindRec* record,
                    uint32_t* code = nullptr);

// Makes the next deeper level current.
void FindLevelPush();

// Closes the current level's search and makes the level above current.
void FindLevelPop();

// Tests only: closes every search still open, gives the slots back and puts
// the levels back to their state at program start.
void ResetSearchLevels();
