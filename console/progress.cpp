// The scan progress line, rewritten in place through a carriage return.
#include "console/progress.h"

#include <cstdio>

#include "console/conout.h"
#include "platform/libc.h"

int64_t ProgressStart;
int64_t ProgressLastTime;
uint32_t ProgressLastCount;

constexpr uint32_t ProgressStep = 1000; // elements between displays
constexpr int64_t ProgressPause = 5;    // seconds a display stays at least

void ShowScanProgress(int final, uint32_t listCount)
{
    if (ProgressStart == 0) ProgressStart = GetClock();
    // The count test comes first: it is cheap, and the scanner calls this
    // after every element.
    if (!final && listCount < static_cast<uint32_t>(ProgressLastCount + ProgressStep)) return;
    int64_t now = GetClock();
    if (!final && now <= ProgressLastTime + ProgressPause) return;
    if (ProgressLastTime == 0) ConBreak();
    ProgressLastCount = listCount;
    ProgressLastTime = now;

    char line[100];
    snprintf(line, sizeof line, "\rScanned %u files/directories",
             static_cast<unsigned>(ProgressLastCount));
    ConPuts(line);
    if (final) {
        snprintf(line, sizeof line, " in %u seconds\n",
                 static_cast<unsigned>(ProgressLastTime - ProgressStart));
        ConPuts(line);
    } else {
        // No line end follows while the scan goes on: on a terminal the
        // display goes out now, not with the next text seconds later.
        ErrFlushLine();
    }
}

void ResetProgress()
{
    ProgressStart = 0;
    ProgressLastTime = 0;
    ProgressLastCount = 0;
}
