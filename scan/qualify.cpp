// Path qualification: drive, current directory, then one left-to-right scan
// of the components that rewrites the path in place.
#include "scan/qualify.h"

#include <cstring>

#include "platform/libc.h"
#include "platform/os.h"

namespace {

enum ComponentState { AfterSep, Dot, DotDot, InExt, InName };

bool IsRefused(char ch)
{
    return ch == '"' || ch == ':' || ch == '<' || ch == '>' || ch == '[' || ch == ']' || ch == '|';
}

// Removes count characters at pos, the terminator moving along.
void Cut(char* path, size_t pos, size_t count)
{
    memmove(path + pos, path + pos + count, strlen(path + pos + count) + 1);
}

// The nearest backslash or colon before position from (from included).
size_t LookBack(const char* path, size_t from)
{
    while (path[from] != '\\' && path[from] != ':')
        --from; // index 1 always holds the colon
    return from;
}

// Steps 1 and 2: puts the drive and, for a relative path, the current
// directory in front. 0 or a negative result.
int16_t InsertDriveAndDir(char* path, uint16_t drive, const char* cwd)
{
    size_t length = strnlen(path, PathMax);
    if (length >= PathMax) return QualifyTooLong;

    uint16_t number;
    char rest[PathMax]; // the text after the colon
    if (length > 1 && path[1] == ':') {
        if (path[0] >= 'a' && path[0] <= 'z') path[0] = static_cast<char>(path[0] - 'a' + 'A');
        if (path[0] < 'A' || path[0] > 'Z') return QualifyBadLetter;
        number = static_cast<uint16_t>(path[0] - 64);
        memcpy(rest, path + 2, length - 1);
    } else {
        if (drive != 0) {
            number = drive;
        } else if (cwd != nullptr && cwd[0] != 0 && cwd[1] == ':') {
            char letter = cwd[0];
            if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
            number = static_cast<uint16_t>(letter - 64);
        } else {
            number = static_cast<uint16_t>(QueryCurrentDrive());
        }
        // 0 would make the letter '@', which names no drive.
        if (number > 26 || number == 0) return QualifyBadDrive;
        memcpy(rest, path, length + 1);
    }
    char letter = static_cast<char>(64 + number);

    if (rest[0] == '\\' || rest[0] == '/') {
        int n = snprintf(path, PathMax, "%c:%s", letter, rest);
        return n < 0 || static_cast<size_t>(n) >= PathMax ? QualifyTooLong : int16_t{0};
    }

    const char* dirText;
    char current[PathMax];
    if (cwd != nullptr) {
        dirText = cwd;
        if (cwd[0] != 0 && cwd[1] == ':') {
            dirText = cwd + 2;
            if (*dirText == '\\') ++dirText;
        }
    } else {
        if (QueryCurrentDir(number, current, sizeof current) != 0 || strlen(current) < 3)
            return QualifyBadDrive;
        dirText = current + 3;
    }
    int n = dirText[0] == 0 ? snprintf(path, PathMax, "%c:\\%s", letter, rest)
                            : snprintf(path, PathMax, "%c:\\%s\\%s", letter, dirText, rest);
    return n < 0 || static_cast<size_t>(n) >= PathMax ? QualifyTooLong : int16_t{0};
}

} // namespace

int16_t QualifyPath(char* path, uint16_t drive, const char* cwd)
{
    int16_t result = InsertDriveAndDir(path, drive, cwd);
    if (result < 0) return result;

    ComponentState state = InName;
    bool extensionMark = false;
    int16_t wild = WildNone;
    for (size_t i = 2;; ++i) {
        char ch = path[i];
        if (ch == 0) {
            switch (state) {
            case Dot:
                Cut(path, i - 1, 1); // the lone dot
                --i;
                [[fallthrough]];
            case AfterSep:
                if (i - 1 != 2) path[i - 1] = 0; // a trailing separator, not the root's
                return wild;
            case DotDot: {
                size_t back = LookBack(path, i - 4);
                if (path[back] == ':') return QualifyBadDots;
                path[back == 2 ? 3 : back] = 0;
                return wild;
            }
            case InExt:
            case InName: return wild;
            }
        }
        if (IsRefused(ch)) return QualifyBadChar;
        if (ch == '\\' || ch == '/') {
            path[i] = '\\';
            switch (state) {
            case AfterSep: return QualifyDoubleSep;
            case Dot:
                // "\.\" becomes "\": the separator before the dot goes.
                Cut(path, i - 2, 2);
                i -= 2;
                break;
            case DotDot: {
                size_t back = LookBack(path, i - 4);
                if (path[back] == ':') return QualifyBadDots;
                Cut(path, back + 1, i - back);
                i = back;
                break;
            }
            case InExt:
            case InName:
                extensionMark = false;
                if (wild == WildInName) wild = WildInDir;
                break;
            }
            state = AfterSep;
            continue;
        }
        if (ch == '.') {
            switch (state) {
            case AfterSep: state = Dot; break;
            case Dot: state = DotDot; break;
            case DotDot:
            case InExt: return QualifyBadDots;
            case InName:
                if (extensionMark) return QualifyBadName;
                extensionMark = true;
                state = InExt;
                break;
            }
            continue;
        }
        if ((ch == '*' || ch == '?') && wild == WildNone) wild = WildInName;
        if (state == Dot) return QualifyBadName;
        if (state == DotDot) return QualifyBadDots;
        if (ch >= 'a' && ch <= 'z') path[i] = static_cast<char>(ch - 'a' + 'A');
        state = InName;
    }
}
