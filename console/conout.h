// The console writer: running text to the standard error stream, with the
// column of the cursor tracked so texts are never split across column 80.
#pragma once

#include <cstdint>

constexpr uint16_t ConWidth = 80;

// Characters written through ConPutc since the last carriage return or line
// feed, less backspaces. Also moved by AskYNQ and the reports.
extern uint16_t ConColumn;

// Writes one character and moves ConColumn: a backspace steps back (never
// below 0), a line feed or carriage return resets it, both flush; any other
// byte advances it and is not flushed.
void ConPutc(uint8_t ch);

// Ends the current line with a line feed if anything stands on it.
void ConBreak();

// Writes text whole, first ending the line when ConColumn + its length
// (taken as 16 bits) reaches 80. Flushes afterwards under -D.
void ConPuts(const char* text);

// Tests only: ConColumn back to 0, as at program start.
void ResetConsole();
