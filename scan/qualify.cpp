// Path qualification: drive, current directory, then one left-to-right scan
// of the components that rewrites the path in place.
#include "scan/qualify.h"

#include <cstring>

#include "platform/libc.h"
#include "platform/os.h"

namespace {

// Completes paths in two separate ways. QualifyPath first lets InsertDriveAndDir put a drive, and
// for a relative path a directory, in front, so that its scan can start right behind a known
// colon; the scan then checks, upper-cases and shortens the text where it stands. QualifyDir
// leaves its spec alone and builds just the text that belongs before it, returning the offset from
// which the caller appends the spec. RememberedDrive serves QualifyDir alone and is 0 until a spec
// without a drive comes.
char RememberedDrive; // the current drive's letter once first needed

// What the scan has read since the last separator. InExt lasts for one character: the one after
// the extension's dot puts the state back to InName, and extensionMark remembers the dot from then
// on.
enum ComponentState { AfterSep, Dot, DotDot, InExt, InName };

// The drive's own colon at index 1 is not tested, as the scan starts at index 2.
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

// Puts the drive and, for a relative path, the current directory in front,
// before the components are scanned. 0 or a negative result.
int16_t InsertDriveAndDir(char* path, uint16_t drive, const char* cwd)
{
    size_t length = strnlen(path, PathMax);
    if (length >= PathMax) return QualifyTooLong;

    uint16_t number;
    // A copy, because path is the destination of the snprintf calls below and their source must
    // not overlap it.
    char rest[PathMax]; // the text after the colon
    if (length > 1 && path[1] == ':') {
        number = DriveNumber(path[0]);
        if (number == 0) return QualifyBadLetter;
        path[0] = DriveLetter(number);
        // The length - 2 characters after the colon, and the terminator.
        memcpy(rest, path + 2, length - 1);
    } else {
        if (drive != 0) {
            number = drive;
        } else if (cwd != nullptr && cwd[0] != 0 && cwd[1] == ':') {
            number = DriveNumber(cwd[0]);
        } else {
            number = static_cast<uint16_t>(QueryCurrentDrive());
        }
        // 0 would make the letter '@', which names no drive.
        if (number > 26 || number == 0) return QualifyBadDrive;
        memcpy(rest, path, length + 1);
    }
    char letter = DriveLetter(number);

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
            // The formats below write the backslash after the colon themselves; a second one would
            // be refused by the scan.
            if (*dirText == '\\') ++dirText;
        }
    } else {
        if (QueryCurrentDir(number, current, sizeof current) != 0 || strlen(current) < 3)
            return QualifyBadDrive;
        dirText = current + 3;
    }
    // An empty dirText means the root. The longer format would turn it into "C:\\X", which the
    // scan refuses with QualifyDoubleSep.
    int n = dirText[0] == 0 ? snprintf(path, PathMax, "%c:\\%s", letter, rest)
                            : snprintf(path, PathMax, "%c:\\%s\\%s", letter, dirText, rest);
    return n < 0 || static_cast<size_t>(n) >= PathMax ? QualifyTooLong : int16_t{0};
}

} // namespace

int16_t QualifyPath(char* path, uint16_t drive, const char* cwd)
{
    int16_t result = InsertDriveAndDir(path, drive, cwd);
    if (result < 0) return result;

    // Index 2 holds a separator by now, so the first turn goes from InName to AfterSep.
    ComponentState state = InName;
    bool extensionMark = false;
    int16_t wild = WildNone;
    for (size_t i = 2;; ++i) {
        char ch = path[i];
        if (ch == 0) {
            switch (state) {
            case Dot:
                // "C:\A\." becomes "C:\A\" here, and the next case takes off the backslash.
                Cut(path, i - 1, 1); // the lone dot
                --i;
                [[fallthrough]];
            case AfterSep:
                if (i - 1 != 2) path[i - 1] = 0; // a trailing separator, not the root's
                return wild;
            case DotDot: {
                // The separator before the dots is at i - 3, so i - 4 is the end of the component
                // to drop, or the colon when nothing lies above.
                size_t back = LookBack(path, i - 4);
                if (path[back] == ':') return QualifyBadDots;
                // "C:\A\.." has back 2 and keeps the root's backslash; "C:\A\B\.." has back 4 and
                // ends as "C:\A".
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
                // In "C:\A\..\B" i is 7 and back is 2: five characters from index 3 go, which
                // leaves "C:\B" with i on its backslash.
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
                // The second dot of "A.B.C" ends here; that of "A..B" meets InExt above.
                if (extensionMark) return QualifyBadName;
                extensionMark = true;
                state = InExt;
                break;
            }
            continue;
        }
        // Only WildNone changes, so a later "*" does not turn WildInDir back into WildInName.
        if ((ch == '*' || ch == '?') && wild == WildNone) wild = WildInName;
        if (state == Dot) return QualifyBadName;
        if (state == DotDot) return QualifyBadDots;
        if (ch >= 'a' && ch <= 'z') path[i] = static_cast<char>(ch - 'a' + 'A');
        state = InName;
    }
}

uint16_t DriveNumber(char letter)
{
    if (letter >= 'A' && letter <= 'Z') return static_cast<uint16_t>(letter - 'A' + 1);
    if (letter >= 'a' && letter <= 'z') return static_cast<uint16_t>(letter - 'a' + 1);
    return 0;
}

char DriveLetter(uint16_t number)
{
    return static_cast<char>('A' + number - 1);
}

int QualifyDir(char* dir, const char* spec)
{
    int rest;
    int drive;
    if (spec[0] != 0 && spec[1] == ':') {
        dir[0] = spec[0];
        dir[1] = ':';
        rest = 2;
        drive = DriveNumber(spec[0]);
    } else {
        if (RememberedDrive == 0)
            RememberedDrive = DriveLetter(static_cast<uint16_t>(QueryCurrentDrive()));
        dir[0] = RememberedDrive;
        dir[1] = ':';
        rest = 0;
        drive = DriveNumber(RememberedDrive);
    }
    size_t length = 2;

    if (spec[rest] != '\\') {
        char current[PathMax];
        if (drive < 1 || QueryCurrentDir(drive, current, sizeof current) != 0 ||
            strlen(current) < 2) {
            dir[0] = 0;
            return -1;
        }
        size_t count = strlen(current + 2);
        // The last character of current is at 1 + count. "C:\" already ends in a backslash;
        // "C:\DIR" needs one.
        bool addSep = count == 0 || current[1 + count] != '\\';
        if (length + count + (addSep ? 1 : 0) > PathMax - 1) {
            dir[0] = 0;
            return -1;
        }
        memcpy(dir + length, current + 2, count);
        length += count;
        if (addSep) dir[length++] = '\\';
    }
    dir[length] = 0;
    return rest;
}

void ResetScanDrive()
{
    RememberedDrive = 0;
}
