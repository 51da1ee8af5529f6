// The console writer. Only line ends, carriage returns and backspaces end a
// piece, so running text costs at most one write per line on the stream.
#include "console/conout.h"

#include <cstring>
#include <string>

#include "console/escape.h"
#include "platform/settings.h"
#include "platform/libc.h"

uint16_t ConColumn;

namespace {

bool Holding;
std::string Held;        // the held line's bytes
uint16_t HeldFromColumn; // ConColumn when the hold began

void PutBytes(const char* bytes, size_t count)
{
    if (Holding)
        Held.append(bytes, count);
    else
        ErrWrite(bytes, count);
}

// One byte, with the column moved: to the stream, or to the held line.
void PutByte(uint8_t ch)
{
    char byte = static_cast<char>(ch);
    PutBytes(&byte, 1);
    switch (ch) {
    case '\b':
        if (ConColumn > 0) --ConColumn;
        if (!Holding) ErrFlushLine();
        break;
    case '\n':
    case '\r':
        ConColumn = 0;
        if (!Holding) ErrFlushLine();
        break;
    default: ++ConColumn; break;
    }
}

// Runs of ordinary bytes go out in one piece; the bytes that reset the
// column or end a piece go through PutByte. The same bytes and flushes as
// one ConPutc per byte, without its cost.
void PutText(const char* p)
{
    while (*p) {
        size_t run = strcspn(p, "\b\n\r");
        if (run) {
            PutBytes(p, run);
            ConColumn = static_cast<uint16_t>(ConColumn + run);
            p += run;
        }
        if (*p) PutByte(static_cast<uint8_t>(*p++));
    }
}

void PutWhole(const char* lead, const char* text)
{
    size_t length = strlen(lead) + strlen(text);
    // 16-bit sum on purpose: the column is a 16-bit counter.
    uint16_t end = static_cast<uint16_t>(ConColumn + length);
    if (end >= ConWidth && ConColumn != 0) PutByte('\n');
    PutText(lead);
    PutText(text);
    // Under -D the text must be on screen before the next trace line.
    if (DebugTrace && !Holding) ErrFlushLine();
}

} // namespace

void ConPutc(uint8_t ch)
{
    ConReleaseLine();
    PutByte(ch);
}

void ConBreak()
{
    ConReleaseLine();
    if (ConColumn != 0) PutByte('\n');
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

void ConHoldLine()
{
    ConReleaseLine();
    Holding = true;
    HeldFromColumn = ConColumn;
}

bool ConDropLine()
{
    if (!Holding) return false;
    Holding = false;
    Held.clear();
    ConColumn = HeldFromColumn;
    return true;
}

void ConReleaseLine()
{
    if (!Holding) return;
    // Written again from where the hold began: the same wraps, the same
    // column at the end.
    Holding = false;
    ConColumn = HeldFromColumn;
    std::string text;
    text.swap(Held);
    PutText(text.c_str());
    if (DebugTrace) ErrFlushLine();
}

void ResetConsole()
{
    ConColumn = 0;
    Holding = false;
    Held.clear();
}
