// Copy execution end to end: the built binary on fixture trees, drive E: the
// source side and D: the destination side, questions answered through a pty.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/libc.h"
#include "tests/e2e.h"
#include "tests/fixture.h"

namespace {

// Default time of every FileSpec, so a source and a destination written without a time count as
// equally old. Older and Newer lie one hour to either side, at 1599996400 and 1600003600.
constexpr int64_t Then = 1600000000; // the sources' last-write time
constexpr int64_t Older = Then - 3600;
constexpr int64_t Newer = Then + 3600;
// The tail shared by all questions. A KeyStep waits for this text on the console and then types
// its keys, so {Ask, "y"} answers whichever question comes next.
constexpr const char* Ask = "(y/n/q) ? ";

// A host file of a fixture, relative to the side it is on.
struct FileSpec {
    // rel uses forward slashes and is joined to a directory chosen by the caller. An expected file
    // that leaves out mtime and mode still asserts Then and 0644.
    std::string rel;
    std::string content;
    int64_t mtime = Then;
    mode_t mode = 0644;
};

class CopyEndToEnd : public ::testing::Test {
protected:
    // Both drive roots have to exist before a run, since Run maps E: and D: to them and starts in
    // the second.
    void SetUp() override
    {
        MakeHostDirs(tmp / "e");
        MakeHostDirs(tmp / "d");
    }

    std::string E(const std::string& rel) const { return tmp / ("e/" + rel); }
    std::string D(const std::string& rel) const { return tmp / ("d/" + rel); }

    // side is the host directory name, "e" or "d", not a drive letter.
    void WriteAll(const std::string& side, const std::vector<FileSpec>& files) const
    {
        for (const FileSpec& f : files)
            WriteHostFile(tmp / (side + "/" + f.rel), f.content, f.mtime, f.mode);
    }

    // Runs tresyn with E: and D: mapped and D:\ the current directory.
    RunResult Run(const std::vector<std::string>& args, const std::vector<KeyStep>& keys = {},
                  const std::string& dRoot = "") const
    {
        RunSpec spec;
        spec.args = args;
        // A dRoot given by the caller replaces the usual D: directory both in the drive map and as
        // the current directory. The two must agree, because relative destinations resolve against
        // the current directory.
        spec.drives = "E=" + (tmp / "e") + ";D=" + (dRoot.empty() ? tmp / "d" : dRoot);
        spec.cwd = dRoot.empty() ? tmp / "d" : dRoot;
        spec.keys = keys;
        spec.timeoutMs = 20000;
        return RunTresyn(spec);
    }

    // Every file of expected is on the D: side with that content, time and
    // mode.
    void ExpectDest(const std::vector<FileSpec>& expected) const
    {
        // Only the listed files are checked, so an extra file goes unnoticed here; tests that care
        // also compare ListHostTree. A missing file ends this helper but not the calling test.
        for (const FileSpec& f : expected) {
            SCOPED_TRACE(f.rel);
            ASSERT_TRUE(HostExists(D(f.rel)));
            EXPECT_EQ(ReadHostFile(D(f.rel)), f.content);
            EXPECT_EQ(HostMtime(D(f.rel)), f.mtime);
            EXPECT_EQ(HostMode(D(f.rel)), f.mode);
        }
    }

    TempDir tmp;
};

// The error_code overload keeps remove_all from throwing, so the loops can wipe before a row
// whether or not anything is there.
void Wipe(const std::string& path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// --- Tree modes ----------------------------------------------------------

TEST_F(CopyEndToEnd, TreeModesPlaceTheWorkedExample)
{
    // The files of each row are in listing order and must end with a.txt and then top.txt, because
    // the expected console lines are built from the last two entries. For E:\data\proj the full
    // tree keeps data/proj, -F drops all directories, -R keeps what lies below proj, and -C keeps
    // proj as well.
    struct Case {
        const char* mode; // "" for the full tree
        std::vector<std::string> files;
    } cases[] = {
        {"",
         {"bak/", "bak/data/", "bak/data/proj/", "bak/data/proj/src/", "bak/data/proj/src/a.txt",
          "bak/data/proj/top.txt"}},
        {"-F", {"bak/", "bak/a.txt", "bak/top.txt"}},
        {"-R", {"bak/", "bak/src/", "bak/src/a.txt", "bak/top.txt"}},
        {"-C", {"bak/", "bak/proj/", "bak/proj/src/", "bak/proj/src/a.txt", "bak/proj/top.txt"}},
    };
    WriteAll("e", {{"data/proj/top.txt", "top"}, {"data/proj/src/a.txt", "a"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        std::vector<std::string> args = {"-r", "-m"};
        // The full tree has no switch, and pushing the empty string would hand the program an
        // empty argument.
        if (*c.mode) args.push_back(c.mode);
        args.insert(args.end(), {"E:\\data\\proj\\*.txt", "D:\\bak\\"});
        RunResult r = Run(args);
        EXPECT_EQ(r.status, 0) << r.console;
        EXPECT_EQ(ListHostTree(tmp / "d"), c.files);
        // One line per file: the source, the arrow, the destination, created.
        std::string top = c.files.back();
        std::string a = c.files[c.files.size() - 2];
        auto drive = [](const std::string& rel) { return "D:\\" + ToBackslashes(rel); };
        // top.txt comes first although it is listed last: a directory's own files are copied
        // before those of its subdirectories.
        EXPECT_EQ(r.console, "E:\\data\\proj\\top.txt ==> " + drive(top) +
                                 " created\n"
                                 "E:\\data\\proj\\src\\a.txt ==> " +
                                 drive(a) + " created\n");
        for (const std::string& rel : c.files)
            if (rel.back() != '/') {
                EXPECT_EQ(HostMtime(D(rel)), Then);
            }
        // The next mode needs an empty D:, or its tree would include these files and lines could
        // end in something other than created.
        Wipe(D("bak"));
    }
}

TEST_F(CopyEndToEnd, GroupsMapToTheirOwnSubtrees)
{
    // top.txt in the root is matched by neither pattern of the loop below. It serves the drive
    // root group at the end of the test.
    WriteAll("e", {{"data/proj/src/a.txt", "a"}, {"other/deep/b.txt", "b"}, {"top.txt", "t"}});
    struct Case {
        const char* mode;
        std::vector<std::string> files;
    } cases[] = {
        {"-R", {"bak/", "bak/deep/", "bak/deep/b.txt", "bak/src/", "bak/src/a.txt"}},
        {"-C",
         {"bak/", "bak/other/", "bak/other/deep/", "bak/other/deep/b.txt", "bak/proj/",
          "bak/proj/src/", "bak/proj/src/a.txt"}},
    };
    // Each group is cut at its own root. Under -R, proj\src\a.txt becomes src\a.txt and
    // other\deep\b.txt becomes deep\b.txt; under -C the components proj and other stay in front.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        RunResult r =
            Run({"-r", "-m", c.mode, "E:\\data\\proj\\*.txt", "E:\\other\\*.txt", "D:\\bak\\"});
        EXPECT_EQ(r.status, 0) << r.console;
        EXPECT_EQ(ListHostTree(tmp / "d"), c.files);
        Wipe(D("bak"));
    }

    // A drive root has no last component to keep: the run ends there, after
    // the earlier group was copied.
    RunResult r = Run({"-m", "-C", "E:\\other\\deep\\*.txt", "E:\\*.txt", "D:\\bak\\"});
    EXPECT_EQ(r.status, 254);
    // The blank line comes from the fatal prefix, which starts with a line end even though the
    // line before it is already finished.
    EXPECT_EQ(r.console,
              "E:\\other\\deep\\b.txt ==> D:\\bak\\deep\\b.txt created\n"
              "\n\atresyn: Current SrcRoot");
    EXPECT_EQ(ListHostTree(tmp / "d"),
              (std::vector<std::string>{"bak/", "bak/deep/", "bak/deep/b.txt"}));
}

// --- One line per file ---------------------------------------------------

TEST_F(CopyEndToEnd, OutcomeLines)
{
    // This start is 27 columns wide, which decides where questions wrap. " Destination newer than
    // source." adds 31, and the Overwrite question needs 9 + 13 = 22, so 58 + 22 = 80 forces a new
    // line. After " Sizes do not match." it is 47 + 22 = 69 and the question stays on the line.
    const std::string line = "E:\\s\\a.txt ==> D:\\b\\s\\a.txt";
    // Without -c, equal time and size is enough for OK, so the old content stays. A new file takes
    // the mode of its source, while an overwritten one keeps the mode it had: 0444 survives under
    // -x, and a 0444 source leaves a 0644 copy at 0644. Neither -k nor -z asks anything; -k leaves
    // the destination alone and -z copies over it.
    struct Case {
        const char* name;
        std::vector<std::string> switches;
        std::vector<FileSpec> src;  // under E:\s
        std::vector<FileSpec> dest; // under D:\b\s (made, even empty)
        std::vector<KeyStep> keys;
        std::string console;
        std::vector<FileSpec> after; // under D:\b\s
    } cases[] = {
        {"older destination",
         {},
         {{"a.txt", "new"}},
         {{"a.txt", "old", Older}},
         {},
         line + " copied\n",
         {{"a.txt", "new"}}},
        {"missing destination",
         {},
         {{"a.txt", "new"}},
         {},
         {},
         line + " created\n",
         {{"a.txt", "new"}}},
        {"same time and size",
         {},
         {{"a.txt", "new"}},
         {{"a.txt", "old"}},
         {},
         line + " OK\n",
         {{"a.txt", "old"}}},
        {"newer under -k",
         {"-k"},
         {{"a.txt", "new"}},
         {{"a.txt", "old", Newer}},
         {},
         line + " Destination newer than source.\n",
         {{"a.txt", "old", Newer}}},
        {"newer under -z",
         {"-z"},
         {{"a.txt", "new"}},
         {{"a.txt", "old", Newer}},
         {},
         line + " Destination newer than source. copied\n",
         {{"a.txt", "new"}}},
        {"-z wins over -k",
         {"-k", "-z"},
         {{"a.txt", "new"}},
         {{"a.txt", "old", Newer}},
         {},
         line + " Destination newer than source. copied\n",
         {{"a.txt", "new"}}},
        {"sizes differ, y",
         {},
         {{"a.txt", "new"}},
         {{"a.txt", "longer"}},
         {{Ask, "y"}},
         line + " Sizes do not match. Overwrite (y/n/q) ? y copied\n",
         {{"a.txt", "new"}}},
        {"newer, wrapped question",
         {},
         {{"a.txt", "new"}},
         {{"a.txt", "old", Newer}},
         {{Ask, "y"}},
         line + " Destination newer than source.\n Overwrite (y/n/q) ? y copied\n",
         {{"a.txt", "new"}}},
        {"read-only under -x",
         {"-x"},
         {{"a.txt", "new"}},
         {{"a.txt", "old", Older, 0444}},
         {},
         line + " copied\n",
         {{"a.txt", "new", Then, 0444}}},
        {"read-only source, new copy",
         {},
         {{"a.txt", "new", Then, 0444}},
         {},
         {},
         line + " created\n",
         {{"a.txt", "new", Then, 0444}}},
        {"read-only source, writable old copy",
         {},
         {{"a.txt", "new", Then, 0444}},
         {{"a.txt", "old", Older, 0644}},
         {},
         line + " copied\n",
         {{"a.txt", "new", Then, 0644}}},
        {"executable bit travels",
         {},
         {{"a.txt", "new", Then, 0755}},
         {},
         {},
         line + " created\n",
         {{"a.txt", "new", Then, 0755}}},
        {"-u skips a missing destination",
         {"-u"},
         {{"a.txt", "new"}, {"b.txt", "bnew"}},
         {{"b.txt", "bold", Older}},
         {},
         line + "\nE:\\s\\b.txt ==> D:\\b\\s\\b.txt copied\n",
         {{"b.txt", "bnew"}}},
        {"-c, equal content",
         {"-c"},
         {{"a.txt", "same"}},
         {{"a.txt", "same"}},
         {},
         line + " OK\n",
         {{"a.txt", "same"}}},
        {"-c, last byte differs",
         {"-c", "-k"},
         {{"a.txt", "same1"}},
         {{"a.txt", "same2"}},
         {},
         line + " Content does not match.\n",
         {{"a.txt", "same2"}}},
        {"-c, empty files",
         {"-c"},
         {{"a.txt", ""}},
         {{"a.txt", ""}},
         {},
         line + " OK\n",
         {{"a.txt", ""}}},
        {"-c, over a MiB equal",
         {"-c"},
         {{"a.txt", std::string(1500000, 'z')}},
         {{"a.txt", std::string(1500000, 'z')}},
         {},
         line + " OK\n",
         {{"a.txt", std::string(1500000, 'z')}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides are cleared because rows reuse the same names; a b.txt left from the -u row
        // would add lines to later ones.
        Wipe(E("s"));
        Wipe(D("b"));
        // Made even for rows without destination files, so that no question about making
        // directories gets into the expected output.
        MakeHostDirs(D("b/s"));
        for (const FileSpec& f : c.src)
            WriteHostFile(E("s/" + f.rel), f.content, f.mtime, f.mode);
        for (const FileSpec& f : c.dest)
            WriteHostFile(D("b/s/" + f.rel), f.content, f.mtime, f.mode);
        std::vector<std::string> args = c.switches;
        args.insert(args.end(), {"E:\\s\\*.txt", "D:\\b\\"});
        RunResult r = Run(args, c.keys);
        // Skipped and unchanged files are not failures, so every row ends with status 0.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.console, c.console);
        std::vector<FileSpec> after;
        // Taken by value, because rel is rewritten from the row's directory to the D: side before
        // the check.
        for (FileSpec f : c.after) {
            f.rel = "b/s/" + f.rel;
            after.push_back(f);
        }
        ExpectDest(after);
        // ExpectDest cannot notice a file that should be absent, so the skipped a.txt is checked
        // here.
        if (c.switches == std::vector<std::string>{"-u"}) {
            EXPECT_FALSE(HostExists(D("b/s/a.txt")));
        }
    }
}

// With -n nothing is asked. The line just ends without an outcome, the status stays 0, and not
// even D:\b is made.
TEST_F(CopyEndToEnd, MissingDirectoryUnderNeverMkDir)
{
    WriteAll("e", {{"s/a.txt", "a"}});
    RunResult r = Run({"-n", "E:\\s\\*.txt", "D:\\b\\"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.console, "E:\\s\\a.txt ==> D:\\b\\s\\a.txt\n");
    EXPECT_TRUE(ListHostTree(tmp / "d").empty());
}

// --- Questions -----------------------------------------------------------

TEST_F(CopyEndToEnd, QuestionsAnsweredYesNoQuit)
{
    // a.txt meets the question first and gets the answer of the row; b.txt
    // meets it next, answered n, unless the walk has ended or the
    // directories are not asked about again.
    const std::string a = "E:\\s\\a.txt ==> D:\\b\\s\\a.txt";
    const std::string b = "E:\\s\\b.txt ==> D:\\b\\s\\b.txt";
    // Each of these starting states leads to a different question: an older file to Copy under -p,
    // an equally old file of another size to Overwrite, and an older read-only file to Read/only,
    // overwrite.
    const std::vector<FileSpec> olderDests = {{"a.txt", "aold", Older}, {"b.txt", "bold", Older}};
    const std::vector<FileSpec> longerDests = {{"a.txt", "longer a"}, {"b.txt", "longer b"}};
    const std::vector<FileSpec> readOnlyDests = {{"a.txt", "aold", Older, 0444},
                                                 {"b.txt", "bold", Older, 0444}};
    // The directory question is asked once for both files: after y, b.txt is created without
    // asking, and after n it only gets its line. That question starts on a new line although 27 +
    // 28 + 13 = 68 columns would fit, so this break does not come from the width rule. In the
    // other groups a q ends the walk before b.txt is listed.
    struct Row {
        const char* name;
        std::vector<std::string> switches;
        bool destDir;               // D:\b\s exists
        std::vector<FileSpec> dest; // under D:\b\s before the run
        std::vector<KeyStep> keys;
        std::string console;
        std::vector<FileSpec> after; // everything under D:\b\s afterwards
    } rows[] = {
        {"Make destination directories y",
         {},
         false,
         {},
         {{Ask, "y"}},
         a + "\n Make destination directories (y/n/q) ? y\n created\n" + b + " created\n",
         {{"a.txt", "anew"}, {"b.txt", "bnew"}}},
        {"Make destination directories n",
         {},
         false,
         {},
         {{Ask, "n"}},
         a + "\n Make destination directories (y/n/q) ? n\n" + b + "\n",
         {}},
        {"Make destination directories q",
         {},
         false,
         {},
         {{Ask, "q"}},
         a + "\n Make destination directories (y/n/q) ? q\n",
         {}},
        {"Create y",
         {"-p"},
         true,
         {},
         {{Ask, "y"}, {Ask, "n"}},
         a + " Create (y/n/q) ? y created\n" + b + " Create (y/n/q) ? n\n",
         {{"a.txt", "anew"}}},
        {"Create n",
         {"-p"},
         true,
         {},
         {{Ask, "n"}, {Ask, "n"}},
         a + " Create (y/n/q) ? n\n" + b + " Create (y/n/q) ? n\n",
         {}},
        {"Create q", {"-p"}, true, {}, {{Ask, "q"}}, a + " Create (y/n/q) ? q\n", {}},
        {"Copy y",
         {"-p"},
         true,
         olderDests,
         {{Ask, "y"}, {Ask, "n"}},
         a + " Copy (y/n/q) ? y copied\n" + b + " Copy (y/n/q) ? n\n",
         {{"a.txt", "anew"}, {"b.txt", "bold", Older}}},
        {"Copy n",
         {"-p"},
         true,
         olderDests,
         {{Ask, "n"}, {Ask, "n"}},
         a + " Copy (y/n/q) ? n\n" + b + " Copy (y/n/q) ? n\n",
         olderDests},
        {"Copy q", {"-p"}, true, olderDests, {{Ask, "q"}}, a + " Copy (y/n/q) ? q\n", olderDests},
        {"Overwrite y",
         {},
         true,
         longerDests,
         {{Ask, "y"}, {Ask, "n"}},
         a + " Sizes do not match. Overwrite (y/n/q) ? y copied\n" + b +
             " Sizes do not match. Overwrite (y/n/q) ? n\n",
         {{"a.txt", "anew"}, {"b.txt", "longer b"}}},
        {"Overwrite n",
         {},
         true,
         longerDests,
         {{Ask, "n"}, {Ask, "n"}},
         a + " Sizes do not match. Overwrite (y/n/q) ? n\n" + b +
             " Sizes do not match. Overwrite (y/n/q) ? n\n",
         longerDests},
        {"Overwrite q",
         {},
         true,
         longerDests,
         {{Ask, "q"}},
         a + " Sizes do not match. Overwrite (y/n/q) ? q\n",
         longerDests},
        {"Read/only, overwrite y",
         {},
         true,
         readOnlyDests,
         {{Ask, "y"}, {Ask, "n"}},
         a + " Read/only, overwrite (y/n/q) ? y copied\n" + b +
             " Read/only, overwrite (y/n/q) ? n\n",
         {{"a.txt", "anew", Then, 0444}, {"b.txt", "bold", Older, 0444}}},
        {"Read/only, overwrite n",
         {},
         true,
         readOnlyDests,
         {{Ask, "n"}, {Ask, "n"}},
         a + " Read/only, overwrite (y/n/q) ? n\n" + b + " Read/only, overwrite (y/n/q) ? n\n",
         readOnlyDests},
        {"Read/only, overwrite q",
         {},
         true,
         readOnlyDests,
         {{Ask, "q"}},
         a + " Read/only, overwrite (y/n/q) ? q\n",
         readOnlyDests},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Wipe(E("s"));
        Wipe(D("b"));
        WriteAll("e", {{"s/a.txt", "anew"}, {"s/b.txt", "bnew"}});
        // When this is skipped, D:\b itself is missing too, which is what brings up the directory
        // question.
        if (row.destDir) MakeHostDirs(D("b/s"));
        for (const FileSpec& f : row.dest)
            WriteHostFile(D("b/s/" + f.rel), f.content, f.mtime, f.mode);
        std::vector<std::string> args = row.switches;
        args.insert(args.end(), {"E:\\s\\*.txt", "D:\\b\\"});
        RunResult r = Run(args, row.keys);
        // Quitting with q also ends with status 0, unlike answering y to Abort, which ends with
        // 254.
        EXPECT_EQ(r.status, 0);
        // Shows that every expected question came up and took its keys, which the final files
        // alone would not prove.
        EXPECT_TRUE(r.keysMatched);
        EXPECT_EQ(r.console, row.console);
        std::vector<std::string> names;
        std::vector<FileSpec> after;
        for (FileSpec f : row.after) {
            // names is relative to D:\b, for the listing, while after is relative to the D: root,
            // for ExpectDest.
            names.push_back("s/" + f.rel);
            f.rel = "b/s/" + f.rel;
            after.push_back(f);
        }
        // D:\b\s stands when it was there or was made.
        if (row.destDir || !row.after.empty()) names.insert(names.begin(), "s/");
        EXPECT_EQ(ListHostTree(D("b")), names);
        ExpectDest(after);
    }
}

// A key left over from an earlier answer is noticed before the next file and brings up Abort.
// Answering y ends the run with status 254 before b.txt is listed; answering n goes on, and the
// same key does not raise the question again.
TEST_F(CopyEndToEnd, KeyDuringTheWalkOffersAbort)
{
    const std::string a = "E:\\s\\a.txt ==> D:\\b\\s\\a.txt";
    const std::string b = "E:\\s\\b.txt ==> D:\\b\\s\\b.txt";
    const std::string c = "E:\\s\\c.txt ==> D:\\b\\s\\c.txt";
    // The x typed with the first answer is waiting at the next file.
    struct Case {
        char answer;
        // The second step waits for the longer text with Abort in it, so its key cannot go to a
        // Create question by mistake.
        std::vector<KeyStep> keys;
        int status;
        std::string console;
    } cases[] = {
        {'y',
         {{Ask, "yx"}, {"Abort " + std::string(Ask), "y"}},
         254,
         a + " Create (y/n/q) ? y created\n Abort (y/n/q) ? y\n"},
        {'n',
         {{Ask, "yx"}, {"Abort " + std::string(Ask), "n"}, {Ask, "n"}, {Ask, "n"}},
         0,
         a + " Create (y/n/q) ? y created\n Abort (y/n/q) ? n" + b + " Create (y/n/q) ? n\n" + c +
             " Create (y/n/q) ? n\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.answer);
        Wipe(D("b"));
        WriteAll("e", {{"s/a.txt", "a"}, {"s/b.txt", "b"}, {"s/c.txt", "c"}});
        MakeHostDirs(D("b/s"));
        RunResult r = Run({"-p", "E:\\s\\*.txt", "D:\\b\\"}, k.keys);
        EXPECT_EQ(r.status, k.status);
        EXPECT_TRUE(r.keysMatched);
        EXPECT_EQ(r.console, k.console);
        // The same tree is right for both rows: a.txt was copied before the key was noticed, and
        // the other two were either not reached or refused.
        EXPECT_EQ(ListHostTree(D("b")), (std::vector<std::string>{"s/", "s/a.txt"}));
    }
}

// --- Failures ------------------------------------------------------------

TEST_F(CopyEndToEnd, FullDiskKeepsTheOldDestination)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    std::string full = tmp / "full";
    MakeHostDirs(full);
    if (mount("tmpfs", full.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a 1 MiB tmpfs here";
    // Unmounts on every way out of the test, a failed assertion included. It runs before the
    // fixture's tmp is destroyed, so the mount is gone by the time the temporary directory is
    // removed.
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{full};

    // 3 MiB cannot fit on the 1 MiB disk, whereas small.txt fits once a failed copy has given back
    // its space.
    std::string big(3 * 1024 * 1024, 'B');
    WriteAll("e",
             {{"s/big.bin", big}, {"s/new.bin", big}, {"s/ro.bin", big}, {"s/small.txt", "small"}});
    // One writable and one read-only old copy are set up. Both are older than their sources, so
    // both are chosen for copying, and -x lets the read-only one through without a question.
    WriteHostFile(full + "/b/s/big.bin", "old big", Older, 0640);
    WriteHostFile(full + "/b/s/ro.bin", "old ro", Older, 0444);

    RunResult r = Run({"-x", "E:\\s\\*.*", "D:\\b\\"}, {}, full);
    const char* reason = "There is not enough room left on the disk.\n";
    // A failed copy is counted in the status but does not stop the walk, so small.txt is still
    // created after three failures.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.console,
              "E:\\s\\big.bin ==> D:\\b\\s\\big.bin\nCan not copy D:\\b\\s\\big.bin.\n" +
                  std::string(reason) +
                  "E:\\s\\new.bin ==> D:\\b\\s\\new.bin\nCan not copy D:\\b\\s\\new.bin.\n" +
                  reason + "E:\\s\\ro.bin ==> D:\\b\\s\\ro.bin\nCan not copy D:\\b\\s\\ro.bin.\n" +
                  reason + "E:\\s\\small.txt ==> D:\\b\\s\\small.txt created\n");
    // Content, time and mode of the old copy must all survive, so a failed overwrite may not leave
    // a truncated file or one with a new date.
    EXPECT_EQ(ReadHostFile(full + "/b/s/big.bin"), "old big");
    EXPECT_EQ(HostMtime(full + "/b/s/big.bin"), Older);
    EXPECT_EQ(HostMode(full + "/b/s/big.bin"), 0640u);
    EXPECT_EQ(ReadHostFile(full + "/b/s/ro.bin"), "old ro");
    EXPECT_EQ(HostMode(full + "/b/s/ro.bin"), 0444u); // read-only again
    // There was no old copy of new.bin, so a failed copy must leave nothing at all under that
    // name.
    EXPECT_FALSE(HostExists(full + "/b/s/new.bin"));
    std::vector<std::string> left = ListHostTree(full);
    EXPECT_TRUE(CopyTemporaries(full).empty());
    EXPECT_EQ(left, (std::vector<std::string>{"b/", "b/s/", "b/s/big.bin", "b/s/ro.bin",
                                              "b/s/small.txt"}));
}

TEST_F(CopyEndToEnd, UnreadableDestinationUnderCompare)
{
    // Root may read files whatever their permission bits are, so the denied open can only be
    // provoked as another user.
    if (access("/usr/bin/setpriv", X_OK) != 0 && access("/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv is missing: cannot run as an unprivileged user";
    // The unprivileged user must reach the fixture and the binary.
    chmod(tmp.Path().c_str(), 0755);
    WriteAll("e", {{"s/a.txt", "same"}});
    WriteHostFile(D("b/s/a.txt"), "same", Then, 0000);
    RunSpec spec;
    // These words go in front of the program's command line, so the program itself runs with the
    // reduced rights while the test keeps its own.
    spec.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    // -c has to read the destination before deciding. Although -z permits overwriting, the failed
    // open is reported and the file is left as it was.
    spec.args = {"-c", "-z", "E:\\s\\*.txt", "D:\\b\\"};
    spec.drives = "E=" + (tmp / "e") + ";D=" + (tmp / "d");
    spec.cwd = tmp / "d";
    RunResult r = RunTresyn(spec);
    // Status 127 is the shell convention for a command that could not be found. In either case the
    // program did not run as intended, so the test is skipped and not failed.
    if (r.status == 127 || r.console.find("setpriv") != std::string::npos)
        GTEST_SKIP() << "setpriv could not drop privileges: " << r.console;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.console,
              "E:\\s\\a.txt ==> D:\\b\\s\\a.txt\n"
              "Can not open D:\\b\\s\\a.txt. Permission denied (13).\n");
    EXPECT_EQ(HostMode(D("b/s/a.txt")), 0000u);
}

// --- Mends ---------------------------------------------------------------

TEST_F(CopyEndToEnd, PathsTooLongAreReportedAndSkipped)
{
    WriteAll("e", {{"s/a.txt", "a"}});
    // The destination directory fits, the name after it does not.
    std::string dest = "D:\\";
    while (dest.size() < PathMax - 1 - 5)
        dest += std::string(100, 'd') + "\\";
    dest.resize(PathMax - 1 - 5);
    dest.back() = '\\';
    RunResult r = Run({"E:\\s\\*.txt", dest});
    EXPECT_EQ(r.status, 1);
    // The path is rejected before the usual line is written, so the report names the source and no
    // arrow line precedes it.
    EXPECT_EQ(r.console, "Can not copy E:\\s\\a.txt. File name too long (36).\n");

    // A source path that the host holds but the drive path form does not:
    // through C: (the host root) the drive path is two characters longer.
    std::string dir = tmp / "e";
    // Every step adds 100 characters, so dir stops between PathMax - 250 and PathMax - 151. The
    // name added below is then 148 to 247 characters long, within the 255 bytes that common file
    // systems allow for one name.
    while (dir.size() < PathMax - 250)
        dir += "/" + std::string(99, 'x');
    // Makes the host path, slash included, exactly PathMax - 2 long. With C: in front it reaches
    // PathMax, one character more than fits beside a terminating zero.
    std::string name(PathMax - 2 - dir.size() - 1, 'n');
    WriteHostFile(dir + "/" + name, "long");
    auto drivePath = [](const std::string& host) { return "C:" + ToBackslashes(host); };
    RunResult s = Run({"-m", drivePath(dir) + "\\*", "D:\\b\\"});
    std::string full = drivePath(dir + "/" + name);
    ASSERT_EQ(full.size(), PathMax);
    EXPECT_EQ(s.status, 1);
    // The report shows the path cut to PathMax - 1 characters, so the last n of the name is
    // missing from it.
    EXPECT_EQ(s.console,
              "Can not copy " + full.substr(0, PathMax - 1) + ". File name too long (36).\n");
    // Covers both runs: neither made a directory on D:, not even the second one, which had -m.
    EXPECT_TRUE(ListHostTree(tmp / "d").empty());
}

TEST_F(CopyEndToEnd, RelativeDestinationGetsEveryDirectory)
{
    struct Case {
        const char* dest;
        const char* made; // under D:\ (the current directory)
    } cases[] = {
        {"new\\sub\\", "new/sub/s/a.txt"},
        {"\\abs\\x\\", "abs/x/s/a.txt"},
        {"D:rel\\y\\", "rel/y/s/a.txt"},
        {"D:\\full\\z\\", "full/z/s/a.txt"},
    };
    WriteAll("e", {{"s/a.txt", "a"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dest);
        RunResult r = Run({"-m", "E:\\s\\*.txt", c.dest});
        EXPECT_EQ(r.status, 0);
        // The destination is shown as it was typed, not as the full path it resolves to.
        EXPECT_EQ(r.console, "E:\\s\\a.txt ==> " + std::string(c.dest) + "s\\a.txt created\n");
        EXPECT_EQ(ReadHostFile(D(c.made)), "a");
    }
}

// --- Runs over the same pair ---------------------------------------------

TEST_F(CopyEndToEnd, SecondRunFindsEverythingOk)
{
    // The three files differ in what a copy must carry over: a read-only mode, an executable mode
    // with an older time, and an empty file with a newer time. A lost time or size would show up
    // in the second run as something other than OK.
    WriteAll("e", {{"s/a.txt", "a", Then, 0444},
                   {"s/sub/b.txt", "bb", Older, 0755},
                   {"s/sub/c.txt", "", Newer}});
    RunResult first = Run({"-r", "-m", "-R", "E:\\s\\*.txt", "D:\\b\\"});
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.console,
              "E:\\s\\a.txt ==> D:\\b\\a.txt created\n"
              "E:\\s\\sub\\b.txt ==> D:\\b\\sub\\b.txt created\n"
              "E:\\s\\sub\\c.txt ==> D:\\b\\sub\\c.txt created\n");
    ExpectDest({{"b/a.txt", "a", Then, 0444},
                {"b/sub/b.txt", "bb", Older, 0755},
                {"b/sub/c.txt", "", Newer}});
    // The first pass decides by time and size, the second also compares content. Neither needs -m,
    // since the directories exist by now, and the read-only a.txt raises no question because
    // nothing is to be written.
    for (const char* compare : {"", "-c"}) {
        std::vector<std::string> args = {"-r", "-R", "E:\\s\\*.txt", "D:\\b\\"};
        if (*compare) args.insert(args.begin(), compare);
        RunResult again = Run(args);
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.console,
                  "E:\\s\\a.txt ==> D:\\b\\a.txt OK\n"
                  "E:\\s\\sub\\b.txt ==> D:\\b\\sub\\b.txt OK\n"
                  "E:\\s\\sub\\c.txt ==> D:\\b\\sub\\c.txt OK\n");
    }
}

// --- Trace ---------------------------------------------------------------

TEST_F(CopyEndToEnd, DebugTraceShowsEveryItemAndBothTimes)
{
    WriteAll("e", {{"s/a.txt", "a"}, {"s/sub/b.txt", "b"}});
    // A newer destination makes the run print both times and then the reason, and -k keeps it from
    // asking.
    WriteHostFile(D("b/s/a.txt"), "x", Newer);
    RunResult r = Run({"-D", "-r", "-k", "-m", "E:\\s\\*.txt", "D:\\b\\"});
    EXPECT_EQ(r.status, 0);
    // The walker's lines, in list order, among the scanner's.
    std::vector<std::string> walk = {"L: (root)\n", "L: E:\\s\\\n",      "L: E:\\s\\\n",
                                     "L: a.txt\n",  "L: E:\\s\\sub\\\n", "L: b.txt\n"};
    size_t at = 0;
    for (const std::string& line : walk) {
        size_t found = r.console.find(line, at);
        // Has to be an ASSERT: going on with npos would wrap the next starting position around to
        // a wrong place.
        ASSERT_NE(found, std::string::npos) << line << " in " << r.console;
        at = found + line.size();
    }
    // The two times must follow the arrow line directly and in this order, so the whole passage is
    // searched for as one string.
    std::string times =
        std::string("E:\\s\\a.txt ==> D:\\b\\s\\a.txt\nSrc: ") + FormatDateText(Then);
    times += std::string("Dest: ") + FormatDateText(Newer) + " Destination newer than source.\n";
    EXPECT_NE(r.console.find(times), std::string::npos) << r.console;
}

// --- A long list ---------------------------------------------------------

TEST_F(CopyEndToEnd, WalkGoesPastSixtyFiveThousandItems)
{
    // 65,600 name items and their group: every one is visited once.
    constexpr int Files = 65600;
    MakeHostDirs(E("s"));
    for (int i = 0; i < Files; ++i) {
        char name[16];
        // Five padded digits give every name the same length, from f00000 to f65599.
        snprintf(name, sizeof name, "f%05d", i);
        int fd = open(E("s/" + std::string(name)).c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    // Since D:\b is missing and -n forbids making it, each file yields one line and no copy. The
    // number of lines therefore equals the number of names visited.
    RunResult r = Run({"-n", "E:\\s\\*", "D:\\b\\"});
    EXPECT_EQ(r.status, 0);
    size_t lines = 0;
    for (char ch : r.console)
        lines += ch == '\n';
    EXPECT_EQ(lines, static_cast<size_t>(Files));
    // The highest number lies past 65,535, so a walk whose 16-bit index wrapped around would not
    // reach this name.
    EXPECT_NE(r.console.find("E:\\s\\f65599 ==> D:\\b\\s\\f65599\n"), std::string::npos);
}

} // namespace
