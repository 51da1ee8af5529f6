// The console writer. Only line ends, carriage returns and backspaces are
// flushed, so running text costs one write per line on the buffered stream.
#include "console/conout.h"

#include <cstring>

#include "platform/settings.h"
#include "platform/libc.h"

uint16_t ConColumn;

void ConPutc(uint8_t ch)
{
    ErrPutc(ch);
    switch (ch) {
    case '\b':
        if (ConColumn > 0) --ConColumn;
        ErrFlush();
        break;
    case '\n':
    case '\r':
        ConColumn = 0;
        ErrFlush();
        break;
    default: ++ConColumn; break;
    }
}

void ConBreak()
{
    if (ConColumn != 0) ConPutc('\n');
}

void ConPuts(const char* text)
{
    size_t length = strlen(text);
    // 16-bit sum on purpose: the column is a 16-bit counter.
    uint16_t end = static_cast<uint16_t>(ConColumn + length);
    if (end >= ConWidth) ConBreak();
    // Runs of ordinary bytes go out in one piece; the bytes that reset the
    // column or flush go through ConPutc. The same bytes and flushes as
    // one ConPutc per byte, without its cost.
    const char* p = text;
    while (*p) {
        size_t run = strcspn(p, "\b\n\r");
        if (run) {
            ErrWrite(p, run);
            ConColumn = static_cast<uint16_t>(ConColumn + run);
            p += run;
        }
        if (*p) ConPutc(static_cast<uint8_t>(*p++));
    }
    // Under -D the text must be on screen before the next trace line.
    if (DebugTrace) ErrFlush();
}

void ResetConsole()
{
    ConColumn = 0;
}
