#include "driver/cmdline.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "console/escape.h"
#include "platform/libc.h"

const char* SwitchArg;

namespace {

int ArgIndex = 1;        // next argument-vector element
const char* ArgPushback; // a word GetSwitch read but left

int RespHandle = -1;       // the open response file, or -1
const char* RespName;      // its name, as typed after the at signs
const char* Overlong;      // a response file that held a word too long
bool RespEscape;           // named with @@: backslash escapes
bool RespEnded;            // a read found the end (or failed)
char RespBuf[RespBufSize]; // words are built in place here
size_t RespPos;            // next unread byte
int32_t RespUnread;        // bytes from RespPos on

int SwitchChar;        // last switch, -1 ended, -2 error
const char* SwitchPos; // rest of the open switch cluster

// Refills RespBuf when at most one unread byte remains, so the character
// after an escape backslash is in the buffer whenever the file has one.
// The word gathered so far moves to the front, the unread bytes behind it,
// and the read fills the rest. Updates *wordStart.
void RefillRespBuf(size_t* wordStart, size_t wordLen)
{
    if (RespUnread > 1) return;
    memmove(RespBuf, RespBuf + *wordStart, wordLen);
    *wordStart = 0;
    memmove(RespBuf + wordLen, RespBuf + RespPos, static_cast<size_t>(RespUnread));
    RespPos = wordLen;
    size_t room = RespBufSize - wordLen - static_cast<size_t>(RespUnread);
    if (room == 0 || RespEnded) return;
    int32_t got = ReadFile(RespHandle, RespBuf + wordLen + RespUnread, static_cast<int32_t>(room));
    if (got <= 0)
        RespEnded = true; // a failed read counts as the end
    else
        RespUnread += got;
}

// The next byte of the response file, or -1 at its end.
int TakeRespChar(size_t* wordStart, size_t wordLen)
{
    RefillRespBuf(wordStart, wordLen);
    if (RespUnread == 0) return -1;
    --RespUnread;
    return static_cast<unsigned char>(RespBuf[RespPos++]);
}

// Blanks, tabs and line ends separate the words of a response file.
bool IsWordBreak(int ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n';
}

// Gathers the next word of the open response file into RespBuf. The word,
// or null when the file ends before a character of one was gathered. The
// word's characters are copied down over the dropped quotes and escape
// backslashes; every write lands at or below the byte just read, so no
// unread byte is overwritten.
const char* GatherRespWord()
{
    size_t wordStart = RespPos;
    size_t wordLen = 0;
    bool quoted = false;
    for (;;) {
        int ch = TakeRespChar(&wordStart, wordLen);
        if (ch < 0) break;
        if (IsWordBreak(ch) && !quoted) {
            if (wordLen == 0) continue;
            break;
        }
        if (ch == '\\' && RespEscape) {
            ch = TakeRespChar(&wordStart, wordLen);
            if (ch < 0) break; // a backslash at the very end is dropped
        } else if (ch == '"') {
            quoted = !quoted;
            continue;
        }
        if (wordLen == RespWordMax) {
            // Cut in two, the rest would become a word of its own (a cut
            // destination once received the copies elsewhere).
            Overlong = RespName;
            return nullptr;
        }
        RespBuf[wordStart + wordLen++] = static_cast<char>(ch);
    }
    if (wordLen == 0) return nullptr; // nothing, or quotes alone
    RespBuf[wordStart + wordLen] = '\0';
    return RespBuf + wordStart;
}

void CloseRespFile()
{
    if (RespHandle >= 0) CloseFile(RespHandle);
    RespHandle = -1;
    RespName = nullptr;
    RespEscape = false;
    RespEnded = false;
    RespPos = 0;
    RespUnread = 0;
}

} // namespace

const char* NextArg(int argc, char** argv)
{
    if (ArgPushback) {
        const char* word = ArgPushback;
        ArgPushback = nullptr;
        return word;
    }
    for (;;) {
        if (Overlong) return nullptr;
        if (RespHandle < 0) {
            if (ArgIndex >= argc) return nullptr;
            const char* element = argv[ArgIndex++];
            if (element[0] != '@') return element;
            bool escape = element[1] == '@';
            const char* name = element + (escape ? 2 : 1);
            int handle = name[0] ? OpenResponseFile(name) : -1;
            if (handle < 0) return element; // an ordinary word, silently
            RespHandle = handle;
            RespName = name;
            RespEscape = escape;
            RespEnded = false;
            RespPos = 0;
            RespUnread = 0;
        }
        const char* word = GatherRespWord();
        if (word) return word;
        CloseRespFile();
    }
}

const char* OverlongResponseFile()
{
    return Overlong;
}

namespace {

bool IsLongName(const char* name, const char* const* longNames)
{
    for (; longNames != nullptr && *longNames != nullptr; ++longNames)
        if (strcmp(name, *longNames) == 0) return true;
    return false;
}

} // namespace

int GetSwitch(int argc, char** argv, const char* options, const char* const* longNames)
{
    SwitchArg = nullptr;
    for (;;) {
        if (SwitchChar == -1) return -1;
        if (SwitchPos) {
            if (*SwitchPos == '\0') {
                SwitchPos = nullptr;
                continue;
            }
            SwitchChar = static_cast<unsigned char>(*SwitchPos++);
            break;
        }
        if (ArgIndex >= argc) return SwitchChar = -1;
        const char* word = NextArg(argc, argv);
        ArgPushback = word;
        if (!word || word[0] != '-' || word[1] == '\0') return SwitchChar = -1;
        ArgPushback = nullptr;
        if (strcmp(word, "--") == 0) return SwitchChar = -1;
        if (word[1] == '-') {
            if (IsLongName(word + 2, longNames)) {
                SwitchArg = word + 2;
                return SwitchLong;
            }
            // Long switches are ours alone: one not known is named whole,
            // as typed, never as the letters of a cluster ("-").
            std::string held;
            ErrPrintf("\nUnknown switch: %s\n", EscapeName(word, &held));
            return SwitchChar = -2;
        }
        SwitchPos = word + 1;
    }

    const char* spec = options;
    while (*spec && (*spec == ':' || static_cast<unsigned char>(*spec) != SwitchChar))
        ++spec;
    if (*spec == '\0') {
        const char typed[] = {static_cast<char>(SwitchChar), '\0'};
        std::string held;
        ErrPrintf("\nUnknown switch: %s\n", EscapeName(typed, &held));
        return SwitchChar = -2;
    }
    if (spec[1] != ':') return SwitchChar;

    // The cluster always closes here: a word from a response file may be
    // moved by the NextArg below, so SwitchPos must not outlive it.
    const char* rest = SwitchPos;
    SwitchPos = nullptr;
    if (*rest) {
        SwitchArg = rest;
        return SwitchChar;
    }
    const char* word = NextArg(argc, argv);
    if (!word && Overlong) return SwitchChar = -2;
    if (!word || strcmp(word, "--") == 0) {
        ErrPrintf("\nSwitch requires argument: %c\n", SwitchChar);
        SwitchArg = nullptr;
        return SwitchChar = -2;
    }
    SwitchArg = word;
    return SwitchChar;
}

void ResetCmdLine()
{
    CloseRespFile();
    Overlong = nullptr;
    ArgIndex = 1;
    ArgPushback = nullptr;
    SwitchChar = 0;
    SwitchPos = nullptr;
    SwitchArg = nullptr;
}
