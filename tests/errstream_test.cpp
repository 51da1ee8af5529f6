// The error stream's buffering: a line at a time as on a terminal, fully
// otherwise, and what writes it out in each mode; the same bytes either way;
// nothing lost at a fatal exit or an ending signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "console/report.h"
#include "tests/e2e.h"
#include "tests/fixture.h"
#include "tests/twodrives.h"
#include "platform/libc.h"
#include "platform/os.h"

using namespace std::string_literals;

namespace {

int64_t FakeMs;
int64_t FakeClock()
{
    return FakeMs;
}

// The stream in memory, buffered as mode says, on a clock the test moves.
// Shown() is what has been written out so far.
class ErrStreamTest : public ::testing::Test {
protected:
    std::optional<ErrCapture> capture;

    void Open(ErrBufferMode mode)
    {
        capture.reset();
        capture.emplace();
        SetErrBuffering(mode);
    }
    void SetUp() override
    {
        FakeMs = 1000;
        SetErrTestClock(FakeClock);
    }
    void TearDown() override
    {
        capture.reset();
        SetErrTestClock(nullptr);
    }
    std::string Shown() const { return capture ? capture->Flushed() : std::string(); }
};

TEST_F(ErrStreamTest, WhatWritesTheStreamOutInEachMode)
{
    struct Case {
        const char* what;
        std::function<void()> act;
        bool byLine; // written out on a terminal
        bool full;   // written out on a pipe
    };
    const Case cases[] = {
        {"a text without a line end", [] { ErrPuts("abc"); }, false, false},
        {"a line end", [] { ErrPuts("abc\n"); }, true, false},
        {"ErrFlushLine", [] { ErrFlushLine(); }, true, false},
        {"ErrFlush", [] { ErrFlush(); }, true, true},
        {"a wait for a small copy", [] { ErrFlushBeforeWait(ErrLongWaitBytes - 1); }, true, false},
        {"a wait for a long copy", [] { ErrFlushBeforeWait(ErrLongWaitBytes); }, true, true},
        {"ErrFlushIfStale at 199 ms",
         [] {
             FakeMs += 199;
             ErrFlushIfStale();
         },
         false, false},
        {"ErrFlushIfStale at 200 ms",
         [] {
             FakeMs += 200;
             ErrFlushIfStale();
         },
         false, true}, // a terminal's text does not age: its line end sends it
        {"a write at 200 ms",
         [] {
             FakeMs += 200;
             ErrPuts("x");
         },
         false, true},
        {"a line end at 200 ms",
         [] {
             FakeMs += 200;
             ErrFlushLine();
         },
         true, true},
    };
    for (const Case& c : cases) {
        for (ErrBufferMode mode : {ErrByLine, ErrFull}) {
            SCOPED_TRACE(std::string(c.what) + (mode == ErrByLine ? ", terminal" : ", pipe"));
            Open(mode);
            ErrPuts("pending ");
            c.act();
            bool out = mode == ErrByLine ? c.byLine : c.full;
            EXPECT_EQ(Shown().rfind("pending ", 0) == 0, out) << Shown();
            ErrFlush();
            EXPECT_EQ(Shown().rfind("pending ", 0), 0u);
        }
    }
}

// A line end on a terminal sends the text up to it; the rest waits.
TEST_F(ErrStreamTest, OnATerminalALineEndSendsTheTextUpToIt)
{
    Open(ErrByLine);
    ErrPuts("one\ntwo");
    EXPECT_EQ(Shown(), "one\n");
    ErrPrintf(" %d\nthree", 2);
    EXPECT_EQ(Shown(), "one\ntwo 2\n");
    ErrFlushLine();
    EXPECT_EQ(Shown(), "one\ntwo 2\nthree");
}

// More than the buffer holds goes out as it fills, also with no line end,
// and a long formatted text is written whole.
TEST_F(ErrStreamTest, AFullBufferIsWrittenOutAndLongTextsStayWhole)
{
    Open(ErrFull);
    std::string big(200000, 'b');
    ErrWrite(big.data(), big.size());
    EXPECT_GT(Shown().size(), 100000u);
    EXPECT_LT(Shown().size(), big.size());
    std::string path(10000, 'p');
    ErrPrintf("[%s]", path.c_str());
    ErrFlush();
    EXPECT_EQ(Shown(), big + "[" + path + "]");
}

// A run of the console's calls gives the same bytes in both modes.
TEST_F(ErrStreamTest, TheBytesAreTheSameInBothModes)
{
    auto run = [] {
        ErrPuts("E:\\a ==> D:\\a");
        ErrFlushBeforeWait(10);
        ErrPuts(" created");
        ErrPutc('\n');
        ErrFlushLine();
        FakeMs += 500;
        ErrPrintf("\rScanned %u", 1000u);
        ErrFlushLine();
        ErrWrite("\0\b", 2);
        ErrFlushIfStale();
        ErrPuts("\n\atresyn: end");
        ErrFlush();
    };
    Open(ErrByLine);
    run();
    std::string byLine = Shown();
    Open(ErrFull);
    run();
    EXPECT_EQ(Shown(), byLine);
    EXPECT_EQ(byLine, "E:\\a ==> D:\\a created\n\rScanned 1000\0\b\n\atresyn: end"s);
}

// --- Ends of the process, with the real standard error stream --------------

struct ChildEnd {
    std::string console;
    bool sawNothingEarly = false; // nothing had arrived when the child was ready
    int status = -1;
    int signal = 0;
};

// Runs body in a child whose standard error is a pipe (so fully buffered)
// and which has the program's start-up done. body writes, then calls ready
// when it waits: the parent then checks that nothing has arrived yet, and
// sends sig (0: none).
ChildEnd RunChild(const std::function<void(const std::function<void()>& ready)>& body, int sig)
{
    ChildEnd end;
    int console[2], readyPipe[2];
    if (pipe(console) != 0 || pipe(readyPipe) != 0) return end;
    pid_t pid = fork();
    if (pid == 0) {
        close(console[0]);
        close(readyPipe[0]);
        dup2(console[1], STDERR_FILENO);
        close(console[1]);
        ResetChildSignals();
        StartPlatform();
        body([&] {
            if (write(readyPipe[1], "r", 1) != 1) _exit(120);
            for (;;)
                pause();
        });
        _exit(121);
    }
    close(console[1]);
    close(readyPipe[1]);
    char r;
    if (read(readyPipe[0], &r, 1) == 1) {
        struct pollfd fd = {console[0], POLLIN, 0};
        end.sawNothingEarly = poll(&fd, 1, 0) == 0;
        if (sig) kill(pid, sig);
    }
    char chunk[4096];
    ssize_t n;
    while ((n = read(console[0], chunk, sizeof chunk)) > 0)
        end.console.append(chunk, static_cast<size_t>(n));
    close(console[0]);
    close(readyPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) end.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    return end;
}

TEST(ErrStreamEnd, AnEndingSignalWritesOutWhatIsBuffered)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        ChildEnd end = RunChild(
            [](const std::function<void()>& ready) {
                ErrPuts("E:\\a ==> D:\\a created\n");
                ErrPuts("E:\\b ==> D:\\b");
                ready();
            },
            sig);
        EXPECT_TRUE(end.sawNothingEarly);
        EXPECT_EQ(end.signal, sig);
        EXPECT_EQ(end.console, "E:\\a ==> D:\\a created\nE:\\b ==> D:\\b");
    }
}

TEST(ErrStreamEnd, AFatalErrorAndAPlainExitWriteOutWhatIsBuffered)
{
    ChildEnd fatal = RunChild(
        [](const std::function<void()>&) {
            ErrPuts("E:\\a ==> D:\\a");
            Fatal("Can not %s", "go on");
        },
        0);
    EXPECT_EQ(fatal.status, FatalStatus);
    EXPECT_EQ(fatal.console, "E:\\a ==> D:\\a\n\atresyn: Can not go on");

    ChildEnd plain = RunChild(
        [](const std::function<void()>&) {
            ErrPuts("no line end");
            exit(7);
        },
        0);
    EXPECT_EQ(plain.status, 7);
    EXPECT_EQ(plain.console, "no line end");
}

// An ending signal while a text waits for room, the buffer full and the
// reader away: the text that waited goes out after the buffer, so a line's
// end (the verdict of a file already made) is not lost.
TEST(ErrStreamEnd, AnEndingSignalWhileATextWaitsForRoomWritesItToo)
{
    int console[2];
    ASSERT_EQ(pipe(console), 0);
    fcntl(console[1], F_SETPIPE_SZ, 4096);
    const std::string fill(65536, 'f');
    pid_t pid = fork();
    if (pid == 0) {
        close(console[0]);
        dup2(console[1], STDERR_FILENO);
        close(console[1]);
        ResetChildSignals();
        StartPlatform();
        ErrPuts(fill.c_str()); // the buffer, full
        ErrPuts(" created\n"); // waits: the pipe takes a page of it
        _exit(121);
    }
    close(console[1]);
    // Blocked waiting for room, a while in a row.
    const std::string polling = std::to_string(SYS_ppoll) + " ";
    for (int blockedFor = 0; blockedFor < 100; usleep(1000)) {
        std::string call = ReadHostFile("/proc/" + std::to_string(pid) + "/syscall");
        blockedFor = call.rfind(polling, 0) == 0 ? blockedFor + 1 : 0;
    }
    kill(pid, SIGTERM);
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(console[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(console[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(text, fill + " created\n");
}

// --- End to end ---------------------------------------------------------------

constexpr int64_t Then = 1600000000;

class ConsoleRun : public TwoDrives {
protected:
    RunSpec Spec(const std::vector<std::string>& args) const { return TwoDriveSpec(args); }
};

// The same run gives the same console bytes on a terminal and on a pipe:
// file lines, traces, questions answered, an escaped name.
TEST_F(ConsoleRun, TheConsoleIsTheSameOnATerminalAndOnAPipe)
{
    WriteHostFile(E("src/a.txt"), "a", Then);
    WriteHostFile(E("src/b\x1b.txt"), "b", Then);
    WriteHostFile(E("src/d.txt"), "new", Then);
    WriteHostFile(E("src/sub/c.txt"), "c", Then);
    std::vector<std::string> consoles;
    for (bool onTerminal : {false, true}) {
        SCOPED_TRACE(onTerminal ? "terminal" : "pipe");
        std::filesystem::remove_all(D("out"));
        WriteHostFile(D("out/d.txt"), "newer", Then + 100);
        RunSpec spec = Spec({"-D", "-r", "-R", "E:\\src\\*", "D:\\out\\"});
        spec.consoleOnTerminal = onTerminal;
        spec.keys = {{"Overwrite (y/n/q) ? ", "n"},
                     {"Make destination directories (y/n/q) ? ", "y"}};
        RunResult r = RunTresyn(spec);
        EXPECT_TRUE(r.keysMatched) << r.console;
        EXPECT_EQ(r.status, 0) << r.console;
        EXPECT_EQ(ReadHostFile(D("out/sub/c.txt")), "c");
        consoles.push_back(r.console);
    }
    EXPECT_EQ(consoles[0], consoles[1]);
    EXPECT_NE(consoles[0].find("E:\\src\\b?x1b.txt ==> D:\\out\\b?x1b.txt created\n"),
              std::string::npos)
        << consoles[0];
}

// A log that a reader follows (standard error a pipe): while a long copy
// holds the run, every line before it and its own line have arrived; the
// run is then ended by SIGTERM and nothing more was held back.
TEST_F(ConsoleRun, AReaderOfTheLogSeesTheLinesWhileACopyHoldsTheRun)
{
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        std::string name = "f" + std::to_string(100 + i);
        WriteHostFile(E("src/" + name), name, Then);
        expected += "E:\\src\\" + name + " ==> D:\\out\\" + name + " created\n";
    }
    expected += "E:\\src\\zbig ==> D:\\out\\zbig";
    // Big enough to count as a long copy; the run is held where it starts.
    WriteHostFile(E("src/zbig"), std::string(2 << 20, 'z'), Then);

    RunSpec spec = Spec({"-m", "-R", "E:\\src\\f*", "E:\\src\\zbig", "D:\\out\\"});
    spec.hooked = true;
    spec.args.insert(spec.args.begin(), {"--pause-at", "DosCopy", "51"});
    std::string seenWhileHeld;
    KeyStep step;
    step.waitFor = "==> D:\\out\\zbig";
    step.atPause = true;
    step.action = [&](int pid) {
        kill(pid, SIGSTOP);
        seenWhileHeld = "held";
        kill(pid, SIGTERM);
        kill(pid, SIGCONT);
    };
    spec.keys = {step};
    RunResult r = RunTresyn(spec);
    EXPECT_TRUE(r.keysMatched) << r.console;
    EXPECT_EQ(seenWhileHeld, "held");
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.console, expected);
}

// On a terminal the scan's progress display, which ends in no line feed,
// reaches the screen while the scan goes on, not with the next text: the
// scan is held at its second directory search until the display has come.
TEST_F(ConsoleRun, OnATerminalTheScanProgressShowsWhileTheScanGoesOn)
{
    for (int i = 0; i < 1100; ++i)
        WriteHostFile(E("src/f" + std::to_string(10000 + i)), "f", Then);
    WriteHostFile(E("src/sub/g"), "g", Then);
    RunSpec spec = Spec({"-v", "-r", "-R", "-m", "E:\\src\\*", "D:\\out\\"});
    spec.hooked = true;
    spec.args.insert(spec.args.begin(), {"--scan-pause-at", "DosFindFirst", "2"});
    spec.consoleOnTerminal = true;
    KeyStep step;
    step.waitFor = "\rScanned 1000 files/directories";
    step.atPause = true;
    step.signal = SIGUSR1;
    spec.keys = {step};
    spec.timeoutMs = 20000; // only a display held back waits that long
    RunResult r = RunTresyn(spec);
    EXPECT_TRUE(r.keysMatched) << r.console.substr(0, 200);
    EXPECT_EQ(r.status, 0);
    std::string screen = ScreenText(r.console);
    EXPECT_EQ(screen.substr(0, screen.find(" in ")), "Scanned 1105 files/directories");
    EXPECT_EQ(ReadHostFile(D("out/sub/g")), "g");
}

// Runs tresyn (args, on the fixture's drive map, in dest) with standard
// error a pipe that nobody reads until it is full and the run waits to
// write; then sends sig, reads what the pipe gets to the end, and returns
// it; *signal is what ended the run.
std::string RunIntoFullPipe(const RunSpec& spec, int sig, int* signal)
{
    int console[2];
    if (pipe(console) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(console[1], STDERR_FILENO);
        close(console[0]);
        if (chdir(spec.cwd.c_str()) != 0) _exit(126);
        ResetChildSignals();
        setenv("TRESYN_DRIVES", spec.drives->c_str(), 1);
        std::vector<char*> argv = {const_cast<char*>(TresynBinary())};
        for (const std::string& arg : spec.args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(console[1]);
    // Full is when the writer stays blocked writing: a pipe counts pages,
    // so one whose slots hold small writes is full long before its byte
    // size is queued, and no byte count tells it.
    std::string waiting = std::to_string(SYS_write) + " ",
                polling = std::to_string(SYS_ppoll) + " ";
    int blockedFor = 0; // checks in a row that found it blocked
    for (bool ended = false; !ended && blockedFor < 200;) {
        std::string call = ReadHostFile("/proc/" + std::to_string(pid) + "/syscall");
        bool blocked = call.rfind(waiting, 0) == 0 || call.rfind(polling, 0) == 0;
        blockedFor = blocked ? blockedFor + 1 : 0;
        ended = waitpid(pid, nullptr, WNOHANG) != 0;
        usleep(1000);
    }
    kill(pid, sig);
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(console[0], chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(console[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    *signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return text;
}

// An ending signal while the run waits to write to a full pipe: the log
// still has, once, the line of every file the run copied.
TEST_F(ConsoleRun, AnEndingSignalAtAFullPipeLosesNoLineAndWritesNoneTwice)
{
    const std::string pad(20, 'n'); // a line that fits in 80 columns
    for (int i = 0; i < 3000; ++i)
        WriteHostFile(E("src/" + pad + std::to_string(10000 + i)), "x", Then);
    MakeHostDirs(D("out"));
    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        std::filesystem::remove_all(D("out"));
        MakeHostDirs(D("out"));
        int signal = 0;
        std::string log =
            RunIntoFullPipe(Spec({"-j", jobs, "-R", "E:\\src\\*", "D:\\out\\"}), SIGTERM, &signal);
        EXPECT_EQ(signal, SIGTERM);
        const std::string start = "E:\\src\\" + pad;
        std::set<std::string> lines;
        size_t at = 0;
        for (size_t end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
            std::string line = log.substr(at, end - at);
            EXPECT_TRUE(lines.insert(line).second) << "twice: " << line;
            EXPECT_EQ(line.rfind(start, 0), 0u) << line;
        }
        // A stale buffer is written out before its line ends, so the signal
        // may find a line whose line feed is still to come: what follows the
        // last one is the line the run was writing, as far as it got.
        if (at < log.size()) {
            std::string last = log.substr(at);
            EXPECT_TRUE(lines.insert(last).second) << "twice: " << last;
            EXPECT_EQ(start.compare(0, last.size(), last, 0, start.size()), 0) << last;
        }
        size_t copied = 0;
        std::vector<std::string> unlogged;
        for (const std::string& name : ListHostTree(D("out"))) {
            ++copied;
            std::string line = "E:\\src\\" + name + " ==> D:\\out\\" + name + " created";
            if (lines.count(line) == 0) unlogged.push_back(name);
        }
        EXPECT_EQ(unlogged.size(), 0u) << "no line for " << (unlogged.empty() ? "" : unlogged[0]);
        EXPECT_GT(copied, 0u);
        EXPECT_LT(copied, 3000u) << "the run ended before the pipe was full";
    }
}

} // namespace
