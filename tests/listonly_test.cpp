// -l, end to end: every file's line with the verdict a run would reach and
// the questions it would ask; the destination untouched (names, contents,
// times, modes), no key read; and a real run afterwards does what the list
// said, line for line, on one thread and on many.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e.h"
#include "tests/fixture.h"
#include "tests/twodrives.h"

namespace {

constexpr int64_t Then = 1600000000;

// Everything a run could change below a host directory.
struct TreeState {
    std::vector<std::string> names;
    std::vector<std::string> contents;
    std::vector<int64_t> times;
    std::vector<mode_t> modes;
    bool operator==(const TreeState&) const = default;
};

TreeState StateOf(const std::string& root)
{
    TreeState state;
    state.names = ListHostTree(root);
    for (const std::string& name : state.names) {
        std::string path = root + "/" + name;
        state.contents.push_back(name.back() == '/' ? "" : ReadHostFile(path));
        state.times.push_back(HostMtime(path));
        state.modes.push_back(HostMode(path));
    }
    return state;
}

// The console less its summary line (which begins "List only:" or
// "Summary:" at the start of a line and may be wrapped); the summary into
// *summary.
std::string WithoutSummary(const std::string& console, std::string* summary)
{
    size_t at = console.rfind("\nList only: ");
    if (at == std::string::npos) at = console.rfind("\nSummary: ");
    size_t cut = at == std::string::npos ? 0 : at + 1;
    if (at == std::string::npos &&
        (console.rfind("List only: ", 0) == 0 || console.rfind("Summary: ", 0) == 0))
        cut = 0;
    else if (at == std::string::npos)
        cut = console.size();
    *summary = console.substr(cut);
    return console.substr(0, cut);
}

// The summary's words without the time, wraps undone.
std::string SummaryCounts(std::string summary)
{
    for (size_t at; (at = summary.find("\n ")) != std::string::npos;)
        summary.replace(at, 2, " ");
    size_t time = summary.rfind(", ");
    return time == std::string::npos ? summary : summary.substr(0, time);
}

class ListOnly : public TwoDrives {
protected:
    void SetUp() override
    {
        TwoDrives::SetUp();
        WriteHostFile(E("src/new.txt"), "new", Then);
        WriteHostFile(E("src/old.txt"), "old, now longer", Then);
        WriteHostFile(D("out/old.txt"), "old", Then - 100);
        WriteHostFile(E("src/same.txt"), "same", Then);
        WriteHostFile(D("out/same.txt"), "same", Then);
        WriteHostFile(E("src/same_c.txt"), "abcd", Then);
        WriteHostFile(D("out/same_c.txt"), "abXd", Then);
        WriteHostFile(E("src/newer.txt"), "newer", Then);
        WriteHostFile(D("out/newer.txt"), "newer!", Then + 100);
        WriteHostFile(E("src/sizes.txt"), "sizes", Then);
        WriteHostFile(D("out/sizes.txt"), "sizes, other", Then);
        WriteHostFile(E("src/ro.txt"), "read-only, now", Then);
        WriteHostFile(D("out/ro.txt"), "read-only", Then - 100, 0444);
        WriteHostFile(E("src/sub/deep/a.txt"), "a", Then);
        WriteHostFile(E("src/sub/deep/b.txt"), "b", Then);
    }
};

struct ListCase {
    const char* name;
    std::vector<std::string> args; // the sources and destination follow
    std::string source = "E:\\src\\*";
    std::string dest = "D:\\out\\";
};

} // namespace

// With switches that leave no question open, the list is what the run then
// does, line for line, and the list changed nothing.
TEST_F(ListOnly, ARunDoesWhatTheListSaid)
{
    const ListCase cases[] = {
        {"relative tree", {"-r", "-R", "-m", "-z", "-x"}},
        {"full tree", {"-r", "-m", "-z", "-x"}},
        {"current tree", {"-r", "-C", "-m", "-z", "-x"}},
        {"flattened", {"-r", "-F", "-m", "-z", "-x"}},
        {"contents compared", {"-r", "-R", "-c", "-m", "-z", "-x"}},
        {"update only", {"-r", "-R", "-u", "-m", "-z", "-x"}},
        {"never overwrite inconsistent", {"-r", "-R", "-k", "-m", "-x"}},
        {"never make directories", {"-r", "-R", "-n", "-z", "-x"}},
        {"quiet", {"-q", "-r", "-R", "-c", "-m", "-z", "-x"}},
        {"a wildcard directory", {"-R", "-m", "-z", "-x"}, "E:\\src\\s*\\*\\*.txt"},
        {"a new destination", {"-r", "-R", "-m"}, "E:\\src\\*", "D:\\fresh\\"},
    };
    for (const ListCase& c : cases) {
        for (bool oneThread : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (oneThread ? " -j1" : " (workers)"));
            TreeState before = StateOf(D(""));
            std::vector<std::string> args = c.args;
            if (oneThread) args.insert(args.begin(), "-j1");
            args.push_back(c.source);
            args.push_back(c.dest);
            std::vector<std::string> listArgs = args;
            listArgs.insert(listArgs.begin(), "-l");
            RunSpec spec = TwoDriveSpec(listArgs);
            spec.terminal = true; // a key read would hang: none is
            RunResult list = RunTresyn(spec);
            EXPECT_FALSE(list.timedOut);
            EXPECT_EQ(list.status, 0);
            EXPECT_TRUE(StateOf(D("")) == before) << "the list changed the destination";
            std::string listSummary, runSummary;
            std::string listed = WithoutSummary(list.console, &listSummary);
            EXPECT_EQ(listSummary.rfind("List only: ", 0), 0u) << list.console;

            RunResult run = RunTresyn(TwoDriveSpec(args));
            EXPECT_EQ(run.status, 0);
            std::string done = WithoutSummary(run.console, &runSummary);
            EXPECT_EQ(listed, done);
            // The same counts; "bytes to write" became "bytes written".
            std::string counts = SummaryCounts(listSummary);
            if (counts.rfind("List only: ", 0) == 0) counts.replace(0, 11, "Summary: ");
            size_t to = counts.find("bytes to write");
            if (to != std::string::npos) counts.replace(to, 14, "bytes written");
            if (!runSummary.empty()) {
                EXPECT_EQ(SummaryCounts(runSummary), counts);
            }
            ASSERT_EQ(system(("rm -rf '" + D("") + "' && mkdir '" + D("") + "'").c_str()), 0);
            SetUp();
        }
    }
}

// Where a run would ask, the line shows the question, and each further one
// a y would lead to; nothing is answered, and the file counts as none of
// created, copied or OK.
TEST_F(ListOnly, ShowsTheQuestionsARunWouldAsk)
{
    const std::string base =
        "E:\\src\\new.txt ==> D:\\out\\new.txt created\n"
        // A question that would reach column 80 starts a line, as in a run.
        "E:\\src\\newer.txt ==> D:\\out\\newer.txt Destination newer than source.\n"
        " Overwrite (y/n/q) ?\n"
        "E:\\src\\old.txt ==> D:\\out\\old.txt copied\n"
        "E:\\src\\ro.txt ==> D:\\out\\ro.txt Read/only, overwrite (y/n/q) ?\n"
        "E:\\src\\same.txt ==> D:\\out\\same.txt OK\n"
        "E:\\src\\same_c.txt ==> D:\\out\\same_c.txt OK\n"
        "E:\\src\\sizes.txt ==> D:\\out\\sizes.txt Sizes do not match. Overwrite (y/n/q) ?\n"
        "E:\\src\\sub\\deep\\a.txt ==> D:\\out\\sub\\deep\\a.txt\n"
        " Make destination directories (y/n/q) ?\n"
        "E:\\src\\sub\\deep\\b.txt ==> D:\\out\\sub\\deep\\b.txt created\n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string console;
        std::string counts;
        int status = 0;
    } cases[] = {
        {"no switch decides",
         {"-r", "-R"},
         base,
         "List only: 2 created, 1 copied, 2 OK, 0 failed, 0 left by an answer, 0 not copied for "
         "their kind, 19 "
         "bytes "
         "to write"},
        {"prompt",
         {"-p", "-r", "-R", "-m", "-z", "-x", "-c"},
         "E:\\src\\new.txt ==> D:\\out\\new.txt Create (y/n/q) ?\n"
         "E:\\src\\newer.txt ==> D:\\out\\newer.txt Destination newer than source. copied\n"
         "E:\\src\\old.txt ==> D:\\out\\old.txt Copy (y/n/q) ?\n"
         "E:\\src\\ro.txt ==> D:\\out\\ro.txt Copy (y/n/q) ?\n"
         "E:\\src\\same.txt ==> D:\\out\\same.txt OK\n"
         "E:\\src\\same_c.txt ==> D:\\out\\same_c.txt Content does not match. copied\n"
         "E:\\src\\sizes.txt ==> D:\\out\\sizes.txt Sizes do not match. copied\n"
         "E:\\src\\sub\\deep\\a.txt ==> D:\\out\\sub\\deep\\a.txt Create (y/n/q) ?\n"
         "E:\\src\\sub\\deep\\b.txt ==> D:\\out\\sub\\deep\\b.txt Create (y/n/q) ?\n",
         "List only: 0 created, 3 copied, 1 OK, 0 failed, 0 left by an answer, 0 not copied for "
         "their kind, 14 "
         "bytes "
         "to write"},
        {"a source that can not be scanned", {"-r", "-R", "-m", "-z", "-x"}, "", "", 1},
    };
    for (const auto& c : cases) {
        for (bool oneThread : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (oneThread ? " -j1" : " (workers)"));
            TreeState before = StateOf(D(""));
            std::vector<std::string> args = c.args;
            if (oneThread) args.insert(args.begin(), "-j1");
            args.insert(args.begin(), "-l");
            args.push_back(c.status ? "E:\\none\\*" : "E:\\src\\*");
            args.push_back("D:\\out\\");
            RunSpec spec = TwoDriveSpec(args);
            spec.terminal = true;
            RunResult r = RunTresyn(spec);
            EXPECT_FALSE(r.timedOut);
            EXPECT_EQ(r.status, c.status);
            std::string summary;
            std::string lines = WithoutSummary(r.console, &summary);
            if (c.status) {
                EXPECT_EQ(lines, "Can not scan E:\\none\\*. Nothing matches it.\n");
            } else {
                EXPECT_EQ(lines, c.console);
                EXPECT_EQ(SummaryCounts(summary), c.counts) << summary;
            }
            EXPECT_TRUE(StateOf(D("")) == before) << "the list changed the destination";
        }
    }
}
