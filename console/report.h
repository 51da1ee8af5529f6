// Reports of failed operations ("Can not ...") and fatal exits.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t ErrnoTextSize = 60;
constexpr int FatalStatus = 254;

// Number of "Can not" reports written so far; a finished run with any ends
// with status 1.
extern uint32_t ReportCount;

// Tests only: ReportCount back to 0, as at program start.
void ResetReports();

// Fills buffer (ErrnoTextSize bytes) with "<strerror text> (<errno>)",
// shortening the text so nothing is written past the buffer; returns buffer.
char* ErrnoText(char* buffer);

// ErrnoText's formatting for a given text and number (text may be null).
char* FormatErrnoText(char* buffer, const char* text, int err);

// "Can not <verb> <path>. <error text>." on a line of its own (path may be
// null: "Can not <verb>. <error text>."). Leaves ConColumn at 0. Here and
// below the path is shown in its escaped form (escape.h).
void ReportError(const char* verb, const char* path);

// The same form with a reason of the caller's instead of the error text.
void ReportReason(const char* verb, const char* path, const char* reason);

// A failed operating-system service: "Can not <verb> <path>.\n" and the
// system's message text for code, or "Can not <verb> <path> (<code>)." when
// there is no text. path may be null. Leaves ConColumn at 0.
void ReportOsError(const char* verb, const char* path, uint32_t code);

// Writes "\n\atresyn: " and the formatted text, and ends the process with
// status 254.
[[noreturn]] void Fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Fatal with the "Can not <verb> <path>. <error text>." form.
[[noreturn]] void FatalError(const char* verb, const char* path);
