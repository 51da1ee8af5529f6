// The source scanner: the items a spec appends (groups, directory and name
// items, source roots), its trace and failure lines, names and lengths it
// refuses, in process and through the built binary.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "console/conout.h"
#include "console/progress.h"
#include "console/report.h"
#include "platform/settings.h"
#include "platform/libc.h"
#include "platform/os.h"
#include "scan/dynarray.h"
#include "scan/findfile.h"
#include "scan/leftout.h"
#include "scan/qualify.h"
#include "scan/scansrc.h"
#include "tests/e2e.h"
#include "tests/fixture.h"
#include "tests/scan_fixture.h"

namespace {

using Items = std::vector<std::string>;

// The copy list as texts, "(root)" for a root marker.
Items ListItems()
{
    Items items;
    for (uint32_t i = 0; i < FileList.count; ++i) {
        const char* item = *static_cast<const char* const*>(DynArrayGet(&FileList, i));
        items.push_back(item == nullptr ? "(root)" : item);
    }
    return items;
}

// The example tree: E: is current with E:\WORK its current directory, and
// F:'s current directory is F:\DATA. Dot names are ordinary names.
void BuildTree(const TempDir& tree)
{
    const char* files[] = {
        "e/WORK/w1.txt",   "e/WORK/sub/s.txt", "e/SRC/a.txt", "e/SRC/b.txt",  "e/SRC/.h.txt",
        "e/SRC/SUB/c.txt", "e/SRC/.HID/e.txt", "e/AB/x.txt",  "e/AB/X/y.txt", "e/AB/SRC",
        "e/AC/z.txt",      "e/AC/X/w.txt",     "e/A1.txt",    "e/top.txt",    "f/DATA/d.txt",
    };
    for (const char* file : files)
        WriteHostFile(tree / file, "x");
}

std::string FDrive(const TempDir& tree)
{
    return ";F=" + (tree / "f") + ";F:\\DATA";
}

// The scanner's process-wide state as at program start.
void FreshScan()
{
    // What an earlier case left is given back here (the program itself
    // never frees it), so the leak checker sees no lost block.
    ResetScanner();
    ResetLeftOut();
    ResetSearchLevels();
    ResetScanDrive();
    ResetSettings();
    ResetReports();
    ResetConsole();
    ResetProgress();
}

class Scan : public ::testing::Test {
protected:
    void SetUp() override
    {
        BuildTree(tree);
        FreshScan();
    }
    TempDir tree;
    ScanDrives drives{tree, "WORK", FDrive(tree)};
};

TEST_F(Scan, AppendsOneGroupPerSpecThatFindsFiles)
{
    const struct {
        std::vector<const char*> specs;
        bool recurse;
        Items expected;
        uint32_t reports = 0; // one for each argument that finds nothing
    } cases[] = {
        // a dot name is listed like any name, in byte order
        {{"E:\\SRC\\*.txt"},
         false,
         {"(root)", "E:\\SRC\\", "E:\\SRC\\", ".h.txt", "a.txt", "b.txt"}},
        {{"E:\\SRC\\*.txt"},
         true,
         {"(root)", "E:\\SRC\\", "E:\\SRC\\", ".h.txt", "a.txt", "b.txt", "E:\\SRC\\.HID\\",
          "e.txt", "E:\\SRC\\SUB\\", "c.txt"}},
        // the group opens with the first file found, one level down
        {{"E:\\SRC\\c*.txt"}, true, {"(root)", "E:\\SRC\\", "E:\\SRC\\SUB\\", "c.txt"}},
        {{"E:\\SRC\\a.txt"}, false, {"(root)", "E:\\SRC\\", "E:\\SRC\\", "a.txt"}},
        {{"E:\\SRC\\*.doc"}, true, {}, 1}, // directories alone add no file
        {{"E:\\SRC\\*.doc"}, false, {}, 1},
        // no file named SRC on top; the one two levels down has E:\ as root
        {{"E:\\SRC"}, true, {"(root)", "E:\\", "E:\\AB\\", "SRC"}},
        // wildcard directories: only directories are descended into; the
        // source root is the spec's directory up to the first wildcard
        // component, which the walker cuts before
        {{"E:\\A*\\*.txt"}, false, {"(root)", "E:\\", "E:\\AB\\", "x.txt", "E:\\AC\\", "z.txt"}},
        {{"E:\\A*\\*.txt"},
         true,
         {"(root)", "E:\\", "E:\\AB\\", "x.txt", "E:\\AB\\X\\", "y.txt", "E:\\AC\\", "z.txt",
          "E:\\AC\\X\\", "w.txt"}},
        {{"E:\\A*\\X\\*.txt"},
         false,
         {"(root)", "E:\\", "E:\\AB\\X\\", "y.txt", "E:\\AC\\X\\", "w.txt"}},
        {{"E:\\A*\\?\\*.txt"},
         false,
         {"(root)", "E:\\", "E:\\AB\\X\\", "y.txt", "E:\\AC\\X\\", "w.txt"}},
        {{"s?b\\*.txt"}, false, {"(root)", "E:\\WORK\\", "E:\\WORK\\sub\\", "s.txt"}},
        {{"..\\A?\\X\\y.txt"},
         false,
         {"(root)", "E:\\WORK\\..\\", "E:\\WORK\\..\\AB\\X\\", "y.txt"}},
        {{"E:\\nope*\\*.txt"}, true, {}, 1},
        // relative specs, other drives, the case and dots as typed
        {{"*.txt"}, false, {"(root)", "E:\\WORK\\", "E:\\WORK\\", "w1.txt"}},
        {{"sub\\*.txt"}, false, {"(root)", "E:\\WORK\\sub\\", "E:\\WORK\\sub\\", "s.txt"}},
        {{"..\\SRC\\a*.txt"},
         false,
         {"(root)", "E:\\WORK\\..\\SRC\\", "E:\\WORK\\..\\SRC\\", "a.txt"}},
        {{"E:..\\SRC\\b.txt"},
         false,
         {"(root)", "E:\\WORK\\..\\SRC\\", "E:\\WORK\\..\\SRC\\", "b.txt"}},
        {{"\\SRC\\a.txt"}, false, {"(root)", "E:\\SRC\\", "E:\\SRC\\", "a.txt"}},
        {{"F:*.txt"}, false, {"(root)", "F:\\DATA\\", "F:\\DATA\\", "d.txt"}},
        {{"f:*.txt"}, false, {"(root)", "f:\\DATA\\", "f:\\DATA\\", "d.txt"}},
        {{"e:\\src\\*.txt"}, false, {}, 1},
        // a drive root lists no file, as no directory named by itself does
        {{"E:\\"}, false, {}, 1},
        {{"E:\\"}, true, {}, 1}, // its directories add no file
        {{"e:\\"}, false, {}, 1},
        {{"\\"}, false, {}, 1},
        {{"E:\\SRC\\"}, false, {}, 1},
        {{"E:"}, false, {}, 1},   // E:'s current directory is no root
        {{"Q:\\*"}, true, {}, 1}, // no such drive
        // each argument its own group; one that finds nothing adds nothing
        {{"E:\\SRC\\a.txt", "E:\\nope\\*", "*.txt"},
         false,
         {"(root)", "E:\\SRC\\", "E:\\SRC\\", "a.txt", "(root)", "E:\\WORK\\", "E:\\WORK\\",
          "w1.txt"},
         1},
    };
    for (const auto& c : cases) {
        FreshScan();
        Recurse = c.recurse;
        std::string label;
        for (const char* spec : c.specs) {
            ScanSource(spec);
            label += std::string(spec) + " ";
            EXPECT_EQ(ScanDepth, 0);
            EXPECT_EQ(SearchLevels.current, 0);
        }
        EXPECT_EQ(ListItems(), c.expected) << label << (c.recurse ? "-r" : "");
        EXPECT_EQ(FileList.capacity, FileList.count) << label; // compacted
        EXPECT_EQ(ReportCount, c.reports) << label;
    }
}

TEST_F(Scan, TracesEverySearchEntryAndItem)
{
    ErrCapture err;
    DebugTrace = 1;
    ScanSource("E:\\SRC\\a*.txt");
    EXPECT_EQ(err.Text(),
              "S: E:\\SRC\\a*.txt\n"
              "F: a.txt\n"
              "A: E:\\SRC\\\n"
              "A: E:\\SRC\\\n"
              "A: a.txt\n");
}

TEST_F(Scan, TracesARecursiveScanInSearchOrder)
{
    ErrCapture err;
    DebugTrace = 1;
    Recurse = 1;
    ScanSource("E:\\SRC\\c*.txt");
    EXPECT_EQ(err.Text(),
              "S: E:\\SRC\\c*.txt\n"
              "S: E:\\SRC\\*\n"
              "D: .\n"
              "D: ..\n"
              "D: .HID\n"
              "S: E:\\SRC\\.HID\\c*.txt\n"
              "S: E:\\SRC\\.HID\\*\n"
              "D: .\n"
              "D: ..\n"
              "F: e.txt\n"
              "F: .h.txt\n"
              "D: SUB\n"
              "S: E:\\SRC\\SUB\\c*.txt\n"
              "F: c.txt\n"
              "A: E:\\SRC\\\n"
              "A: E:\\SRC\\SUB\\\n"
              "A: c.txt\n"
              "S: E:\\SRC\\SUB\\*\n"
              "D: .\n"
              "D: ..\n"
              "F: c.txt\n"
              "F: a.txt\n"
              "F: b.txt\n");
}

TEST_F(Scan, TellsFailedSearchesAtVerbosityTwo)
{
    const struct {
        const char* spec;
        bool recurse;
        uint8_t verbosity;
        const char* expected;
    } cases[] = {
        {"E:\\SRC\\*.doc", true, 2,
         "Find first failed for E:\\SRC\\*.doc\n"
         "Find first failed for E:\\SRC\\.HID\\*.doc\n"
         "Find first failed for E:\\SRC\\SUB\\*.doc\n"
         "Can not scan E:\\SRC\\*.doc. Nothing matches it.\n"},
        {"E:\\SRC\\*.doc", true, 1, "Can not scan E:\\SRC\\*.doc. Nothing matches it.\n"},
        // a source that finds nothing is reported at every verbosity
        {"E:\\nope\\*.txt", true, 2,
         "Find first failed for E:\\nope\\*.txt\nFind first failed for E:\\nope\\*\n"
         "Can not scan E:\\nope\\*.txt. Nothing matches it.\n"},
        {"E:\\nope\\*.txt", false, 3,
         "Find first failed for E:\\nope\\*.txt\n"
         "Can not scan E:\\nope\\*.txt. Nothing matches it.\n"},
        {"E:\\nope\\*.txt", false, 0, "Can not scan E:\\nope\\*.txt. Nothing matches it.\n"},
        // the wildcard-directory search itself is never told, its children are
        {"E:\\nope*\\*.txt", false, 2, "Can not scan E:\\nope*\\*.txt. Nothing matches it.\n"},
        {"E:\\A*\\*.doc", false, 2,
         "Find first failed for E:\\AB\\*.doc\nFind first failed for E:\\AC\\*.doc\n"
         "Can not scan E:\\A*\\*.doc. Nothing matches it.\n"},
    };
    for (const auto& c : cases) {
        FreshScan();
        ErrCapture err;
        Recurse = c.recurse;
        Verbosity = c.verbosity;
        ScanSource(c.spec);
        EXPECT_EQ(err.Text(), c.expected) << c.spec;
    }
}

TEST_F(Scan, ShowsTheClosingProgressLineOnceTheListHoldsItems)
{
    ErrCapture err;
    Verbosity = 1;
    ScanSource("E:\\nope\\*");
    EXPECT_EQ(err.Text(), "Can not scan E:\\nope\\*. Nothing matches it.\n");
    ScanSource("E:\\SRC\\*.txt");
    ScanSource("E:\\nope\\*");
    std::string text = err.Text();
    const std::string line = "\rScanned 6 files/directories in ";
    size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(line, first + 1), std::string::npos) << text;
}

// E:\BAD holds names with the characters a path would read otherwise: each
// is listed in the encoded form (os.h), in the byte order of the host names,
// and descended into like any other; nothing is reported.
TEST_F(Scan, CarriesNamesAPathWouldReadOtherwiseEncoded)
{
    for (const char* file : {"a:b.txt", "back\\slash.txt", "ok.txt", "q?.txt", "x*y/in.txt",
                             "c:d/in.txt", "fine/f.txt", "e\x01.txt"})
        WriteHostFile(tree / "e/BAD/" + file, "x");
    const Items files = {"(root)",
                         "E:\\BAD\\",
                         "E:\\BAD\\",
                         "a\x01"
                         "cb.txt",
                         "back\x01"
                         "bslash.txt",
                         "e\x01"
                         "e.txt",
                         "ok.txt",
                         "q\x01"
                         "q.txt"};
    Items deeper = files;
    for (const char* item : {"E:\\BAD\\c\x01"
                             "cd\\",
                             "in.txt", "E:\\BAD\\fine\\", "f.txt",
                             "E:\\BAD\\x\x01"
                             "sy\\",
                             "in.txt"})
        deeper.push_back(item);
    for (bool recurse : {false, true}) {
        FreshScan();
        ErrCapture err;
        Recurse = recurse;
        ScanSource("E:\\BAD\\*.txt");
        EXPECT_EQ(ListItems(), recurse ? deeper : files);
        EXPECT_EQ(err.Text(), "");
        EXPECT_EQ(ReportCount, 0u);
    }
    // '?' is one character of the host name, an encoded pair included.
    FreshScan();
    Recurse = false;
    ScanSource("E:\\BAD\\a?b.txt");
    EXPECT_EQ(ListItems(), (Items{"(root)", "E:\\BAD\\", "E:\\BAD\\",
                                  "a\x01"
                                  "cb.txt"}));
}

// Entries left out for their kind are counted for the run, named or not,
// and change nothing else: no item, no report.
TEST_F(Scan, CountsEntriesLeftOutForTheirKind)
{
    MakeHostDirs(tree / "e/KIND");
    ASSERT_EQ(mkfifo((tree / "e/KIND/fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("../SRC", (tree / "e/KIND/srclink").c_str()), 0);
    ASSERT_EQ(symlink("gone", (tree / "e/KIND/dangle").c_str()), 0);
    WriteHostFile(tree / "e/KIND/k.txt", "k");
    for (uint8_t verbosity : {0, 2}) {
        FreshScan();
        Verbosity = verbosity;
        ErrCapture err;
        ScanSource("E:\\KIND\\*");
        EXPECT_EQ(LeftOutCount, 3u);
        EXPECT_EQ(ReportCount, 0u);
        EXPECT_EQ(ListItems(), (Items{"(root)", "E:\\KIND\\", "E:\\KIND\\", "k.txt"}));
        EXPECT_EQ(err.Text().find("is not copied") != std::string::npos, verbosity == 2);
    }
}

// Read-ahead helpers change nothing a scan appends, traces or tells, however
// far ahead of the descent they are: over a tree wider than their first
// reads, with directories the descent passes by (a wildcard directory, -e),
// several sources, a deep chain, names the path form can not carry, links,
// and a directory changed after the helpers could read it.
TEST_F(Scan, ReadAheadChangesNothingTheScanAppendsOrTells)
{
    for (int i = 0; i < 30; ++i)
        for (int j = 0; j < 4; ++j)
            WriteHostFile(
                tree / ("e/R/d" + std::to_string(i) + "/s" + std::to_string(j) + "/f.txt"), "x");
    std::string deep = "e/R/d7/s1";
    for (int level = 0; level < 40; ++level)
        deep += "/n";
    WriteHostFile(tree / (deep + "/g.txt"), "x");
    WriteHostFile(tree / "e/R/a:b*c/h.txt", "x");
    WriteHostFile(tree / "e/R/top.txt", "x");
    ASSERT_EQ(symlink("d3", (tree / "e/R/d3link").c_str()), 0);
    ASSERT_EQ(symlink("top.txt", (tree / "e/R/toplink").c_str()), 0);
    const struct {
        std::vector<const char*> specs;
        std::vector<const char*> excluded;
    } cases[] = {
        {{"E:\\R\\*"}, {}},
        {{"E:\\R\\*.txt"}, {"s2", "d1?"}},
        {{"E:\\R\\d1*\\*"}, {}},
        {{"E:\\R\\d2\\*", "E:\\R\\*", "E:\\R\\d2\\s3\\*"}, {}},
    };
    // What the scan of specs gives: its items and its console text, traced
    // (the time the progress line tells aside).
    auto scanWith = [&](const std::vector<const char*>& specs,
                        const std::vector<const char*>& excluded, unsigned helpers) {
        FreshScan();
        Recurse = 1;
        DebugTrace = 1;
        Verbosity = 2;
        for (const char* pattern : excluded)
            ExcludePatterns.push_back(pattern);
        ErrCapture err;
        StartSearchHelpers(helpers);
        for (const char* spec : specs)
            ScanSource(spec);
        StopSearchHelpers();
        static const std::regex Took(" in [0-9]+ seconds");
        return std::make_pair(ListItems(), std::regex_replace(err.Text(), Took, " in N seconds"));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.specs[0]);
        auto alone = scanWith(c.specs, c.excluded, 0);
        for (int round = 0; round < 3; ++round) {
            auto helped = scanWith(c.specs, c.excluded, 4);
            EXPECT_EQ(helped.first, alone.first);
            EXPECT_EQ(helped.second, alone.second);
        }
    }
    // A directory changed after the helpers read it is listed as it stands:
    // with the whole tree read ahead below a search of E:\ and then changed,
    // the scan gives what one of the changed tree without helpers gives.
    FreshScan();
    Recurse = 1;
    StartSearchHelpers(4);
    uint32_t handle = HdirCreate;
    uint32_t count = 1;
    FileFindBuf3 entry;
    ASSERT_EQ(DosFindFirst("E:\\*", &handle, 0x37, &entry, sizeof entry, &count, FilNameKind),
              NoError);
    DosFindClose(handle);
    AwaitSearchHelpers();
    WriteHostFile(tree / "e/R/d9/new.txt", "x");
    ASSERT_EQ(system(("rm -rf '" + (tree / "e/R/d4") + "'").c_str()), 0);
    WriteHostFile(tree / "e/R/d4/other/o.txt", "x");
    ScanSource("E:\\R\\*");
    StopSearchHelpers();
    Items helped = ListItems();
    auto alone = scanWith({"E:\\R\\*"}, {}, 0);
    EXPECT_EQ(helped, alone.first);
    EXPECT_NE(std::find(helped.begin(), helped.end(), "new.txt"), helped.end());
    EXPECT_NE(std::find(helped.begin(), helped.end(), "E:\\R\\d4\\other\\"), helped.end());
}

TEST_F(Scan, SkipsPathsThatWouldNotFit)
{
    ErrCapture err;
    // A child spec one character too long for .HID, exactly full for SUB.
    Recurse = 1;
    const std::string pattern(PathMax - 1 - std::string("E:\\SRC\\SUB\\").size(), 'q');
    ScanSource(("E:\\SRC\\*" + pattern.substr(1)).c_str());
    std::string text = err.Text();
    EXPECT_EQ(ReportCount, 1u) << text;
    EXPECT_EQ(text.find("Can not scan E:\\SRC\\.HID\\*q"), 0u) << text.substr(0, 40);
    EXPECT_NE(text.find("File name too long"), std::string::npos);
    EXPECT_EQ(ListItems(), Items{});

    // A directory item too long by two characters, and one exactly full:
    // the current directory E:\WORK makes it longer than the spec.
    auto dotted = [](size_t pairs) {
        std::string spec = "sub\\..\\";
        for (size_t i = 0; i < pairs; ++i)
            spec += ".\\";
        return spec + "w1.txt";
    };
    const size_t fullPairs = (PathMax - 1 - std::string("E:\\WORK\\sub\\..\\").size()) / 2;
    FreshScan();
    ScanSource(dotted(fullPairs + 1).c_str());
    EXPECT_EQ(ReportCount, 1u);
    EXPECT_EQ(ListItems(), Items{});
    FreshScan();
    ScanSource(dotted(fullPairs).c_str());
    EXPECT_EQ(ReportCount, 0u);
    Items items = ListItems();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[2].size(), PathMax - 1);
    EXPECT_EQ(items[3], "w1.txt");
}

void ScanWithHeapGone(bool arrayHasRoom)
{
    ScanSource("E:\\nope\\x"); // the search levels are allocated now
    if (arrayHasRoom) {
        const char* dummy = nullptr;
        DynArrayAppend(&FileList, nullptr, &dummy);
    }
    SetHeapFailAfter(0);
    ScanSource("E:\\SRC\\a.txt");
    exit(0);
}

TEST_F(Scan, EndsTheRunWhenAnItemCanNotBeHeld)
{
    EXPECT_EXIT(ScanWithHeapGone(true), ::testing::ExitedWithCode(FatalStatus),
                "tresyn: Can not malloc item");
    EXPECT_EXIT(ScanWithHeapGone(false), ::testing::ExitedWithCode(FatalStatus),
                "tresyn: Can not grow FileList");
}

// A fatal end in the middle of a descent with helpers reading ahead: the
// process ends with the fatal status, and no helper is left by the time
// exit() takes down what they use.
void ScanWithHeapGoneAmidHelpers()
{
    atexit([] {
        if (CountNamedThreads("readahead").count != 0) _exit(3);
    });
    Recurse = 1;
    StartSearchHelpers(4);
    SetHeapFailAfter(50);
    ScanSource("E:\\R\\*");
    exit(0);
}

TEST_F(Scan, AFatalEndAmidTheDescentStopsTheHelpersFirst)
{
    for (int i = 0; i < 40; ++i)
        WriteHostFile(tree / ("e/R/d" + std::to_string(i) + "/s/f.txt"), "x");
    EXPECT_EXIT(ScanWithHeapGoneAmidHelpers(), ::testing::ExitedWithCode(FatalStatus),
                "tresyn: Can not malloc item");
}

void ScanWithDepthTooHigh()
{
    ScanDepth = 1;
    RootPending = true;
    ScanSource("E:\\top.txt"); // depth 2, but E:\ has one backslash
    exit(0);
}

TEST_F(Scan, SourceRootAboveTheDriveIsFatal)
{
    EXPECT_EXIT(ScanWithDepthTooHigh(), ::testing::ExitedWithCode(FatalStatus),
                "tresyn: Record Top");
}

TEST(QualifyDir, WritesDriveAndCurrentDirectory)
{
    TempDir tree;
    ScanDrives drives(tree, "WORK", FDrive(tree));
    ResetScanDrive();
    const struct {
        const char* spec;
        int result;
        const char* dir;
    } cases[] = {
        {"E:\\SRC\\*.txt", 2, "E:"},
        {"E:*.txt", 2, "E:\\WORK\\"},
        {"e:x", 2, "e:\\WORK\\"},
        {"*.txt", 0, "E:\\WORK\\"},
        {"\\x", 0, "E:"},
        {"F:x", 2, "F:\\DATA\\"},
        {"D:x", 2, "D:\\"},
        {"Q:x", -1, ""},
        {"Q:\\x", 2, "Q:"},
    };
    for (const auto& c : cases) {
        char dir[PathMax];
        EXPECT_EQ(QualifyDir(dir, c.spec), c.result) << c.spec;
        EXPECT_STREQ(dir, c.dir) << c.spec;
    }
}

// --- Through the binary ------------------------------------------------------

RunSpec TresynRun(const TempDir& tree, std::vector<std::string> args)
{
    RunSpec run;
    run.args = std::move(args);
    run.drives = "C=;D=" + (tree / "d") + ";E=" + (tree / "e") + FDrive(tree);
    run.cwd = tree / "e/WORK";
    return run;
}

TEST(ScanEndToEnd, TraceShowsTheItemsOfEachSource)
{
    TempDir tree;
    BuildTree(tree);
    MakeHostDirs(tree / "d/bak");
    RunResult r = RunTresyn(TresynRun(tree, {"-D", "-F", "E:/SRC/*.txt", "*.txt", "D:\\bak\\"}));
    EXPECT_EQ(r.status, 0) << r.console;
    EXPECT_NE(r.console.find("S: E:\\SRC\\*.txt\n"
                             "F: .h.txt\n"
                             "A: E:\\SRC\\\n"
                             "A: E:\\SRC\\\n"
                             "A: .h.txt\n"
                             "F: a.txt\n"
                             "A: a.txt\n"
                             "F: b.txt\n"
                             "A: b.txt\n"
                             "S: *.txt\n"
                             "F: w1.txt\n"
                             "A: E:\\WORK\\\n"
                             "A: E:\\WORK\\\n"
                             "A: w1.txt\n"),
              std::string::npos)
        << r.console;
    EXPECT_TRUE(HostExists(tree / "d/bak/a.txt"));
    EXPECT_TRUE(HostExists(tree / "d/bak/w1.txt"));
}

TEST(ScanEndToEnd, NameWithAWildcardIsDescendedIntoAndShownEscaped)
{
    TempDir tree;
    BuildTree(tree);
    MakeHostDirs(tree / "d/bak");
    WriteHostFile(tree / "e/BAD/ok.txt", "x");
    WriteHostFile(tree / "e/BAD/x*y/in.txt", "x");
    RunResult r = RunTresyn(TresynRun(tree, {"-D", "-r", "-F", "E:\\BAD\\*.txt", "D:\\bak\\"}));
    EXPECT_EQ(r.status, 0) << r.console;
    EXPECT_NE(r.console.find("A: E:\\BAD\\x?x2ay\\\n"), std::string::npos) << r.console;
    EXPECT_NE(r.console.find("E:\\BAD\\x?x2ay\\in.txt ==> D:\\bak\\in.txt created\n"),
              std::string::npos)
        << r.console;
    EXPECT_TRUE(HostExists(tree / "d/bak/ok.txt"));
    EXPECT_TRUE(HostExists(tree / "d/bak/in.txt"));
}

} // namespace
