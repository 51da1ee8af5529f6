// Trust, end to end: a user who may write in the trees that root copies can
// not get at root's files through them (links planted before or swapped in
// during the run, set-user-ID programs, private directories), and a run
// that meets a FIFO, a file-size limit or a killed predecessor neither
// hangs, nor dies, nor loses an old destination's state.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e.h"
#include "tests/fixture.h"
#include "tests/twodrives.h"

namespace {

constexpr int64_t Then = 1600000000;
constexpr uid_t Nobody = 65534;

const std::vector<std::string> AsNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};

struct stat StatOf(const std::string& path)
{
    struct stat st = {};
    lstat(path.c_str(), &st);
    return st;
}

// A tree where root keeps a secret (tmp/root, 0700) beside a user's area
// (tmp/u, the user's own), the user preparing what root is to copy.
class Trust : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run tresyn over another user's tree";
        if (access("/usr/bin/setpriv", X_OK) != 0 && access("/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "setpriv is missing: cannot act as an unprivileged user";
        chmod(tmp.Path().c_str(), 0755);
        WriteHostFile(Root("secret"), "root's secret", Then, 0600);
        chmod(Root("").c_str(), 0700);
        MakeHostDirs(User(""));
        ASSERT_EQ(chown(User("").c_str(), Nobody, Nobody), 0);
        secret = StatOf(Root("secret"));
    }

    std::string Root(const std::string& rel) const { return tmp / ("root/" + rel); }
    std::string User(const std::string& rel) const { return tmp / ("u/" + rel); }

    // Runs script with sh as the user, in the user's area; false (with the
    // reason) when it fails or the user can not be taken on.
    ::testing::AssertionResult AsUser(const std::string& script) const
    {
        RunSpec spec;
        spec.prefix = AsNobody;
        spec.prefix.insert(spec.prefix.end(), {"sh", "-ec", script});
        spec.cwd = User("");
        RunResult r = RunTresyn(spec); // the binary is only $0 of the script
        if (r.status == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << script << ": " << r.status << " " << r.console;
    }

    // Root's secret and its directory are as they were.
    void ExpectRootUntouched() const
    {
        EXPECT_EQ(ListHostTree(Root("")), std::vector<std::string>{"secret"});
        EXPECT_EQ(ReadHostFile(Root("secret")), "root's secret");
        struct stat now = StatOf(Root("secret"));
        EXPECT_EQ(now.st_mode, secret.st_mode);
        EXPECT_EQ(now.st_uid, 0u);
        EXPECT_EQ(now.st_mtim.tv_sec, secret.st_mtim.tv_sec);
    }

    // tresyn run by root on drive U: (the user's area).
    RunSpec RootRun(const std::vector<std::string>& args) const
    {
        RunSpec spec;
        spec.args = args;
        spec.drives = "C=;U=" + User("");
        spec.cwd = User("");
        return spec;
    }

    TempDir tmp;
    struct stat secret = {};
};

// Each case: what the user prepares, then a run by root over it, and what
// must hold afterwards.
TEST_F(Trust, AnotherUsersTreeGivesNoWayIn)
{
    const std::string secretPath = Root("secret");
    struct Case {
        const char* name;
        std::string prepare; // sh, as the user, in the user's area
        std::vector<std::string> args;
        const char* console; // a line the console must show, or null
        int status;
        std::function<void()> check;
        std::function<void()> rootPrepare = {}; // then this, as root
    } cases[] = {
        {"a link where a directory should be is reported",
         "mkdir -p src/sub dst; echo a > src/sub/a.txt; ln -s " + Root("") + " dst/sub",
         {"-r", "-R", "-m", "-z", "U:\\src\\*", "U:\\dst\\"},
         "U:\\src\\sub\\a.txt ==> U:\\dst\\sub\\a.txt\n"
         "Can not stat U:\\dst\\sub\\a.txt. Too many levels of symbolic links (40).\n",
         1,
         [&] { EXPECT_TRUE(S_ISLNK(StatOf(User("dst/sub")).st_mode)); }},
        {"a link where a file should be is replaced",
         "mkdir -p src dst; echo new > src/b.txt; touch -d @" + std::to_string(Then) +
             " src/b.txt; ln -s " + secretPath + " dst/b.txt",
         {"-R", "-z", "U:\\src\\b.txt", "U:\\dst\\"},
         nullptr,
         0,
         [&] {
             EXPECT_TRUE(S_ISREG(StatOf(User("dst/b.txt")).st_mode));
             EXPECT_EQ(ReadHostFile(User("dst/b.txt")), "new\n");
         }},
        {"a root-only file reached through the user's link is not copied",
         "mkdir -p src dst; ln -s " + secretPath + " src/leak; echo old > dst/leak; touch -d @" +
             std::to_string(Then - 100) + " dst/leak",
         {"-R", "-z", "U:\\src\\leak", "U:\\dst\\"},
         "Can not scan U:\\src\\leak. It is a link to a file its owner can not read, not a "
         "file.\n",
         1,
         [&] {
             EXPECT_EQ(ReadHostFile(User("dst/leak")), "old\n");
             EXPECT_EQ(StatOf(User("dst/leak")).st_uid, Nobody);
         }},
        {"a root-only file in the user's tree is not handed to the user",
         "mkdir -p src dst; echo old > dst/leak; touch -d @" + std::to_string(Then - 100) +
             " dst/leak",
         {"-R", "-z", "U:\\src\\leak", "U:\\dst\\"},
         "U:\\src\\leak ==> U:\\dst\\leak copied\n",
         0,
         [&] {
             struct stat st = StatOf(User("dst/leak"));
             EXPECT_EQ(st.st_uid, 0u);
             EXPECT_EQ(st.st_gid, Nobody); // the old group, which gets nothing
             EXPECT_EQ(st.st_mode & 07777, 0600u);
         },
         [&] { ASSERT_EQ(link(secretPath.c_str(), User("src/leak").c_str()), 0); }},
        {"a user's set-user-ID program does not become root's",
         "mkdir -p src dst; echo '#!/bin/sh' > src/prog; chmod 4755 src/prog",
         {"-R", "U:\\src\\prog", "U:\\dst\\"},
         "U:\\src\\prog ==> U:\\dst\\prog created\n",
         0,
         [&] {
             struct stat st = StatOf(User("dst/prog"));
             EXPECT_EQ(st.st_uid, 0u);
             EXPECT_EQ(st.st_mode & 07777, 0755u);
         }},
        {"over the user's own file it stays the user's, with its bits",
         "mkdir -p src dst; echo '#!/bin/sh' > src/prog; chmod 4755 src/prog; echo x > dst/prog; "
         "touch -d @" +
             std::to_string(Then) + " dst/prog",
         {"-R", "-z", "U:\\src\\prog", "U:\\dst\\"},
         "U:\\src\\prog ==> U:\\dst\\prog copied\n",
         0,
         [&] {
             struct stat st = StatOf(User("dst/prog"));
             EXPECT_EQ(st.st_uid, Nobody);
             EXPECT_EQ(st.st_mode & 07777, 04755u);
         }},
        {"a private directory stays private",
         "mkdir -p src/private/inner; echo p > src/private/inner/p; chmod 700 src/private; "
         "chmod 750 src/private/inner",
         {"-r", "-R", "-m", "U:\\src\\*", "U:\\dst\\"},
         "U:\\src\\private\\inner\\p ==> U:\\dst\\private\\inner\\p created\n",
         0,
         [&] {
             EXPECT_EQ(HostMode(User("dst/private")), 0700u);
             // root's group is not the source's: it gets what others got.
             EXPECT_EQ(HostMode(User("dst/private/inner")), 0700u);
         }},
        {"the destination the user named is followed as named",
         "mkdir -p src real; echo n > src/n.txt; ln -s real named",
         {"-R", "U:\\src\\n.txt", "U:\\named\\"},
         "U:\\src\\n.txt ==> U:\\named\\n.txt created\n",
         0,
         [&] { EXPECT_EQ(ReadHostFile(User("real/n.txt")), "n\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(AsUser("rm -rf src dst real named; " + c.prepare));
        if (c.rootPrepare) c.rootPrepare();
        RunResult r = RunTresyn(RootRun(c.args));
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.status, c.status) << r.console;
        if (c.console) {
            EXPECT_NE(r.console.find(c.console), std::string::npos) << r.console;
        }
        c.check();
        ExpectRootUntouched();
        EXPECT_EQ(system(("rm -rf '" + User("") + "'/*").c_str()), 0);
    }
}

// The user swaps links in for a directory and a file of the destination
// tree, over and over, while root updates it: whatever each run meets, it
// never writes, changes or reads anything of root's through them.
TEST_F(Trust, LinksSwappedInDuringTheRunAreNotFollowed)
{
    std::string make =
        "mkdir -p src/sub dst/sub; for i in $(seq 1 40); do echo $i > src/sub/f$i; "
        "done; echo f > src/f.txt; echo old > dst/f.txt; ln -s " +
        Root("") + " dst/alt; ln -s " + Root("secret") + " dst/flink";
    ASSERT_TRUE(AsUser(make));

    pid_t swapper = fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(Nobody, Nobody, Nobody) != 0 ||
            setresuid(Nobody, Nobody, Nobody) != 0)
            _exit(1);
        std::string sub = User("dst/sub"), alt = User("dst/alt");
        std::string file = User("dst/f.txt"), flink = User("dst/flink");
        for (;;) {
            renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE);
            renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, flink.c_str(), RENAME_EXCHANGE);
        }
    }
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE(run);
        // Every source newer than any copy, so each run copies them all.
        for (const std::string& name : ListHostTree(User("src")))
            if (name.back() != '/') SetHostMtime(User("src/" + name), Then + run);
        RunResult r = RunTresyn(RootRun({"-r", "-R", "-m", "-z", "U:\\src\\*", "U:\\dst\\"}));
        EXPECT_FALSE(r.timedOut);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.console;
        EXPECT_EQ(r.console.find("tresyn: "), std::string::npos) << r.console; // no fatal end
    }
    kill(swapper, SIGKILL);
    int status;
    waitpid(swapper, &status, 0);
    ExpectRootUntouched();
    // Every link the user made is still one.
    int links = 0;
    for (const char* name : {"dst/sub", "dst/alt", "dst/f.txt", "dst/flink"})
        if (S_ISLNK(StatOf(User(name)).st_mode)) ++links;
    EXPECT_GE(links, 1);
}

// Root's place that the user can not reach: rootonly (0700) holds pub
// (0755), which holds cfg (0644). Only the first directory keeps the user
// out, so a copy that looks at cfg's own bits would hand it over.
class TrustPrivate : public Trust {
protected:
    void SetUp() override
    {
        Trust::SetUp();
        if (IsSkipped()) return;
        WriteHostFile(Private("pub/cfg"), "root's config", Then, 0644);
        chmod(Private("pub").c_str(), 0755);
        chmod(Private("").c_str(), 0700);
    }

    std::string Private(const std::string& rel) const { return tmp / ("rootonly/" + rel); }

    // A run by root (-j jobs, "" for the default) that asks about a file
    // whose copy is newer; while it waits, the user runs swap, and past the
    // time a directory's handle is trusted unchecked (0.1 s) the question is
    // answered n.
    // Root's run with jobs threads (the hooked build), which the user's
    // swap meets once the scan is done and before anything is copied; the
    // question the run then asks is answered no.
    RunResult RunSwappedAfterTheScan(std::vector<std::string> args, const char* jobs,
                                     const std::string& swap)
    {
        args.insert(args.begin(), {"--pause-before-copy", "-j", jobs});
        RunSpec spec = RootRun(args);
        spec.hooked = true;
        KeyStep scanned;
        scanned.atPause = true;
        scanned.action = [&](int pid) {
            EXPECT_TRUE(AsUser(swap));
            kill(pid, SIGUSR1);
        };
        spec.keys = {scanned, {"Overwrite (y/n/q) ? ", "n"}};
        return RunTresyn(spec);
    }

    // The user's source and destination trees gone, what root's runs made
    // in them too.
    void RemoveUserTrees() const
    {
        ASSERT_EQ(system(("rm -rf '" + User("home") + "' '" + User("dst") + "'").c_str()), 0);
    }

    // Nothing of root's place came out into the user's destination, and it
    // is as it was.
    void ExpectPrivateKept() const
    {
        for (const std::string& name : ListHostTree(User("dst"))) {
            if (S_ISREG(StatOf(User("dst/" + name)).st_mode)) {
                EXPECT_NE(ReadHostFile(User("dst/" + name)), "root's config") << name;
            }
        }
        EXPECT_EQ(ReadHostFile(Private("pub/cfg")), "root's config");
        EXPECT_EQ(HostMode(Private("")), 0700u);
        ExpectRootUntouched();
    }
};

// The user swaps home/sub for a link to root's pub after the scan listed it:
// the copy reaches a source directory with no link followed below the one
// the source names, so sub's file gets a report and nothing of pub is
// copied, whether sub was reached by the descent or by a wildcard.
TEST_F(TrustPrivate, SourceDirectorySwappedForALinkAfterTheScanIsNotFollowed)
{
    const std::string prepare =
        "mkdir -p home/sa home/sub dst/sa; echo a > home/sa/a.txt; "
        "echo mine > home/sub/cfg; echo newer > dst/sa/a.txt; touch -d @" +
        std::to_string(Then) + " home/sa/a.txt home/sub/cfg";
    const std::string swap = "mv home/sub home/sub.old; ln -s " + Private("pub") + " home/sub";
    const std::vector<std::vector<std::string>> specs = {
        {"-r", "-R", "-m", "U:\\home\\*", "U:\\dst\\"},
        {"-R", "-m", "U:\\home\\s*\\*", "U:\\dst\\"},
    };
    for (const auto& args : specs) {
        for (const char* jobs : {"1", "8"}) {
            SCOPED_TRACE(args[args.size() - 2] + " -j " + jobs);
            RemoveUserTrees();
            ASSERT_TRUE(AsUser(prepare));
            RunResult r = RunSwappedAfterTheScan(args, jobs, swap);
            EXPECT_TRUE(r.keysMatched) << r.console;
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(r.status, 1) << r.console;
            EXPECT_NE(r.console.find("Can not stat U:\\home\\sub\\cfg. Too many levels of "
                                     "symbolic links (40).\n"),
                      std::string::npos)
                << r.console;
            EXPECT_FALSE(HostExists(User("dst/sub/cfg"))) << r.console;
            ExpectPrivateKept();
        }
    }
}

// As root, a file reached through the user's link is copied only where the
// user could read it: a link to root's cfg is left out for its kind, named
// under -vv and counted, both when the scan finds it so and when the user
// turns a link to their own file towards cfg after the scan.
TEST_F(TrustPrivate, LinkToAFileItsOwnerCanNotReadIsLeftOut)
{
    const std::string cfg = Private("pub/cfg");
    const std::string prepare =
        "mkdir -p home dst; echo a > home/a.txt; echo newer > dst/a.txt; "
        "touch -d @" +
        std::to_string(Then) + " home/a.txt; echo own > home/own; ";
    const std::vector<std::string> args = {"-r",  "-R",          "-m",       "-q",
                                           "-vv", "U:\\home\\*", "U:\\dst\\"};
    for (bool atScan : {true, false}) {
        for (const char* jobs : {"1", "8"}) {
            SCOPED_TRACE(std::string(atScan ? "at the scan" : "after the scan") + " -j " + jobs);
            RemoveUserTrees();
            std::string link = atScan ? cfg : "own";
            ASSERT_TRUE(AsUser(prepare + "ln -s " + link + " home/notes"));
            RunResult r = RunSwappedAfterTheScan(args, jobs, "ln -sfn " + cfg + " home/notes");
            EXPECT_TRUE(r.keysMatched) << r.console;
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(r.status, 0) << r.console;
            EXPECT_NE(r.console.find("U:\\home\\notes is not copied: a link to a file its owner "
                                     "can not read.\n"),
                      std::string::npos)
                << r.console;
            EXPECT_NE(r.console.find("1 not copied for their kind,"), std::string::npos)
                << r.console;
            EXPECT_NE(r.console.find("U:\\home\\own ==> U:\\dst\\own created"), std::string::npos)
                << r.console;
            // Made after the open as the link's owner: root's again.
            EXPECT_EQ(StatOf(User("dst/own")).st_uid, 0u);
            EXPECT_FALSE(HostExists(User("dst/notes"))) << r.console;
            ExpectPrivateKept();
        }
    }
}

// The destination directory is renamed away and back while files are copied
// into it: one file's trouble is reported, never the end of the run.
TEST_F(Trust, DirectoryRenamedDuringTheRunDoesNotEndIt)
{
    for (int i = 0; i < 200; ++i)
        WriteHostFile(User("src/sub/f" + std::to_string(i)), std::string(2000, 'x'), Then);
    MakeHostDirs(User("dst/sub"));
    bool stop = false;
    std::thread mover([&] {
        std::string sub = User("dst/sub"), moved = User("dst/moved");
        while (!__atomic_load_n(&stop, __ATOMIC_RELAXED)) {
            rename(sub.c_str(), moved.c_str());
            rename(moved.c_str(), sub.c_str());
        }
    });
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        for (int i = 0; i < 200; ++i)
            SetHostMtime(User("src/sub/f" + std::to_string(i)), Then + run);
        RunResult r = RunTresyn(RootRun({"-r", "-R", "-n", "-z", "U:\\src\\*", "U:\\dst\\"}));
        EXPECT_FALSE(r.timedOut);
        EXPECT_TRUE(r.status == 0 || r.status == 1) << r.console;
        EXPECT_EQ(r.console.find("Can not unlink"), std::string::npos) << r.console;
    }
    __atomic_store_n(&stop, true, __ATOMIC_RELAXED);
    mover.join();
}

// Runs that meet something in their way: each says so, goes on with the
// next file, and leaves the old destination as it was.
class TrustRuns : public TwoDrives {
protected:
    RunSpec Spec(const std::vector<std::string>& args) const
    {
        return TwoDriveSpec(args, tmp.Path());
    }
    std::vector<std::string> Temporaries() const { return CopyTemporaries(D("")); }
};

TEST_F(TrustRuns, WhatIsInTheWayIsReportedAndTheRunGoesOn)
{
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> args;
        std::vector<std::string> prefix;
        std::string console;
        std::function<void()> check;
    } cases[] = {
        {"a FIFO at the destination is never opened by -c",
         [&] {
             WriteHostFile(E("a"), "", Then);
             ASSERT_EQ(mkfifo(D("a").c_str(), 0644), 0);
             SetHostMtime(D("a"), Then);
         },
         {"-c", "E:\\a", "D:\\"},
         {},
         "E:\\a ==> D:\\a\nCan not open D:\\a. Operation not supported (95).\n",
         [&] { EXPECT_TRUE(S_ISFIFO(StatOf(D("a")).st_mode)); }},
        {"a FIFO at the destination is not replaced",
         [&] {
             WriteHostFile(E("a"), "data", Then);
             ASSERT_EQ(mkfifo(D("a").c_str(), 0644), 0);
             SetHostMtime(D("a"), Then - 100);
         },
         {"E:\\a", "D:\\"},
         {},
         "E:\\a ==> D:\\a\nCan not copy D:\\a.\n"
         "Access is denied, or the name is a directory or not a plain file.\n",
         [&] { EXPECT_TRUE(S_ISFIFO(StatOf(D("a")).st_mode)); }},
        {"a file-size limit fails the copy, reported as such",
         [&] {
             WriteHostFile(E("a"), std::string(200000, 'a'), Then);
             WriteHostFile(D("a"), "old", Then - 100, 0640);
         },
         {"E:\\a", "D:\\"},
         {"sh", "-c", "ulimit -f 64 && exec \"$0\" \"$@\""},
         "E:\\a ==> D:\\a\nCan not copy D:\\a.\nThe file is too large for the destination's file "
         "system.\n",
         [&] {
             EXPECT_EQ(ReadHostFile(D("a")), "old");
             EXPECT_EQ(HostMode(D("a")), 0640u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(system(("rm -rf '" + E("") + "' '" + D("") + "'").c_str()), 0);
        MakeHostDirs(E(""));
        MakeHostDirs(D(""));
        c.prepare();
        // A second file after it is still copied.
        WriteHostFile(E("z"), "z", Then);
        std::vector<std::string> args = c.args;
        args.insert(args.end() - 1, "E:\\z");
        RunSpec spec = Spec(args);
        spec.prefix = c.prefix;
        RunResult r = RunTresyn(spec);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.status, 1) << r.console;
        EXPECT_NE(r.console.find(c.console), std::string::npos) << r.console;
        EXPECT_NE(r.console.find("E:\\z ==> D:\\z created\n"), std::string::npos) << r.console;
        EXPECT_TRUE(Temporaries().empty());
        c.check();
    }
}

// A read-only destination is replaced by a rename, never made writable: a
// run killed in the middle of its copy leaves it read-only and whole.
TEST_F(TrustRuns, KilledReplacementOfAReadOnlyFileLeavesItReadOnly)
{
    MakeHostDirs(D(""));
    MakeHostDirs(E(""));
    WriteHostFile(E("big"), "new content", Then);
    WriteHostFile(D("big"), "old content", Then - 100, 0444);
    // Killed at the copy's pause point, where the copy holds all its data.
    RunSpec spec = Spec({"--pause", "-x", "E:\\big", "D:\\"});
    spec.hooked = true;
    KeyStep step;
    step.atPause = true;
    step.signal = SIGKILL;
    spec.keys = {step};
    RunResult r = RunTresyn(spec);
    EXPECT_TRUE(r.keysMatched);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(ReadHostFile(D("big")), "old content");
    EXPECT_EQ(HostMode(D("big")), 0444u);
    EXPECT_TRUE(Temporaries().empty());
}

// Temporary files that killed runs left are removed by the next run that
// writes a file into their directory, replacing one or making a new one;
// one that a live run holds (locked), and anything that only looks like
// one, are left alone.
TEST_F(TrustRuns, LeftTemporaryFilesAreSweptWhereTheRunWrites)
{
    for (bool replacing : {true, false}) {
        SCOPED_TRACE(replacing ? "replacing" : "creating");
        std::filesystem::remove_all(D(""));
        MakeHostDirs(D(""));
        WriteHostFile(E("a.txt"), "new", Then);
        if (replacing) WriteHostFile(D("a.txt"), "old", Then - 100);
        struct Left {
            const char* name;
            bool removed;
        } left[] = {
            {".a.txt.tresyn-Ab3x9Q", true}, // a killed run's, for this file
            {".other.tresyn-zz00ZZ", true}, // a killed run's, for another file
            {".live.tresyn-Live01", false}, // locked: a run is writing it
            {".fifo.tresyn-Fifo01", false}, // not a regular file
            {".link.tresyn-Link01", false}, // a link, not followed
            {".a.txt.tresyn-short", false}, // not the pattern
            {"a.txt.tresyn-Ab3x9Q", false}, // not hidden: not ours
        };
        int liveFd = -1;
        for (const Left& l : left) {
            std::string path = D(l.name);
            std::string name = l.name;
            if (name.find("fifo") != std::string::npos) {
                ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            } else if (name.find("link") != std::string::npos) {
                ASSERT_EQ(symlink(E("a.txt").c_str(), path.c_str()), 0);
            } else {
                WriteHostFile(path, "partial", -1, 0600);
                if (name.find("live") != std::string::npos) {
                    liveFd = open(path.c_str(), O_RDONLY);
                    ASSERT_EQ(flock(liveFd, LOCK_EX), 0);
                }
            }
        }
        RunResult r = RunTresyn(Spec({"E:\\a.txt", "D:\\"}));
        EXPECT_EQ(r.console,
                  std::string("E:\\a.txt ==> D:\\a.txt ") + (replacing ? "copied\n" : "created\n"));
        EXPECT_EQ(ReadHostFile(D("a.txt")), "new");
        for (const Left& l : left)
            EXPECT_EQ(StatOf(D(l.name)).st_nlink == 0, l.removed) << l.name;
        close(liveFd);
    }
}

// A source file whose name looks like a temporary file is copied like any
// other: the sweep of its directory leaves it, whether this run makes it,
// replaces it or finds it up to date, and whichever file of the directory
// is written first.
TEST_F(TrustRuns, TheSweepLeavesNamesTheRunCopiesOrCompares)
{
    const std::string made = ".a.tresyn-AbC123", same = ".c.tresyn-CcC123",
                      old = ".d.tresyn-DdD123";
    for (const char* jobs : {"1", "8"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        std::filesystem::remove_all(D(""));
        std::filesystem::remove_all(E(""));
        for (const std::string& name : {made, std::string("b"), same, old})
            WriteHostFile(E("s/" + name), name, Then);
        WriteHostFile(D("b"), "old b", Then - 100);
        WriteHostFile(D(same), same, Then);
        WriteHostFile(D(old), "old", Then - 100);
        RunResult r = RunTresyn(Spec({"-j", jobs, "-R", "E:\\s\\*", "D:\\"}));
        EXPECT_EQ(r.status, 0) << r.console;
        EXPECT_NE(r.console.find("E:\\s\\" + made + " ==> D:\\" + made + " created\n"),
                  std::string::npos)
            << r.console;
        for (const std::string& name : {made, std::string("b"), same, old})
            EXPECT_EQ(ReadHostFile(D(name)), name) << name << "\n" << r.console;
    }
}

} // namespace
