// Reports of failed operations and fatal exits. Reports go straight to the
// stream and set ConColumn themselves, so a long path is never moved to a
// line of its own by the writer's wrap.
#include "console/report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "console/conout.h"
#include "console/escape.h"
#include "platform/libc.h"
#include "platform/os.h"

uint32_t ReportCount;

constexpr uint32_t OsMessageSize = 160;

char* ErrnoText(char* buffer)
{
    int err = GetErrorNumber();
    return FormatErrnoText(buffer, GetErrorText(err), err);
}

char* FormatErrnoText(char* buffer, const char* text, int err)
{
    if (text == nullptr) text = "";
    char number[24];
    int numberLength = snprintf(number, sizeof number, " (%d)", err);
    // The number is what tells one failure from another: shorten the text,
    // never the number.
    size_t room = ErrnoTextSize - 1 - static_cast<size_t>(numberLength);
    size_t textLength = strnlen(text, room);
    snprintf(buffer, ErrnoTextSize, "%.*s%s", static_cast<int>(textLength), text, number);
    return buffer;
}

// One "Can not" line with reason in place of an error text.
static void WriteCanNot(const char* verb, const char* path, const char* reason)
{
    ConBreak();
    std::string held;
    if (path != nullptr)
        ErrPrintf("Can not %s %s. %s.", verb, EscapeName(path, &held), reason);
    else
        ErrPrintf("Can not %s. %s.", verb, reason);
    ConColumn = 1;
    ConBreak();
    ++ReportCount;
}

void ReportError(const char* verb, const char* path)
{
    // Taken before anything is written, so no stream call can change the
    // error number that is told.
    char text[ErrnoTextSize];
    ErrnoText(text);
    WriteCanNot(verb, path, text);
}

void ReportReason(const char* verb, const char* path, const char* reason)
{
    WriteCanNot(verb, path, reason);
}

void ReportOsError(const char* verb, const char* path, uint32_t code)
{
    ConBreak();
    char message[OsMessageSize];
    uint32_t length = 0;
    uint32_t rc = DosGetMessage(nullptr, 0, message, OsMessageSize, code, "OSO001.MSG", &length);
    std::string held;
    if (path != nullptr) path = EscapeName(path, &held);
    if (rc != 0) {
        if (path != nullptr)
            ErrPrintf("Can not %s %s (%u).", verb, path, static_cast<unsigned>(code));
        else
            ErrPrintf("Can not %s (%u).", verb, static_cast<unsigned>(code));
        ConColumn = 1;
    } else {
        if (path != nullptr)
            ErrPrintf("Can not %s %s.\n", verb, path);
        else
            ErrPrintf("Can not %s.\n", verb);
        ErrWrite(message, length < OsMessageSize ? length : OsMessageSize);
        ConColumn = 0; // the message text ends with its own line end
    }
    ConBreak();
    ++ReportCount;
}

void Fatal(const char* format, ...)
{
    ConReleaseLine();
    ErrPuts("\n\atresyn: ");
    va_list args;
    va_start(args, format);
    ErrVPrintf(format, args);
    va_end(args);
    ExitProcess(FatalStatus);
}

void FatalError(const char* verb, const char* path)
{
    char text[ErrnoTextSize];
    ErrnoText(text);
    ++ReportCount;
    std::string held;
    if (path != nullptr) Fatal("Can not %s %s. %s.", verb, EscapeName(path, &held), text);
    Fatal("Can not %s. %s.", verb, text);
}

void ResetReports()
{
    ReportCount = 0;
}
