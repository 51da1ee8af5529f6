// The scan progress line.
#pragma once

#include <cstdint>

extern int64_t ProgressStart;      // time of the first call; 0 until then
extern int64_t ProgressLastTime;   // time of the last display; 0: none yet
extern uint32_t ProgressLastCount; // the copy list's count at the last display

// Shows "\rScanned %u files/directories" when listCount has grown by 1000
// since the last display and the clock is more than 5 seconds past it, or
// always when final is not 0, which also adds " in %u seconds\n".
void ShowScanProgress(int final, uint32_t listCount);

// Tests only: the progress line's times and count back to 0, as at program
// start.
void ResetProgress();
