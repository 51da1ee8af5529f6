// Path qualification: drive and current directory put in front, components
// resolved and folded, faults refused with the first one met.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/libc.h"
#include "scan/qualify.h"
#include "tests/fixture.h"
#include "tests/scan_fixture.h"

namespace {

struct QualifyCase {
    const char* path;
    uint16_t drive;
    const char* cwd;
    int16_t result;
    const char* text; // expected rewrite when the result is not negative
};

// The current drive is E:, its current directory E:\WORK\SUB; D:'s is its
// root; F:'s is F:\DATA; Q: is not mapped.
const QualifyCase Cases[] = {
    // drive and root
    {"E:\\", 0, nullptr, WildNone, "E:\\"},
    {"e:\\", 0, nullptr, WildNone, "E:\\"},
    {"e:/", 0, nullptr, WildNone, "E:\\"},
    {"E:", 0, nullptr, WildNone, "E:\\WORK\\SUB"},
    {"D:", 0, nullptr, WildNone, "D:\\"},
    {"d:x", 0, nullptr, WildNone, "D:\\X"},
    {"F:x", 0, nullptr, WildNone, "F:\\DATA\\X"},
    {"\\", 0, nullptr, WildNone, "E:\\"},
    {"/", 0, nullptr, WildNone, "E:\\"},
    {"", 0, nullptr, WildNone, "E:\\WORK\\SUB"},
    // "." and ".."
    {".", 0, nullptr, WildNone, "E:\\WORK\\SUB"},
    {"..", 0, nullptr, WildNone, "E:\\WORK"},
    {"..\\..", 0, nullptr, WildNone, "E:\\"},
    {"..\\..\\..", 0, nullptr, QualifyBadDots, nullptr},
    {"E:\\.", 0, nullptr, WildNone, "E:\\"},
    {"E:\\a\\.", 0, nullptr, WildNone, "E:\\A"},
    {"E:\\a\\..", 0, nullptr, WildNone, "E:\\"},
    {"E:\\a\\b\\..", 0, nullptr, WildNone, "E:\\A"},
    {"E:\\a\\..\\b", 0, nullptr, WildNone, "E:\\B"},
    {"E:\\a\\b\\..\\..\\c", 0, nullptr, WildNone, "E:\\C"},
    {"E:\\.\\a", 0, nullptr, WildNone, "E:\\A"},
    {"E:\\a\\.\\.\\b", 0, nullptr, WildNone, "E:\\A\\B"},
    {"E:\\..", 0, nullptr, QualifyBadDots, nullptr},
    {"E:\\..\\a", 0, nullptr, QualifyBadDots, nullptr},
    // separators and case
    {"E:\\a\\", 0, nullptr, WildNone, "E:\\A"},
    {"E:\\\\a", 0, nullptr, QualifyDoubleSep, nullptr},
    {"E:\\a//b", 0, nullptr, QualifyDoubleSep, nullptr},
    {"E:/a/b", 0, nullptr, WildNone, "E:\\A\\B"},
    {"e:\\work\\file.txt", 0, nullptr, WildNone, "E:\\WORK\\FILE.TXT"},
    {"E:\\a b\\c", 0, nullptr, WildNone, "E:\\A B\\C"},
    {"E:\\\xe4x", 0, nullptr, WildNone, "E:\\\xe4X"},
    // names and extensions
    {"a.b.c", 0, nullptr, QualifyBadName, nullptr},
    {".abc", 0, nullptr, QualifyBadName, nullptr},
    {"a..b", 0, nullptr, QualifyBadDots, nullptr},
    {"..a", 0, nullptr, QualifyBadDots, nullptr},
    {"...", 0, nullptr, QualifyBadDots, nullptr},
    {"E:\\a..", 0, nullptr, QualifyBadDots, nullptr},
    {"E:\\a.", 0, nullptr, WildNone, "E:\\A."},
    {"E:\\a.\\b.c", 0, nullptr, WildNone, "E:\\A.\\B.C"},
    {"E:\\abcdefghijabcdefghijabcdefghijabcdefghij.klmnopqrst", 0, nullptr, WildNone,
     "E:\\ABCDEFGHIJABCDEFGHIJABCDEFGHIJABCDEFGHIJ.KLMNOPQRST"},
    // wildcards
    {"x*.?", 0, nullptr, WildInName, "E:\\WORK\\SUB\\X*.?"},
    {"x*\\y", 0, nullptr, WildInDir, "E:\\WORK\\SUB\\X*\\Y"},
    {"E:\\x*\\y*.z", 0, nullptr, WildInDir, "E:\\X*\\Y*.Z"},
    {"E:\\a\\?", 0, nullptr, WildInName, "E:\\A\\?"},
    // refused characters, bad drives; the first fault from the left wins
    {"E:\\a<b", 0, nullptr, QualifyBadChar, nullptr},
    {"E:\\a:b", 0, nullptr, QualifyBadChar, nullptr},
    {"E:\\a|b", 0, nullptr, QualifyBadChar, nullptr},
    {"E:\\\"a", 0, nullptr, QualifyBadChar, nullptr},
    {"E:\\[a]", 0, nullptr, QualifyBadChar, nullptr},
    {"E:\\\\a<b", 0, nullptr, QualifyDoubleSep, nullptr},
    {"1:\\", 0, nullptr, QualifyBadLetter, nullptr},
    {"1:\\a<b", 0, nullptr, QualifyBadLetter, nullptr},
    {"Q:x", 0, nullptr, QualifyBadDrive, nullptr},
    {"Q:\\x", 0, nullptr, WildNone, "Q:\\X"},
    // the drive and current-directory arguments
    {"x", 4, nullptr, WildNone, "D:\\X"},
    {"x", 6, nullptr, WildNone, "F:\\DATA\\X"},
    {"\\x", 26, nullptr, WildNone, "Z:\\X"},
    {"x", 27, nullptr, QualifyBadDrive, nullptr},
    {"x", 17, nullptr, QualifyBadDrive, nullptr},
    {"x", 0, "G:\\TOP\\IN", WildNone, "G:\\TOP\\IN\\X"},
    {"x", 0, "g:\\", WildNone, "G:\\X"},
    {"x", 0, "TOP", WildNone, "E:\\TOP\\X"},
    {"x", 4, "G:\\TOP", WildNone, "D:\\TOP\\X"},
    {"..\\x", 0, "G:\\TOP\\IN", WildNone, "G:\\TOP\\X"},
    {"..\\x", 0, "G:\\", QualifyBadDots, nullptr},
    {"Q:x", 0, "Q:\\IN", WildNone, "Q:\\IN\\X"},
    {"D:\\x", 0, "G:\\TOP", WildNone, "D:\\X"},
    {"x", 0, "1:\\TOP", QualifyBadDrive, nullptr},
};

TEST(QualifyPath, Table)
{
    TempDir tree;
    ScanDrives drives(tree, "WORK/SUB", ";F=" + (tree / "f") + ";F:\\DATA");
    for (const QualifyCase& c : Cases) {
        std::vector<char> buffer(PathMax, '#');
        strcpy(buffer.data(), c.path);
        int16_t result = QualifyPath(buffer.data(), c.drive, c.cwd);
        std::string label = std::string("path '") + c.path + "' drive " + std::to_string(c.drive) +
                            " cwd " + (c.cwd ? c.cwd : "(none)");
        EXPECT_EQ(result, c.result) << label;
        if (c.text != nullptr && result >= 0) {
            EXPECT_STREQ(buffer.data(), c.text) << label;
        }
    }
}

// The current directory and the drive go in front without ever writing past
// the buffer: one byte too many is refused, exactly full is fine.
TEST(QualifyPath, NeverWritesPastTheBuffer)
{
    TempDir tree;
    ScanDrives drives(tree, "WORK/SUB");
    struct LengthCase {
        std::string path;
        int16_t result;
        size_t length; // of the rewrite when not negative
    };
    const std::string relative = "E:\\WORK\\SUB\\";
    const LengthCase cases[] = {
        // "E:" goes in front of an absolute path without a drive
        {"\\" + std::string(PathMax - 4, 'a'), WildNone, PathMax - 1},
        {"\\" + std::string(PathMax - 3, 'a'), QualifyTooLong, 0},
        // the current directory goes in front of a relative one
        {std::string(PathMax - 1 - relative.size(), 'a'), WildNone, PathMax - 1},
        {std::string(PathMax - relative.size(), 'a'), QualifyTooLong, 0},
        {"E:" + std::string(PathMax - relative.size(), 'a'), QualifyTooLong, 0},
        // a full buffer without a terminator inside it
        {std::string(PathMax, 'a'), QualifyTooLong, 0},
    };
    for (const LengthCase& c : cases) {
        std::vector<char> buffer(PathMax + 64, '#');
        memcpy(buffer.data(), c.path.data(), std::min(c.path.size() + 1, size_t{PathMax}));
        int16_t result = QualifyPath(buffer.data(), 0, nullptr);
        EXPECT_EQ(result, c.result) << c.path.size();
        if (result >= 0) {
            EXPECT_EQ(strlen(buffer.data()), c.length);
        }
        for (size_t i = PathMax; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], '#') << "written past the buffer at " << i;
    }
}

} // namespace
