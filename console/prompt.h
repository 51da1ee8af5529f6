// The y/n/q question.
#pragma once

#include <cstdint>

// Asks text (without the choice list) on the current line, after throwing
// away keys typed ahead, and waits for y, n, q or Esc (case folded; Esc is
// q; other keys are ignored silently). Echoes the answer, leaves the line
// open, and returns 'y', 'n' or 'q'.
uint8_t AskYNQ(const char* text);
