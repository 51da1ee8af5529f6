// The progress of a long copy or comparison: its text and where it is cut,
// the bytes it writes and takes back on a terminal (never on a pipe), the
// records the copy service and the comparison fill, and whole runs of a
// slowed-down build through a pseudo-terminal.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "console/conout.h"
#include "console/copyprogress.h"
#include "copy/compare.h"
#include "copy/copystate.h"
#include "platform/libc.h"
#include "platform/os.h"
#include "platform/settings.h"
#include "tests/e2e.h"
#include "tests/fixture.h"

namespace {

constexpr int64_t Second = 1000000000;

// --- The text ------------------------------------------------------------

TEST(CopyProgressText, PercentageRateAndWhatFits)
{
    constexpr uint64_t G = 1000000000;
    struct Case {
        uint64_t done, total;
        int64_t elapsedNs;
        size_t room;
        const char* text;
    } cases[] = {
        {420000000, G, 5 * Second, 79, " 42%  84 MB/s"},
        {420000000, G, 5 * Second, 13, " 42%  84 MB/s"}, // exactly fits
        {420000000, G, 5 * Second, 12, " 42%"},          // the rate left out
        {420000000, G, 5 * Second, 4, " 42%"},
        {420000000, G, 5 * Second, 3, ""}, // nothing fits
        {420000000, G, 5 * Second, 0, ""},
        {999, 2000, Second, 79, " 49%  999 B/s"},
        {1500, 3000, Second, 79, " 50%  1 kB/s"},
        {2500 * G / 1000, 10 * G, Second, 79, " 25%  2 GB/s"},
        {5 * G, 5 * G, 2 * Second, 79, " 100%  2 GB/s"},
        {6 * G, 5 * G, 2 * Second, 79, " 100%  3 GB/s"},   // grew meanwhile
        {(1ull << 60) - 1, 1ull << 60, Second, 4, " 99%"}, // never 100% before the end
        {0, 100, Second, 79, " 0%  0 B/s"},
        {42, 100, 0, 79, " 42%"}, // no time yet: no rate
        {42, 0, Second, 79, ""},  // nothing to measure against
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char text[32];
        size_t length = FormatCopyProgress(text, sizeof text, c.done, c.total, c.elapsedNs, c.room);
        EXPECT_EQ(std::string(text), c.text);
        EXPECT_EQ(length, std::string(c.text).size());
    }
}

TEST(CopyProgressText, NeverPastTheBuffer)
{
    char text[5];
    EXPECT_EQ(FormatCopyProgress(text, sizeof text, 42, 100, Second, 79), 4u);
    EXPECT_EQ(std::string(text), " 42%");
    EXPECT_EQ(FormatCopyProgress(text, 4, 42, 100, Second, 79), 0u);
    EXPECT_EQ(std::string(text), "");
}

// --- On the stream -------------------------------------------------------

int64_t FakeNow = 0;
int64_t FakeClock()
{
    return FakeNow;
}

// The console stream in memory, taken for a terminal, and a clock the test
// moves.
class CopyProgressDisplay : public ::testing::Test {
protected:
    ErrCapture console;

    void SetUp() override
    {
        ResetConsole();
        ResetCopyProgress();
        SetErrTerminal(1);
        FakeNow = 100 * Second;
        SetTestMonotonicClock(FakeClock);
    }
    void TearDown() override
    {
        ResetCopyProgress();
        SetTestMonotonicClock(nullptr);
        SetErrTerminal(-1);
    }
    std::string Out() { return console.Text(); }
    // Writes text through the console writer.
    void Line(const std::string& text) { ConPuts(text.c_str()); }
};

TEST_F(CopyProgressDisplay, ShownAfterASecondRewrittenAndTakenBack)
{
    Line("E:\\a ==> D:\\a");
    const uint16_t column = ConColumn;
    int64_t start = FakeNow;
    const uint64_t total = 1000000000;

    FakeNow = start + Second; // not more than a second yet
    ShowCopyProgress(100000000, total, start);
    EXPECT_EQ(Out(), "E:\\a ==> D:\\a");

    FakeNow = start + 2 * Second;
    ShowCopyProgress(420000000, total, start);
    std::string first = " 42%  210 MB/s";
    EXPECT_EQ(Out(), "E:\\a ==> D:\\a" + first);
    EXPECT_EQ(ConColumn, column);

    // Too soon after the last display: nothing.
    FakeNow += CopyProgressIntervalNs - 1;
    ShowCopyProgress(500000000, total, start);
    EXPECT_EQ(Out(), "E:\\a ==> D:\\a" + first);

    // A shorter text: the old one backed over, the new one, its leftover
    // end blanked.
    FakeNow = start + 10 * Second;
    ShowCopyProgress(900000000, total, start);
    std::string second = " 90%  90 MB/s";
    std::string redraw = std::string(first.size(), '\b') + second + " \b";
    EXPECT_EQ(Out(), "E:\\a ==> D:\\a" + first + redraw);

    EraseCopyProgress();
    std::string erase = std::string(second.size(), '\b') + std::string(second.size(), ' ') +
                        std::string(second.size(), '\b');
    EXPECT_EQ(Out(), "E:\\a ==> D:\\a" + first + redraw + erase);
    EXPECT_EQ(ConColumn, column);

    // The verdict then stands where it always does.
    Line(" created");
    ConBreak();
    EXPECT_EQ(ScreenText(Out()), "E:\\a ==> D:\\a created\n");

    // Erased once: a second erase writes nothing.
    std::string before = Out();
    EraseCopyProgress();
    EXPECT_EQ(Out(), before);
}

TEST_F(CopyProgressDisplay, TheSameTextIsNotWrittenAgain)
{
    Line("x");
    int64_t start = FakeNow;
    FakeNow += 2 * Second;
    ShowCopyProgress(50, 100, start);
    std::string once = Out();
    FakeNow += Second;
    ShowCopyProgress(50, 100, start + Second); // the same rate and percentage
    EXPECT_EQ(Out(), once);
}

TEST_F(CopyProgressDisplay, NothingWhenTheStreamIsNoTerminal)
{
    SetErrTerminal(0);
    Line("E:\\a ==> D:\\a");
    int64_t start = FakeNow;
    FakeNow += 5 * Second;
    ShowCopyProgress(1, 2, start);
    EraseCopyProgress();
    EXPECT_EQ(Out(), "E:\\a ==> D:\\a");
}

TEST_F(CopyProgressDisplay, ShortenedOrLeftOutBeforeColumn80)
{
    struct Case {
        uint16_t column;
        const char* shown;
    } cases[] = {
        {60, " 42%  42 MB/s"}, // ends at column 73
        {66, " 42%  42 MB/s"}, // ends at column 79, the last one allowed
        {67, " 42%"},
        {75, " 42%"},
        {76, ""},
        {79, ""},
        {100, ""}, // a line longer than the width
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        ResetCopyProgress();
        std::string before = Out();
        ConColumn = c.column;
        int64_t start = FakeNow - 10 * Second;
        ShowCopyProgress(420000000, 1000000000, start);
        EXPECT_EQ(Out(), before + c.shown);
        EXPECT_EQ(ConColumn, c.column);
        if (*c.shown) {
            EXPECT_LE(c.column + std::string(c.shown).size(), 79u);
        }
        EraseCopyProgress();
        FakeNow += Second;
    }
}

TEST_F(CopyProgressDisplay, AMovedColumnIsNotBackedOver)
{
    Line("E:\\a ==> D:\\a");
    int64_t start = FakeNow - 5 * Second;
    ShowCopyProgress(1, 2, start);
    std::string shown = Out();
    ASSERT_NE(shown, "E:\\a ==> D:\\a");
    // Something wrote through the writer meanwhile (it should not): the
    // progress is forgotten rather than backspaces written over that text.
    ConBreak();
    std::string broken = Out();
    EraseCopyProgress();
    EXPECT_EQ(Out(), broken);
}

TEST_F(CopyProgressDisplay, KeepsTheErrorNumber)
{
    Line("x");
    int64_t start = FakeNow - 5 * Second;
    SetErrorNumber(ENOSPC);
    ShowCopyProgress(1, 2, start);
    EXPECT_EQ(GetErrorNumber(), ENOSPC);
    EraseCopyProgress();
    EXPECT_EQ(GetErrorNumber(), ENOSPC);
}

// --- The records ---------------------------------------------------------

struct Seen {
    std::vector<uint64_t> done;
    uint64_t total = 0;
};
thread_local Seen* SeenNow = nullptr;

void Note(const CopyProgress& progress)
{
    SeenNow->done.push_back(progress.done.load());
    SeenNow->total = progress.total.load();
}

// Host files reached through drive C:, the host root.
class CopyProgressRecord : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("TRESYN_DRIVES");
        ResetDriveMap();
        ResetCopyState();
    }
    void TearDown() override
    {
        WatchCopies(nullptr);
        ResetCopyState();
    }
    std::string Drive(const std::string& rel) const { return "C:" + (dir / rel); }

    TempDir dir;
};

// Bytes done only grow, and end at the total.
void ExpectClimbsTo(const Seen& seen, uint64_t total)
{
    ASSERT_FALSE(seen.done.empty());
    for (size_t i = 1; i < seen.done.size(); ++i)
        EXPECT_LE(seen.done[i - 1], seen.done[i]);
    EXPECT_EQ(seen.done.back(), total);
    EXPECT_EQ(seen.total, total);
}

TEST_F(CopyProgressRecord, AWatchedCopyReportsEveryMebibyte)
{
    const uint64_t size = 5 * 1048576 + 1234;
    WriteHostFile(dir / "src", std::string(size, 'p'));
    Seen seen;
    SeenNow = &seen;
    CopyProgress progress;
    progress.onChunk = Note;
    WatchCopies(&progress);
    ASSERT_EQ(DosCopy(Drive("src").c_str(), Drive("dst").c_str(), DcpyExisting), 0u);
    ExpectClimbsTo(seen, size);
    EXPECT_GE(seen.done.size(), 6u); // chunks of at most 1 MiB
    EXPECT_EQ(progress.done.load(), size);
    EXPECT_EQ(ReadHostFile(dir / "dst").size(), size);

    // Unwatched, the record is left alone.
    WatchCopies(nullptr);
    seen = {};
    progress.done = 7;
    ASSERT_EQ(DosCopy(Drive("src").c_str(), Drive("dst2").c_str(), DcpyExisting), 0u);
    EXPECT_TRUE(seen.done.empty());
    EXPECT_EQ(progress.done.load(), 7u);
}

TEST_F(CopyProgressRecord, ASparseCopyReachesItsWholeSize)
{
    const off_t size = 8 * 1048576;
    WriteHostFile(dir / "src", "head");
    ASSERT_EQ(truncate((dir / "src").c_str(), size), 0);
    Seen seen;
    SeenNow = &seen;
    CopyProgress progress;
    progress.onChunk = Note;
    WatchCopies(&progress);
    ASSERT_EQ(DosCopy(Drive("src").c_str(), Drive("dst").c_str(), DcpyExisting), 0u);
    ExpectClimbsTo(seen, static_cast<uint64_t>(size));
}

TEST_F(CopyProgressRecord, EachThreadReportsIntoItsOwnRecord)
{
    const uint64_t size = 3 * 1048576;
    WriteHostFile(dir / "src", std::string(size, 'w'));
    CopyProgress mine, workers;
    WatchCopies(&mine);
    uint32_t code = 1;
    std::thread worker([&] {
        EXPECT_EQ(WatchedCopies(), nullptr); // a new thread starts unwatched
        WatchCopies(&workers);
        code = DosCopy(Drive("src").c_str(), Drive("dst").c_str(), DcpyExisting);
    });
    worker.join();
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(WatchedCopies(), &mine);
    EXPECT_EQ(workers.done.load(), size);
    EXPECT_EQ(workers.total.load(), size);
    EXPECT_EQ(mine.done.load(), 0u);
}

TEST_F(CopyProgressRecord, AComparisonReportsTheBytesCompared)
{
    const uint64_t size = 3 * 1048576 + 17;
    std::string content(size, 'c');
    WriteHostFile(dir / "a", content);
    WriteHostFile(dir / "b", content);
    Seen seen;
    SeenNow = &seen;
    CopyProgress progress;
    progress.onChunk = Note;
    WatchCopies(&progress);
    EXPECT_EQ(CompareFiles(Drive("a").c_str(), Drive("b").c_str()), XferSame);
    ExpectClimbsTo(seen, size);
    // 512, 1,024, ... 524,288 and then half mebibytes: one report a pass.
    EXPECT_EQ(seen.done.front(), 512u);
    EXPECT_EQ(seen.done.size(), 11u + 5u);
}

// --- Whole runs ----------------------------------------------------------

// A run of the slowed-down build, E: the sources and D: the destination:
// every chunk of a copy or comparison takes 150 ms, so an 8 MiB copy takes
// more than a second.
class CopyProgressRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        MakeHostDirs(tmp / "e");
        MakeHostDirs(tmp / "d");
    }
    RunSpec Spec(const std::vector<std::string>& args) const
    {
        RunSpec spec;
        spec.binary = SlowTresynBinary();
        spec.args = args;
        spec.drives = "E=" + (tmp / "e") + ";D=" + (tmp / "d");
        spec.cwd = tmp / "d";
        spec.timeoutMs = 60000;
        return spec;
    }
    TempDir tmp;
};

constexpr int64_t Then = 1600000000;
const std::string Big(8 * 1048576, 'b');

TEST_F(CopyProgressRun, ATerminalSeesThePercentageAndEndsWithTheUsualLines)
{
    WriteHostFile(tmp / "e/big.bin", Big, Then);
    WriteHostFile(tmp / "e/small.txt", "small", Then);
    const std::string usual =
        "E:\\big.bin ==> D:\\big.bin created\n"
        "E:\\small.txt ==> D:\\small.txt created\n";
    const std::vector<std::string> args = {"E:\\*", "D:\\"};

    // The error stream on a pipe (the keyboard still a terminal): the usual
    // bytes, not one more.
    RunSpec piped = Spec(args);
    piped.terminal = true;
    RunResult p = RunTresyn(piped);
    EXPECT_EQ(p.status, 0) << p.console;
    EXPECT_EQ(p.console, usual);
    EXPECT_EQ(ReadHostFile(tmp / "d/big.bin"), Big);

    unlink((tmp / "d/big.bin").c_str());
    unlink((tmp / "d/small.txt").c_str());

    // On the terminal: a percentage shows while the big file is copied, and
    // once its backspaces are applied the screen holds the usual lines.
    RunSpec shown = Spec(args);
    shown.consoleOnTerminal = true;
    RunResult t = RunTresyn(shown);
    EXPECT_EQ(t.status, 0) << t.console;
    EXPECT_NE(t.console.find("%  "), std::string::npos) << t.console;
    EXPECT_NE(t.console.find("B/s"), std::string::npos) << t.console;
    EXPECT_NE(t.console, usual);
    EXPECT_EQ(ScreenText(t.console), usual);
    // Only the big file's line had a progress: it is all before its verdict.
    EXPECT_LT(t.console.rfind('%'), t.console.find(" created"));
    EXPECT_EQ(ReadHostFile(tmp / "d/big.bin"), Big);
    EXPECT_EQ(HostMtime(tmp / "d/big.bin"), Then);
}

TEST_F(CopyProgressRun, AComparisonShowsItsProgressToo)
{
    const std::string content(2 * 1048576, 'c');
    WriteHostFile(tmp / "e/same.bin", content, Then);
    WriteHostFile(tmp / "d/same.bin", content, Then);
    RunSpec shown = Spec({"-c", "E:\\same.bin", "D:\\"});
    shown.consoleOnTerminal = true;
    RunResult t = RunTresyn(shown);
    EXPECT_EQ(t.status, 0) << t.console;
    EXPECT_NE(t.console.find('%'), std::string::npos) << t.console;
    EXPECT_EQ(ScreenText(t.console), "E:\\same.bin ==> D:\\same.bin OK\n");
}

// Two comparisons at once: the walker does the first while a worker does
// the second, which runs longer, so the walker reaches it while it is still
// under way. Each line shows its progress before its verdict.
TEST_F(CopyProgressRun, AWorkersComparisonShowsItsProgressOnItsLine)
{
    const std::string first(2 * 1048576, 'c');
    const std::string second(8 * 1048576, 'c');
    for (const std::string side : {"e/", "d/"}) {
        WriteHostFile(tmp / (side + "a.bin"), first, Then);
        WriteHostFile(tmp / (side + "b.bin"), second, Then);
    }
    RunSpec shown = Spec({"-c", "-j", "2", "E:\\*", "D:\\"});
    shown.consoleOnTerminal = true;
    RunResult t = RunTresyn(shown);
    EXPECT_EQ(t.status, 0) << t.console;
    EXPECT_EQ(ScreenText(t.console),
              "E:\\a.bin ==> D:\\a.bin OK\n"
              "E:\\b.bin ==> D:\\b.bin OK\n");
    size_t secondLine = t.console.find("E:\\b.bin");
    ASSERT_NE(secondLine, std::string::npos) << t.console;
    size_t percent = t.console.find('%', secondLine);
    EXPECT_NE(percent, std::string::npos) << t.console;
    EXPECT_LT(percent, t.console.find(" OK", secondLine)) << t.console;
}

// An ending signal while a progress shows takes it back as the verdict
// would, so what stays on the screen is the file's line as it was before
// the copy; with one thread and with workers.
TEST_F(CopyProgressRun, AnEndingSignalTakesTheProgressBack)
{
    // Long enough that the copy goes on for seconds after its first
    // display, so the signal comes while it runs however late.
    WriteHostFile(tmp / "e/a.bin", std::string(48 * 1048576, 'a'), Then);
    for (const char* jobs : {"-j1", ""}) {
        SCOPED_TRACE(jobs[0] ? jobs : "(workers)");
        RunSpec shown = Spec({"E:\\*", "D:\\"});
        if (jobs[0]) shown.args.insert(shown.args.begin(), jobs);
        shown.consoleOnTerminal = true;
        shown.keys = {{"%", "", SIGINT}};
        RunResult t = RunTresyn(shown);
        EXPECT_TRUE(t.keysMatched) << t.console;
        EXPECT_EQ(t.signal, SIGINT) << t.console;
        EXPECT_NE(t.console.find("B/s"), std::string::npos) << t.console;
        EXPECT_EQ(ScreenText(t.console), "E:\\a.bin ==> D:\\a.bin");
        EXPECT_EQ(ListHostTree(tmp / "d"), std::vector<std::string>{});
    }
}

TEST_F(CopyProgressRun, AKeyPressedDuringTheProgressOffersAbort)
{
    // Long enough that the copy goes on well after its first display.
    const std::string longer(12 * 1048576, 'a');
    WriteHostFile(tmp / "e/a.bin", longer, Then);
    WriteHostFile(tmp / "e/b.txt", "b", Then);
    RunSpec shown = Spec({"E:\\*", "D:\\"});
    shown.consoleOnTerminal = true;
    shown.keys = {{"%", "x"}, {"Abort (y/n/q) ? ", "y"}};
    RunResult t = RunTresyn(shown);
    EXPECT_TRUE(t.keysMatched) << t.console;
    EXPECT_EQ(t.status, 254) << t.console;
    EXPECT_EQ(ScreenText(t.console),
              "E:\\a.bin ==> D:\\a.bin created\n"
              " Abort (y/n/q) ? y\n");
    // The copy under way when the key came was finished; nothing after it.
    EXPECT_EQ(ReadHostFile(tmp / "d/a.bin"), longer);
    EXPECT_FALSE(HostExists(tmp / "d/b.txt"));
}

} // namespace
