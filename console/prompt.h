// The y/n/q question.
#pragma once

#include <cstdint>

// Asks text (without the choice list) on the current line, after throwing
// away keys typed ahead, and waits for y, n, q or Esc (case folded; Esc is
// q; other keys are ignored silently). Echoes the answer, leaves the line
// open, and returns 'y', 'n' or 'q'. When no key can be read any more (the
// end of input), echoes nothing, writes the "Can not read an answer" report
// with NoAnswerReason (so the run ends with status 1) and returns 'n'.
uint8_t AskYNQ(const char* text);

// -l: writes the question text as AskYNQ would (same wrap), ending at its
// question mark, and reads no key. Leaves the line open.
void ShowQuestion(const char* text);

// The question as a run asks it: under -l ShowQuestion's text and 'y' (the
// list shows what a run would do after a y), else AskYNQ's answer.
uint8_t AskOrShowYNQ(const char* text);

// The reason of that report.
extern const char NoAnswerReason[];
