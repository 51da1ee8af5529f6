// -a end to end: a tree of links (relative, absolute, to directories,
// dangling, chains), nested empty directories, directories with odd times
// and files with nanosecond times is copied faithfully, as rsync -a sees it,
// with one thread and with the default workers; a second run finds it all
// OK and leaves it as it is; changed links get their verdicts. Directories
// and links where the other should be are reported and left; links made
// ahead of the walker are taken back like files. Every copy keeps the
// source's time to the nanosecond, with or without -a.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copy/engine.h"
#include "platform/libc.h"
#include "platform/os.h"
#include "platform/settings.h"
#include "scan/dynarray.h"
#include "scan/scansrc.h"
#include "tests/e2e.h"
#include "tests/fixture.h"
#include "tests/steppedengine.h"
#include "tests/twodrives.h"

namespace {

constexpr int64_t Then = 1600000000;

// Sets the times of path (a link's own: it is never followed) to sec.ns.
void SetTimeNs(const std::string& path, int64_t sec, long ns)
{
    struct timespec times[2] = {{static_cast<time_t>(sec), ns}, {static_cast<time_t>(sec), ns}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void MakeLink(const std::string& path, const std::string& target, int64_t sec, long ns)
{
    unlink(path.c_str());
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    SetTimeNs(path, sec, ns);
}

std::string LinkTarget(const std::string& path)
{
    char text[PATH_MAX];
    ssize_t length = readlink(path.c_str(), text, sizeof text);
    return length < 0 ? "(no link)" : std::string(text, static_cast<size_t>(length));
}

// Every entry below root (root itself as "."), each as its kind, permission
// bits, time to the nanosecond and target or content, as lstat sees it.
std::map<std::string, std::string> Snapshot(const std::string& root)
{
    std::map<std::string, std::string> entries;
    std::vector<std::string> names = ListHostTree(root);
    names.insert(names.begin(), ".");
    for (std::string name : names) {
        if (name.size() > 1 && name.back() == '/') name.pop_back();
        std::string path = root + "/" + name;
        struct stat st;
        // (A FIFO would hang the read.)
        if (lstat(path.c_str(), &st) != 0 || S_ISFIFO(st.st_mode)) continue;
        char head[96];
        snprintf(head, sizeof head, "%c %04o %lld.%09ld ",
                 S_ISLNK(st.st_mode)   ? 'l'
                 : S_ISDIR(st.st_mode) ? 'd'
                                       : 'f',
                 static_cast<unsigned>(st.st_mode & 07777),
                 static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
        std::string body = S_ISLNK(st.st_mode)   ? LinkTarget(path)
                           : S_ISDIR(st.st_mode) ? ""
                                                 : ReadHostFile(path);
        // A link's bits say nothing on Linux.
        if (S_ISLNK(st.st_mode)) memcpy(head + 2, "----", 4);
        entries[name] = head + body;
    }
    return entries;
}

// What rsync -a (devices and owners aside) would still change in dst to
// make it src: nothing, for a faithful copy.
std::string RsyncChanges(const std::string& src, const std::string& dst)
{
    CommandResult r = RunCommand("rsync -a --no-D --no-o --no-g --dry-run --itemize-changes " +
                                 Quote(src + "/") + " " + Quote(dst + "/"));
    if (r.status != 0) return "rsync failed: " + r.output;
    // What --no-D leaves out, it names.
    std::string changes;
    for (size_t at = 0, end; (end = r.output.find('\n', at)) != std::string::npos; at = end + 1)
        if (r.output.compare(at, 25, "skipping non-regular file") != 0)
            changes += r.output.substr(at, end + 1 - at);
    return changes;
}

bool HaveRsync()
{
    return RunCommand("command -v rsync").status == 0;
}

// One entry of the archive tree below the source root.
struct TreeEntry {
    char kind; // 'f' file, 'l' link, 'd' directory (made before what is in it)
    const char* path;
    const char* text; // a file's content, a link's target
    int64_t sec;      // its time (a directory's is set once the tree is whole)
    long ns;
    mode_t mode = 0644;
};

const TreeEntry ArchiveTree[] = {
    {'d', "", "", Then + 1, 111111111, 0755},
    {'f', "a.txt", "alpha\n", Then + 10, 123456789},
    {'l', "rel", "a.txt", Then + 20, 500000000},
    {'l', "abs", "/nowhere/absolute/target", Then + 21, 250000000},
    {'l', "chain", "rel", Then + 22, 750000000},
    {'l', "dangle", "no/such/file", Then + 23, 0},
    {'l', "dirlink", "sub", Then + 24, 999999999},
    {'d', "sub", "", Then + 30, 333333333, 0755},
    {'f', "sub/b.txt", "beta\n", Then + 31, 444444444},
    {'l', "sub/up", "../a.txt", Then + 32, 555555555},
    {'d', "empty", "", Then + 40, 100000000, 0755},
    {'d', "empty/inner", "", Then + 41, 200000000, 0750},
    {'d', "empty/inner/innermost", "", Then + 42, 300000000, 0755},
    {'d', ".ssh", "", Then + 50, 400000000, 0700},
    {'f', ".ssh/id", "secret\n", Then + 51, 500000001, 0600},
};

class ArchiveRuns : public TwoDrives {
protected:
    void BuildTree()
    {
        for (const TreeEntry& e : ArchiveTree) {
            std::string path = E(std::string("s/") + e.path);
            if (e.kind == 'd') MakeHostDirs(path);
            if (e.kind == 'f') WriteHostFile(path, e.text, -1, e.mode);
            if (e.kind == 'l') MakeLink(path, e.text, e.sec, e.ns);
            if (e.kind != 'l') SetTimeNs(path, e.sec, e.ns);
        }
        // A FIFO stays left out.
        ASSERT_EQ(mkfifo(E("s/fifo").c_str(), 0644), 0);
        // The directories last, the deepest first: what was made in them
        // changed their times.
        for (size_t i = sizeof ArchiveTree / sizeof ArchiveTree[0]; i-- > 0;) {
            const TreeEntry& e = ArchiveTree[i];
            if (e.kind != 'd') continue;
            chmod(E(std::string("s/") + e.path).c_str(), e.mode);
            SetTimeNs(E(std::string("s/") + e.path), e.sec, e.ns);
        }
    }

    RunResult Run(const std::vector<std::string>& args, const std::string& input = "") const
    {
        RunSpec spec = TwoDriveSpec(args);
        if (!input.empty()) spec.input = input;
        return RunTresyn(spec);
    }
};

const std::string Created =
    "E:\\s\\a.txt ==> D:\\d\\a.txt created\n"
    "E:\\s\\abs ==> D:\\d\\abs created\n"
    "E:\\s\\chain ==> D:\\d\\chain created\n"
    "E:\\s\\dangle ==> D:\\d\\dangle created\n"
    "E:\\s\\dirlink ==> D:\\d\\dirlink created\n"
    "E:\\s\\rel ==> D:\\d\\rel created\n"
    "E:\\s\\.ssh\\id ==> D:\\d\\.ssh\\id created\n"
    "E:\\s\\sub\\b.txt ==> D:\\d\\sub\\b.txt created\n"
    "E:\\s\\sub\\up ==> D:\\d\\sub\\up created\n";

} // namespace

// The tree as the table has it, with one thread and with the default
// workers: -l shows the lines a run would write and makes nothing; the run
// leaves a copy that rsync -a finds nothing to change in, every time the
// source's to the nanosecond, the FIFO left out; a second run says " OK"
// for every file and link and changes nothing; a link with another target
// at the same time is asked about, an older source link is inconsistent,
// a newer one is copied.
TEST_F(ArchiveRuns, TreeIsCopiedFaithfullyAndKeptSo)
{
    if (!HaveRsync()) GTEST_SKIP() << "rsync is not installed: the oracle is missing";
    BuildTree();
    const std::vector<std::string> args = {"-a", "-r", "-R", "-m", "E:\\s\\*", "D:\\d\\"};
    for (const char* workers : {"-j1", ""}) {
        SCOPED_TRACE(workers[0] ? workers : "default workers");
        auto with = [&](std::vector<std::string> more) {
            if (workers[0]) more.insert(more.begin(), workers);
            return more;
        };
        std::vector<std::string> listArgs = with(args);
        listArgs.insert(listArgs.begin(), "-l");
        RunResult listed = Run(listArgs);
        EXPECT_EQ(listed.status, 0);
        EXPECT_EQ(listed.console.substr(0, Created.size()), Created);
        EXPECT_EQ(ListHostTree(D("")), std::vector<std::string>{});
        // The FIFO is left out, and -vv names it; no link is.
        listArgs.insert(listArgs.begin(), "-vv");
        RunResult loud = Run(listArgs);
        EXPECT_NE(loud.console.find("E:\\s\\fifo is not copied: a FIFO.\n"), std::string::npos);
        EXPECT_EQ(loud.console.find("not copied: a link"), std::string::npos) << loud.console;

        RunResult first = Run(with(args));
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(first.console, Created);
        EXPECT_EQ(RsyncChanges(E("s"), D("d")), "");
        std::map<std::string, std::string> dst = Snapshot(D("d"));
        EXPECT_EQ(dst, Snapshot(E("s")));

        RunResult second = Run(with(args));
        EXPECT_EQ(second.status, 0);
        std::string ok = Created;
        for (size_t at; (at = ok.find(" created\n")) != std::string::npos;)
            ok.replace(at, 9, " OK\n");
        EXPECT_EQ(second.console, ok);
        EXPECT_EQ(Snapshot(D("d")), dst);

        // Another target at the link's own time; an older link; a newer one.
        MakeLink(E("s/rel"), "sub/b.txt", Then + 20, 500000000);
        SetTimeNs(E("s/chain"), Then + 2, 0);
        SetTimeNs(E("s/sub/up"), Then + 100, 0);
        SetTimeNs(E("s"), Then + 1, 111111111);
        RunResult changed = Run(with(args), "yy");
        EXPECT_EQ(changed.status, 0);
        EXPECT_EQ(ScreenText(changed.console),
                  "E:\\s\\a.txt ==> D:\\d\\a.txt OK\n"
                  "E:\\s\\abs ==> D:\\d\\abs OK\n"
                  "E:\\s\\chain ==> D:\\d\\chain Destination newer than source. Overwrite "
                  "(y/n/q) ? y\n copied\n"
                  "E:\\s\\dangle ==> D:\\d\\dangle OK\n"
                  "E:\\s\\dirlink ==> D:\\d\\dirlink OK\n"
                  "E:\\s\\rel ==> D:\\d\\rel Link target differs. Overwrite (y/n/q) ? y copied\n"
                  "E:\\s\\.ssh\\id ==> D:\\d\\.ssh\\id OK\n"
                  "E:\\s\\sub\\b.txt ==> D:\\d\\sub\\b.txt OK\n"
                  "E:\\s\\sub\\up ==> D:\\d\\sub\\up copied\n");
        EXPECT_EQ(LinkTarget(D("d/rel")), "sub/b.txt");
        EXPECT_EQ(RsyncChanges(E("s"), D("d")), "");
        EXPECT_EQ(Snapshot(D("d")), Snapshot(E("s")));

        // The next round starts from the tree as the table has it.
        MakeLink(E("s/rel"), "a.txt", Then + 20, 500000000);
        SetTimeNs(E("s/chain"), Then + 22, 750000000);
        SetTimeNs(E("s/sub/up"), Then + 32, 555555555);
        SetTimeNs(E("s"), Then + 1, 111111111);
        ASSERT_EQ(system(("rm -rf " + Quote(D("d"))).c_str()), 0);
    }
}

// A directory where a link should be, and a link where a directory should
// be, are reported and left as they are (nothing is written through the
// link); a file where a link should be is inconsistent, and a link where a
// file should be too; -k leaves them, -z replaces them; the run goes on.
TEST_F(ArchiveRuns, WhatStandsInTheWayIsReportedAndLeft)
{
    WriteHostFile(E("s/a.txt"), "a\n", Then);
    MakeLink(E("s/l"), "a.txt", Then, 0);
    MakeLink(E("s/notlink"), "a.txt", Then, 0);
    WriteHostFile(E("s/islink"), "file\n", Then);
    WriteHostFile(E("s/sub/f"), "f\n", Then);
    WriteHostFile(E("s/z.txt"), "z\n", Then);
    for (const char* workers : {"-j1", ""}) {
        SCOPED_TRACE(workers[0] ? workers : "default workers");
        for (const char* decides : {"-k", "-z"}) {
            SCOPED_TRACE(decides);
            bool replaces = decides[1] == 'z';
            WriteHostFile(D("d/l/inside"), "kept\n", Then);
            WriteHostFile(D("d/notlink"), "a file\n", Then);
            MakeLink(D("d/islink"), "../elsewhere/target", Then, 0);
            MakeHostDirs(D("elsewhere"));
            MakeLink(D("d/sub"), "../elsewhere", Then, 0);
            std::vector<std::string> args = {"-a", decides,    "-r",     "-R",
                                             "-m", "E:\\s\\*", "D:\\d\\"};
            if (workers[0]) args.insert(args.begin(), workers);
            RunResult r = Run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.console,
                      "E:\\s\\a.txt ==> D:\\d\\a.txt created\n"
                      "E:\\s\\islink ==> D:\\d\\islink Destination is a symbolic link." +
                          std::string(replaces ? " copied" : "") +
                          "\n"
                          "E:\\s\\l ==> D:\\d\\l\n"
                          "Can not copy D:\\d\\l. A directory is in the way.\n"
                          "E:\\s\\notlink ==> D:\\d\\notlink Destination is not a symbolic link." +
                          (replaces ? " copied" : "") +
                          "\n"
                          "E:\\s\\z.txt ==> D:\\d\\z.txt created\n"
                          "E:\\s\\sub\\ ==> D:\\d\\sub\\\n"
                          "Can not copy D:\\d\\sub\\. A link is in the way.\n"
                          "E:\\s\\sub\\f ==> D:\\d\\sub\\f\n"
                          "Can not stat D:\\d\\sub\\f. Too many levels of symbolic links (40).\n");
            EXPECT_EQ(ReadHostFile(D("d/l/inside")), "kept\n");
            EXPECT_EQ(LinkTarget(D("d/sub")), "../elsewhere");
            EXPECT_EQ(ListHostTree(D("elsewhere")), std::vector<std::string>{});
            EXPECT_EQ(ReadHostFile(D("d/z.txt")), "z\n");
            EXPECT_EQ(LinkTarget(D("d/notlink")), replaces ? "a.txt" : "(no link)");
            EXPECT_EQ(ReadHostFile(D("d/islink")), replaces ? "file\n" : "");
            EXPECT_EQ(CopyTemporaries(D("")), std::vector<std::string>{});
            ASSERT_EQ(system(("rm -rf " + Quote(D("d")) + " " + Quote(D("elsewhere"))).c_str()), 0);
        }
    }
}

// A directory with no file of its own is made by the rules for the
// directories made for files: -m makes it silently, without it the question
// is asked on a line of the two directories (y makes it, n leaves it), -n
// and -u make none; with its source's bits. Without -a none is made, nor
// with -a when the source reaches no directory below it.
TEST_F(ArchiveRuns, DirectoriesWithoutFilesAreMadeByTheRules)
{
    MakeHostDirs(E("s/e1/e2"));
    MakeHostDirs(E("s/p"));
    chmod(E("s/p").c_str(), 0700);
    const struct {
        const char* name;
        std::vector<std::string> switches;
        std::string input;
        std::string console;
        std::vector<std::string> made;
    } cases[] = {
        {"-m", {"-a", "-m", "-r"}, "", "", {"d/", "d/e1/", "d/e1/e2/", "d/p/"}},
        {"-e", {"-a", "-m", "-r", "-e", "e1"}, "", "", {"d/", "d/p/"}},
        {"answers",
         {"-a", "-r"},
         "yyny",
         "E:\\s\\ ==> D:\\d\\\n Make destination directories (y/n/q) ? y\n"
         "E:\\s\\e1\\ ==> D:\\d\\e1\\\n Make destination directories (y/n/q) ? y\n"
         "E:\\s\\e1\\e2\\ ==> D:\\d\\e1\\e2\\\n Make destination directories (y/n/q) ? n\n"
         "E:\\s\\p\\ ==> D:\\d\\p\\\n Make destination directories (y/n/q) ? y\n",
         {"d/", "d/e1/", "d/p/"}},
        {"-n", {"-a", "-n", "-r"}, "", "", {}},
        {"-u", {"-a", "-u", "-m", "-r"}, "", "", {}},
        // A source that reaches no file and no directory below it adds
        // nothing, as without -a.
        {"no -r", {"-a", "-m"}, "", "Can not scan E:\\s\\*. Nothing matches it.\n", {}},
        {"no -a", {"-m", "-r"}, "", "Can not scan E:\\s\\*. Nothing matches it.\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.switches;
        args.insert(args.end(), {"-R", "E:\\s\\*", "D:\\d\\"});
        RunResult r = Run(args, c.input);
        EXPECT_EQ(r.console, c.console);
        EXPECT_EQ(ListHostTree(D("")), c.made);
        if (HostExists(D("d/p"))) {
            EXPECT_EQ(HostMode(D("d/p")), 0700u);
        }
        ASSERT_EQ(system(("rm -rf " + Quote(D("d"))).c_str()), 0);
    }
}

// Under -F every source directory maps to the destination: it takes the
// time of the last one done, the tree's root.
TEST_F(ArchiveRuns, FlattenedDirectoriesTakeTheLastTime)
{
    WriteHostFile(E("s/a"), "a\n", Then);
    WriteHostFile(E("s/sub/b"), "b\n", Then);
    SetTimeNs(E("s/sub"), Then + 7, 7);
    SetTimeNs(E("s"), Then + 5, 5);
    for (const char* workers : {"-j1", ""}) {
        SCOPED_TRACE(workers[0] ? workers : "default workers");
        std::vector<std::string> args = {"-a", "-F", "-r", "-m", "E:\\s\\*", "D:\\f\\"};
        if (workers[0]) args.insert(args.begin(), workers);
        RunResult r = Run(args);
        EXPECT_EQ(r.status, 0) << r.console;
        struct stat st;
        ASSERT_EQ(stat(D("f").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, Then + 5);
        EXPECT_EQ(st.st_mtim.tv_nsec, 5);
        ASSERT_EQ(system(("rm -rf " + Quote(D("f"))).c_str()), 0);
    }
}

namespace {

// The engine stepped by hand, as a worker would do the jobs.
class ArchiveSteps : public SteppedEngine {
protected:
    void SetUp() override
    {
        SteppedEngine::SetUp();
        Archive = 1;
    }
};

} // namespace

// Links copied ahead of the walker are held as files are: a stop takes back
// every one past the walker's item (a new link removed, a replaced one's old
// link or file put back under its name with its time); once the walker
// passes one, it stays and the old one kept aside goes. Nothing behind a
// link is touched.
TEST_F(ArchiveSteps, LinksMadeAheadAreTakenBackOrKept)
{
    MakeHostDirs(E("s"));
    MakeLink(E("s/a"), "target-a", Then, 1);
    MakeLink(E("s/b"), "target-b", Then, 2);
    MakeLink(E("s/c"), "target-c", Then, 3);
    MakeLink(E("s/d"), "target-d", Then, 4);
    OverwriteInconsistent = 1; // the file where c's link goes is replaced
    ScanSource("E:\\s\\*");
    for (bool stops : {true, false}) {
        SCOPED_TRACE(stops ? "a stop" : "the walker passes all");
        for (const char* name : {"a", "b", "c", "d"})
            unlink(D(name).c_str());
        MakeLink(D("b"), "old-b", Then - 100, 0);
        WriteHostFile(D("c"), "old c\n", Then - 100);
        MakeLink(D("d"), "old-d", Then - 100, 0);
        Engine engine(Stepped());
        for (;;) {
            std::vector<uint32_t> taken = engine.TakeJobs(8);
            if (taken.empty()) break;
            engine.WorkTaken(taken);
        }
        EXPECT_EQ(LinkTarget(D("a")), "target-a");
        EXPECT_EQ(LinkTarget(D("b")), "target-b");
        EXPECT_EQ(LinkTarget(D("c")), "target-c");
        // Each old one is kept aside until the walker passes its item.
        EXPECT_EQ(CopyTemporaries(D("")).size(), 3u);
        const ItemWork* looked = nullptr;
        bool comparing = false;
        ItemWork* a = engine.Await(At("a"), &looked, &comparing);
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(a->copied);
        engine.Finish(At("a"));
        if (stops) {
            engine.Stop();
            EXPECT_EQ(ListHostTree(D("")), (std::vector<std::string>{"a", "b", "c", "d"}));
            EXPECT_EQ(LinkTarget(D("b")), "old-b");
            struct stat st;
            ASSERT_EQ(lstat(D("b").c_str(), &st), 0);
            EXPECT_EQ(st.st_mtim.tv_sec, Then - 100);
            EXPECT_EQ(ReadHostFile(D("c")), "old c\n");
            EXPECT_EQ(LinkTarget(D("d")), "old-d");
            continue;
        }
        for (const char* name : {"b", "c", "d"}) {
            ASSERT_NE(engine.Await(At(name), &looked, &comparing), nullptr) << name;
            engine.Finish(At(name));
        }
        engine.Stop();
        EXPECT_EQ(ListHostTree(D("")), (std::vector<std::string>{"a", "b", "c", "d"}));
        for (const char* name : {"a", "b", "c", "d"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(LinkTarget(D(name)), std::string("target-") + name);
            struct stat st;
            ASSERT_EQ(lstat(D(name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mtim.tv_sec, Then);
            EXPECT_EQ(st.st_mtim.tv_nsec, name[0] - 'a' + 1);
        }
    }
}

// While the walker waits at a question, the workers copy the links after
// it; a q, or SIGINT, takes back every one: a new link removed, a replaced
// one's old link put back with its time, no temporary name left.
TEST_F(ArchiveRuns, LinksDoneAheadGoWhenTheRunStops)
{
    WriteHostFile(E("s/a.txt"), "a\n", Then);
    WriteHostFile(D("d/a.txt"), "newer\n", Then + 10);
    for (int i = 0; i < 300; ++i) {
        char name[16];
        snprintf(name, sizeof name, "%c%03d", i < 200 ? 'l' : 'r', i);
        MakeLink(E(std::string("s/") + name), std::string("new-") + name, Then, 0);
    }
    for (bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "SIGINT" : "q");
        for (int i = 200; i < 300; ++i) {
            std::string name = "r" + std::to_string(i);
            MakeLink(D("d/" + name), "old-" + name, Then - 100, 0);
        }
        size_t madeAhead = 0;
        KeyStep wait;
        wait.waitFor = "(y/n/q) ? ";
        wait.delayMs = 300;
        wait.action = [&](int pid) {
            for (int i = 0; i < 200; ++i)
                if (HostExists(D("d/l" + std::to_string(i + 1000).substr(1)))) ++madeAhead;
            if (bySignal) kill(pid, SIGINT);
        };
        RunSpec spec = TwoDriveSpec({"-j", "8", "-a", "-R", "-m", "E:\\s\\*", "D:\\d\\"});
        spec.keys = {wait};
        if (!bySignal) spec.keys.push_back({"", "q"});
        RunResult r = RunTresyn(spec);
        ASSERT_FALSE(r.timedOut);
        EXPECT_TRUE(r.keysMatched) << r.console;
        EXPECT_EQ(r.signal, bySignal ? SIGINT : 0);
        EXPECT_GT(madeAhead, 0u) << "no link was made ahead: the case shows nothing";
        std::vector<std::string> left = {"a.txt"};
        for (int i = 200; i < 300; ++i)
            left.push_back("r" + std::to_string(i));
        EXPECT_EQ(ListHostTree(D("d")), left);
        for (int i = 200; i < 300; ++i) {
            std::string name = "r" + std::to_string(i);
            EXPECT_EQ(LinkTarget(D("d/" + name)), "old-" + name);
            struct stat st;
            ASSERT_EQ(lstat(D("d/" + name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mtim.tv_sec, Then - 100);
        }
        EXPECT_EQ(ReadHostFile(D("d/a.txt")), "newer\n");
    }
}

// Every copy carries its source's time to the nanosecond, with or without
// -a, on one thread and with workers: a new file, one replacing an older
// copy, and one the walker makes itself after a question.
TEST_F(ArchiveRuns, CopiesKeepTheNanosecond)
{
    const struct {
        const char* name;
        long ns;
        int64_t destTime; // of an old copy, or -1 for none
    } files[] = {
        {"n.txt", 123456789, -1}, {"o.txt", 987654321, Then - 50}, {"q.txt", 1, Then + 50}};
    for (const char* archive : {"", "-a"}) {
        for (const char* workers : {"-j1", ""}) {
            SCOPED_TRACE(std::string(archive) + " " + (workers[0] ? workers : "default workers"));
            for (const auto& f : files) {
                WriteHostFile(E(std::string("s/") + f.name), f.name, -1);
                SetTimeNs(E(std::string("s/") + f.name), Then, f.ns);
                if (f.destTime >= 0)
                    WriteHostFile(D(std::string("d/") + f.name), "old", f.destTime);
            }
            std::vector<std::string> args = {"-R", "-m", "E:\\s\\*", "D:\\d\\"};
            if (archive[0]) args.insert(args.begin(), archive);
            if (workers[0]) args.insert(args.begin(), workers);
            RunResult r = Run(args, "y");
            EXPECT_EQ(r.status, 0) << r.console;
            EXPECT_NE(r.console.find("q.txt Destination newer than source. Overwrite (y/n/q) ? y"),
                      std::string::npos)
                << r.console;
            for (const auto& f : files) {
                SCOPED_TRACE(f.name);
                struct stat st;
                ASSERT_EQ(stat(D(std::string("d/") + f.name).c_str(), &st), 0);
                EXPECT_EQ(ReadHostFile(D(std::string("d/") + f.name)), f.name);
                EXPECT_EQ(st.st_mtim.tv_sec, Then);
                EXPECT_EQ(st.st_mtim.tv_nsec, f.ns);
            }
            ASSERT_EQ(system(("rm -rf " + Quote(D("d"))).c_str()), 0);
        }
    }
}

// Where the destination keeps no time set on a link (a network share's
// server may take it for the target's), links are made without one and
// compare by their target alone: a second run says " OK" though each copy
// is newer than its source, and another target is inconsistent. Where links
// keep their times, the same copies are newer than their sources.
TEST_F(ArchiveRuns, LinksCompareByTargetWhereTheyKeepNoTime)
{
    MakeHostDirs(E("s"));
    MakeLink(E("s/l1"), "t1", Then, 0);
    MakeLink(E("s/l2"), "t2", Then, 0);
    auto run = [&](bool timeless, const std::vector<std::string>& more) {
        std::vector<std::string> args = {"-a", "-R", "-m", "E:\\s\\*", "D:\\d\\"};
        args.insert(args.begin(), more.begin(), more.end());
        if (timeless) args.insert(args.begin(), "--no-link-times");
        RunSpec spec = TwoDriveSpec(args);
        spec.hooked = true;
        return RunTresyn(spec);
    };
    RunResult first = run(true, {});
    EXPECT_EQ(first.console, "E:\\s\\l1 ==> D:\\d\\l1 created\nE:\\s\\l2 ==> D:\\d\\l2 created\n");
    struct stat st;
    ASSERT_EQ(lstat(D("d/l1").c_str(), &st), 0);
    EXPECT_GT(st.st_mtim.tv_sec, Then);
    RunResult second = run(true, {});
    EXPECT_EQ(second.console, "E:\\s\\l1 ==> D:\\d\\l1 OK\nE:\\s\\l2 ==> D:\\d\\l2 OK\n");
    MakeLink(E("s/l2"), "t2, another", Then, 0);
    RunResult changed = run(true, {"-z"});
    EXPECT_EQ(changed.console,
              "E:\\s\\l1 ==> D:\\d\\l1 OK\nE:\\s\\l2 ==> D:\\d\\l2 Link target differs. copied\n");
    EXPECT_EQ(LinkTarget(D("d/l2")), "t2, another");
    RunResult timed = run(false, {"-k"});
    EXPECT_EQ(timed.console,
              "E:\\s\\l1 ==> D:\\d\\l1 Destination newer than source.\n"
              "E:\\s\\l2 ==> D:\\d\\l2 Destination newer than source.\n");
}
