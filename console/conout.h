// The console writer: running text to the standard error stream, with the
// column of the cursor tracked so texts are never split across column 80.
#pragma once

#include <cstdint>

constexpr uint16_t ConWidth = 80;

// Characters written through ConPutc since the last carriage return or line
// feed, less backspaces. Also moved by AskYNQ and the reports.
extern uint16_t ConColumn;

// Writes one character and moves ConColumn: a backspace steps back (never
// below 0), a line feed or carriage return resets it, and all three end a
// piece of the console (ErrFlushLine); any other byte advances it.
void ConPutc(uint8_t ch);

// Ends the current line with a line feed if anything stands on it.
void ConBreak();

// Writes text whole, first ending the line when ConColumn + its length
// (taken as 16 bits) reaches 80. Under -D ends a piece (ErrFlushLine)
// afterwards. For the program's own texts; a name goes through ConPutsName.
void ConPuts(const char* text);

// Writes lead ("" for none) and then name in its escaped form (escape.h) as
// one text, so the wrap keeps them together; ConColumn counts the bytes
// written, the escapes' included.
void ConPutsName(const char* lead, const char* name);

// -q: a file's line is held while its verdict is not known, and dropped
// when the file is found OK. From ConHoldLine on, ConPuts and ConPutsName
// keep their text (wrapped, ConColumn moved, as if written); ConDropLine
// forgets it and puts ConColumn back, ConReleaseLine writes it out. Any
// other output releases the line first: ConPutc, ConBreak, a question, a
// report, a fatal exit, the copy progress.
// ConDropLine is true when it dropped a held line, false when none was held
// (never, or already released).
void ConHoldLine();
bool ConDropLine();
void ConReleaseLine();

// Tests only: the writer as at program start (ConColumn 0).
void ResetConsole();
