// Under -a, the directories of the walk: every directory item the walker
// reaches is made at the destination, also when no file of its own makes
// it, and once the walker has passed everything below it, its destination
// directory gets the source directory's time.
#pragma once

#include "copy/destmap.h"
#include "copy/pairs.h"

// The walker reaches the item of step (map: the cursor's, as the item left
// it), before it does anything else with it. A directory item opens a
// directory; the one before it is made now if no file of its own followed
// it (as the directories made for files are: silently under -m, not under
// -n or -u, else after the question "Make destination directories" on a
// line of the two directories' paths), and every open directory that this
// item is not below is done: it gets its source's time. So do all at a
// root marker. A destination directory that is a link (or lies behind one)
// is reported ("Can not copy ... A link is in the way.") and left, its
// directories below it too.
void PassTreeItem(PairStep step, const DirMap& map);

// The walk has ended, after the engine took back what it did ahead: whole
// (the end of the list reached), the directory last reached is made if it
// is to be and every open one gets its time; else (a q, an Abort) those are
// left as they are, and the directories without files of their own that the
// walker passed are made again where a take-back removed them.
void EndTreeItems(bool whole);

// Tests only: forgets every directory, as at program start.
void ResetTreeDirs();
