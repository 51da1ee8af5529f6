// The command-line reader: words from the argument vector and from response
// files (@name, @@name with backslash escapes), and switches taken from the
// front of them.
#pragma once

#include <cstddef>

// A response-file word is whole up to the longest path; a longer one is
// never cut in two (OverlongResponseFile).
constexpr size_t RespBufSize = 4096;
constexpr size_t RespWordMax = RespBufSize - 1;

// The argument of the switch GetSwitch last returned, or null.
extern const char* SwitchArg;

// The next word, or null when the vector and its response files are used
// up. A word from a response file stays valid only until the next call.
// Null also, from then on, once a response file holds a word longer than
// RespWordMax characters: OverlongResponseFile then names it.
const char* NextArg(int argc, char** argv);

// The name of the response file (as typed after the at signs) that held a
// word too long to take, or null while none has.
const char* OverlongResponseFile();

// GetSwitch's result for a word "--name" whose name is one of longNames.
constexpr int SwitchLong = -3;

// The next switch character (1 to 255); -1 once the switches have ended
// (sticky); -2 after writing "Unknown switch" or "Switch requires argument"
// (or, writing nothing, when the argument of a switch was a word too long,
// OverlongResponseFile);
// SwitchLong, with SwitchArg pointing at the name, for a word "--" followed
// by one of the names of longNames (a null-terminated list, may be null).
// "--" alone ends the switches; any other word that begins with "--" is
// -2 after "Unknown switch: " and the whole word.
// A colon after a letter in options marks a switch that takes an argument.
int GetSwitch(int argc, char** argv, const char* options, const char* const* longNames = nullptr);

// Tests only: puts the reader back to its state at program start.
void ResetCmdLine();
