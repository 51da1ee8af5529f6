// Sound choices where the description leaves one open, end to end: dot names
// are ordinary names, a source with a wildcard directory keeps each matched
// directory under -R, a drive root is a directory like any other, and the
// habits of a Linux command (--help, --version).
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e.h"
#include "tests/fixture.h"

namespace {

constexpr int64_t Then = 1600000000;

class TreeMap : public ::testing::Test {
protected:
    void SetUp() override
    {
        MakeHostDirs(E(""));
        MakeHostDirs(D(""));
        MakeHostDirs(tmp / "g");
    }
    std::string E(const std::string& rel) const { return tmp / ("e/" + rel); }
    std::string D(const std::string& rel) const { return tmp / ("d/" + rel); }

    RunResult Run(const std::vector<std::string>& args, const std::string& cwd = "") const
    {
        RunSpec spec;
        spec.args = args;
        spec.drives = "C=;E=" + E("") + ";G=" + (tmp / "g") + ";D=" + D("");
        spec.cwd = cwd.empty() ? D("") : cwd;
        return RunTresyn(spec);
    }

    void WipeDest() const
    {
        std::string cmd = "rm -rf '" + D("") + "'/* '" + D("") + "'/.[!.]*";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    TempDir tmp;
};

} // namespace

TEST_F(TreeMap, DotNamesAreCopiedLikeAnyName)
{
    WriteHostFile(E("home/.profile"), "p", Then);
    WriteHostFile(E("home/.config/app.conf"), "c", Then);
    WriteHostFile(E("home/a.txt"), "a", Then);
    const std::vector<std::string> args = {"-r", "-R", "-m", "E:\\home\\*", "D:\\bak\\"};
    RunResult first = Run(args);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.console,
              "E:\\home\\.profile ==> D:\\bak\\.profile created\n"
              "E:\\home\\a.txt ==> D:\\bak\\a.txt created\n"
              "E:\\home\\.config\\app.conf ==> D:\\bak\\.config\\app.conf created\n");
    EXPECT_EQ(ListHostTree(D("")),
              (std::vector<std::string>{"bak/", "bak/.config/", "bak/.config/app.conf",
                                        "bak/.profile", "bak/a.txt"}));
    EXPECT_EQ(ReadHostFile(D("bak/.profile")), "p");

    RunResult second = Run(args);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.console,
              "E:\\home\\.profile ==> D:\\bak\\.profile OK\n"
              "E:\\home\\a.txt ==> D:\\bak\\a.txt OK\n"
              "E:\\home\\.config\\app.conf ==> D:\\bak\\.config\\app.conf OK\n");
}

// The source root of a wildcard directory is the directory before it: -R
// keeps every matched directory, -C that root's last component too, and a
// root that is a drive's has none for -C to keep, as for any source there.
TEST_F(TreeMap, WildcardDirectoriesUnderEveryTreeMode)
{
    WriteHostFile(E("proj1/src/m.c"), "m1", Then);
    WriteHostFile(E("proj22/src/n.c"), "n", Then);
    WriteHostFile(E("proj3/src/m.c"), "m3", Then);
    WriteHostFile(tmp / "g/ab/X/y.txt", "y", Then);
    WriteHostFile(tmp / "g/abcd/X/v.txt", "v", Then);
    WriteHostFile(E("data/proj/a.txt"), "a", Then);
    WriteHostFile(E("data/pz/z.txt"), "z", Then);
    using Files = std::vector<std::string>;
    const Files projTree = {
        "bak/",           "bak/proj1/",       "bak/proj1/src/",     "bak/proj1/src/m.c",
        "bak/proj22/",    "bak/proj22/src/",  "bak/proj22/src/n.c", "bak/proj3/",
        "bak/proj3/src/", "bak/proj3/src/m.c"};
    const Files m9Tree = {"m9/",      "m9/ab/",     "m9/ab/X/",       "m9/ab/X/y.txt",
                          "m9/abcd/", "m9/abcd/X/", "m9/abcd/X/v.txt"};
    const struct {
        std::string source;
        std::string dest;
        const char* mode; // "" for the full tree
        int status;
        Files files;
    } cases[] = {
        {"E:\\proj*\\src\\*", "D:\\bak\\", "", 0, projTree},
        {"E:\\proj*\\src\\*", "D:\\bak\\", "-R", 0, projTree},
        {"E:\\proj*\\src\\*", "D:\\bak\\", "-C", 254, {}},
        // flattened, the two m.c meet (of one time and size, so " OK")
        {"E:\\proj*\\src\\*", "D:\\bak\\", "-F", 0, {"bak/", "bak/m.c", "bak/n.c"}},
        {"G:\\a*\\X\\*.txt", "D:\\m9\\", "", 0, m9Tree},
        {"G:\\a*\\X\\*.txt", "D:\\m9\\", "-R", 0, m9Tree},
        {"G:\\a*\\X\\*.txt", "D:\\m9\\", "-C", 254, {}},
        {"E:\\data\\p*\\*.txt",
         "D:\\cd\\",
         "-C",
         0,
         {"cd/", "cd/data/", "cd/data/proj/", "cd/data/proj/a.txt", "cd/data/pz/",
          "cd/data/pz/z.txt"}},
        {"E:\\data\\p*\\*.txt",
         "D:\\cd\\",
         "-R",
         0,
         {"cd/", "cd/proj/", "cd/proj/a.txt", "cd/pz/", "cd/pz/z.txt"}},
        {"G:\\a*\\X\\*.txt", "D:\\m9\\", "-F", 0, {"m9/", "m9/v.txt", "m9/y.txt"}},
        // no wildcard directory: the mapping of the worked example
        {"E:\\proj1\\*",
         "D:\\bak\\",
         "",
         0,
         {"bak/", "bak/proj1/", "bak/proj1/src/", "bak/proj1/src/m.c"}},
        {"E:\\proj1\\*", "D:\\bak\\", "-R", 0, {"bak/", "bak/src/", "bak/src/m.c"}},
        {"E:\\proj1\\*",
         "D:\\bak\\",
         "-C",
         0,
         {"bak/", "bak/proj1/", "bak/proj1/src/", "bak/proj1/src/m.c"}},
        {"E:\\proj1\\*", "D:\\bak\\", "-F", 0, {"bak/", "bak/m.c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " " + c.mode);
        std::vector<std::string> args = {"-r", "-m", "-k"};
        if (*c.mode) args.push_back(c.mode);
        args.insert(args.end(), {c.source, c.dest});
        RunResult r = Run(args);
        EXPECT_EQ(r.status, c.status) << r.console;
        EXPECT_EQ(ListHostTree(D("")), c.files);
        EXPECT_EQ(r.console.find("\\\\"), std::string::npos) << r.console;
        if (c.mode == std::string("-R") && c.files == projTree) {
            EXPECT_EQ(ReadHostFile(D("bak/proj1/src/m.c")), "m1");
            EXPECT_EQ(ReadHostFile(D("bak/proj3/src/m.c")), "m3");
        }
        WipeDest();
    }
}

// A drive root, in every form that names one, behaves as a directory named
// the same way: no file of that name is listed, nothing is copied, compared
// or asked about, and no destination directory is made, so the source adds
// no file, with -r or without (its directories add none), and the report
// says how to name what it holds.
TEST_F(TreeMap, DriveRootsAsSources)
{
    WriteHostFile(E("src/a.txt"), "a", Then);
    WriteHostFile(E("src/sub/b.txt"), "b", Then);
    WriteHostFile(E("src/sub/deep/c.txt"), "c", Then);
    const struct {
        const char* source;
        std::string cwd;
        const char* holds; // how to name what it holds
    } forms[] = {
        {"E:\\", "", "E:\\*"},
        {"E:", "", "E:*"},                     // E:'s current directory is its root
        {"\\", E(""), "\\*"},                  // the root of the current drive E:
        {".", E(""), ".\\*"},                  // the current directory, E:'s root
        {"E:\\src\\..", "", "E:\\src\\..\\*"}, // the same for a directory that is no root
        {"E:\\src\\sub\\..", "", "E:\\src\\sub\\..\\*"},
    };
    for (const auto& form : forms) {
        for (bool recurse : {false, true}) {
            SCOPED_TRACE(std::string(form.source) + (recurse ? " -r" : ""));
            std::vector<std::string> args = {"-m", "-z", "-d", "D:\\rt"};
            if (recurse) args.insert(args.begin(), "-r");
            args.push_back(form.source);
            RunResult r = Run(args, form.cwd);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.console, "Can not scan " + std::string(form.source) +
                                     ". It is a directory: name what it holds, as " + form.holds +
                                     ".\n");
            EXPECT_EQ(ListHostTree(D("")), std::vector<std::string>{});
        }
    }
}

TEST_F(TreeMap, HelpAndVersionTheLinuxWay)
{
    RunResult h = Run({"-h"});
    const std::string version =
        "tresyn Version 2.8\n"
        "Copyright (c) 2026 The tresyn developers\n"
        "Released under the MIT licence: free to use, copy, modify and distribute.\n";
    // --help and --version go to the standard output, as a pager wants
    // them; -h, -? and every usage error stay on the console with 255.
    const struct {
        std::vector<std::string> args;
        int status;
        std::string console;
        std::string output;
    } cases[] = {
        {{"--help"}, 0, "", h.console},
        {{"-?"}, 255, h.console, ""},
        {{"-r", "--help", "E:\\*", "D:\\x\\"}, 0, "", h.console}, // nothing is copied
        {{"--version"}, 0, "", version},
        {{"-r", "--version", "E:\\*", "D:\\x\\"}, 0, "", version},
        // every other use of "--" as it was; another long name is named whole
        {{"--", "-x", "D:\\x\\"},
         255,
         "\nUnexpected switch -x\n\nUsage:\ttresyn [-cCDFhknprRuvxz] [-d dir] files... [dest]\n\n",
         ""},
        {{"--helps"},
         255,
         "\nUnknown switch: --helps\n\nUsage:\ttresyn [-cCDFhknprRuvxz] [-d dir] files... "
         "[dest]\n\n",
         ""},
        {{"-d", "--"},
         255,
         "\nSwitch requires argument: d\n\nUsage:\ttresyn [-cCDFhknprRuvxz] [-d dir] files... "
         "[dest]\n\n",
         ""},
    };
    EXPECT_EQ(h.status, 255);
    EXPECT_EQ(h.output, "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        RunResult r = Run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.console, c.console);
        EXPECT_EQ(r.output, c.output);
        EXPECT_EQ(ListHostTree(D("")), std::vector<std::string>{});
    }
}

// A file that became a directory while a question waited is told about and
// never compared, asked about or copied.
TEST_F(TreeMap, ADirectoryIsNeverTakenForAFile)
{
    WriteHostFile(E("a.txt"), "a", Then);
    WriteHostFile(E("b.txt"), "b", Then);
    RunSpec spec;
    spec.args = {"-p", "-m", "E:\\*.txt", "D:\\x\\"};
    spec.drives = "C=;E=" + E("") + ";D=" + D("");
    spec.cwd = D("");
    KeyStep swap;
    swap.waitFor = "Create (y/n/q) ? ";
    swap.action = [this](int) {
        std::string cmd = "rm '" + E("b.txt") + "' && mkdir '" + E("b.txt") + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    };
    spec.keys = {swap, {"", "y"}};
    RunResult r = RunTresyn(spec);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.console,
              "E:\\a.txt ==> D:\\x\\a.txt Create (y/n/q) ? y created\n"
              "E:\\b.txt\n"
              "Can not copy E:\\b.txt. It is a directory, not a file.\n");
    EXPECT_EQ(ListHostTree(D("")), (std::vector<std::string>{"x/", "x/a.txt"}));
}
