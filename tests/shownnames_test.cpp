// Names on the console: bytes that could drive a terminal are shown escaped
// wherever a name is written, and every other name byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console/conout.h"
#include "console/escape.h"
#include "console/report.h"
#include "platform/libc.h"
#include "platform/settings.h"
#include "tests/e2e.h"
#include "tests/fixture.h"
#include "tests/twodrives.h"

namespace {

TEST(EscapeName, EscapesWhatDrivesATerminalAndNothingElse)
{
    struct Case {
        std::string name;
        std::string shown;
    };
    const Case cases[] = {
        {"plain.txt", "plain.txt"},
        {"a\x1b[31mred\x1b[0m", "a?x1b[31mred?x1b[0m"},   // ESC, CSI sequences
        {"\x1b]0;title\x07.txt", "?x1b]0;title?x07.txt"}, // OSC with its bell
        {"new\nline\rcr", "new?x0aline?x0dcr"},           // line controls
        {"tab\there\bback", "tab?x09here?x08back"},       // tab, backspace
        {"del\x7f", "del?x7f"},                           // DEL
        {"\x01\x1f", "?x01?x1f"},                         // ends of the C0 range
        {"c1-\x9b"
         "2J-\x85",
         "c1-?x9b2J-?x85"}, // lone C1 bytes
        {"utf8-c1-\xc2\x9b"
         "2J",
         "utf8-c1-?xc2?x9b2J"},                   // U+009B encoded
        {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},         // U+00A0 stands
        {"caf\xc3\xa9", "caf\xc3\xa9"},           // UTF-8 stands
        {"dash\xe2\x80\x94", "dash\xe2\x80\x94"}, // 0x80, 0x94 inside UTF-8
        {"emoji\xf0\x9f\x98\x80", "emoji\xf0\x9f\x98\x80"},
        {"latin1-\xe9\xff", "latin1-\xe9\xff"}, // no UTF-8, no control
        {"cut-\xe2\x80", "cut-\xe2?x80"},       // a sequence cut short
        {"overlong-\xc0\x80", "overlong-\xc0?x80"},
        {"surrogate-\xed\xa0\x80", "surrogate-\xed\xa0?x80"},
        {"?x1b", "?x1b"}, // stands: such a name is refused by the scanner
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string held;
        const char* shown = EscapeName(c.name.c_str(), &held);
        EXPECT_EQ(shown, c.shown) << c.name;
        if (c.name == c.shown) {
            EXPECT_EQ(shown, c.name.c_str()) << "copied: " << c.name;
        }
    }
}

// A byte that is escaped is found wherever it stands in a long name, also
// where eight bytes are tested at once, and the bytes at either edge of
// what is shown as it is stand.
TEST(EscapeName, FindsAnEscapedByteAtEveryPlace)
{
    const unsigned char edges[] = {0x1F, 0x20, 0x7E, 0x7F, 0x80, 0x9F, 0xFF};
    for (unsigned char byte : edges) {
        for (size_t at = 0; at < 21; ++at) {
            std::string name(21, 'a');
            name[at] = static_cast<char>(byte);
            std::string held;
            std::string shown = EscapeName(name.c_str(), &held);
            // A lone byte from 0xA0 up is no control: it stands.
            bool stands = (byte >= 0x20 && byte < 0x7F) || byte >= 0xA0;
            EXPECT_EQ(shown == name, stands) << int(byte) << " at " << at;
            if (!stands) {
                EXPECT_NE(shown.find("?x"), std::string::npos) << int(byte) << " at " << at;
            }
        }
    }
}

// Captures the console in memory, as on a terminal.
class ShownNameTest : public ::testing::Test {
protected:
    char* text = nullptr;
    size_t length = 0;
    FILE* stream = nullptr;

    void SetUp() override
    {
        ResetConsole();
        DebugTrace = 0;
        stream = open_memstream(&text, &length);
        ASSERT_NE(stream, nullptr);
        SetErrStream(stream);
    }
    void TearDown() override
    {
        SetErrStream(nullptr);
        fclose(stream);
        free(text);
    }
    std::string Out()
    {
        ErrFlush();
        return std::string(text, length);
    }
};

// The column counts the escaped form, which is what the console shows, so
// the wrap before column 80 holds for such names too.
TEST_F(ShownNameTest, TheColumnCountsTheEscapedForm)
{
    ConPutsName("", "a\x1b");
    EXPECT_EQ(Out(), "a?x1b");
    EXPECT_EQ(ConColumn, 5);

    ResetConsole();
    ConColumn = 64;
    ConPutsName(" ==> ", "D:\\\x1b\x1b"); // 5 + 3 + 8 = 16 shown: 80, so a fresh line
    EXPECT_EQ(Out(), "a?x1b\n ==> D:\\?x1b?x1b");
    EXPECT_EQ(ConColumn, 16);
    ConColumn = 63;
    ConPutsName(" ==> ", "D:\\\x1b\x1b"); // 79: stays
    EXPECT_EQ(Out(), "a?x1b\n ==> D:\\?x1b?x1b ==> D:\\?x1b?x1b");
    EXPECT_EQ(ConColumn, 79);
}

TEST_F(ShownNameTest, ReportsShowThePathEscaped)
{
    SetErrorNumber(2);
    ReportError("open", "E:\\a\nb");
    ReportReason("scan", "E:\\\x1b[2J", "Why");
    ReportOsError("copy", "D:\\\x7f", 4242);
    EXPECT_EQ(Out(),
              "Can not open E:\\a?x0ab. No such file or directory (2).\n"
              "Can not scan E:\\?x1b[2J. Why.\n"
              "Can not copy D:\\?x7f (4242).\n");
    EXPECT_EQ(ConColumn, 0);
}

// --- End to end ------------------------------------------------------------

constexpr int64_t Then = 1600000000;

class ShownNameRun : public TwoDrives {
protected:
    RunSpec Spec(const std::vector<std::string>& args) const { return TwoDriveSpec(args); }
};

// A control byte other than those the program's own texts hold (line ends,
// the progress line's carriage return, the usage text's tabs, the fatal
// bell), or an ESC, DEL or C1 byte.
bool HasRawControl(const std::string& console)
{
    for (unsigned char ch : console)
        if ((ch < 0x20 && !strchr("\n\r\t\a", ch)) || (ch >= 0x7f && ch <= 0x9f)) return true;
    return false;
}

// Each name is copied as it is; its line, its trace lines and its reports
// show it escaped, and no control byte of a name reaches the console.
TEST_F(ShownNameRun, NamesWithControlsAreCopiedAndShownEscaped)
{
    struct Case {
        std::string name;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"esc\x1b[31mred\x1b[0m.txt", "esc?x1b[31mred?x1b[0m.txt"},
        {"clear\x1b[2J\x1b[H.txt", "clear?x1b[2J?x1b[H.txt"},
        {"new\nline.txt", "new?x0aline.txt"},
        {"tab\there.txt", "tab?x09here.txt"},
        {"del\x7f.txt", "del?x7f.txt"},
        {"csi\x9b"
         "31m.txt",
         "csi?x9b31m.txt"},
        {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
    };
    for (const Case& c : cases)
        WriteHostFile(E("src/" + c.name), c.name, Then);

    RunResult r = RunTresyn(Spec({"-R", "-m", "E:\\src\\*", "D:\\out\\"}));
    EXPECT_EQ(r.status, 0) << r.console;
    for (const Case& c : cases) {
        EXPECT_EQ(ReadHostFile(D("out/" + c.name)), c.name);
        std::string line = "E:\\src\\" + c.shown + " ==> D:\\out\\" + c.shown + " created\n";
        EXPECT_NE(r.console.find(line), std::string::npos) << line << "\n" << r.console;
    }
    EXPECT_FALSE(HasRawControl(r.console)) << r.console;

    // The traces and the scan's -vv line.
    RunResult traced = RunTresyn(Spec({"-D", "-vv", "-R", "E:\\src\\esc\x1b[31mred\x1b[0m.txt",
                                       "E:\\src\\no\x1b[5m*", "D:\\out\\"}));
    for (const char* line :
         {"S: E:\\src\\esc?x1b[31mred?x1b[0m.txt\n", "F: esc?x1b[31mred?x1b[0m.txt\n",
          "A: esc?x1b[31mred?x1b[0m.txt\n", "L: esc?x1b[31mred?x1b[0m.txt\n",
          "Find first failed for E:\\src\\no?x1b[5m*\n",
          " ==> D:\\out\\esc?x1b[31mred?x1b[0m.txt OK\n"})
        EXPECT_NE(traced.console.find(line), std::string::npos) << line << "\n" << traced.console;
    EXPECT_FALSE(HasRawControl(traced.console)) << traced.console;

    // A command-line error that names a word.
    RunResult usage = RunTresyn(Spec({"E:\\src\\*", "D:\\out\\", "-\x1b[2J"}));
    EXPECT_EQ(usage.status, 255);
    EXPECT_NE(usage.console.find("Unexpected switch -?x1b[2J\n"), std::string::npos)
        << usage.console;
    EXPECT_FALSE(HasRawControl(usage.console)) << usage.console;
}

} // namespace
