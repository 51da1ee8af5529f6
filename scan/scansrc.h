// The source scanner: expands one source argument into copy-list items.
//
// FileList items: a null pointer (root marker, opens the group of one
// argument); a directory item, "E:\SRC\SUB\" (a colon as second character;
// the first after a root marker is the group's source root); a name item, a
// bare file name in the directory of the nearest directory item before it.
#pragma once

#include <cstdint>

#include "scan/dynarray.h"

// The copy list: elements are item pointers (const char*, null for a root
// marker), in the format above.
extern DynArray FileList;

extern int16_t ScanDepth; // 0 outside a scan, 1 at the top level, ...
extern bool RootPending;  // the group's root marker is still to come

// Appends the items of spec (at most PathMax - 1 characters) to FileList.
// Names come as the search gives them (a '\', ':', '*' or '?' encoded, os.h).
// Paths that would not fit are reported on a "Can not" line and skipped;
// entries that are no files are left out (leftout.h), or, named alone at
// the top level, reported with what they are. A top-level spec that adds no
// file, and has no other report, gets "Can not scan SPEC. Nothing matches
// it.", or, when it names a directory, "Can not scan SPEC. It is a
// directory: name what it holds, as SPEC\*.". A top-level spec registers the
// directory it names before any wildcard as a source root
// (RegisterSourceRoot, os.h): what lies below it is searched, and later
// copied, with no link followed on the way.
void ScanSource(const char* spec);

// listener(context) is called after every item a scan appends, on the
// scanning thread (the copy phase's engine takes the items as they come);
// null: none.
void SetScanListener(void (*listener)(void* context), void* context);

// Tests only: gives back every item and the block of FileList and leaves it
// empty, set up for item pointers.
void ResetFileList();

// Tests only: ResetFileList, ScanDepth and RootPending back to their values
// at program start, and the source roots forgotten (ForgetSourceRoots).
void ResetScanner();
