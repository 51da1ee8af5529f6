// The driver: settings and destination from a parsed command line, the
// sources handed to the scanner, usage errors and help as the built binary
// writes them, and the exit status.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "console/report.h"
#include "driver/cmdline.h"
#include "driver/driver.h"
#include "platform/settings.h"
#include "scan/scansrc.h"
#include "platform/libc.h"
#include "platform/os.h"
#include "scan/dynarray.h"
#include "tests/e2e.h"
#include "tests/fixture.h"

namespace {

// Expected texts are compared whole with what the program writes, so the leading newline, the tab
// and the closing blank line all count. Each usage error in UsageCases is its own message followed
// by this line.
const std::string UsageLine = "\nUsage:\ttresyn [-cCDFhknprRuvxz] [-d dir] files... [dest]\n\n";

// Starts with UsageLine, so a change to the switch summary is made in one place. The blank after
// "Destination directory" belongs to the expected text; trimming it makes the help cases fail.
const std::string FullHelp =
    UsageLine +
    "\ta\tArchive: links as links, empty directories, directory times (extension)\n"
    "\tc\tCompare contents\n"
    "\tC\tPreserve current tree\n"
    "\td dest\tSet destination to drv/dir\n"
    "\tD\tDebug\n"
    "\te pattern\tLeave out files and directories matching pattern (extension)\n"
    "\tF\tFlatten tree\n"
    "\th\tHelp\n"
    "\tj n\tUse n worker threads (extension)\n"
    "\tk\tNever overwrite inconsistent files\n"
    "\tl\tList only: show what a run would do, change nothing (extension)\n"
    "\tm\tCreate directories without prompting\n"
    "\tn\tNever create directories\n"
    "\tp\tPrompt\n"
    "\tq\tQuiet: no line for a file found OK (extension)\n"
    "\tr\tRecurse sub-directories\n"
    "\tR\tPreserve relative tree\n"
    "\tu\tUpdate existing files only\n"
    "\tv\tVerbose, repeat for more verbosity\n"
    "\tx\tOverwrite read-only files without prompting\n"
    "\tz\tOverwrite inconsistent files without prompting\n"
    "\tfiles\tSource files/directories\n"
    "\tdir\tDestination directory \n"
    "\t@file\tRead parameters from file (extension)\n"
    "\n"
    "Version 2.8\n"
    "Copyright (c) 2026 The tresyn developers\n"
    "Released under the MIT licence: free to use, copy, modify and distribute.\n";

// A count of zero or less gives an empty string.
std::string Repeat(const std::string& piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

// {D} is the fixture directory as typed, {B} the same with backslashes.
std::string Expand(std::string text, const std::string& dir)
{
    // Each round searches from the start again, so the loop ends only because the replacement
    // holds no "{D}" itself. The same goes for "{B}" below.
    for (size_t at; (at = text.find("{D}")) != std::string::npos;)
        text.replace(at, 3, dir);
    // With the fixture at /tmp/x, "{B}\\out\\" becomes \tmp\x\out\, the form in which the program
    // keeps and prints paths.
    std::string back = ToBackslashes(dir);
    for (size_t at; (at = text.find("{B}")) != std::string::npos;)
        text.replace(at, 3, back);
    return text;
}

// The settings' letters that are on, in switch-table order.
std::string FlagsOn()
{
    // The order of these tests is the order ParseCase::flags has to use, whatever order was typed:
    // "-rvD" gives "Dr". The v is missing because Verbosity is a count and is compared on its own,
    // as are the tree mode, the destination, the worker count and the patterns.
    std::string on;
    if (Archive) on += 'a';
    if (CompareContents) on += 'c';
    if (DebugTrace) on += 'D';
    if (NoOverwriteInconsistent) on += 'k';
    if (ListOnly) on += 'l';
    if (AutoMkDir) on += 'm';
    if (NeverMkDir) on += 'n';
    if (PromptEach) on += 'p';
    if (Quiet) on += 'q';
    if (Recurse) on += 'r';
    if (UpdateOnly) on += 'u';
    if (OverwriteReadOnly) on += 'x';
    if (OverwriteInconsistent) on += 'z';
    return on;
}

// The specs the scanner searched, from its "S: " trace lines, in order.
std::vector<std::string> SearchedSpecs(const std::string& messages)
{
    std::vector<std::string> specs;
    size_t at = 0;
    // A last line without a newline still counts: end becomes the size of the text, and at then
    // steps past it and ends the loop.
    while (at < messages.size()) {
        size_t end = messages.find('\n', at);
        if (end == std::string::npos) end = messages.size();
        std::string line = messages.substr(at, end - at);
        if (line.rfind("S: ", 0) == 0) specs.push_back(line.substr(3));
        at = end + 1;
    }
    return specs;
}

// True when part occurs in whole in the same order, with other entries allowed in between. For
// part {a, b}, whole {a, x, b} moves i to 2 and passes, while {b, a} stops at 1 and fails. An
// empty part passes against anything.
bool IsSubsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole)
{
    size_t i = 0;
    for (const std::string& s : whole)
        if (i < part.size() && s == part[i]) ++i;
    return i == part.size();
}

// The parser writes its results into globals, so the fixture's work is to put those back to their
// defaults and to lay out a small source tree. Tests either parse in this process with Parse and
// read the globals, or run the built program with RunTresyn and read its status and text.
class DriverTest : public ::testing::Test {
protected:
    // Runs before each test and again for each row of the in-process tables, so every step must
    // bear repeating. Without the second call, flags, counts and patterns of one row would leak
    // into the next.
    void SetUp() override
    {
        // The program never gives the copy list back; the tests do, between
        // parses, so the leak checker sees only real leaks.
        ResetFileList();
        unsetenv("TRESYN_DRIVES"); // C: is the host root
        ResetDriveMap();
        ResetCmdLine();
        ResetSettings();
        ResetReports();
        WriteHostFile(dir / "src/a.txt", "a");
        WriteHostFile(dir / "src/b.txt", "b");
        WriteHostFile(dir / "d1/one.txt", "1");
        WriteHostFile(dir / "d2/two.txt", "2");
        // The directory must exist: "{D}/out" typed without a trailing slash is taken as the
        // destination because it is a directory. It also stays empty here, which the usage error
        // test relies on.
        MakeHostDirs(dir / "out");
    }
    // Clears what the last parse left; the parses before it were cleared by the repeated SetUp.
    void TearDown() override
    {
        ResetCmdLine();
        ResetFileList();
    }

    // Runs ParseCommandLine in this process; returns what it wrote.
    std::string Parse(const std::vector<std::string>& typed)
    {
        // The program name takes argv[0], so the typed words start at index 1 as they do in main.
        std::vector<std::string> args = {"tresyn"};
        for (const std::string& a : typed)
            args.push_back(Expand(a, dir.Path()));
        // The pointers are taken only once args is complete. A later push_back could move the
        // strings, and short ones carry their characters inside the object, so earlier pointers
        // would dangle.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        // The closing null is not counted in argc, which comes from args and not from argv.
        argv.push_back(nullptr);
        // The argument strings die when this method returns, yet callers read DestPath and
        // ExcludePatterns afterwards, so the parser has to keep its own copies of them.
        ErrCapture err;
        ParseCommandLine(static_cast<int>(args.size()), argv.data());
        return err.Text();
    }

    // Made once per test, not per SetUp, so the rows of a table share one directory and a response
    // file written by an earlier row is still there.
    TempDir dir;
};

// One command line and the state it must leave. Both {D} and {B} are expanded in args, response
// file contents, destPath and scanned. A row that lists scanned specs also switches on -D, since
// they are read from the trace; an empty list checks nothing about the scan.
struct ParseCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> files; // response files
    int copyHow;
    int verbosity;
    std::string flags;
    std::string destPath;
    std::vector<std::string> scanned; // specs handed to the scanner
    uint32_t reports = 0;             // sources that find nothing
};

// A switch that takes an argument uses the rest of its word: "-DdX:\\out" is D, then d with
// X:\out. A destination gains a closing backslash unless it has one, but "X:" stays bare, because
// a drive alone means that drive's current directory and not its root. In the two "outlives" rows
// many blanks or newlines are read after the word that matters, so a destination that merely
// pointed into the reading buffer would be lost.
const std::vector<ParseCase> ParseCases = {
    {"joined switches",
     {"-rvD", "{D}/src/a.txt", "{D}/out/"},
     {},
     CopyFullTree,
     1,
     "Dr",
     "{B}\\out\\",
     {"{B}\\src\\a.txt"}},
    {"three -v, drive alone",
     {"-v", "-v", "-v", "-D", "{D}/src/a.txt", "C:"},
     {},
     CopyFullTree,
     3,
     "D",
     "C:",
     {"{B}\\src\\a.txt"}},
    {"-F then -R",
     {"-F", "-R", "{D}/src/a.txt", "{D}/out"},
     {},
     CopyRelativeTree,
     0,
     "",
     "{B}\\out\\",
     {}},
    {"-R then -F", {"-RF", "{D}/src/a.txt", "{D}/out"}, {}, CopyFlatten, 0, "", "{B}\\out\\", {}},
    {"-C last",
     {"-F", "-C", "{D}/src/a.txt", "{D}/out"},
     {},
     CopyCurrentTree,
     0,
     "",
     "{B}\\out\\",
     {}},
    {"every flag",
     {"-acDklmnpquxz", "{D}/src/a.txt", "{D}/out/"},
     {},
     CopyFullTree,
     0,
     "acDklmnpquxz",
     "{B}\\out\\",
     {"{B}\\src\\a.txt"}},
    {"-d joined",
     {"-DdX:\\out", "{D}/src/a.txt"},
     {},
     CopyFullTree,
     0,
     "D",
     "X:\\out\\",
     {"{B}\\src\\a.txt"}},
    {"-d joined, backslash kept",
     {"-dX:\\out\\", "{D}/src/a.txt"},
     {},
     CopyFullTree,
     0,
     "",
     "X:\\out\\",
     {}},
    {"-d drive alone", {"-dX:", "{D}/src/a.txt"}, {}, CopyFullTree, 0, "", "X:", {}},
    {"-d converted", {"-d/tmp/x", "{D}/src/a.txt"}, {}, CopyFullTree, 0, "", "\\tmp\\x\\", {}},
    {"later -d wins", {"-da", "-d", "b", "{D}/src/a.txt"}, {}, CopyFullTree, 0, "", "b\\", {}},
    {"-d: directories are sources",
     {"-D", "-d", "{D}/out", "{D}/d1", "{D}/d2/"},
     {},
     CopyFullTree,
     0,
     "D",
     "{B}\\out\\",
     {"{B}\\d1", "{B}\\d2\\"},
     2}, // without -r a directory lists no file
    {"lone backslash",
     {"-D", "{D}/src/a.txt", "\\"},
     {},
     CopyFullTree,
     0,
     "D",
     "\\",
     {"{B}\\src\\a.txt"}},
    {"lone slash", {"{D}/src/a.txt", "/"}, {}, CopyFullTree, 0, "", "\\", {}},
    {"missing dir ending in slash",
     {"{D}/src/a.txt", "/tmp/x/"},
     {},
     CopyFullTree,
     0,
     "",
     "\\tmp\\x\\",
     {}},
    {"two sources then a directory",
     {"-D", "{D}/src/a.txt", "{D}/src/b.txt", "{D}/d1"},
     {},
     CopyFullTree,
     0,
     "D",
     "{B}\\d1\\",
     {"{B}\\src\\a.txt", "{B}\\src\\b.txt"}},
    {"candidate outlives its file",
     {"@{D}/list", "@{D}/blanks"},
     {{"list", "-D {D}/src/a.txt {D}/out/"}, {"blanks", Repeat(" ", 300)}},
     CopyFullTree,
     0,
     "D",
     "{B}\\out\\",
     {"{B}\\src\\a.txt"}},
    {"-d argument outlives its word",
     {"-D", "-d", "@{D}/dl"},
     {{"dl", "{D}/out" + Repeat("\n", 200) + "{D}/src/a.txt"}},
     CopyFullTree,
     0,
     "D",
     "{B}\\out\\",
     {"{B}\\src\\a.txt"}},
};

TEST_F(DriverTest, SettlesSettingsDestinationAndSources)
{
    for (const ParseCase& c : ParseCases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (const auto& [name, content] : c.files)
            WriteHostFile(dir / name, Expand(content, dir.Path()));
        std::string messages = Parse(c.args);
        EXPECT_EQ(idCopyHow, c.copyHow);
        EXPECT_EQ(Verbosity, c.verbosity);
        EXPECT_EQ(FlagsOn(), c.flags);
        EXPECT_EQ(std::string(DestPath), Expand(c.destPath, dir.Path()));
        // The copy list holds pointers to its entries, not the entries themselves.
        EXPECT_EQ(FileList.elemSize, sizeof(const char*));
        std::vector<std::string> expected;
        for (const std::string& s : c.scanned)
            expected.push_back(Expand(s, dir.Path()));
        std::vector<std::string> searched = SearchedSpecs(messages);
        // Specs searched beyond the listed ones do not fail a row; a missing one or a changed
        // order does.
        EXPECT_TRUE(IsSubsequence(expected, searched)) << "searched:\n"
                                                       << ::testing::PrintToString(searched);
        EXPECT_EQ(ReportCount, c.reports);
    }
}

TEST_F(DriverTest, TakesTheWorkerCount)
{
    // Zero can stand for "not set" because "-j 0" is refused as a usage error. 256 is the highest
    // count taken, and leading zeros are accepted.
    const std::pair<std::vector<std::string>, unsigned> rows[] = {
        {{"{D}/src/a.txt", "{D}/out/"}, 0}, // not set: the machine decides
        {{"-j", "1", "{D}/src/a.txt", "{D}/out/"}, 1},
        {{"-rj8", "{D}/src/a.txt", "{D}/out/"}, 8},
        {{"-j256", "{D}/src/a.txt", "{D}/out/"}, 256},
        {{"-j", "007", "{D}/src/a.txt", "{D}/out/"}, 7},
    };
    for (const auto& [args, count] : rows) {
        SetUp();
        Parse(args);
        EXPECT_EQ(WorkerCount, count) << args[0];
    }
}

// -e patterns in the order given, from the command line and response files
// alike, kept in the form the search gives names (a ':' encoded).
TEST_F(DriverTest, TakesTheExclusionPatterns)
{
    // The search gives a ':' in a name as NameEscape followed by 'c', so the pattern typed as a:b
    // must be stored as a, NameEscape, c, b to match.
    const std::string colon = std::string(1, NameEscape) + "c";
    // In the response file, quotes keep the blank inside one pattern, and a newline parts -e from
    // its argument as a blank would. In "-re.cache" the r is a flag and e takes ".cache".
    const struct {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> patterns;
    } rows[] = {
        {{"{D}/src/a.txt", "{D}/out/"}, {}, {}},
        {{"-e", "*.tmp", "-enode_modules", "-re.cache", "{D}/src/a.txt", "{D}/out/"},
         {},
         {"*.tmp", "node_modules", ".cache"}},
        {{"@{D}/ex", "{D}/src/a.txt", "{D}/out/"},
         {{"ex", "-e \"with blank\" -e\n*.o -e a:b"}},
         {"with blank", "*.o", "a" + colon + "b"}},
    };
    for (const auto& row : rows) {
        SetUp();
        for (const auto& [name, content] : row.files)
            WriteHostFile(dir / name, content);
        Parse(row.args);
        EXPECT_EQ(ExcludePatterns, row.patterns) << row.args[0];
        for (const std::string& pattern : row.patterns) {
            // A pattern with a star is tried on a name it should match; one without is its own
            // name, including the encoded colon.
            std::string name = pattern == "*.tmp" ? "x.tmp" : pattern == "*.o" ? "a.o" : pattern;
            EXPECT_TRUE(IsExcludedName(name.c_str())) << name;
        }
        EXPECT_FALSE(IsExcludedName("a.txt"));
    }
}

// A source no path buffer can hold is reported and skipped; the others are
// still scanned and the run goes on.
TEST_F(DriverTest, SkipsASourceTooLongForAPath)
{
    std::string longName = "{D}/" + Repeat("n", 5000);
    std::string messages = Parse({"-D", longName, "{D}/src/a.txt", "{D}/out/"});
    EXPECT_EQ(ReportCount, 1u);
    EXPECT_NE(messages.find("Can not scan"), std::string::npos) << messages;
    // The one spec searched is a.txt, so the long source was dropped before any search for it.
    EXPECT_EQ(SearchedSpecs(messages).size(), 1u) << messages;
    EXPECT_EQ(std::string(DestPath), ToBackslashes(dir.Path()) + "\\out\\");
}

// An exit code already set wins over the reports. Reports only turn 0 into 1, however many there
// are: three still give 1.
TEST(DriverStatus, FinalStatus)
{
    struct Row {
        uint16_t exitCode;
        uint32_t reports;
        int status;
    };
    const Row rows[] = {{0, 0, 0}, {0, 3, 1}, {254, 0, 254}, {254, 2, 254}};
    for (const Row& r : rows) {
        ExitCode = r.exitCode;
        ReportCount = r.reports;
        EXPECT_EQ(FinalStatus(), r.status) << r.exitCode << " " << r.reports;
    }
    // This test has no fixture, so it clears the globals itself; otherwise the last row's 254 and
    // 2 would stay for whatever runs next.
    ResetSettings();
    ResetReports();
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    std::string console;
};

// 4201 characters with the slash. The error quotes the first 60, here the slash and 59 times d, as
// typed and not turned to backslashes.
const std::string TooLongDest = "/" + Repeat("d", 4200);

// Built from FullHelp, UsageLine and TooLongDest, which must stay above it in this file: such
// constants are initialised in the order they are defined. The "is a directory" messages name the
// converted path, with a closing backslash only if a slash was typed.
const std::vector<UsageCase> UsageCases = {
    {"no arguments", {}, FullHelp},
    {"-h", {"-h"}, FullHelp},
    {"-?", {"-r", "-?", "{D}/src/a.txt"}, FullHelp},
    {"unknown switch", {"-s", "{D}/src/a.txt"}, "\nUnknown switch: s\n" + UsageLine},
    {"unknown letter in a cluster",
     {"-rs", "{D}/src/a.txt", "{D}/out/"},
     "\nUnknown switch: s\n" + UsageLine},
    {"unknown long switch",
     {"--verbose", "{D}/src/a.txt", "{D}/out/"},
     "\nUnknown switch: --verbose\n" + UsageLine},
    {"unknown long switch with a value",
     {"-r", "--exclude=*.gz", "{D}/src/a.txt", "{D}/out/"},
     "\nUnknown switch: --exclude=*.gz\n" + UsageLine},
    {"-d without argument", {"-r", "-d"}, "\nSwitch requires argument: d\n" + UsageLine},
    {"-d then --", {"-d", "--", "{D}/src/a.txt"}, "\nSwitch requires argument: d\n" + UsageLine},
    {"switch after a source",
     {"{D}/src/a.txt", "-r", "{D}/out/"},
     "\nUnexpected switch -r\n" + UsageLine},
    {"switch after --", {"--", "-r", "{D}/out/"}, "\nUnexpected switch -r\n" + UsageLine},
    {"argument after the destination",
     {"{D}/out/", "{D}/src/a.txt"},
     "\n{B}\\out\\ is a directory\n" + UsageLine},
    {"argument after a directory",
     {"{D}/src/a.txt", "{D}/d1", "x"},
     "\n{B}\\d1 is a directory\n" + UsageLine},
    {"empty argument", {"{D}/src/a.txt", ""}, "\nNull argument.\n" + UsageLine},
    {"no destination", {"{D}/src/a.txt", "{D}/src/b.txt"}, "\nDestPath not set\n" + UsageLine},
    {"switches alone", {"-r", "-m"}, "\nDestPath not set\n" + UsageLine},
    // A copy was asked for and none can happen.
    {"the destination forgotten", {"-r", "{D}/src"}, "\nNo source named.\n" + UsageLine},
    {"a destination alone", {"{D}/out/"}, "\nNo source named.\n" + UsageLine},
    {"-d alone", {"-r", "-d", "{D}/out"}, "\nNo source named.\n" + UsageLine},
    {"empty -d", {"-d", "", "{D}/src/a.txt"}, "\nDestPath not set\n" + UsageLine},
    {"destination too long",
     {"{D}/src/a.txt", TooLongDest + "/"},
     "\nDestination too long: " + TooLongDest.substr(0, 60) + "...\n" + UsageLine},
    {"-j 0",
     {"-j", "0", "{D}/src/a.txt", "{D}/out/"},
     "\nWorker threads must be a number from 1 to 256: 0\n" + UsageLine},
    {"-j 257",
     {"-j257", "{D}/src/a.txt", "{D}/out/"},
     "\nWorker threads must be a number from 1 to 256: 257\n" + UsageLine},
    {"-j not a number",
     {"-j", "4x", "{D}/src/a.txt", "{D}/out/"},
     "\nWorker threads must be a number from 1 to 256: 4x\n" + UsageLine},
    {"-j without argument", {"-j"}, "\nSwitch requires argument: j\n" + UsageLine},
    {"-e empty", {"-e", "", "{D}/src/a.txt", "{D}/out/"}, "\nNull argument.\n" + UsageLine},
    {"-e with a path",
     {"-e", "src/*.tmp", "{D}/src/a.txt", "{D}/out/"},
     "\nAn exclusion pattern matches names, not paths: src/*.tmp\n" + UsageLine},
    {"-e without argument", {"-r", "-e"}, "\nSwitch requires argument: e\n" + UsageLine},
    {"-d too long",
     {"-d", TooLongDest, "{D}/src/a.txt"},
     "\nDestination too long: " + TooLongDest.substr(0, 60) + "...\n" + UsageLine},
};

// Help ends with 255 just as an error does, so a script can not take it for a finished copy. The
// text must come on the console alone, with the output left empty.
TEST_F(DriverTest, UsageErrorsAndHelpEndWith255)
{
    for (const UsageCase& c : UsageCases) {
        SCOPED_TRACE(c.name);
        RunSpec spec;
        for (const std::string& a : c.args)
            spec.args.push_back(Expand(a, dir.Path()));
        RunResult r = RunTresyn(spec);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.console, Expand(c.console, dir.Path()));
        EXPECT_EQ(r.output, "");
    }
    // Nothing was copied anywhere.
    EXPECT_EQ(ListHostTree(dir / "out"), std::vector<std::string>{});
}

// Sources are scanned once the command line is read whole and valid: a
// usage error caused by a later argument is written alone.
TEST_F(DriverTest, AUsageErrorComesBeforeAnyScan)
{
    // With -D on, any scan would put its "S: " lines on the console and break the exact
    // comparison. The last word is neither a directory nor ends in a slash, so no destination is
    // found.
    RunSpec spec;
    spec.args = {"-D", dir / "src/a.txt", dir / "src/b.txt"};
    RunResult r = RunTresyn(spec);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.console, "\nDestPath not set\n" + UsageLine);
}

// Status 255 is for runs that never start. A source that can not be scanned is only a report, so
// that run finishes and ends with 1.
TEST_F(DriverTest, FinishedRunsEndWith0Or1)
{
    RunSpec ok;
    // With -F the file lands directly in out, and -m keeps the run from asking about directories.
    ok.args = {"-F", "-m", dir / "src/*.txt", dir / "out/"};
    RunResult r = RunTresyn(ok);
    EXPECT_EQ(r.status, 0) << r.console;
    EXPECT_EQ(ReadHostFile(dir / "out/a.txt"), "a");

    RunSpec tooLong;
    tooLong.args = {"-F", "-m", dir / Repeat("n", 5000), dir / "out/"};
    RunResult t = RunTresyn(tooLong);
    EXPECT_EQ(t.status, 1) << t.console;
    EXPECT_NE(t.console.find("Can not scan "), std::string::npos) << t.console;
}

} // namespace
