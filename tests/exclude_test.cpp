// -e, end to end: names left out at any depth, files and directories alike,
// from the command line and from response files; a directory left out is
// never descended into.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e.h"
#include "tests/fixture.h"
#include "tests/twodrives.h"

namespace {

constexpr int64_t Then = 1600000000;

class Exclude : public TwoDrives {
protected:
    void SetUp() override
    {
        TwoDrives::SetUp();
        for (const char* name :
             {"a.txt", "a.tmp", "node_modules.txt", "node_modules/x.js", ".cache/c.txt",
              "keep.tmp/inside.txt", "sub/b.txt", "sub/b.tmp", "sub/node_modules/y.js",
              "sub/.cache/d.txt", "sub/deep/c.txt", "sub/deep/z.tmp", "sub/deep/.cache/e.txt",
              "sub/deep/node_modules/w.js"})
            WriteHostFile(E(std::string("src/") + name), name, Then);
        // A FIFO the scan would name under -vv if it read that directory.
        ASSERT_EQ(mkfifo(E("src/sub/node_modules/fifo").c_str(), 0644), 0);
        WriteHostFile(E("ex"), "-e *.tmp -e\nnode_modules -e \".cache\"\n");
    }
};

struct ExcludeCase {
    const char* name;
    std::vector<std::string> args;  // -j1 goes in front for one thread
    std::vector<std::string> files; // created below D:\out, in list order
    int status = 0;
    std::string console = ""; // when files is empty
};

} // namespace

TEST_F(Exclude, LeavesOutMatchingNamesAtAnyDepth)
{
    const std::vector<std::string> usual = {"a.txt", "node_modules.txt", "sub/b.txt",
                                            "sub/deep/c.txt"};
    const ExcludeCase cases[] = {
        {"three patterns",
         {"-vv", "-r", "-R", "-m", "-e", "*.tmp", "-e", "node_modules", "-e", ".cache",
          "E:\\src\\*", "D:\\out\\"},
         usual},
        {"from a response file", {"-vv", "-rRm", "@E:\\ex", "E:\\src\\*", "D:\\out\\"}, usual},
        // A trailing ".*" also matches a name without a dot, as in a search.
        {"a trailing .*",
         {"-r", "-R", "-m", "-e", "node_modules.*", "E:\\src\\*", "D:\\out\\"},
         {"a.tmp", "a.txt", ".cache/c.txt", "keep.tmp/inside.txt", "sub/b.tmp", "sub/b.txt",
          "sub/.cache/d.txt", "sub/deep/c.txt", "sub/deep/z.tmp", "sub/deep/.cache/e.txt"}},
        // The directories a wildcard directory component matches, too.
        {"a wildcard directory",
         {"-R", "-m", "-e", "sub", "-e", "*.js", "E:\\src\\*\\*", "D:\\out\\"},
         {".cache/c.txt", "keep.tmp/inside.txt"}},
        {"everything",
         {"-r", "-R", "-m", "-e", "*", "E:\\src\\*", "D:\\out\\"},
         {},
         1,
         "Can not scan E:\\src\\*. Nothing matches it.\n"},
    };
    for (const ExcludeCase& c : cases) {
        for (bool oneThread : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (oneThread ? " -j1" : " (workers)"));
            std::vector<std::string> args = c.args;
            if (oneThread) args.insert(args.begin(), "-j1");
            RunResult r = RunTresyn(TwoDriveSpec(args));
            std::string console = c.console;
            std::vector<std::string> tree;
            for (const std::string& file : c.files) {
                std::string shown = ToBackslashes(file);
                console += "E:\\src\\" + shown + " ==> D:\\out\\" + shown + " created\n";
                for (size_t at = file.find('/'); at != std::string::npos;
                     at = file.find('/', at + 1))
                    tree.push_back("out/" + file.substr(0, at + 1));
                tree.push_back("out/" + file);
            }
            if (!tree.empty()) tree.push_back("out/");
            std::sort(tree.begin(), tree.end());
            tree.erase(std::unique(tree.begin(), tree.end()), tree.end());
            // -vv's scan total says nothing here; what matters is that no
            // line names the FIFO below a directory left out.
            std::string got = r.console;
            if (got.rfind("\rScanned ", 0) == 0) got.erase(0, got.find('\n') + 1);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(got, console);
            EXPECT_EQ(ListHostTree(D("")), tree);
            ASSERT_EQ(system(("rm -rf '" + D("out") + "'").c_str()), 0);
        }
    }
}
