/*
 * Starts a program under test in a child process with its standard streams on pipes or a
 * pseudo-terminal, then runs a single-threaded poll loop until the streams reach their end and the
 * child is reaped. Each pass of the loop first carries out the key steps whose cue is already in
 * the collected console text, then checks the time limit, then reads more. Console text therefore
 * both goes into the result and drives the next input. Everything the child needs is prepared
 * before the fork, and the parent drops its copies of the child's ends right after it.
 */
#include "tests/e2e.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

const char* TresynBinary()
{
    return TRESYN_BINARY;
}

const char* HookedBinary()
{
    return TRESYN_HOOKED_BINARY;
}

const char* SlowTresynBinary()
{
    return TRESYN_SLOW_BINARY;
}

// Replays the text with a write position per line. Neither \r nor \b erases anything; only a later
// character overwrites, so "abc\rX" gives "Xbc" and "50%\b\b\b   " gives an empty line.
std::string ScreenText(const std::string& console)
{
    std::vector<std::string> lines(1);
    size_t column = 0;
    for (char ch : console) {
        std::string& line = lines.back();
        if (ch == '\n') {
            lines.emplace_back();
            column = 0;
        } else if (ch == '\r') {
            column = 0;
        } else if (ch == '\b') {
            if (column > 0) --column;
        } else {
            if (column >= line.size()) line.resize(column + 1, ' ');
            line[column++] = ch;
        }
    }
    std::string screen;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string& line = lines[i];
        // For a line of blanks only, find_last_not_of returns npos, and npos + 1 wraps to 0, so
        // the whole line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        screen += line;
        if (i + 1 < lines.size()) screen += '\n';
    }
    return screen;
}

namespace {

// Inherited variables that the spec sets are left out, so no name appears twice with an old value
// first. The inherited TRESYN_DRIVES is dropped even when the spec has no drives, which keeps the
// caller's own map out of the run.
std::vector<std::string> BuildEnvironment(const RunSpec& spec)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("TRESYN_DRIVES=", 0) == 0) continue;
        bool replaced = false;
        for (const auto& [name, value] : spec.env)
            if (entry.rfind(name + "=", 0) == 0) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    if (spec.drives) env.push_back("TRESYN_DRIVES=" + *spec.drives);
    for (const auto& [name, value] : spec.env)
        env.push_back(name + "=" + value);
    return env;
}

// A write may take only part of the text, so it goes on from what was taken. An error other than
// EINTR ends it silently, as when the child has gone.
void WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Reads what is there; false once the descriptor has reached its end.
bool Drain(int fd, std::string* into)
{
    char buffer[65536];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        if (into) into->append(buffer, static_cast<size_t>(n));
        return true;
    }
    // A read of 0 is the end of a pipe. On Linux a pty master whose slave side is closed fails
    // with EIO instead, which also counts as the end here.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

} // namespace

void ResetChildSignals()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGTSTP, SIGCONT})
        signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives both fork and exec, so it has to be emptied as well as the
    // dispositions reset.
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// When a pipe, the pty or the fork fails, the default result comes back, with status -1 and signal
// 0.
RunResult RunTresyn(const RunSpec& spec)
{
    RunResult result;
    bool terminal = spec.terminal || spec.consoleOnTerminal || !spec.keys.empty();

    int errPipe[2], outPipe[2], inPipe[2] = {-1, -1};
    // Close-on-exec keeps the child's spare copies out of the program; dup2 clears the flag on the
    // descriptors it is meant to have. A leftover write end of inPipe would keep its standard
    // input from ever ending.
    if (pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) return result;
    if (!terminal && spec.input && pipe2(inPipe, O_CLOEXEC) != 0) return result;
    // The hooked binary announces each pause on descriptor 3.
    int pausePipe[2] = {-1, -1};
    if (spec.hooked && pipe2(pausePipe, O_CLOEXEC) != 0) return result;

    int master = -1, slave = -1;
    if (terminal) {
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        struct termios mode;
        if (spec.consoleOnTerminal && tcgetattr(slave, &mode) == 0) {
            mode.c_oflag &= ~static_cast<tcflag_t>(OPOST); // no \n -> \r\n
            tcsetattr(slave, TCSANOW, &mode);
        }
    }

    std::vector<std::string> argvText = spec.prefix;
    argvText.push_back(!spec.binary.empty() ? spec.binary.c_str()
                       : spec.hooked        ? HookedBinary()
                                            : TresynBinary());
    argvText.insert(argvText.end(), spec.args.begin(), spec.args.end());
    // These pointers lead into the strings of argvText, which must not change from here until the
    // exec.
    std::vector<char*> argv;
    for (auto& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText = BuildEnvironment(spec);
    std::vector<char*> envp;
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        // A group of its own, so a time-out ends whatever the run started.
        if (terminal) {
            // A new session has no controlling terminal, which TIOCSCTTY requires. It also makes
            // the child a group leader, so kill(-pid) works as in the setpgid branches.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0);
        } else if (spec.input) {
            setpgid(0, 0);
            dup2(inPipe[0], 0);
        } else {
            setpgid(0, 0);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
        }
        dup2(outPipe[1], 1);
        dup2(spec.consoleOnTerminal ? slave : errPipe[1], 2);
        if (pausePipe[1] >= 0) {
            // dup2 onto the same number does nothing and would leave close-on-exec set, so the
            // flag is cleared by hand.
            if (pausePipe[1] == 3)
                fcntl(3, F_SETFD, 0);
            else
                dup2(pausePipe[1], 3);
        }
        if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) _exit(120);
        ResetChildSignals();
        execvpe(argv[0], argv.data(), envp.data());
        // _exit skips the exit handlers and stdio buffers copied from the test process.
        _exit(121);
    }
    if (pid > 0 && !terminal) setpgid(pid, pid); // either side may win the race
    // While the parent held these write ends, its reads would never see the end of the output.
    close(errPipe[1]);
    close(outPipe[1]);
    if (slave >= 0) close(slave);
    if (pausePipe[1] >= 0) close(pausePipe[1]);
    if (inPipe[0] >= 0) {
        close(inPipe[0]);
        WriteAll(inPipe[1], *spec.input);
        close(inPipe[1]);
    }
    if (pid < 0) return result;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(spec.timeoutMs);
    size_t step = 0, searchFrom = 0;
    size_t pauses = 0, pausesTaken = 0; // announced, and met by a step
    bool errOpen = true, outOpen = true, pauseOpen = pausePipe[0] >= 0;
    int status = 0;
    bool reaped = false;
    auto consoleOpen = [&] { return spec.consoleOnTerminal && master >= 0; };
    while (errOpen || outOpen || consoleOpen() || !reaped) {
        // Type the keys whose cue has appeared.
        while (step < spec.keys.size()) {
            const KeyStep& k = spec.keys[step];
            // The search starts after the previous match, so a repeated prompt counts once per
            // step: with "ask? " found at 0, the next search begins at 5.
            size_t at = k.waitFor.empty() ? searchFrom : result.console.find(k.waitFor, searchFrom);
            if (at == std::string::npos) break;
            // Leaves before searchFrom moves, so the same cue is found again on the next pass.
            // Each announced pause serves one step: with 2 announced and 1 taken, one more step
            // may go.
            if (k.atPause && pausesTaken == pauses) break;
            if (k.atPause) ++pausesTaken;
            searchFrom = at + k.waitFor.size();
            if (k.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(k.delayMs));
            if (k.action)
                k.action(pid);
            else if (k.signal)
                kill(pid, k.signal);
            else if (master >= 0)
                WriteAll(master, k.keys);
            ++step;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-pid, SIGKILL);
            result.timedOut = true;
            // Moving the limit away makes the kill happen once, while the loop goes on to drain
            // the output and reap the child.
            deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
        }
        if (!errOpen && !outOpen && !consoleOpen()) {
            pid_t r = waitpid(pid, &status, 0);
            if (r == pid || (r < 0 && errno != EINTR)) reaped = true;
            continue;
        }
        struct pollfd fds[4];
        int n = 0;
        int errAt = -1, outAt = -1, masterAt = -1, pauseAt = -1;
        if (errOpen) {
            errAt = n;
            fds[n++] = {errPipe[0], POLLIN, 0};
        }
        if (outOpen) {
            outAt = n;
            fds[n++] = {outPipe[0], POLLIN, 0};
        }
        if (master >= 0) {
            masterAt = n;
            fds[n++] = {master, POLLIN, 0};
        }
        if (pauseOpen) {
            pauseAt = n;
            fds[n++] = {pausePipe[0], POLLIN, 0};
        }
        // The 50 ms cap brings the loop back to the time limit even when nothing arrives.
        int ready = poll(fds, static_cast<nfds_t>(n), 50);
        if (ready <= 0) continue;
        if (errAt >= 0 && fds[errAt].revents) errOpen = Drain(errPipe[0], &result.console);
        if (outAt >= 0 && fds[outAt].revents) outOpen = Drain(outPipe[0], &result.output);
        if (pauseAt >= 0 && fds[pauseAt].revents) {
            std::string announced;
            pauseOpen = Drain(pausePipe[0], &announced);
            // Each byte read stands for one pause, so several may arrive in a single read.
            pauses += announced.size();
        }
        // The terminal's own echo goes nowhere (unless the console is on it);
        // drained so the child never blocks on it.
        if (masterAt >= 0 && fds[masterAt].revents) {
            std::string* into = spec.consoleOnTerminal ? &result.console : nullptr;
            bool open = Drain(master, into);
            // A hung-up console still holds what the run wrote last.
            if (!into && (fds[masterAt].revents & (POLLHUP | POLLERR))) open = false;
            if (!open) {
                close(master);
                master = -1;
            }
        }
    }
    close(errPipe[0]);
    close(outPipe[0]);
    if (pausePipe[0] >= 0) close(pausePipe[0]);
    if (master >= 0) close(master);

    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.keysMatched = step == spec.keys.size();
    return result;
}
