// Real trees, end to end: every name is copied, whatever bytes it holds; a
// run says what it did not do (an unanswerable question, a source that adds
// no file, entries left out for their kind) and why, truly; a usage error
// stands alone; a host path names that host path.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e.h"
#include "tests/fixture.h"
#include "tests/twodrives.h"

namespace {

constexpr int64_t Then = 1600000000;
const std::string UsageLine = "\nUsage:\ttresyn [-cCDFhknprRuvxz] [-d dir] files... [dest]\n\n";
const std::string NoAnswer =
    "Can not read an answer. The input has ended; the question is taken as answered n.\n";

bool SameTrees(const std::string& a, const std::string& b)
{
    return system(("diff -r '" + a + "' '" + b + "' >/dev/null 2>&1").c_str()) == 0;
}

// The number of lines of console that end in " OK", and of all lines.
std::pair<size_t, size_t> CountOk(const std::string& console)
{
    size_t ok = 0, lines = 0;
    for (size_t at = 0, end; (end = console.find('\n', at)) != std::string::npos; at = end + 1) {
        ++lines;
        if (console.compare(at, end - at, "") != 0 && end >= at + 3 &&
            console.compare(end - 3, 3, " OK") == 0)
            ++ok;
    }
    return {ok, lines};
}

bool CanDropPrivileges()
{
    return getuid() == 0 &&
           (access("/usr/bin/setpriv", X_OK) == 0 || access("/bin/setpriv", X_OK) == 0);
}

class Trees : public TwoDrives {
protected:
    RunSpec Spec(const std::vector<std::string>& args) const { return TwoDriveSpec(args, E("")); }
};

} // namespace

// Names holding each character a path would read otherwise, and the escape
// byte of the encoding itself: listed in the byte order of the host names,
// shown as the user knows them, copied whole, and " OK" the second time, on
// one thread and on many.
TEST_F(Trees, NamesAPathWouldReadOtherwiseAreCopied)
{
    for (const char* name : {"co:lon.txt", "back\\slash.txt", "st*ar.txt", "que?ry.txt",
                             "esc\x01"
                             "ape.txt",
                             "plain.txt", "d:ir/in:side.txt", "d:ir/x*y/deep?.txt"})
        WriteHostFile(E(std::string("src/") + name), name, Then);
    const std::string created =
        "E:\\src\\back?x5cslash.txt ==> D:\\out\\back?x5cslash.txt created\n"
        "E:\\src\\co:lon.txt ==> D:\\out\\co:lon.txt created\n"
        "E:\\src\\esc?x01ape.txt ==> D:\\out\\esc?x01ape.txt created\n"
        "E:\\src\\plain.txt ==> D:\\out\\plain.txt created\n"
        "E:\\src\\que?x3fry.txt ==> D:\\out\\que?x3fry.txt created\n"
        "E:\\src\\st?x2aar.txt ==> D:\\out\\st?x2aar.txt created\n"
        "E:\\src\\d:ir\\in:side.txt ==> D:\\out\\d:ir\\in:side.txt created\n"
        "E:\\src\\d:ir\\x?x2ay\\deep?x3f.txt ==> "
        "D:\\out\\d:ir\\x?x2ay\\deep?x3f.txt created\n";
    for (const char* jobs : {"-j1", "-j4"}) {
        SCOPED_TRACE(jobs);
        std::vector<std::string> args = {jobs, "-r", "-R", "-m", "E:\\src\\*", "D:\\out\\"};
        RunResult first = RunTresyn(Spec(args));
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(first.console, created);
        EXPECT_TRUE(SameTrees(E("src"), D("out")));
        RunResult second = RunTresyn(Spec(args));
        EXPECT_EQ(second.status, 0);
        EXPECT_EQ(CountOk(second.console), std::make_pair(size_t(8), size_t(8))) << second.console;
        ASSERT_EQ(system(("rm -rf '" + D("out") + "'").c_str()), 0);
    }

    // Wildcards match such a name by its host characters: '?' takes an
    // encoded character as one, '*' a run of them.
    const struct {
        const char* source;
        std::vector<std::string> copied;
    } matches[] = {
        {"E:\\src\\que?ry.txt", {"m/", "m/que?ry.txt"}},
        {"E:\\src\\co?lon.txt", {"m/", "m/co:lon.txt"}},
        {"E:\\src\\*ar.txt", {"m/", "m/st*ar.txt"}},
        {"E:\\src\\esc?ape.txt",
         {"m/",
          "m/esc\x01"
          "ape.txt"}},
    };
    for (const auto& c : matches) {
        SCOPED_TRACE(c.source);
        RunResult r = RunTresyn(Spec({"-F", "-m", c.source, "D:\\m\\"}));
        EXPECT_EQ(r.status, 0) << r.console;
        EXPECT_EQ(ListHostTree(D("")), c.copied);
        ASSERT_EQ(system(("rm -rf '" + D("m") + "'").c_str()), 0);
    }
}

// The names of a real system: /usr/share's manual pages of section 3 hold
// hundreds of Perl module names with "::" (a dereferenced copy of
// /usr/share is made at /var/tmp/share for these tests, and only read).
TEST_F(Trees, UsrShareNamesRoundTrip)
{
    const std::string share = "/var/tmp/share/man";
    struct stat st;
    if (stat((share + "/man3").c_str(), &st) != 0)
        GTEST_SKIP()
            << "no copy of /usr/share at /var/tmp/share (cp -rL /usr/share /var/tmp/share)";
    for (const char* jobs : {"-j1", "-j8"}) {
        SCOPED_TRACE(jobs);
        RunSpec spec;
        spec.args = {jobs, "-r", "-R", "-m", "E:\\man3\\*", "D:\\out\\"};
        spec.drives = "C=;E=" + share + ";D=" + D("");
        spec.cwd = D("");
        spec.timeoutMs = 120000;
        RunResult first = RunTresyn(spec);
        EXPECT_EQ(first.status, 0);
        EXPECT_EQ(first.console.find("Can not"), std::string::npos) << first.console.substr(0, 400);
        EXPECT_TRUE(SameTrees(share + "/man3", D("out")));
        RunResult second = RunTresyn(spec);
        EXPECT_EQ(second.status, 0);
        // Long names wrap their line; every file gives one " OK".
        size_t oks = 0;
        for (size_t at = second.console.find(" OK\n"); at != std::string::npos;
             at = second.console.find(" OK\n", at + 1))
            ++oks;
        EXPECT_EQ(oks, ListHostTree(D("out")).size());
        EXPECT_EQ(second.console.find(" copied\n"), std::string::npos);
        ASSERT_EQ(system(("rm -rf '" + D("out") + "'").c_str()), 0);
    }
}

// With no input left, a question gets no answer: the file stays as a n
// leaves it, a report says so, the run goes on and ends with status 1.
TEST_F(Trees, EndOfInputAnswersNoQuestion)
{
    WriteHostFile(E("src/a.txt"), "new a", Then);
    WriteHostFile(E("src/b.txt"), "b", Then);
    WriteHostFile(E("src/sub/c.txt"), "c", Then);
    WriteHostFile(D("out/a.txt"), "newer", Then + 100);
    RunResult r = RunTresyn(Spec({"-r", "-R", "E:\\src\\*", "D:\\out\\"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.console,
              "E:\\src\\a.txt ==> D:\\out\\a.txt Destination newer than source.\n"
              " Overwrite (y/n/q) ? \n" +
                  NoAnswer +
                  "E:\\src\\b.txt ==> D:\\out\\b.txt created\n"
                  "E:\\src\\sub\\c.txt ==> D:\\out\\sub\\c.txt\n"
                  " Make destination directories (y/n/q) ? \n" +
                  NoAnswer);
    EXPECT_EQ(ReadHostFile(D("out/a.txt")), "newer");
    EXPECT_EQ(ReadHostFile(D("out/b.txt")), "b");
    EXPECT_FALSE(HostExists(D("out/sub")));

    // Answers that are there are taken, one a question.
    RunSpec piped = Spec({"-p", "-R", "E:\\src\\*.txt", "D:\\new\\"});
    piped.input = "yn";
    MakeHostDirs(D("new"));
    RunResult p = RunTresyn(piped);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.console,
              "E:\\src\\a.txt ==> D:\\new\\a.txt Create (y/n/q) ? y created\n"
              "E:\\src\\b.txt ==> D:\\new\\b.txt Create (y/n/q) ? n\n");
    EXPECT_EQ(ListHostTree(D("new")), (std::vector<std::string>{"a.txt"}));
}

// A usage error is written alone, byte for byte, whatever the sources
// before it would have found; so are the errors of host paths no drive
// holds and of response-file words too long to take.
TEST_F(Trees, UsageErrorsStandAlone)
{
    WriteHostFile(E("long.rsp"), "E:\\a.txt " + std::string(5000, 'w') + " D:\\x\\");
    WriteHostFile(E("a.txt"), "a");
    const struct {
        std::vector<std::string> args;
        std::string console;
    } cases[] = {
        {{"a", "-r", "d\\"}, "\nUnexpected switch -r\n" + UsageLine},
        {{"nosuch1", "nosuch2"}, "\nDestPath not set\n" + UsageLine},
        {{"-D", "-v", "E:\\a.txt", "E:\\*"}, "\nDestPath not set\n" + UsageLine},
        {{"E:\\a.txt", "/no/drive/holds/this/"},
         "\nNo drive holds /no/drive/holds/this/\n" + UsageLine},
        {{"@long.rsp"},
         "\nA word in response file long.rsp is longer than 4095 characters\n" + UsageLine},
        {{"-d", "@long.rsp", "E:\\a.txt"},
         "\nA word in response file long.rsp is longer than 4095 characters\n" + UsageLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = RunTresyn(Spec(c.args));
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.console, c.console);
        EXPECT_EQ(ListHostTree(D("")), std::vector<std::string>{});
    }
}

// A word that begins with '/' names that host path: on the drive whose
// root holds it, even when the current drive is another.
TEST_F(Trees, HostPathsNameTheHostPath)
{
    WriteHostFile(E("photos/p.jpg"), "p", Then);
    RunResult r = RunTresyn(Spec({"-r", "-C", "-m", "E:\\photos\\*", D("backup") + "/"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.console, "E:\\photos\\p.jpg ==> D:\\backup\\photos\\p.jpg created\n");
    EXPECT_EQ(ReadHostFile(D("backup/photos/p.jpg")), "p");
    EXPECT_EQ(ListHostTree(E("")), (std::vector<std::string>{"photos/", "photos/p.jpg"}));

    // A source typed so, and a ':' in one of its names.
    WriteHostFile(E("co:lon/q.txt"), "q", Then);
    RunResult s = RunTresyn(Spec({"-m", E("co:lon") + "/*.txt", D("b2") + "/"}));
    EXPECT_EQ(s.status, 0) << s.console;
    EXPECT_EQ(s.console, "E:\\co:lon\\q.txt ==> D:\\b2\\co:lon\\q.txt created\n");
    EXPECT_EQ(ReadHostFile(D("b2/co:lon/q.txt")), "q");

    // A working directory of such names is the current directory as well.
    WriteHostFile(E("w\\x:y/r.txt"), "r", Then);
    RunResult w = RunTresyn(TwoDriveSpec({"-m", "r.txt", "D:\\b3\\"}, E("w\\x:y")));
    EXPECT_EQ(w.status, 0) << w.console;
    EXPECT_EQ(w.console, "E:\\w?x5cx:y\\r.txt ==> D:\\b3\\w?x5cx:y\\r.txt created\n");
    EXPECT_EQ(ReadHostFile(D("b3/w\\x:y/r.txt")), "r");
}

// Entries a search matched by name but that are no files are left out
// without a failure, and named under -vv; one named alone says what it is.
TEST_F(Trees, EntriesLeftOutForTheirKind)
{
    WriteHostFile(E("src/a.txt"), "a", Then);
    MakeHostDirs(E("src/realdir"));
    ASSERT_EQ(symlink("realdir", E("src/dirlink").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", E("src/dangle").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", E("src/devlink").c_str()), 0);
    ASSERT_EQ(mkfifo(E("src/fifo").c_str(), 0644), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string sockPath = E("src/sock");
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    close(sock);

    const std::string named =
        "E:\\src\\dangle is not copied: a link whose target can not be "
        "reached.\n"
        "E:\\src\\devlink is not copied: a link to a FIFO, socket or device.\n"
        "E:\\src\\dirlink is not copied: a link to a directory.\n"
        "E:\\src\\fifo is not copied: a FIFO.\n"
        "E:\\src\\sock is not copied: a socket.\n";
    RunResult quiet = RunTresyn(Spec({"-r", "-m", "E:\\src\\*", "D:\\out\\"}));
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.console, "E:\\src\\a.txt ==> D:\\out\\src\\a.txt created\n");
    RunResult loud = RunTresyn(Spec({"-vv", "-r", "-m", "E:\\src\\*", "D:\\out\\"}));
    EXPECT_EQ(loud.status, 0);
    EXPECT_EQ(loud.console.substr(0, named.size()), named);
    EXPECT_NE(loud.console.find("E:\\src\\a.txt ==> D:\\out\\src\\a.txt OK\n"), std::string::npos);
    // Below a pattern that does not match it, a link to a directory is
    // still one a descent leaves out.
    RunResult below = RunTresyn(Spec({"-vv", "-r", "-m", "E:\\src\\*.txt", "D:\\out\\"}));
    EXPECT_EQ(below.status, 0);
    EXPECT_EQ(below.console.find("E:\\src\\dirlink is not copied: a link to a directory.\n"), 0u)
        << below.console;

    RunSpec dev = Spec({"-d", "D:\\out", "X:\\null", "E:\\src\\fifo", "E:\\src\\dirlink"});
    dev.drives = *dev.drives + ";X=/dev";
    RunResult direct = RunTresyn(dev);
    EXPECT_EQ(direct.status, 1);
    EXPECT_EQ(direct.console,
              "Can not scan X:\\null. It is a device, not a file.\n"
              "Can not scan E:\\src\\fifo. It is a FIFO, not a file.\n"
              "Can not scan E:\\src\\dirlink. It is a link to a directory, not a "
              "file.\n");
}

// Reasons that say what happened: a directory that could not be made, a
// source that may not be read, a link where the destination file should be.
TEST_F(Trees, ReasonsAreTrue)
{
    WriteHostFile(E("a.txt"), "123456789", Then);
    const struct {
        const char* err;
        const char* text;
    } mkdirs[] = {
        {"13", "Permission denied (13)"},
        {"30", "Read-only file system (30)"},
        {"28", "No space left on device (28)"},
    };
    for (const auto& c : mkdirs) {
        SCOPED_TRACE(c.err);
        // The one directory missing below a missing one: the second call
        // is the first made on the way down.
        RunSpec spec =
            Spec({"--fail", "MakeDirectory", "2", c.err, "-m", "E:\\a.txt", "D:\\out\\sub\\"});
        spec.hooked = true;
        RunResult r = RunTresyn(spec);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.console, std::string("E:\\a.txt ==> D:\\out\\sub\\a.txt\nCan not mkdir "
                                         "D:\\out\\sub\\a.txt. ") +
                                 c.text + ".\n");
        EXPECT_EQ(ListHostTree(D("")), std::vector<std::string>{});
    }

    // A link of the source's own size and time where the file should be:
    // never taken as the copy; -k leaves it, -z or a y replaces it, and what
    // it points to is never written.
    WriteHostFile(tmp / "target", "elsewhere");
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<KeyStep> keys;
        std::string tail;
        bool replaced;
    } links[] = {
        {"-k", {"-k"}, {}, "", false},
        {"-z", {"-z"}, {}, " copied", true},
        // (the line is full: " copied" wraps)
        {"y", {}, {{"? ", "y"}}, " Overwrite (y/n/q) ? y\n copied", true},
    };
    for (const auto& c : links) {
        SCOPED_TRACE(c.name);
        MakeHostDirs(D("l"));
        ASSERT_EQ(symlink("../../target", D("l/a.txt").c_str()), 0);
        struct timespec times[2] = {{Then, 0}, {Then, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, D("l/a.txt").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"E:\\a.txt", "D:\\l\\"});
        RunSpec spec = Spec(args);
        spec.keys = c.keys;
        RunResult r = RunTresyn(spec);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(ScreenText(r.console),
                  "E:\\a.txt ==> D:\\l\\a.txt Destination is a symbolic link." + c.tail + "\n");
        struct stat st;
        ASSERT_EQ(lstat(D("l/a.txt").c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), !c.replaced);
        if (c.replaced) {
            EXPECT_EQ(ReadHostFile(D("l/a.txt")), "123456789");
        }
        EXPECT_EQ(ReadHostFile(tmp / "target"), "elsewhere");
        ASSERT_EQ(system(("rm -rf '" + D("l") + "'").c_str()), 0);
    }

    // A source the user may not read: the line names the destination, the
    // reason the source.
    if (getuid() == 0 && !CanDropPrivileges()) return;
    ASSERT_EQ(chmod(tmp.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(D("").c_str(), 0777), 0);
    WriteHostFile(E("secret.txt"), "s", Then, 0000);
    RunSpec spec = Spec({"E:\\secret.txt", "D:\\"});
    if (getuid() == 0)
        spec.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    RunResult r = RunTresyn(spec);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.console,
              "E:\\secret.txt ==> D:\\secret.txt\nCan not copy D:\\secret.txt.\n"
              "The source file could not be read: access to it is denied.\n");
    EXPECT_FALSE(HostExists(D("secret.txt")));
}

// A destination with a ".." component gets each directory it names, the
// one ".." leaves included, though the last alone would reach the file.
TEST_F(Trees, MakesEveryNamedDirectory)
{
    WriteHostFile(E("a.txt"), "a", Then);
    RunResult r = RunTresyn(Spec({"-m", "E:\\a.txt", "D:\\md2\\..\\y\\"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.console, "E:\\a.txt ==> D:\\md2\\..\\y\\a.txt created\n");
    EXPECT_EQ(ListHostTree(D("")), (std::vector<std::string>{"md2/", "y/", "y/a.txt"}));
}
