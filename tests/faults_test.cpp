// Faults and bad input, end to end through the binary: signals in the middle
// of a copy, files the user may not read or write, special files and odd
// names in the source tree, paths at the length limit, a source that changes
// under the run. None may lose an old destination, leave a stray file, hang
// or end as a success.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/libc.h"
#include "tests/e2e.h"
#include "tests/fixture.h"
#include "tests/twodrives.h"

namespace {

constexpr int64_t Then = 1600000000;

class Faults : public TwoDrives {
protected:
    RunSpec Spec(const std::vector<std::string>& args) const
    {
        RunSpec spec = TwoDriveSpec(args);
        spec.timeoutMs = 30000;
        return spec;
    }

    // The hooked binary, stopping every copy at its pause point.
    RunSpec Paused(const std::vector<std::string>& args) const
    {
        RunSpec spec = Spec(args);
        spec.hooked = true;
        spec.args.insert(spec.args.begin(), "--pause");
        return spec;
    }
};

// True while the process pid holds a scratch file of a copy into dir open:
// an unnamed one (its link reads "dir/#... (deleted)") or a named temporary.
bool ScratchOpen(int pid, const std::string& dir)
{
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* stream = opendir(fds.c_str());
    if (!stream) return false;
    bool found = false;
    while (struct dirent* entry = readdir(stream)) {
        char target[4096];
        ssize_t n = readlinkat(dirfd(stream), entry->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        std::string link(target, static_cast<size_t>(n));
        if (link.rfind(dir, 0) == 0 && (link.find("(deleted)") != std::string::npos ||
                                        link.find(".tresyn-") != std::string::npos))
            found = true;
    }
    closedir(stream);
    return found;
}

} // namespace

// At the pause point of the copy the scratch file holds the data; the
// signal sent there ends the process by that signal, and leaves the old
// destination and no temporary file.
TEST_F(Faults, TerminatingSignalDuringACopyRemovesTheTemporaryFile)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        WriteHostFile(E("a.txt"), "new content", Then);
        WriteHostFile(D("a.txt"), "old content", Then - 100, 0644);
        bool scratchOpen = false;
        RunSpec spec = Paused({"E:\\a.txt", "D:\\"});
        KeyStep step;
        step.waitFor = ""; // the pause alone: a short copy is not waited for
        step.atPause = true;
        step.action = [&](int pid) {
            scratchOpen = ScratchOpen(pid, D(""));
            kill(pid, sig);
        };
        spec.keys = {step};
        RunResult r = RunTresyn(spec);
        EXPECT_TRUE(r.keysMatched);
        EXPECT_TRUE(scratchOpen);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(ReadHostFile(D("a.txt")), "old content");
        EXPECT_EQ(HostMtime(D("a.txt")), Then - 100);
        EXPECT_TRUE(CopyTemporaries(D("")).empty());
    }
}

// SIGKILL cannot be caught: the old destination is intact and at most the
// hidden temporary file named after it remains.
TEST_F(Faults, KillDuringACopyKeepsTheOldDestination)
{
    WriteHostFile(E("a.txt"), "new content", Then);
    WriteHostFile(D("a.txt"), "old content", Then - 100, 0644);
    RunSpec spec = Paused({"E:\\a.txt", "D:\\"});
    KeyStep step;
    step.waitFor = ""; // the pause alone: a short copy is not waited for
    step.atPause = true;
    step.action = [&](int pid) { kill(pid, SIGKILL); };
    spec.keys = {step};
    RunResult r = RunTresyn(spec);
    EXPECT_TRUE(r.keysMatched);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(ReadHostFile(D("a.txt")), "old content");
    // The copy had no name yet: the kill leaves nothing of it.
    EXPECT_TRUE(CopyTemporaries(D("")).empty());
}

// As an unprivileged user, since root passes every permission check.
TEST_F(Faults, PermissionFailuresAreReportedAndTheWalkGoesOn)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a fixture for another user";
    if (access("/usr/bin/setpriv", X_OK) != 0 && access("/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv is missing: cannot run as an unprivileged user";
    WriteHostFile(E("src/a-unreadable.txt"), "secret", Then, 0000);
    WriteHostFile(E("src/b-dir-in-the-way.txt"), "b", Then);
    WriteHostFile(E("src/c-good.txt"), "c", Then);
    WriteHostFile(E("ro/x.txt"), "new x", Then);
    MakeHostDirs(D("out/b-dir-in-the-way.txt"));
    SetHostMtime(D("out/b-dir-in-the-way.txt"), Then - 100);
    WriteHostFile(D("locked/x.txt"), "old x", Then - 100);
    chmod(tmp.Path().c_str(), 0755);
    if (system(("chown -R 65534:65534 '" + E("") + "' '" + D("") + "'").c_str()) != 0)
        GTEST_SKIP() << "chown failed";
    chmod(D("locked").c_str(), 0555);

    RunSpec spec = Spec({"-R", "-m", "E:\\src\\*", "D:\\out\\"});
    spec.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    RunResult r = RunTresyn(spec);
    if (r.status == 127 || r.console.find("setpriv:") != std::string::npos)
        GTEST_SKIP() << "setpriv could not drop privileges: " << r.console;
    EXPECT_NE(r.console.find("Can not copy D:\\out\\a-unreadable.txt.\n"), std::string::npos)
        << r.console;
    EXPECT_NE(r.console.find("Can not copy D:\\out\\b-dir-in-the-way.txt.\n"), std::string::npos)
        << r.console;
    EXPECT_NE(r.console.find("E:\\src\\c-good.txt ==> D:\\out\\c-good.txt created\n"),
              std::string::npos)
        << r.console;
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(HostExists(D("out/a-unreadable.txt")));
    EXPECT_EQ(ReadHostFile(D("out/c-good.txt")), "c");

    RunSpec locked = Spec({"-R", "E:\\ro\\x.txt", "D:\\locked\\"});
    locked.prefix = spec.prefix;
    RunResult l = RunTresyn(locked);
    EXPECT_NE(
        l.console.find("E:\\ro\\x.txt ==> D:\\locked\\x.txt\nCan not copy D:\\locked\\x.txt.\n"),
        std::string::npos)
        << l.console;
    EXPECT_EQ(l.status, 1);
    EXPECT_EQ(ReadHostFile(D("locked/x.txt")), "old x");
    EXPECT_TRUE(CopyTemporaries(D("locked")).empty());
}

// FIFOs, sockets, devices and links that dangle or loop are never opened or
// followed: the run neither hangs nor loops, and copies the regular files.
TEST_F(Faults, SpecialFilesInTheSourceAreLeftAlone)
{
    WriteHostFile(E("src/plain.txt"), "plain", Then);
    WriteHostFile(E("src/sub/deep.txt"), "deep", Then);
    ASSERT_EQ(mkfifo(E("src/fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("nowhere", E("src/dangling").c_str()), 0);
    ASSERT_EQ(symlink(".", E("src/loop").c_str()), 0);
    ASSERT_EQ(symlink("plain.txt", E("src/link.txt").c_str()), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string sockPath = E("src/socket");
    bool haveSocket = sockPath.size() < sizeof addr.sun_path;
    if (haveSocket) {
        memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
        haveSocket = bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    bool haveDevice = mknod(E("src/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

    RunResult r = RunTresyn(Spec({"-r", "-R", "-m", "E:\\src\\*", "D:\\out\\"}));
    close(sock);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.console;
    std::vector<std::string> want = {"link.txt", "plain.txt", "sub/", "sub/deep.txt"};
    EXPECT_EQ(ListHostTree(D("out")), want) << r.console;
    EXPECT_EQ(ReadHostFile(D("out/link.txt")), "plain");
    if (!haveSocket) std::cout << "note: no socket could be made in the fixture\n";
    if (!haveDevice) std::cout << "note: no device node could be made (not root?)\n";
}

// Names Linux allows: copied byte for byte when a path can carry them,
// refused with a report when it can not.
TEST_F(Faults, OddNamesAreCopied)
{
    std::string longName(255, 'n');
    // 255 bytes on the host, twice that encoded.
    std::string longColons(255, ':');
    std::vector<std::string> carried = {"new\nline.txt", "bytes-\xff\xfe.txt", longName,
                                        longColons,      "back\\slash.txt",    "co:lon.txt",
                                        "st*ar.txt",     "que?ry.txt"};
    for (const std::string& name : carried)
        WriteHostFile(E("src/" + name), name, Then);

    RunResult r = RunTresyn(Spec({"-R", "-m", "E:\\src\\*", "D:\\out\\"}));
    for (const std::string& name : carried)
        EXPECT_EQ(ReadHostFile(D("out/" + name)), name);
    EXPECT_EQ(ListHostTree(D("out")).size(), carried.size());
    EXPECT_EQ(r.status, 0) << r.console;
}

// A tree whose drive paths reach the longest path: what fits is copied, a
// file whose destination would not fit is reported and skipped.
TEST_F(Faults, PathsAtTheLengthLimit)
{
    // E: and D: roots are short host paths, so host and drive lengths differ
    // by the same small amount on both sides.
    std::string dir;
    const std::string part(200, 'p');
    while (dir.size() + part.size() + 1 < 3800)
        dir += part + "/";
    WriteHostFile(E(dir + "fits.txt"), "fits", Then);
    std::string driveDir = ToBackslashes(dir);
    // Under the full-tree mode the destination repeats the source path below
    // D:\deep\, which pushes the second file past the limit.
    const std::string pad(std::string::size_type(4095 - 3 - driveDir.size() - 8 - 6), 'q');
    std::string longName = pad.substr(0, 200);
    WriteHostFile(E(dir + longName), "too long", Then);

    RunResult fits = RunTresyn(Spec({"-m", "E:\\" + driveDir + "fits.txt", "D:\\"}));
    EXPECT_EQ(fits.status, 0) << fits.console.substr(0, 300);
    EXPECT_EQ(ReadHostFile(D(dir + "fits.txt")), "fits");

    std::string deep(std::string::size_type(4095 - 3 - driveDir.size() - longName.size() + 5), 'x');
    RunResult over = RunTresyn(Spec({"-m", "E:\\" + driveDir + "*", "D:\\" + deep + "\\"}));
    EXPECT_EQ(over.status, 1);
    EXPECT_NE(over.console.find("File name too long"), std::string::npos)
        << over.console.substr(0, 300);
    EXPECT_FALSE(over.timedOut);
}

// The source grows while the run waits at a question: what is copied is
// what is on disk then, and the next run finds the pair equal.
TEST_F(Faults, SourceChangedAfterTheScanIsCopiedAsItIsThen)
{
    WriteHostFile(E("src/a.txt"), "short", Then);
    RunSpec spec = Spec({"-R", "-p", "-m", "E:\\src\\a.txt", "D:\\out\\"});
    spec.keys = {{"Create (y/n/q) ? ", ""}};
    spec.keys[0].action = [&](int) {
        WriteHostFile(E("src/a.txt"), "a good deal longer now", Then + 10);
    };
    spec.keys.push_back({"", "y"});
    RunResult r = RunTresyn(spec);
    EXPECT_EQ(r.status, 0) << r.console;
    EXPECT_EQ(ReadHostFile(D("out/a.txt")), "a good deal longer now");
    EXPECT_EQ(HostMtime(D("out/a.txt")), Then + 10);
    RunResult again = RunTresyn(Spec({"-R", "E:\\src\\a.txt", "D:\\out\\"}));
    EXPECT_EQ(again.console, "E:\\src\\a.txt ==> D:\\out\\a.txt OK\n");
}

// A source written to while it is being copied could give a torn mix of old
// and new bytes: the copy is refused and the old destination kept.
TEST_F(Faults, SourceWrittenDuringTheCopyIsRefused)
{
    WriteHostFile(E("a.txt"), "new content", Then);
    WriteHostFile(D("a.txt"), "old content", Then - 100, 0644);
    RunSpec spec = Paused({"E:\\a.txt", "D:\\"});
    KeyStep step;
    step.waitFor = ""; // the pause alone: a short copy is not waited for
    step.atPause = true;
    step.action = [&](int pid) {
        SetHostMtime(E("a.txt"), Then + 50);
        kill(pid, SIGUSR1);
    };
    spec.keys = {step};
    RunResult r = RunTresyn(spec);
    EXPECT_TRUE(r.keysMatched);
    EXPECT_EQ(r.console,
              "E:\\a.txt ==> D:\\a.txt\nCan not copy D:\\a.txt.\n"
              "The file is busy: another process is using or changing it.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadHostFile(D("a.txt")), "old content");
    EXPECT_TRUE(CopyTemporaries(D("")).empty());
}

// A new destination is written to an unnamed file: nothing can be seen of it
// during the copy, and a copy ended by a signal, even one that cannot be
// caught, leaves no destination and no other file.
TEST_F(Faults, InterruptedCopyOfANewFileLeavesNothing)
{
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        WriteHostFile(E("a.txt"), "new content", Then);
        RunSpec spec = Paused({"E:\\a.txt", "D:\\"});
        std::vector<std::string> seen = {"(not paused)"};
        KeyStep step;
        step.waitFor = ""; // the pause alone: a short copy is not waited for
        step.atPause = true;
        step.action = [&](int pid) {
            seen = ListHostTree(D(""));
            kill(pid, sig);
        };
        spec.keys = {step};
        RunResult r = RunTresyn(spec);
        EXPECT_TRUE(r.keysMatched);
        EXPECT_TRUE(seen.empty()) << seen[0];
        EXPECT_EQ(r.signal, sig);
        EXPECT_TRUE(ListHostTree(D("")).empty());
    }
}

// A source cut short while -c compares it with an equal destination: the
// comparison judges what it reads then, so the pair is not taken as equal,
// and -z copies the source as it now is.
TEST_F(Faults, SourceShrunkDuringAComparisonIsNotTakenAsEqual)
{
    const std::string content(64 * 1024, 'c');
    WriteHostFile(E("a.txt"), content, Then);
    WriteHostFile(D("a.txt"), content, Then);
    // The third read is the source's second chunk: 512 bytes of each file
    // have been compared by then.
    RunSpec spec = Spec({"--pause-at", "ReadFile", "3", "-c", "-z", "E:\\a.txt", "D:\\"});
    spec.hooked = true;
    KeyStep step;
    step.atPause = true;
    step.action = [&](int pid) {
        EXPECT_EQ(truncate(E("a.txt").c_str(), 1000), 0);
        kill(pid, SIGUSR1);
    };
    spec.keys = {step};
    RunResult r = RunTresyn(spec);
    EXPECT_TRUE(r.keysMatched);
    EXPECT_EQ(r.status, 0) << r.console;
    EXPECT_EQ(r.console, "E:\\a.txt ==> D:\\a.txt copied\n");
    EXPECT_EQ(ReadHostFile(D("a.txt")), content.substr(0, 1000));
}
