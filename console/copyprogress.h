// The progress of a long copy or comparison, shown after the text of the
// file's line on a terminal and erased before its verdict. It is written
// straight to the stream and never moves ConColumn, so every line after it
// is what it would be without it. Walker thread only, like every console
// output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/os.h"

// Work must have run this long before its progress is shown, and a shown
// progress is rewritten at most this often.
constexpr int64_t CopyProgressDelayNs = 1000000000;
constexpr int64_t CopyProgressIntervalNs = 250000000;

// Formats the progress of done of total bytes after elapsedNs into buffer
// (size bytes): " 42%  85 MB/s", or " 42%" alone when that would not fit in
// room characters, or "" when neither fits (or total is 0, or size is too
// small). Returns the length written.
size_t FormatCopyProgress(char* buffer, size_t size, uint64_t done, uint64_t total,
                          int64_t elapsedNs, size_t room);

// Shows done of total bytes of the work begun at startNs (GetMonotonicNs)
// when the error stream is a terminal, the work has run for more than
// CopyProgressDelayNs, and the last display is at least
// CopyProgressIntervalNs old; the text stays left of column 80, or is left
// out. An earlier display is overwritten. errno is kept.
void ShowCopyProgress(uint64_t done, uint64_t total, int64_t startNs);

// ShowCopyProgress for a record (onChunk of a walker's CopyProgress).
void ShowCopyProgressOf(const CopyProgress& progress);

// Takes a shown progress off the line again (backspaces, blanks,
// backspaces), leaving the cursor where the line's text ended. Nothing when
// none is shown. errno is kept.
void EraseCopyProgress();

// When the error stream is a terminal, makes the copies and comparisons of
// the calling thread (the walker, which may write to the console) show
// their progress as they run; else does nothing, and they run unwatched.
void ShowCopiesOnLine();

// Tests only: forgets a shown progress without writing anything, and
// unwatches the calling thread's copies.
void ResetCopyProgress();
