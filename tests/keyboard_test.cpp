// The keyboard on a pseudo-terminal and on a pipe, and the signal handlers
// that restore the terminal and remove a held temporary file.
//
// The code under test runs in a child process; it reports what it sees, one
// line at a time, through a pipe. On a terminal, a waiter process in the
// middle plays the shell: it gives the child the foreground, continues it
// after a stop, and reports the terminal's mode after the child ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <vector>
#include <string>

#include "platform/held.h"
#include "platform/libc.h"
#include "platform/os.h"
#include "tests/e2e.h"
#include "tests/fixture.h"

namespace {

// Generous limit against a hung child; no test relies on timing.
constexpr int GuardMs = 10000;

void Report(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Report(int fd, const char* format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0 && write(fd, line, static_cast<size_t>(n)) < 0) _exit(99);
}

std::string ReadLine(int fd)
{
    std::string line;
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, GuardMs) <= 0) return line + "(no answer)";
        char ch;
        ssize_t n = read(fd, &ch, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return line + "(end)";
        if (ch == '\n') return line;
        line += ch;
    }
}

void WriteText(int fd, const std::string& text)
{
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Everything the terminal shows until the last process on it is gone.
std::string DrainTerminal(int master)
{
    std::string shown;
    for (;;) {
        struct pollfd pfd = {master, POLLIN, 0};
        if (poll(&pfd, 1, GuardMs) <= 0) return shown;
        char buffer[256];
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) return shown;
        shown.append(buffer, static_cast<size_t>(n));
    }
}

std::string ModeText(int fd)
{
    struct termios mode;
    if (tcgetattr(fd, &mode) != 0) return "(no terminal)";
    char text[64];
    snprintf(text, sizeof text, "echo=%d icanon=%d isig=%d", (mode.c_lflag & ECHO) ? 1 : 0,
             (mode.c_lflag & ICANON) ? 1 : 0, (mode.c_lflag & ISIG) ? 1 : 0);
    return text;
}

// The waiter's side: runs body in a process group of its own in the
// foreground of the terminal, reports each stop and continues the body,
// and at the end reports how it ended and the terminal's mode.
[[noreturn]] void RunWaiter(int reportFd, const std::function<void(int)>& body)
{
    int sync[2];
    if (pipe(sync) != 0) _exit(98);
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        char go;
        close(sync[1]);
        if (read(sync[0], &go, 1) != 1) _exit(97);
        ResetChildSignals();
        body(reportFd);
        _exit(0);
    }
    setpgid(child, child);
    tcsetpgrp(STDIN_FILENO, child);
    if (write(sync[1], "g", 1) != 1) _exit(96);
    for (;;) {
        int status;
        if (waitpid(child, &status, WUNTRACED) < 0) _exit(95);
        if (WIFSTOPPED(status)) {
            Report(reportFd, "stopped %s\n", ModeText(STDIN_FILENO).c_str());
            kill(child, SIGCONT);
            // The child puts its mode back once it runs again.
            for (int i = 0; i < GuardMs / 10 && ModeText(STDIN_FILENO).rfind("echo=1", 0) == 0; ++i)
                usleep(10000);
            Report(reportFd, "continued %s\n", ModeText(STDIN_FILENO).c_str());
            continue;
        }
        Report(reportFd, "end exit=%d signal=%d %s\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
               WIFSIGNALED(status) ? WTERMSIG(status) : 0, ModeText(STDIN_FILENO).c_str());
        _exit(0);
    }
}

struct TerminalRun {
    pid_t pid = -1;
    int master = -1;
    int report = -1;
};

TerminalRun StartOnTerminal(const std::function<void(int)>& body)
{
    TerminalRun run;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return run;
    run.pid = forkpty(&run.master, nullptr, nullptr, nullptr);
    if (run.pid == 0) {
        close(pipeFds[0]);
        RunWaiter(pipeFds[1], body);
    }
    close(pipeFds[1]);
    run.report = pipeFds[0];
    return run;
}

// Ends a terminal run: what the terminal showed, and the waiter reaped.
std::string FinishTerminal(TerminalRun& run)
{
    std::string shown = DrainTerminal(run.master);
    int status;
    waitpid(run.pid, &status, 0);
    close(run.master);
    close(run.report);
    return shown;
}

// Runs body in a child whose standard input is stdinFd; returns the child
// and leaves the read end of its report pipe in *report.
pid_t StartWithInput(int stdinFd, int* report, const std::function<void(int)>& body)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        dup2(stdinFd, STDIN_FILENO);
        ResetChildSignals();
        body(pipeFds[1]);
        _exit(0);
    }
    close(pipeFds[1]);
    *report = pipeFds[0];
    return pid;
}

} // namespace

TEST(KeyboardTest, TerminalKeysWithoutEchoAndModeRestoredAtExit)
{
    TerminalRun run = StartOnTerminal([](int out) {
        Report(out, "start %d\n", KbdKeyWaiting());
        Report(out, "mode %s\n", ModeText(STDIN_FILENO).c_str());
        int waiting = 0;
        for (int i = 0; i < GuardMs / 10 && !waiting; ++i) {
            waiting = KbdKeyWaiting();
            if (!waiting) usleep(10000);
        }
        Report(out, "waiting %d\n", waiting);
        for (int i = 0; i < 9; ++i)
            Report(out, "key %d\n", KbdReadKey());
        Report(out, "after %d\n", KbdKeyWaiting());
        ExitProcess(0);
    });
    ASSERT_GT(run.pid, 0);
    EXPECT_EQ(ReadLine(run.report), "start 0");
    EXPECT_EQ(ReadLine(run.report), "mode echo=0 icanon=0 isig=1");
    WriteText(run.master, "y");
    EXPECT_EQ(ReadLine(run.report), "waiting 1");
    EXPECT_EQ(ReadLine(run.report), "key 121");

    struct Case {
        const char* typed;
        std::vector<std::string> keys;
    } cases[] = {
        {"\x1b", {"key 27"}},                  // Esc alone
        {"\x1b[A", {"key 224", "key 193"}},    // cursor up
        {"\x1b[1;5C", {"key 224", "key 195"}}, // Ctrl and cursor right
        {"\x1bOP", {"key 224", "key 208"}},    // F1
        {"N", {"key 78"}},
    };
    for (const Case& c : cases) {
        WriteText(run.master, c.typed);
        for (const std::string& key : c.keys)
            EXPECT_EQ(ReadLine(run.report), key) << c.typed + 1;
    }
    EXPECT_EQ(ReadLine(run.report), "after 0"); // nothing of a sequence left over
    EXPECT_EQ(ReadLine(run.report), "end exit=0 signal=0 echo=1 icanon=1 isig=1");
    std::string shown = FinishTerminal(run);
    EXPECT_EQ(shown.find_first_of("yN"), std::string::npos) << "echoed: " << shown;
}

TEST(KeyboardTest, StopGivesTheTerminalBackAndContinueTakesItAgain)
{
    TerminalRun run = StartOnTerminal([](int out) {
        StartPlatform();
        int waiting = KbdKeyWaiting();
        Report(out, "start %d %s\n", waiting, ModeText(STDIN_FILENO).c_str());
        Report(out, "key %d\n", KbdReadKey());
        ExitProcess(0);
    });
    ASSERT_GT(run.pid, 0);
    EXPECT_EQ(ReadLine(run.report), "start 0 echo=0 icanon=0 isig=1");
    WriteText(run.master, "\x1a"); // Ctrl-Z
    EXPECT_EQ(ReadLine(run.report), "stopped echo=1 icanon=1 isig=1");
    EXPECT_EQ(ReadLine(run.report), "continued echo=0 icanon=0 isig=1");
    WriteText(run.master, "x");
    EXPECT_EQ(ReadLine(run.report), "key 120");
    EXPECT_EQ(ReadLine(run.report), "end exit=0 signal=0 echo=1 icanon=1 isig=1");
    std::string shown = FinishTerminal(run);
    EXPECT_EQ(shown.find('x'), std::string::npos) << "echoed: " << shown;
}

TEST(KeyboardTest, CtrlCRemovesTheTempFileAndRestoresTheTerminal)
{
    TempDir tmp;
    std::string temp = tmp / "held.tmp";
    WriteHostFile(temp, "partial");
    TerminalRun run = StartOnTerminal([&tmp](int out) {
        StartPlatform();
        KbdKeyWaiting();
        HoldTempFile(open(tmp.Path().c_str(), O_PATH | O_DIRECTORY), "held.tmp");
        Report(out, "ready\n");
        for (;;)
            KbdReadKey();
    });
    ASSERT_GT(run.pid, 0);
    EXPECT_EQ(ReadLine(run.report), "ready");
    WriteText(run.master, "\x03"); // Ctrl-C
    EXPECT_EQ(ReadLine(run.report), "end exit=-1 signal=2 echo=1 icanon=1 isig=1");
    FinishTerminal(run);
    EXPECT_FALSE(HostExists(temp));
}

// Not a terminal: no key is ever waiting, bytes come one by one without
// read-ahead (the rest stays in the pipe), and the end gives KbdNoKey.
TEST(KeyboardTest, StreamInputGivesItsBytesThenNoKey)
{
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    WriteText(input[1], "yn\x1b[A");
    close(input[1]);
    int report = -1;
    pid_t pid = StartWithInput(input[0], &report, [](int out) {
        Report(out, "waiting %d\n", KbdKeyWaiting());
        int first = KbdReadKey();
        int second = KbdReadKey();
        Report(out, "keys %d %d\n", first, second);
        char rest[16];
        ssize_t n = read(STDIN_FILENO, rest, sizeof rest);
        Report(out, "rest %zd\n", n);
        int end1 = KbdReadKey();
        int end2 = KbdReadKey();
        Report(out, "end %d %d waiting %d\n", end1, end2, KbdKeyWaiting());
    });
    close(input[0]);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ReadLine(report), "waiting 0");
    EXPECT_EQ(ReadLine(report), "keys 121 110");
    EXPECT_EQ(ReadLine(report), "rest 3");
    EXPECT_EQ(ReadLine(report), "end -1 -1 waiting 0");
    int status;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(report);
}

// Directories made ahead are removed by an ending signal through the
// handles they were made in: one whose name the owner of the destination
// turned into a link to a directory outside (after moving the made one
// aside) leads nowhere, and a name taken over by another directory is
// left alone.
TEST(KeyboardTest, EndingSignalRemovesMadeDirectoriesOnlyWhereTheyWereMade)
{
    TempDir tmp;
    MakeHostDirs(tmp / "dest");
    MakeHostDirs(tmp / "elsewhere/sub");
    int report = -1;
    pid_t pid = StartWithInput(STDIN_FILENO, &report, [&](int out) {
        StartPlatform();
        unsetenv("TRESYN_DRIVES");
        ResetDriveMap();
        bool ok = true;
        for (const char* dir : {"dest/made", "dest/made/sub", "dest/taken", "dest/taken/sub"}) {
            int held = -1;
            ok = ok && MakeDirectoryAhead(("C:" + (tmp / dir)).c_str(), nullptr, &held) == 0;
        }
        Report(out, ok ? "ready\n" : "failed\n");
        for (;;)
            pause();
    });
    ASSERT_GT(pid, 0);
    ASSERT_EQ(ReadLine(report), "ready");
    // The owner of dest swaps names while the run goes on.
    ASSERT_EQ(rename((tmp / "dest/made").c_str(), (tmp / "dest/aside").c_str()), 0);
    ASSERT_EQ(symlink("../elsewhere", (tmp / "dest/made").c_str()), 0);
    ASSERT_EQ(rmdir((tmp / "dest/taken/sub").c_str()), 0);
    ASSERT_EQ(rmdir((tmp / "dest/taken").c_str()), 0);
    MakeHostDirs(tmp / "dest/taken/sub");
    kill(pid, SIGTERM);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_TRUE(HostExists(tmp / "elsewhere/sub"));
    EXPECT_TRUE(HostExists(tmp / "dest/made"));       // the link
    EXPECT_FALSE(HostExists(tmp / "dest/aside/sub")); // made by the run, where it was made
    EXPECT_TRUE(HostExists(tmp / "dest/taken/sub"));
    close(report);
}

// An ending signal removes the held temporary file, and only while it is
// held, and the process ends by that same signal.
TEST(KeyboardTest, EndingSignalRemovesTheHeldTempFile)
{
    struct Case {
        int sig;
        bool released;
    } cases[] = {
        {SIGTERM, false},
        {SIGHUP, false},
        {SIGINT, false},
        {SIGTERM, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("signal " + std::to_string(c.sig) + (c.released ? ", released" : ""));
        TempDir tmp;
        std::string temp = tmp / "copy.tmp";
        WriteHostFile(temp, "partial");
        int report = -1;
        pid_t pid = StartWithInput(STDIN_FILENO, &report, [&](int out) {
            StartPlatform();
            int held = HoldTempFile(open(tmp.Path().c_str(), O_PATH | O_DIRECTORY), "copy.tmp");
            if (c.released) ReleaseHeld(held);
            Report(out, "ready\n");
            for (;;)
                pause();
        });
        ASSERT_GT(pid, 0);
        EXPECT_EQ(ReadLine(report), "ready");
        kill(pid, c.sig);
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, c.sig);
        EXPECT_EQ(HostExists(temp), c.released);
        close(report);
    }
}
