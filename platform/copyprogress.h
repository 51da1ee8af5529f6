// Copy progress as the data mover sees it.
// Shared between the files of platform/ only; nothing above it includes this.
#pragma once

// True when this thread's copies are watched (WatchCopies) or a test chunk
// hook is set: the data then moves in pieces small enough to report often.
bool CopyProgressWanted();
