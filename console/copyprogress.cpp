// The copy progress on the file's line: drawn after the line's text with
// plain writes, and taken away again with backspaces and blanks, so the
// console writer's column never sees it.
#include "console/copyprogress.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "console/conout.h"
#include "platform/libc.h"

namespace {

size_t ShownLength = 0;   // characters of progress on the line now
uint16_t ShownColumn = 0; // ConColumn when it was drawn
int64_t ShownAtNs = 0;    // when it was drawn
char ShownText[32];       // what stands there

// The walker's own record: its copies draw as they go.
CopyProgress LineProgress;

// The rate in decimal units, so that the number stays below 1000.
void FormatRate(char* buffer, size_t size, double perSecond)
{
    static const char* const Units[] = {"B/s", "kB/s", "MB/s", "GB/s", "TB/s"};
    size_t unit = 0;
    while (perSecond >= 1000 && unit + 1 < sizeof Units / sizeof Units[0]) {
        perSecond /= 1000;
        ++unit;
    }
    snprintf(buffer, size, "%u %s", static_cast<unsigned>(perSecond), Units[unit]);
}

unsigned PercentOf(uint64_t done, uint64_t total)
{
    if (done >= total) return 100;
    double percent = static_cast<double>(done) * 100 / static_cast<double>(total);
    // Rounding must not claim a whole file before its last byte.
    return percent >= 100 ? 99 : static_cast<unsigned>(percent);
}

// The characters the progress may take at the current column: the text
// must end by column 79, as the writer's texts do.
size_t RoomOnLine()
{
    return ConColumn + 1u < ConWidth ? ConWidth - 1u - ConColumn : 0;
}

} // namespace

size_t FormatCopyProgress(char* buffer, size_t size, uint64_t done, uint64_t total,
                          int64_t elapsedNs, size_t room)
{
    if (size == 0) return 0;
    buffer[0] = '\0';
    if (total == 0) return 0;
    char percent[8];
    snprintf(percent, sizeof percent, " %u%%", PercentOf(done, total));
    char rate[24] = "";
    if (elapsedNs > 0)
        FormatRate(rate, sizeof rate,
                   static_cast<double>(done) * 1e9 / static_cast<double>(elapsedNs));
    // The longest form that fits: percentage and rate, the percentage, or
    // nothing at all.
    char full[sizeof percent + sizeof rate + 2];
    snprintf(full, sizeof full, "%s  %s", percent, rate);
    for (const char* form : {rate[0] ? full : percent, percent}) {
        size_t length = strlen(form);
        if (length <= room && length < size) {
            memcpy(buffer, form, length + 1);
            return length;
        }
    }
    return 0;
}

void ShowCopyProgress(uint64_t done, uint64_t total, int64_t startNs)
{
    if (!IsErrTerminal()) return;
    int64_t now = GetMonotonicNs();
    if (now - startNs <= CopyProgressDelayNs) return;
    // A held line goes out first: the display stands at its end.
    ConReleaseLine();
    // Something moved the column since the last display: that text is no
    // longer where backspaces would find it.
    if (ShownLength > 0 && ShownColumn != ConColumn) ShownLength = 0;
    if (ShownLength > 0 && now - ShownAtNs < CopyProgressIntervalNs) return;

    int err = GetErrorNumber();
    char text[sizeof ShownText];
    size_t length = FormatCopyProgress(text, sizeof text, done, total, now - startNs, RoomOnLine());
    std::string bytes(ShownLength, '\b');
    bytes += text;
    // A shorter text leaves the end of the longer one: blank it out.
    if (length < ShownLength) {
        bytes.append(ShownLength - length, ' ');
        bytes.append(ShownLength - length, '\b');
    }
    // An ending signal takes the text back while it stands there.
    if (ShownLength != length || std::string(ShownText) != text)
        ErrWriteDisplay(bytes.data(), bytes.size(), length);
    snprintf(ShownText, sizeof ShownText, "%s", text);
    ShownLength = length;
    ShownColumn = ConColumn;
    ShownAtNs = now;
    SetErrorNumber(err);
}

void ShowCopyProgressOf(const CopyProgress& progress)
{
    ShowCopyProgress(progress.done.load(std::memory_order_acquire),
                     progress.total.load(std::memory_order_relaxed),
                     progress.startNs.load(std::memory_order_acquire));
}

void EraseCopyProgress()
{
    if (ShownLength == 0) return;
    size_t length = ShownLength;
    ShownLength = 0;
    ShownText[0] = '\0';
    if (ShownColumn != ConColumn) return;
    int err = GetErrorNumber();
    std::string bytes(length, '\b');
    bytes.append(length, ' ');
    bytes.append(length, '\b');
    ErrWrite(bytes.data(), bytes.size());
    ErrFlush();
    SetErrorNumber(err);
}

void ShowCopiesOnLine()
{
    if (!IsErrTerminal()) return;
    LineProgress.onChunk = ShowCopyProgressOf;
    WatchCopies(&LineProgress);
}

void ResetCopyProgress()
{
    WatchCopies(nullptr);
    ShownLength = 0;
    ShownColumn = 0;
    ShownAtNs = 0;
    ShownText[0] = '\0';
}
