// The console writer. Only line ends, carriage returns and backspaces end a
// piece, so running text costs at most one write per line on the stream.
#include "console/conout.h"

#include <cstring>
#include <string>

#include "console/escape.h"
#include "platform/settings.h"
#include "platform/libc.h"

uint16_t ConColumn;

void ConPutc(uint8_t ch)
{
    ErrPutc(ch);
    switch (ch) {
    case '\b':
        if (ConColumn > 0) --ConColumn;
        ErrFlushLine();
        break;
    case '\n':
    case '\r':
        ConColumn = 0;
        ErrFlushLine();
        break;
    default: ++ConColumn; break;
    }
}

void ConBreak()
{
    if (ConColumn != 0) ConPutc('\n');
}

// Runs of ordinary bytes go out in one piece; the bytes that reset the
// column or end a piece go through ConPutc. The same bytes and flushes as
// one ConPutc per byte, without its cost.
static void PutText(const char* p)
{
    while (*p) {
        size_t run = strcspn(p, "\b\n\r");
        if (run) {
            ErrWrite(p, run);
            ConColumn = static_cast<uint16_t>(ConColumn + run);
            p += run;
        }
        if (*p) ConPutc(static_cast<uint8_t>(*p++));
    }
}

static void PutWhole(const char* lead, const char* text)
{
    size_t length = strlen(lead) + strlen(text);
    // 16-bit sum on purpose: the column is a 16-bit counter.
    uint16_t end = static_cast<uint16_t>(ConColumn + length);
    if (end >= ConWidth) ConBreak();
    PutText(lead);
    PutText(text);
    // Under -D the text must be on screen before the next trace line.
    if (DebugTrace) ErrFlushLine();
}

void ConPuts(const char* text)
{
    PutWhole("", text);
}

void ConPutsName(const char* lead, const char* name)
{
    std::string held;
    PutWhole(lead, EscapeName(name, &held));
}

void ResetConsole()
{
    ConColumn = 0;
}
