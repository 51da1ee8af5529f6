// The console writer, the y/n/q question, the scan progress line, the
// "Can not" reports and the fatal exits, with the exact bytes they write.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/conout.h"
#include "console/progress.h"
#include "console/prompt.h"
#include "console/report.h"
#include "platform/settings.h"
#include "platform/libc.h"
#include "platform/os.h"
#include "tests/fixture.h"

namespace {

// Captures the console stream in memory. Written() shows only what has been
// flushed; Out() flushes first.
class ConsoleTest : public ::testing::Test {
protected:
    // Constructed before SetUp runs, so the capture is already in place when the console is reset.
    ErrCapture console;

    void SetUp() override
    {
        // The column, the settings and the report count are global and would otherwise carry over
        // from the test before.
        ResetConsole();
        ResetSettings();
        ResetReports();
    }
    // Empties the stream and nothing else: ConColumn and ReportCount keep their values, so a loop
    // over cases has to set or reset them itself.
    void Restart() { console.Clear(); } // a fresh, empty stream
    std::string Written() const { return console.Flushed(); }
    std::string Out() { return console.Text(); }
};

// --- Console writer --------------------------------------------------------

TEST_F(ConsoleTest, PutsWrapsBeforeATextThatWouldReachColumn80)
{
    struct Case {
        uint16_t column;
        std::string text;
        bool breaks;
        uint16_t after;
    };
    // The line is ended first when the column is not 0 and column plus length reaches 80: 69 + 11
    // = 80 breaks, 69 + 10 = 79 does not. The length counts control characters, so "\rabc" at 77
    // makes 81 and breaks, although the text then ends at column 3.
    const Case cases[] = {
        {69, std::string(11, 'a'), true, 11},
        {69, std::string(10, 'a'), false, 79},
        {70, std::string(10, 'a'), true, 10},
        {70, std::string(9, 'a'), false, 79},
        {0, std::string(100, 'a'), false, 100}, // nothing to end at column 0
        {100, "", true, 0},                     // 100 + 0 is past the width
        {79, "", false, 79},
        {77, "\rabc", true, 3}, // the carriage return counts
        {75, "\rab", false, 2},
        {60, "ab\ncdefghijklmnopqrst", true, 18}, // so does a line feed
    };
    for (const Case& c : cases) {
        Restart();
        ConColumn = c.column;
        ConPuts(c.text.c_str());
        EXPECT_EQ(Out(), (c.breaks ? "\n" : "") + c.text) << c.column << " + " << c.text.size();
        EXPECT_EQ(ConColumn, c.after) << c.column << " + " << c.text.size();
    }
}

TEST_F(ConsoleTest, PutcMovesTheColumnAndFlushesAtLineControls)
{
    struct Case {
        uint16_t column;
        uint8_t ch;
        uint16_t after;
        bool flushed;
    };
    // Backspace, carriage return and line feed are flushed at once. A tab, a bell and a byte above
    // 127 each move the column by one and stay in the buffer.
    const Case cases[] = {
        {0, '\b', 0, true}, // never below 0, flushed all the same
        {3, '\b', 2, true},  {40, '\r', 0, true}, {40, '\n', 0, true}, {40, 'a', 41, false},
        {5, '\t', 6, false}, {5, '\a', 6, false}, {5, 0xE9, 6, false},
    };
    for (const Case& c : cases) {
        Restart();
        ConColumn = c.column;
        ConPutc(c.ch);
        EXPECT_EQ(ConColumn, c.after) << int(c.ch);
        // Must come before Out(), which flushes and would hide whether ConPutc had done so.
        EXPECT_EQ(Written(), c.flushed ? std::string(1, char(c.ch)) : std::string()) << int(c.ch);
        EXPECT_EQ(Out(), std::string(1, char(c.ch))) << int(c.ch);
    }
}

TEST_F(ConsoleTest, CarriageReturnLetsTheNextTextOverwriteTheLine)
{
    // The second text has 13 bytes and 12 + 13 = 25 stays under 80, so no line end comes first.
    // The carriage return takes the column to 0 and the 12 characters after it bring it back to
    // 12.
    ConPuts("Scanned 1000");
    ConPuts("\rScanned 2000");
    EXPECT_EQ(Out(), "Scanned 1000\rScanned 2000");
    EXPECT_EQ(ConColumn, 12);
}

TEST_F(ConsoleTest, BreakEndsALineOnlyWhenSomethingStandsOnIt)
{
    // At column 0 a break writes nothing. For the same reason the second of the two breaks below
    // adds no empty line.
    ConBreak();
    EXPECT_EQ(Out(), "");
    ConPuts("C:\\a.txt");
    ConBreak();
    ConBreak();
    EXPECT_EQ(Written(), "C:\\a.txt\n"); // flushed by the line end
    EXPECT_EQ(ConColumn, 0);
}

// -q: a held line is dropped whole, or written out exactly as it would
// have been, wraps included, before any other output.
TEST_F(ConsoleTest, AHeldLineIsDroppedOrReleasedAsWritten)
{
    // The source has 57 characters and the destination part 42. Together they make 99, past the
    // width, so the expected line has a wrap between them.
    const std::string src = "E:\\" + std::string(50, 's') + ".txt";
    const std::string dest = " ==> D:\\" + std::string(30, 'd') + ".txt";
    const std::string line = src + "\n" + dest;
    struct Case {
        const char* name;
        void (*then)();
        std::string after; // written after the line's pieces
    };
    // The last three cases do not release the line themselves: a break, a character or a report
    // must write it out first, ahead of its own output.
    const Case cases[] = {
        {"dropped", [] { ConDropLine(); }, ""},
        {"released", [] { ConReleaseLine(); }, line},
        {"a verdict",
         [] {
             ConReleaseLine();
             ConPuts(" copied");
         },
         line + " copied"},
        {"a break", [] { ConBreak(); }, line + "\n"},
        {"a character", [] { ConPutc('x'); }, line + "x"},
        {"a report", [] { ReportReason("copy", "D:\\x", "Full"); },
         line + "\nCan not copy D:\\x. Full.\n"},
    };
    for (const Case& c : cases) {
        Restart();
        ConPuts("before");
        ConBreak();
        ConHoldLine();
        ConPutsName("", src.c_str());
        // The prefix is passed apart from the name, so its five characters are cut off dest here.
        ConPutsName(" ==> ", dest.substr(5).c_str());
        EXPECT_EQ(ConColumn, dest.size()) << c.name; // as if written
        // Out() flushes, so this shows that the held text is kept back by the hold and not merely
        // waiting in the buffer.
        EXPECT_EQ(Out(), "before\n") << c.name;      // nothing yet
        c.then();
        EXPECT_EQ(Out(), "before\n" + c.after) << c.name;
        // Leaves the column at 0 for the next case, since Restart does not reset it.
        ConBreak();
        EXPECT_EQ(ConColumn, 0) << c.name;
    }
    // A dropped line leaves the column where the hold began.
    Restart();
    ConPuts("abc");
    ConHoldLine();
    ConPuts("defgh");
    ConDropLine();
    EXPECT_EQ(ConColumn, 3);
    ConPuts("!");
    EXPECT_EQ(Out(), "abc!");
}

TEST_F(ConsoleTest, TextIsFlushedAfterEachPutsOnlyUnderTrace)
{
    ConPuts("C:\\a.txt ==> D:\\a.txt");
    EXPECT_EQ(Written(), "");
    // The flush after the next text also carries out the first one, which was still in the buffer.
    DebugTrace = 1;
    ConPuts(" copied");
    EXPECT_EQ(Written(), "C:\\a.txt ==> D:\\a.txt copied");
}

// --- The y/n/q question ----------------------------------------------------

struct AskOutcome {
    // The -1 stays when the child could not be run or did not finish properly. A real answer is a
    // byte from 0 to 255, so the two can not be mixed up.
    int answer = -1;
    int column = -1;
    std::string console;
};

// Asks question in a child whose standard input is a pipe holding keys (and
// then its end), starting at column.
AskOutcome AskWithInput(const std::string& keys, const std::string& question, uint16_t column)
{
    AskOutcome outcome;
    int input[2], result[2];
    if (pipe(input) != 0 || pipe(result) != 0) return outcome;
    // The keys are written before a reader exists, which works because these few bytes fit into
    // the pipe. A much longer string would block here.
    if (write(input[1], keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        return outcome;
    // Closed before the fork, so that no process holds the write end and the child meets the end
    // of input right after the last key.
    close(input[1]);
    pid_t pid = fork();
    if (pid == 0) {
        close(result[0]);
        dup2(input[0], 0);
        close(input[0]);
        ErrCapture console;
        ConColumn = column;
        uint8_t answer = AskYNQ(question.c_str());
        ErrFlush();
        // The report is one byte for the answer, two for the column with the low byte first, then
        // the console text. A column of 80 is sent as 80, 0.
        std::string report = std::string(1, char(answer)) + char(ConColumn & 0xFF) +
                             char(ConColumn >> 8) + console.Text();
        if (write(result[1], report.data(), report.size()) < 0) _exit(3);
        // Ends the child without running the exit handlers or writing out the buffers it inherited
        // from the test program.
        _exit(0);
    }
    close(input[0]);
    // The read loop below ends when the last write end is closed. With the parent's own copy open
    // it would wait forever.
    close(result[1]);
    std::string report;
    char chunk[512];
    ssize_t n;
    // The report is read before the child is waited for, so a child whose output fills the pipe
    // can still finish.
    while ((n = read(result[0], chunk, sizeof chunk)) > 0)
        report.append(chunk, static_cast<size_t>(n));
    close(result[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Fewer than three bytes do not even hold the answer and the column, so the outcome stays at
    // -1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || report.size() < 3) return outcome;
    outcome.answer = static_cast<uint8_t>(report[0]);
    // The casts keep a byte above 127 from turning negative before the two halves are joined.
    outcome.column = static_cast<uint8_t>(report[1]) | static_cast<uint8_t>(report[2]) << 8;
    outcome.console = report.substr(3);
    return outcome;
}

TEST(AskYNQ, TakesTheFirstAnswerKeyAndEchoesItInLowerCase)
{
    struct Case {
        std::string keys;
        int answer;
    };
    const Case cases[] = {
        {"x5\rY", 'y'}, // a letter, a digit and Enter are ignored
        {"y", 'y'},
        {"N", 'n'},
        {"n", 'n'},
        {"Q", 'q'},
        {"\x1b", 'q'},           // Esc
        {" \n\t\xe0\x85n", 'n'}, // a cursor key's two codes are ignored
        {"ny", 'n'},
    };
    for (const Case& c : cases) {
        AskOutcome got = AskWithInput(c.keys, "Overwrite", 0);
        EXPECT_EQ(got.answer, c.answer) << testing::PrintToString(c.keys);
        EXPECT_EQ(got.console, std::string(" Overwrite (y/n/q) ? ") + char(c.answer))
            << testing::PrintToString(c.keys);
        // A blank, the 9 letters of the question and the 11 characters of " (y/n/q) ? " make 21,
        // and the echoed answer is the 22nd.
        EXPECT_EQ(got.column, 22) << testing::PrintToString(c.keys);
    }
}

// At the end of input no answer comes: nothing is echoed, a report line says
// so, and the question counts as answered n.
TEST(AskYNQ, EndOfInputIsNoAnswerAndAReport)
{
    // One input is empty and one holds only letters that are no answer. Both must reach the end of
    // input.
    for (const char* keys : {"", "abc"}) {
        AskOutcome got = AskWithInput(keys, "Overwrite", 0);
        EXPECT_EQ(got.answer, 'n') << keys;
        EXPECT_EQ(got.console,
                  " Overwrite (y/n/q) ? \nCan not read an answer. The input has "
                  "ended; the question is taken as answered n.\n")
            << keys;
        // The report has ended its own line, so the column is 0 and not behind the question.
        EXPECT_EQ(got.column, 0) << keys;
    }
}

TEST(AskYNQ, ALongQuestionStartsOnAFreshLine)
{
    struct Case {
        uint16_t column;
        size_t textLength;
        bool breaks;
        int after;
    };
    // Besides its text a question needs 13 columns: the leading blank, the 11 characters after the
    // text and the echo. So 10 + 56 + 13 = 79 stays on the line, and a text of 57 moves to a new
    // one, where it ends at 57 + 13 = 70.
    const Case cases[] = {
        {10, 57, true, 70}, // 10 + 57 + 13 = 80
        {10, 56, false, 79},
        {0, 67, false, 80}, // at column 0 there is no line to end
        {30, 2, false, 45},
    };
    for (const Case& c : cases) {
        std::string text(c.textLength, 'm');
        AskOutcome got = AskWithInput("y", text, c.column);
        EXPECT_EQ(got.answer, 'y');
        EXPECT_EQ(got.console, (c.breaks ? "\n " : " ") + text + " (y/n/q) ? y")
            << c.column << " + " << c.textLength;
        EXPECT_EQ(got.column, c.after) << c.column << " + " << c.textLength;
    }
}

// Reads from fd until text has arrived or the fd ends; false when it never
// came (a generous guard against a hang, not a timing check).
bool ReadUntil(int fd, std::string* seen, const std::string& text)
{
    // Gives up after 300 rounds of at most 100 ms, about 30 seconds. What was read stays in seen
    // across calls, so a text that already arrived returns true without another read.
    for (int rounds = 0; rounds < 300 && seen->find(text) == std::string::npos; ++rounds) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char chunk[256];
        ssize_t n = read(fd, chunk, sizeof chunk);
        // The writer has closed its end or the read failed, so nothing more will come. The return
        // below still looks at what was collected.
        if (n <= 0) break;
        seen->append(chunk, static_cast<size_t>(n));
    }
    return seen->find(text) != std::string::npos;
}

TEST(AskYNQ, KeysTypedBeforeTheQuestionAreThrownAway)
{
    // The console output goes through this pipe and not through the terminal, which keeps it apart
    // from whatever the terminal itself echoes.
    int console[2];
    ASSERT_EQ(pipe(console), 0);
    int master = -1;
    // The child needs a real terminal as its input. In AskWithInput the keys also wait before the
    // question is asked, but there they come from a pipe and are taken as answers.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(console[0]);
        StartPlatform();
        FILE* stream = fdopen(console[1], "w");
        SetErrStream(stream);
        KbdKeyWaiting(); // the terminal is now read key by key
        // Tells the parent that keys are now read one by one. The parent types the early "n" only
        // after it has seen this.
        ErrPuts("R");
        ErrFlush();
        // Wait (bounded) until the early key has arrived.
        for (int i = 0; i < 2000 && !KbdKeyWaiting(); ++i)
            usleep(5000);
        // If the waiting "n" were kept, it would answer the question and the child would exit with
        // 'n'.
        uint8_t answer = AskYNQ("Overwrite");
        // The column is 22 although "R" stands before the question: ErrPuts does not move
        // ConColumn, so the question began at column 0.
        ErrPrintf("|%u", ConColumn);
        // The answer is also handed over as the exit status, which the parent compares with 'y'.
        ExitProcess(answer);
    }
    // With its own write end closed, the parent sees the end of the pipe if the child dies early,
    // and ReadUntil stops at once.
    close(console[1]);
    std::string seen;
    EXPECT_TRUE(ReadUntil(console[0], &seen, "R"));
    EXPECT_EQ(write(master, "n", 1), 1);
    // The "y" may be typed only when the question is on the console. Sent earlier, it could be
    // thrown away together with the "n".
    EXPECT_TRUE(ReadUntil(console[0], &seen, "(y/n/q) ? "));
    EXPECT_EQ(write(master, "y", 1), 1);
    EXPECT_TRUE(ReadUntil(console[0], &seen, "|22"));
    close(console[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Closed after the child has ended, because closing the master hangs up the child's terminal.
    close(master);
    EXPECT_EQ(seen, "R Overwrite (y/n/q) ? y|22");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 'y');
}

// --- Scan progress -------------------------------------------------------

int64_t FakeNow;
// Returns what Step last stored in FakeNow, so time passes only when a test says so.
int64_t FakeClock()
{
    return FakeNow;
}

// Adds a clock under the test's control to the captured console. The scan's start, last time and
// last count are global like the column, so they are reset as well.
class ProgressTest : public ConsoleTest {
protected:
    void SetUp() override
    {
        ConsoleTest::SetUp();
        ResetProgress();
        SetTestClock(FakeClock);
    }
    void TearDown() override
    {
        // The fake clock must not stay in place for later tests in the same process.
        SetTestClock(nullptr);
        ConsoleTest::TearDown();
    }
    // One call with the list at count and the clock at now; what it wrote.
    std::string Step(uint32_t count, int64_t now, int final)
    {
        // The length is taken after a flush, so only what this one call writes is returned.
        // ShowScanProgress takes final ahead of count, the other way round from Step.
        size_t before = Out().size();
        FakeNow = now;
        ShowScanProgress(final, count);
        return Out().substr(before);
    }
};

TEST_F(ProgressTest, DisplaysNeedAThousandMoreElementsAndSixSeconds)
{
    // Leaves a half-written line, which the first display has to end.
    ConPuts("abcde");
    struct Case {
        uint32_t count;
        int64_t now;
        int final;
        std::string shown;
    };
    // A plain line needs 1000 more elements than the last display and more than 5 seconds since
    // it. After 1000 at 200, the call with 2000 at 205 is too early, 1999 at 300 is one element
    // short, and 2000 at 206 is shown. A final line ignores both limits and gives the time since
    // the start: 300 - 100 = 200 seconds.
    const Case cases[] = {
        {0, 100, 0, ""}, // the scan starts at 100
        {999, 200, 0, ""},
        {1000, 200, 0, "\n\rScanned 1000 files/directories"}, // first display
        {2000, 205, 0, ""},                                   // not past 200 + 5
        {1999, 300, 0, ""},                                   // not 1000 more
        {2000, 206, 0, "\rScanned 2000 files/directories"},   // no line end before it
        {2999, 400, 0, ""},
        {2500, 300, 1, "\rScanned 2500 files/directories in 200 seconds\n"},
        {2600, 301, 1, "\rScanned 2600 files/directories in 201 seconds\n"},
        {3600, 307, 0, "\rScanned 3600 files/directories"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Step(c.count, c.now, c.final), c.shown) << c.count << " at " << c.now;
    // The final lines have not moved the start. The other two values are those of the last
    // display.
    EXPECT_EQ(ProgressStart, 100);
    EXPECT_EQ(ProgressLastTime, 307);
    EXPECT_EQ(ProgressLastCount, 3600u);
}

TEST_F(ProgressTest, ASmallListShowsOnlyFinalLines)
{
    ConPuts("C:\\src\\a.txt");
    // The first call of a scan fixes its start at 50, so the final lines below count 52 - 50 = 2
    // and 53 - 50 = 3 seconds.
    EXPECT_EQ(Step(0, 50, 0), "");
    EXPECT_EQ(Step(3, 52, 0), "");
    EXPECT_EQ(Step(3, 52, 1), "\n\rScanned 3 files/directories in 2 seconds\n");
    EXPECT_EQ(ConColumn, 0);
    ConPuts("C:\\src\\b.txt");
    EXPECT_EQ(Step(5, 53, 0), "");
    // Only the first display of the run ends a half-written line.
    EXPECT_EQ(Step(5, 53, 1), "\rScanned 5 files/directories in 3 seconds\n");
    EXPECT_EQ(ConColumn, 0);
}

// --- Reports ---------------------------------------------------------------

const char* const MidLine = "C:\\a.txt ==> D:\\a.txt";

TEST_F(ConsoleTest, ReportErrorForms)
{
    struct Case {
        const char* verb;
        const char* path;
        int err;
        bool midLine;
        std::string line;
    };
    // A report on a half-written line ends that line first. With a null path the name is left out
    // together with the blank before it, as in "Can not read."
    const Case cases[] = {
        {"open", "E:\\src\\a.txt", ENOENT, false,
         "Can not open E:\\src\\a.txt. No such file or directory (2).\n"},
        {"chmod", "D:\\b", EACCES, true, "Can not chmod D:\\b. Permission denied (13).\n"},
        {"read", nullptr, EIO, false, "Can not read. Input/output error (5).\n"},
        {"stat", nullptr, ENOENT, true, "Can not stat. No such file or directory (2).\n"},
    };
    for (const Case& c : cases) {
        Restart();
        ResetConsole();
        ResetReports();
        if (c.midLine) ConPuts(MidLine);
        // Set directly before the report, so that no console call in between can change the number
        // it reads.
        SetErrorNumber(c.err);
        ReportError(c.verb, c.path);
        // Written() does not flush, so this also checks that the report reached the stream by
        // itself.
        EXPECT_EQ(Written(), (c.midLine ? std::string(MidLine) + "\n" : "") + c.line);
        EXPECT_EQ(ConColumn, 0);
        EXPECT_EQ(ReportCount, 1u);
    }
}

TEST_F(ConsoleTest, ReportReasonForms)
{
    // The reason is passed without a final period. The report adds that one and the one after the
    // path.
    ReportReason("scan", "E:\\src\\x:y", "The name holds a character a path cannot carry");
    ConPuts(MidLine);
    ReportReason("copy", nullptr, "Too long");
    EXPECT_EQ(Written(),
              "Can not scan E:\\src\\x:y. The name holds a character a path cannot carry.\n" +
                  std::string(MidLine) + "\nCan not copy. Too long.\n");
    EXPECT_EQ(ConColumn, 0);
    EXPECT_EQ(ReportCount, 2u);
}

TEST_F(ConsoleTest, ReportOsErrorWithoutText)
{
    struct Case {
        const char* path;
        bool midLine;
        std::string line;
    };
    // For a code without a system text the number stands in parentheses before the period, and the
    // report is a single line. In the test below, where a text exists, the number is left out and
    // the text gets a line of its own.
    const Case cases[] = {
        {"D:\\bak\\a.txt", false, "Can not copy D:\\bak\\a.txt (4242).\n"},
        {"D:\\bak\\a.txt", true, "Can not copy D:\\bak\\a.txt (4242).\n"},
        {nullptr, false, "Can not copy (4242).\n"},
        {nullptr, true, "Can not copy (4242).\n"},
    };
    for (const Case& c : cases) {
        Restart();
        ResetConsole();
        ResetReports();
        if (c.midLine) ConPuts(MidLine);
        ReportOsError("copy", c.path, 4242);
        EXPECT_EQ(Written(), (c.midLine ? std::string(MidLine) + "\n" : "") + c.line);
        EXPECT_EQ(ConColumn, 0);
        EXPECT_EQ(ReportCount, 1u);
    }
}

TEST_F(ConsoleTest, ReportOsErrorWithTheSystemText)
{
    char message[160];
    uint32_t size = 0;
    // The expected text is fetched from the same service instead of being written out here, so the
    // test does not depend on its wording.
    ASSERT_EQ(
        DosGetMessage(nullptr, 0, message, sizeof message, ErrorDiskFull, "OSO001.MSG", &size), 0u);
    // Built from the returned size, without relying on a closing zero byte.
    const std::string text(message, size);
    // The text brings its own line end, which is why the column is 0 after each of the reports
    // below.
    ASSERT_EQ(text.back(), '\n');

    ConPuts(MidLine);
    ReportOsError("copy", "D:\\bak\\a.txt", ErrorDiskFull);
    EXPECT_EQ(ConColumn, 0);
    ReportOsError("copy", nullptr, ErrorDiskFull);
    EXPECT_EQ(Out(), std::string(MidLine) + "\nCan not copy D:\\bak\\a.txt.\n" + text +
                         "Can not copy.\n" + text);
    EXPECT_EQ(ConColumn, 0);
    EXPECT_EQ(ReportCount, 2u);
}

TEST(ErrnoText, FormatsTheLibraryTextAndTheNumber)
{
    // Besides ordinary errors the list has zero, negative numbers and both ends of the int range,
    // where the number takes the most room.
    for (int err : {ENOENT, EACCES, EILSEQ, ELIBMAX, 0, -5, 123456789, INT_MIN, INT_MAX}) {
        char buffer[ErrnoTextSize + 1];
        // The buffer has one byte more than the function may use. It is filled with '#', so a
        // write past ErrnoTextSize shows in the last byte.
        memset(buffer, '#', sizeof buffer);
        SetErrorNumber(err);
        EXPECT_EQ(ErrnoText(buffer), buffer);
        char expected[200];
        snprintf(expected, sizeof expected, "%s (%d)", GetErrorText(err), err);
        // A text that does not fit is shortened, so it can not be compared with the full form
        // here. The next test covers that case.
        if (strlen(expected) < ErrnoTextSize) {
            EXPECT_STREQ(buffer, expected);
        }
        EXPECT_LT(strlen(buffer), ErrnoTextSize) << err;
        EXPECT_EQ(buffer[ErrnoTextSize], '#') << err;
    }
}

TEST(ErrnoText, ALongTextIsShortenedAndTheNumberKept)
{
    struct Case {
        size_t textLength;
        int err;
        std::string expected;
    };
    // The result has at most 59 bytes and the text gives way to the number: " (12345)" takes 8 and
    // leaves 51, " (-2147483648)" takes 14 and leaves 45. An empty text still keeps the blank
    // before the parenthesis.
    const Case cases[] = {
        {55, 2, std::string(55, 't') + " (2)"}, // exactly 59 bytes
        {56, 2, std::string(55, 't') + " (2)"},
        {200, 12345, std::string(51, 't') + " (12345)"},
        {200, INT_MIN, std::string(45, 't') + " (-2147483648)"},
        {0, 7, " (7)"},
    };
    for (const Case& c : cases) {
        char buffer[ErrnoTextSize + 1];
        memset(buffer, '#', sizeof buffer);
        std::string text(c.textLength, 't');
        FormatErrnoText(buffer, text.c_str(), c.err);
        EXPECT_EQ(std::string(buffer), c.expected) << c.textLength << " " << c.err;
        EXPECT_EQ(buffer[ErrnoTextSize], '#');
    }
    char buffer[ErrnoTextSize];
    // A null text counts as an empty one.
    EXPECT_STREQ(FormatErrnoText(buffer, nullptr, 3), " (3)");
}

// --- Fatal exits -------------------------------------------------------------

// Runs body in a death-test child with the console in a file; expects exit
// status 254 and returns what was written.
class FatalTest : public ::testing::Test {
protected:
    TempDir dir;
    // Initialized from dir, so it must be declared after it. The parent owns the directory, and
    // the file can still be read there after the child has exited.
    std::string file = dir / "console";

    void OpenConsole()
    {
        // Called inside the child, so the parent's console is left alone. Opening with "w" empties
        // the file, so a second exit in the same test starts afresh.
        SetErrStream(fopen(file.c_str(), "w"));
        ResetConsole();
    }
};

TEST_F(FatalTest, FatalWritesThePrefixAndTheTextWithoutALineEnd)
{
    EXPECT_EXIT(
        {
            OpenConsole();
            Fatal("Out of memory");
        },
        testing::ExitedWithCode(FatalStatus), "");
    // The line end before the bell comes even at column 0, where ConBreak would write nothing.
    EXPECT_EQ(ReadHostFile(file), "\n\atresyn: Out of memory");

    EXPECT_EXIT(
        {
            OpenConsole();
            ConPuts(MidLine);
            Fatal("%s has %d levels", "E:\\deep", 3);
        },
        testing::ExitedWithCode(FatalStatus), "");
    EXPECT_EQ(ReadHostFile(file), std::string(MidLine) + "\n\atresyn: E:\\deep has 3 levels");
}

TEST_F(FatalTest, FatalErrorUsesTheCanNotForm)
{
    // The empty pattern matches whatever the child writes to standard error. The text itself is
    // checked below, in the file.
    EXPECT_EXIT(
        {
            OpenConsole();
            SetErrorNumber(EACCES);
            FatalError("unlink", "D:\\bak\\a.txt");
        },
        testing::ExitedWithCode(FatalStatus), "");
    // The same wording as a line from ReportError, but behind the fatal prefix and without a line
    // end.
    EXPECT_EQ(ReadHostFile(file),
              "\n\atresyn: Can not unlink D:\\bak\\a.txt. Permission denied (13).");

    EXPECT_EXIT(
        {
            OpenConsole();
            SetErrorNumber(ENOMEM);
            FatalError("allocate", nullptr);
        },
        testing::ExitedWithCode(FatalStatus), "");
    // A null path is left out here too, so the period follows the verb directly.
    EXPECT_EQ(ReadHostFile(file), "\n\atresyn: Can not allocate. Cannot allocate memory (12).");
}

} // namespace
