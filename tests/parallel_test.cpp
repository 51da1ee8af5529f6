// Worker threads end to end. A run with -j 8 must show the console bytes of
// -j 1 and leave the same tree; a run stopped in the middle (an Abort, a q,
// an ending signal) must leave only what the console showed as done: no
// temporary file, no file prepared ahead, no old destination torn.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e.h"
#include "tests/fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t Then = 1600000000; // the sources' last-write times start here
constexpr int64_t Older = Then - 3600;
constexpr int64_t Newer = Then + 86400;
constexpr const char* Ask = "(y/n/q) ? ";

// --- What a run leaves -----------------------------------------------------

struct TreeEntry {
    bool dir = false;
    mode_t mode = 0;
    int64_t mtime = 0; // files only: a directory's time is the time of the run
    std::string content;
    bool operator==(const TreeEntry&) const = default;
};

// Every entry below root, dot names included.
std::map<std::string, TreeEntry> TakeTree(const std::string& root)
{
    std::map<std::string, TreeEntry> tree;
    for (const std::string& rel : ListHostTree(root)) {
        TreeEntry entry;
        entry.dir = rel.back() == '/';
        entry.mode = HostMode(root + "/" + rel);
        if (!entry.dir) {
            entry.mtime = HostMtime(root + "/" + rel);
            entry.content = ReadHostFile(root + "/" + rel);
        }
        tree[rel] = entry;
    }
    return tree;
}

// Names each entry that differs, rather than one dump of two trees.
void ExpectSameTree(const std::map<std::string, TreeEntry>& want,
                    const std::map<std::string, TreeEntry>& got)
{
    std::set<std::string> names;
    for (const auto& [name, entry] : want)
        names.insert(name);
    for (const auto& [name, entry] : got)
        names.insert(name);
    int shown = 0;
    for (const std::string& name : names) {
        auto w = want.find(name), g = got.find(name);
        if (w != want.end() && g != got.end() && w->second == g->second) continue;
        if (++shown > 10) {
            ADD_FAILURE() << "and more entries differ";
            return;
        }
        if (g == got.end()) {
            ADD_FAILURE() << name << " is missing";
        } else if (w == want.end()) {
            ADD_FAILURE() << name << " should not be there";
        } else {
            ADD_FAILURE() << name << " differs: mode " << std::oct << w->second.mode << " / "
                          << g->second.mode << std::dec << ", mtime " << w->second.mtime << " / "
                          << g->second.mtime << ", " << w->second.content.size() << " / "
                          << g->second.content.size() << " bytes"
                          << (w->second.content == g->second.content ? ", same bytes" : "");
        }
    }
}

// Whether two host files hold the same bytes; false when either is missing.
bool SameBytes(const std::string& a, const std::string& b)
{
    std::error_code ec1, ec2;
    uintmax_t size = fs::file_size(a, ec1);
    if (size != fs::file_size(b, ec2) || ec1 || ec2) return false;
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> bx(std::min<uintmax_t>(size + 1, 1 << 20)), by(bx.size());
    for (;;) {
        x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
        y.read(by.data(), static_cast<std::streamsize>(by.size()));
        if (x.gcount() != y.gcount()) return false;
        if (x.gcount() == 0) return true;
        if (!std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
    }
}

// One file line of the console: its destination below D:'s root, with '/',
// and whether the line went as far as " created" or " copied".
struct ShownLine {
    std::string dest;
    bool done = false;
};

std::vector<ShownLine> ShownLines(const std::string& console)
{
    const std::string arrow = " ==> D:\\";
    std::vector<ShownLine> lines;
    for (size_t at = console.find(arrow); at != std::string::npos;) {
        size_t start = at + arrow.size();
        size_t end = std::min(console.find_first_of(" \n", start), console.size());
        ShownLine line;
        line.dest = console.substr(start, end - start);
        std::replace(line.dest.begin(), line.dest.end(), '\\', '/');
        at = console.find(arrow, end);
        // The outcome may follow a question on the same or a wrapped line.
        std::string rest = console.substr(end, at == std::string::npos ? at : at - end);
        line.done =
            rest.find(" created") != std::string::npos || rest.find(" copied") != std::string::npos;
        lines.push_back(line);
    }
    return lines;
}

// Every directory on the way to rel, each ending in '/'.
void AddParents(const std::string& rel, std::set<std::string>* dirs)
{
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
        dirs->insert(rel.substr(0, slash + 1));
}

// A tmpfs of the given size over a directory, for as long as it lives; none
// when size is null.
struct TmpfsMount {
    std::string path;
    bool mounted = false;
    TmpfsMount(const std::string& at, const char* size) : path(at)
    {
        mounted = size && geteuid() == 0 && mount("tmpfs", at.c_str(), "tmpfs", 0, size) == 0;
    }
    ~TmpfsMount()
    {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
};

std::vector<KeyStep> AnswerEveryQuestion(const std::string& answers)
{
    // More steps than any run asks; the ones never cued are never typed.
    std::vector<KeyStep> keys;
    for (size_t k = 0; k < 400 && !answers.empty(); ++k)
        keys.push_back({Ask, std::string(1, answers[k % answers.size()])});
    return keys;
}

// --- The tree of the table ---------------------------------------------------

// What stands at a file's destination before the run.
enum DestState {
    DestMissing,
    DestOlder,
    DestSame,
    DestReadOnly,     // older and read-only
    DestOtherContent, // same time and size: found only under -c
    DestNewer,
    DestOtherSize, // same time
};

DestState StateOf(int i)
{
    switch (i % 23) {
    case 5: return DestReadOnly;
    case 11: return DestOtherContent;
    case 17: return DestNewer;
    case 20: return DestOtherSize;
    }
    static const DestState cycle[] = {DestMissing, DestOlder, DestSame};
    return cycle[i % 3];
}

// The directories below the source root E:\data\s\; b has no destination
// directory at all.
struct SourceDir {
    const char* rel;
    char prefix;
    int files;
};
const SourceDir TableDirs[] = {
    {"", 't', 12}, {"a", 'a', 90}, {"a/deep", 'd', 40}, {"b", 'b', 60}, {"c", 'c', 50},
};

// Where the files of a source directory land below D:\ in a tree mode.
std::string DestDirOf(const std::string& mode, const std::string& rel)
{
    std::string below = rel.empty() ? "" : rel + "/";
    if (mode == "-F") return "out/";
    if (mode == "-R") return "out/" + below;
    if (mode == "-C") return "out/s/" + below;
    return "out/data/s/" + below;
}

std::string ContentOf(const std::string& name, int i)
{
    std::string text;
    for (int k = 0; k <= (i * 37) % 300; ++k)
        text += name + ":" + std::to_string(k) + "\n";
    return text;
}

std::string LargeContent(size_t size, int seed)
{
    std::string text(size, '\0');
    for (size_t k = 0; k < size; ++k)
        text[k] = static_cast<char>((k * 7 + static_cast<size_t>(seed)) % 251);
    return text;
}

void PutPair(const std::string& src, const std::string& dest, const std::string& content,
             int64_t mtime, mode_t mode, DestState state)
{
    WriteHostFile(src, content, mtime, mode);
    std::string other = content;
    switch (state) {
    case DestMissing: break;
    case DestOlder: WriteHostFile(dest, "old " + content.substr(0, 40), Older); break;
    case DestSame: WriteHostFile(dest, content, mtime); break;
    case DestReadOnly: WriteHostFile(dest, "old ro", Older, 0444); break;
    case DestOtherContent:
        other[0] = static_cast<char>(other[0] ^ 1);
        WriteHostFile(dest, other, mtime);
        break;
    case DestNewer: WriteHostFile(dest, "newer", Newer); break;
    case DestOtherSize: WriteHostFile(dest, content + "+", mtime); break;
    }
}

// The sources below e/data/s and the old destinations below d as a run in
// the given tree mode finds them: about 250 small files of up to 4 KiB, in
// every state, a name in two directories (one destination under -F), read-
// only and executable sources, and three larger files in the middle of c.
void BuildTableTree(const std::string& e, const std::string& d, const std::string& mode)
{
    for (const SourceDir& dir : TableDirs) {
        std::string srcDir = e + "/data/s/" + (*dir.rel ? std::string(dir.rel) + "/" : "");
        std::string destDir = d + "/" + DestDirOf(mode, dir.rel);
        bool destDirMade = std::string(dir.rel) != "b";
        for (int i = 0; i < dir.files; ++i) {
            char name[16];
            snprintf(name, sizeof name, "%c%03d", dir.prefix, i);
            mode_t bits = i % 31 == 7 ? 0444 : i % 31 == 9 ? 0755 : 0644;
            PutPair(srcDir + name, destDir + name, ContentOf(name, i), Then + i, bits,
                    destDirMade ? StateOf(i) : DestMissing);
        }
        if (*dir.rel == '\0' || std::string(dir.rel) == "a")
            WriteHostFile(srcDir + "same.txt", std::string("same name in ") + dir.rel,
                          Then + (*dir.rel ? 5 : 0));
    }
    std::string c = e + "/data/s/c/", cDest = d + "/" + DestDirOf(mode, "c");
    PutPair(c + "c015big", cDest + "c015big", LargeContent(1 << 20, 1), Then, 0644, DestMissing);
    PutPair(c + "c025big", cDest + "c025big", LargeContent(2 << 20, 2), Then, 0644, DestOlder);
    PutPair(c + "c035big", cDest + "c035big", LargeContent(3 << 20, 3), Then, 0644, DestMissing);
}

enum Special { Plain, Unreadable, FullDisk };

struct TableRun {
    const char* name;
    std::vector<std::string> args;     // after -j N
    std::string answers;               // typed at the questions in turn, cycling
    std::vector<std::string> mustShow; // in the console of -j 1, so the row tests its case
    Special special = Plain;
};

struct TableOutcome {
    RunResult result;
    std::map<std::string, TreeEntry> tree; // D:
    std::string skipped;                   // why the run could not be made here
};

TableOutcome RunOnFreshTree(const TableRun& run, const char* workers)
{
    TableOutcome outcome;
    TempDir tmp;
    std::string e = tmp / "e", d = tmp / "d";
    MakeHostDirs(e);
    MakeHostDirs(d);
    // Room for the old destinations, the small files and the first larger
    // file of c, not for the second.
    TmpfsMount disk(d, run.special == FullDisk ? "size=3m" : nullptr);
    if (run.special == FullDisk && !disk.mounted) {
        outcome.skipped = "cannot mount a small tmpfs here (needs root)";
        return outcome;
    }

    std::string mode;
    for (const std::string& arg : run.args)
        if (arg == "-F" || arg == "-R" || arg == "-C") mode = arg;
    BuildTableTree(e, d, mode);

    RunSpec spec;
    spec.args = {"-j", workers};
    spec.args.insert(spec.args.end(), run.args.begin(), run.args.end());
    spec.drives = "E=" + e + ";D=" + d;
    spec.cwd = d;
    spec.keys = AnswerEveryQuestion(run.answers);
    if (run.special == Unreadable) {
        chmod((e + "/data/s/a/a045").c_str(), 0);
        chmod((e + "/data/s/a/a046").c_str(), 0);
        // Root reads every file; without its capabilities mode 000 stops it too.
        if (geteuid() == 0) {
            if (access("/usr/bin/setpriv", X_OK) != 0 && access("/bin/setpriv", X_OK) != 0) {
                outcome.skipped = "setpriv is missing: cannot run root without its capabilities";
                return outcome;
            }
            spec.prefix = {"setpriv", "--inh-caps=-all", "--bounding-set=-all", "--"};
        }
    }
    outcome.result = RunTresyn(spec);
    if (!spec.prefix.empty() && outcome.result.console.rfind("setpriv:", 0) == 0)
        outcome.skipped = "setpriv could not drop the capabilities: " + outcome.result.console;
    outcome.tree = TakeTree(d);
    return outcome;
}

// The table: the tree modes, the switches, questions answered through the
// terminal, sources that can not be read and a disk that fills up.
std::vector<TableRun> TableRuns()
{
    auto with = [](std::vector<std::string> switches, bool onlyC = false) {
        if (onlyC)
            switches.insert(switches.end(), {"E:\\data\\s\\c\\*", "D:\\out\\"});
        else
            switches.insert(switches.end(), {"E:\\data\\s\\*", "D:\\out\\"});
        return switches;
    };
    const std::string full =
        "E:\\data\\s\\c\\c025big ==> D:\\out\\data\\s\\c\\c025big\nCan not copy";
    return {
        {"FullTree", with({"-r", "-m", "-k", "-x"}), "", {"==> D:\\out\\data\\s\\a\\deep\\d000"}},
        {"Flatten",
         with({"-F", "-r", "-m", "-k", "-x"}),
         "",
         {"a\\same.txt ==> D:\\out\\same.txt copied"}},
        {"RelativeTree", with({"-R", "-r", "-m", "-k", "-x"}), "", {"==> D:\\out\\a\\deep\\d000"}},
        {"CurrentTree",
         with({"-C", "-r", "-m", "-k", "-x"}),
         "",
         {"==> D:\\out\\s\\a\\deep\\d000"}},
        {"UpdateOnly",
         with({"-u", "-r", "-k", "-x"}),
         "",
         {"b000 ==> D:\\out\\data\\s\\b\\b000\n"}},
        {"OverwriteInconsistent",
         with({"-z", "-r", "-m", "-x"}),
         "",
         {"Destination newer than source. copied"}},
        {"CompareContents",
         with({"-c", "-r", "-m", "-k", "-x"}),
         "",
         {"Content does not match.\n"}},
        {"NeverMkDir",
         with({"-n", "-r", "-k", "-x"}),
         "",
         {"b000 ==> D:\\out\\data\\s\\b\\b000\n"}},
        {"PromptEach", with({"-p", "-m", "-k", "-x"}, true), "yyn", {"Create (y/n/q) ? n\n"}},
        {"AnsweredYes", with({"-r"}), "y", {"Make destination directories (y/n/q) ? y"}},
        {"AnsweredNo", with({"-r"}), "n", {"Read/only, overwrite (y/n/q) ? n"}},
        {"AnsweredQuitInTheMiddle",
         with({"-r", "-m"}),
         "yynyq",
         {"a028 Read/only, overwrite (y/n/q) ? q\n"}},
        {"UnreadableSources",
         with({"-r", "-m", "-k", "-x"}),
         "",
         {"Can not copy D:\\out\\data\\s\\a\\a045.", "Can not copy D:\\out\\data\\s\\a\\a046."},
         Unreadable},
        {"FullDisk",
         with({"-m", "-k", "-x"}, true),
         "",
         {full, "c036 ==> D:\\out\\data\\s\\c\\c036 created"},
         FullDisk},
    };
}

class ParallelTable : public ::testing::TestWithParam<TableRun> {};

} // namespace

// Each run twice, on fresh identical trees, with one thread and with eight:
// the same console bytes, exit status and destination tree.
TEST_P(ParallelTable, EightWorkersShowAndLeaveWhatOneDoes)
{
    const TableRun& run = GetParam();
    TableOutcome one = RunOnFreshTree(run, "1");
    if (!one.skipped.empty()) GTEST_SKIP() << one.skipped;
    ASSERT_FALSE(one.result.timedOut) << one.result.console;
    for (const std::string& text : run.mustShow)
        EXPECT_NE(one.result.console.find(text), std::string::npos) << text << "\nnot in\n"
                                                                    << one.result.console;
    TableOutcome eight = RunOnFreshTree(run, "8");
    ASSERT_FALSE(eight.result.timedOut) << eight.result.console;
    EXPECT_EQ(eight.result.console, one.result.console);
    EXPECT_EQ(eight.result.status, one.result.status);
    ExpectSameTree(one.tree, eight.tree);
    for (const auto& [name, entry] : eight.tree)
        EXPECT_EQ(name.find(".tresyn-"), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(Runs, ParallelTable, ::testing::ValuesIn(TableRuns()),
                         [](const ::testing::TestParamInfo<TableRun>& info) {
                             return std::string(info.param.name);
                         });

namespace {

// --- Runs stopped in the middle ----------------------------------------------

// One file of a stop fixture: its source and its destination below the two
// roots, and the old destination's content if there is one.
struct StopFile {
    std::string src, dest;
    bool hadOld = false;
    std::string old;
    int64_t oldMtime = Older;
};

// A sparse source of size bytes: costs no disk until it is copied, and its
// copy takes long enough to be caught in the middle.
void PutSparse(const std::string& path, long long size)
{
    WriteHostFile(path, "");
    ASSERT_EQ(truncate(path.c_str(), size), 0);
    SetHostMtime(path, Then);
}

// What the destination may hold after a run that ended early: a file whose
// line showed " created" or " copied" with its source's bytes and time; the
// file whose line was still open either as it was or complete; every other
// file as it was; no other file and no directory that no shown line needed.
void ExpectOnlyWhatWasShown(const std::string& e, const std::string& d,
                            const std::vector<StopFile>& files, const std::string& console,
                            const std::set<std::string>& dirsBefore)
{
    std::vector<ShownLine> shown = ShownLines(console);
    std::map<std::string, bool> doneOf;
    std::set<std::string> dirs = dirsBefore;
    for (const ShownLine& line : shown) {
        doneOf[line.dest] = line.done;
        AddParents(line.dest, &dirs);
    }
    std::string open = !shown.empty() && !shown.back().done ? shown.back().dest : "";
    std::set<std::string> known;
    for (const StopFile& f : files) {
        SCOPED_TRACE(f.dest);
        known.insert(f.dest);
        std::string dest = d + "/" + f.dest;
        bool done = doneOf.count(f.dest) && doneOf[f.dest];
        std::error_code ec;
        bool asBefore = f.hadOld ? fs::file_size(dest, ec) == f.old.size() && !ec &&
                                       ReadHostFile(dest) == f.old && HostMtime(dest) == f.oldMtime
                                 : !HostExists(dest);
        if (done) {
            EXPECT_TRUE(SameBytes(e + "/" + f.src, dest));
            EXPECT_EQ(HostMtime(dest), Then);
        } else if (f.dest == open) {
            EXPECT_TRUE(asBefore || SameBytes(e + "/" + f.src, dest)) << "torn";
        } else {
            EXPECT_TRUE(asBefore) << (f.hadOld ? "old destination changed"
                                               : "not shown, but there");
        }
    }
    for (const std::string& name : ListHostTree(d)) {
        bool expected = name.back() == '/' ? dirs.count(name) > 0 : known.count(name) > 0;
        EXPECT_TRUE(expected) << name << " left behind";
    }
}

// 2,000 small files in four directories, the last two without a destination
// directory, and three files of 32 or 64 MiB among them; d1/f0250 may have an old
// destination of another size, so that the run asks about it.
std::vector<StopFile> BuildManySmallFiles(const std::string& e, const std::string& d, bool question)
{
    std::vector<StopFile> files;
    MakeHostDirs(d + "/out/d0");
    MakeHostDirs(d + "/out/d1");
    for (int dir = 0; dir < 4; ++dir) {
        for (int i = 0; i < 500; ++i) {
            char rel[32];
            snprintf(rel, sizeof rel, "d%d/f%04d", dir, i);
            StopFile f{std::string("s/") + rel, std::string("out/") + rel, false, "", Older};
            f.hadOld = question && dir == 1 && i == 250;
            f.old = "an old copy of another size";
            f.oldMtime = Then;
            WriteHostFile(e + "/" + f.src, std::string(rel) + "\n", Then);
            if (f.hadOld) WriteHostFile(d + "/" + f.dest, f.old, f.oldMtime);
            files.push_back(f);
        }
    }
    // The later two are the larger: the walker waits for them even when a
    // window of bytes in flight let it race through the small files.
    const struct {
        const char* rel;
        long long size;
    } big[] = {
        {"d1/f0251.big", 32LL << 20}, {"d2/f0100.big", 64LL << 20}, {"d3/f0300.big", 64LL << 20}};
    for (const auto& b : big) {
        files.push_back({std::string("s/") + b.rel, std::string("out/") + b.rel, false, "", Older});
        PutSparse(e + "/s/" + b.rel, b.size);
    }
    return files;
}

} // namespace

// An Abort answered y, or a q, in the middle of 2,000 files: the destination
// holds exactly the files whose lines were shown as done.
TEST(ParallelEngine, AbortOrQuitLeavesOnlyWhatTheConsoleShowed)
{
    const std::string abort = std::string("Abort ") + Ask;
    struct Case {
        const char* name;
        bool question; // d1/f0250 is asked about
        std::vector<KeyStep> keys;
        int status; // or, for an ending signal, -1
        std::string shows;
        bool sameBytes; // the stop falls on a given file, so -j 1 and -j 8 agree
        int signal = 0; // the signal that ends the run
    } cases[] = {
        // The x typed with the answer is waiting at the next file.
        {"Abort after a question",
         true,
         {{Ask, "yx"}, {abort, "y"}},
         254,
         "f0250 Sizes do not match. Overwrite (y/n/q) ? y\n copied\n Abort (y/n/q) ? y\n",
         true},
        // Typed while the walker is at a 32 MiB copy with 1,700 files still
        // to go: the question comes well before the end.
        {"Abort by a key during the walk",
         false,
         {{"==> D:\\out\\d1\\f0251.big", "x"}, {abort, "y"}},
         254,
         " Abort (y/n/q) ? y\n",
         false},
        {"q at a question",
         true,
         {{Ask, "q"}},
         0,
         "f0250 Sizes do not match. Overwrite (y/n/q) ? q\n",
         true},
        // While the question waits, the workers do the files after it:
        // the handler takes back every one of them.
        {"SIGINT at a question",
         true,
         {{Ask, "", SIGINT, 500}},
         -1,
         "f0250 Sizes do not match. Overwrite (y/n/q) ? ",
         true,
         SIGINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string consoleOfOne;
        for (const char* workers : {"1", "8"}) {
            SCOPED_TRACE(workers);
            TempDir tmp;
            std::string e = tmp / "e", d = tmp / "d";
            std::vector<StopFile> files = BuildManySmallFiles(e, d, c.question);
            RunSpec spec;
            spec.args = {"-j", workers, "-r", "-R", "-m", "E:\\s\\*", "D:\\out\\"};
            spec.drives = "E=" + e + ";D=" + d;
            spec.cwd = d;
            spec.keys = c.keys;
            RunResult r = RunTresyn(spec);
            ASSERT_FALSE(r.timedOut);
            EXPECT_TRUE(r.keysMatched) << r.console.substr(r.console.size() - 500);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.signal, c.signal);
            EXPECT_NE(r.console.find(c.shows), std::string::npos);
            // Ended in the middle, not at the end.
            EXPECT_EQ(r.console.find("d3\\f0499 ==>"), std::string::npos);
            ExpectOnlyWhatWasShown(e, d, files, r.console, {"out/", "out/d0/", "out/d1/"});
            if (!c.sameBytes) continue;
            if (consoleOfOne.empty())
                consoleOfOne = r.console;
            else
                EXPECT_EQ(r.console, consoleOfOne);
        }
    }
}

namespace {

// Three directories of 150 small files, a third with older destinations, a
// third the same, the rest new (d2 has no destination directory); a 2 GiB
// file with an older destination in the middle of d1 and a new one in d2.
std::vector<StopFile> BuildSignalTree(const std::string& e, const std::string& d)
{
    std::vector<StopFile> files;
    MakeHostDirs(d + "/out/d0");
    MakeHostDirs(d + "/out/d1");
    for (int dir = 0; dir < 3; ++dir) {
        for (int i = 0; i < 150; ++i) {
            char rel[32];
            snprintf(rel, sizeof rel, "d%d/f%04d", dir, i);
            std::string content = std::string(rel) + " " + std::string(i * 20, 'x') + "\n";
            StopFile f{std::string("s/") + rel, std::string("out/") + rel, false, "", Older};
            f.hadOld = dir < 2 && i % 3 != 0;
            f.old = i % 3 == 1 ? "old " + std::string(rel) : content;
            f.oldMtime = i % 3 == 1 ? Older : Then;
            WriteHostFile(e + "/" + f.src, content, Then);
            if (f.hadOld) WriteHostFile(d + "/" + f.dest, f.old, f.oldMtime);
            files.push_back(f);
        }
    }
    StopFile big{"s/d1/f0075big", "out/d1/f0075big", true, "old big", Older};
    PutSparse(e + "/" + big.src, 2LL << 30);
    WriteHostFile(d + "/" + big.dest, big.old, Older);
    files.push_back(big);
    files.push_back({"s/d2/f0010big", "out/d2/f0010big", false, "", Older});
    PutSparse(e + "/s/d2/f0010big", 2LL << 30);
    return files;
}

} // namespace

// SIGINT or SIGTERM in the middle of a run of eight workers: the process ends
// by that signal, and leaves neither a temporary file, nor a file it did not
// show as done, nor an old destination torn.
TEST(ParallelEngine, EndingSignalLeavesNoTemporaryAndNoTornFile)
{
    struct Case {
        int sig;
        const char* cue; // the signal is sent when the console shows this
    } cases[] = {
        {SIGINT, "==> D:\\out\\d1\\f0074"}, // just before the 2 GiB copy
        {SIGTERM, "==> D:\\out\\d1\\f0075big"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        TempDir tmp;
        std::string e = tmp / "e", d = tmp / "d";
        std::vector<StopFile> files = BuildSignalTree(e, d);
        RunSpec spec;
        spec.args = {"-j", "8", "-r", "-R", "-m", "E:\\s\\*", "D:\\out\\"};
        spec.drives = "E=" + e + ";D=" + d;
        spec.cwd = d;
        KeyStep step;
        step.waitFor = c.cue;
        step.signal = c.sig;
        spec.keys = {step};
        RunResult r = RunTresyn(spec);
        ASSERT_FALSE(r.timedOut);
        EXPECT_TRUE(r.keysMatched);
        EXPECT_EQ(r.signal, c.sig) << r.console.substr(r.console.size() - 300);
        ExpectOnlyWhatWasShown(e, d, files, r.console, {"out/", "out/d0/", "out/d1/"});
    }
}

// Under -m the directories of later items are made while the walker waits
// for a long copy; an Abort or SIGINT then leaves none of them that no shown
// line needed. The slowed-down build makes every copy take a while.
TEST(ParallelEngine, DirectoriesMadeAheadGoWhenTheRunStopsEarly)
{
    const std::string abort = std::string("Abort ") + Ask;
    for (bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "SIGINT" : "Abort");
        TempDir tmp;
        std::string e = tmp / "e", d = tmp / "d";
        std::vector<StopFile> files;
        for (const char* rel : {"d0/a0", "d0/a1", "d0/f0", "d0/f1", "d1/f0", "d2/f0", "d3/f0",
                                "d4/f0", "d5/f0", "d6/f0"}) {
            files.push_back({std::string("s/") + rel, std::string("out/") + rel, false, "", Older});
            WriteHostFile(e + "/s/" + rel, std::string(rel) + "\n", Then);
        }
        // Three chunks, each slowed: a worker copies it while the walker,
        // having begun with the files before it, waits for it a while.
        WriteHostFile(e + "/s/d0/f0", std::string(3 << 20, 'a'), Then);
        MakeHostDirs(d + "/out/d0");
        // Which of the later directories stood while the run was stopped.
        size_t madeAhead = 0;
        auto count = [&] {
            for (int i = 1; i <= 6; ++i)
                if (HostExists(d + "/out/d" + std::to_string(i))) ++madeAhead;
        };
        RunSpec spec;
        spec.binary = SlowTresynBinary();
        spec.consoleOnTerminal = true; // each line as it is written
        spec.args = {"-j", "8", "-r", "-R", "-m", "E:\\s\\*", "D:\\out\\"};
        spec.drives = "E=" + e + ";D=" + d;
        spec.cwd = d;
        KeyStep stop;
        if (bySignal) {
            stop.waitFor = "==> D:\\out\\d0\\f0";
            stop.delayMs = 100;
            stop.action = [&](int pid) {
                count();
                kill(pid, SIGINT);
            };
            spec.keys = {stop};
        } else {
            stop.waitFor = abort;
            stop.action = [&](int) { count(); };
            spec.keys = {{"==> D:\\out\\d0\\f0", "x"}, stop, {"", "y"}};
        }
        RunResult r = RunTresyn(spec);
        ASSERT_FALSE(r.timedOut);
        EXPECT_TRUE(r.keysMatched) << r.console;
        if (bySignal)
            EXPECT_EQ(r.signal, SIGINT) << r.console;
        else
            EXPECT_EQ(r.status, 254) << r.console;
        EXPECT_GT(madeAhead, 0u) << "no directory was made ahead\n" << r.console;
        EXPECT_EQ(r.console.find("d1\\f0 ==>"), std::string::npos) << r.console;
        ExpectOnlyWhatWasShown(e, d, files, r.console, {"out/", "out/d0/"});
    }
}

// Every descriptor a worker or a prepared copy holds is counted: under a low
// limit of open files the engine uses fewer, and no copy fails for want of
// a handle.
TEST(ParallelEngine, ALowLimitOfOpenFilesFailsNoCopy)
{
    for (auto [limit, files] : {std::pair{64, 300}, std::pair{32, 400}}) {
        SCOPED_TRACE(limit);
        TempDir tmp;
        for (int i = 0; i < files; ++i)
            WriteHostFile(tmp / ("e/s/f" + std::to_string(i)), "content " + std::to_string(i),
                          Then);
        MakeHostDirs(tmp / "d");
        RunSpec spec;
        spec.args = {"-j", "8", "-m", "E:\\s\\*", "D:\\"};
        spec.prefix = {"sh", "-c", "ulimit -n " + std::to_string(limit) + " && exec \"$0\" \"$@\""};
        spec.drives = "E=" + (tmp / "e") + ";D=" + (tmp / "d");
        spec.cwd = tmp / "d";
        RunResult r = RunTresyn(spec);
        EXPECT_EQ(r.status, 0) << r.console.substr(0, 400);
        EXPECT_EQ(r.console.find("Can not"), std::string::npos) << r.console.substr(0, 400);
        EXPECT_EQ(ListHostTree(tmp / "d/s").size(), static_cast<size_t>(files));
    }
}

// While the walker is busy with a long copy, the user saves newer versions
// of destination files and removes sources. Workers may have done some of
// them whole before (" copied", or a removed source " created": the user's
// change came after, and stands); every other is found as one thread finds
// it ("Destination newer than source." under -k, the "Can not" lines), and
// every file the user saved is left as the user saved it. The slowed-down build makes the
// first copy take more than a second.
TEST(ParallelEngine, WorkSavedMeanwhileIsNotOverwritten)
{
    struct Outcome {
        RunResult result;
        std::map<std::string, TreeEntry> tree;
    };
    auto run = [](const char* threads) {
        TempDir tmp;
        std::string e = tmp / "e", d = tmp / "d";
        WriteHostFile(e + "/s/a.big", std::string(8 << 20, 'b'), Then);
        for (int i = 0; i < 12; ++i) {
            std::string n = (i < 10 ? "0" : "") + std::to_string(i);
            WriteHostFile(e + "/s/f" + n, "source f" + n, Then);
            WriteHostFile(d + "/out/f" + n, "old f" + n, Older);
            if (i < 4) WriteHostFile(e + "/s/g" + n, "source g" + n, Then);
        }
        RunSpec spec;
        spec.binary = SlowTresynBinary();
        spec.consoleOnTerminal = true;
        spec.timeoutMs = 60000;
        spec.args = {"-j", threads, "-R", "-k", "E:\\s\\*", "D:\\out\\"};
        spec.drives = "E=" + e + ";D=" + d;
        spec.cwd = d;
        KeyStep meanwhile;
        meanwhile.waitFor = "==> D:\\out\\a.big";
        meanwhile.delayMs = 600;
        meanwhile.action = [&](int) {
            for (int i = 0; i < 12; ++i) {
                std::string n = (i < 10 ? "0" : "") + std::to_string(i);
                WriteHostFile(d + "/out/f" + n, "the user's f" + n, Newer);
                if (i < 4) unlink((e + "/s/g" + n).c_str());
            }
        };
        spec.keys = {meanwhile};
        Outcome outcome{RunTresyn(spec), {}};
        outcome.tree = TakeTree(d);
        return outcome;
    };
    Outcome one = run("1");
    ASSERT_FALSE(one.result.timedOut) << one.result.console;
    EXPECT_TRUE(one.result.keysMatched) << one.result.console;
    EXPECT_NE(one.result.console.find("f11 Destination newer than source."), std::string::npos)
        << one.result.console;
    EXPECT_NE(one.result.console.find("Can not"), std::string::npos) << one.result.console;
    Outcome eight = run("8");
    ASSERT_FALSE(eight.result.timedOut) << eight.result.console;
    std::string screen = ScreenText(eight.result.console);
    for (int i = 0; i < 12; ++i) {
        std::string n = (i < 10 ? "0" : "") + std::to_string(i);
        std::string line = "E:\\s\\f" + n + " ==> D:\\out\\f" + n;
        bool copied = screen.find(line + " copied\n") != std::string::npos;
        bool asked = screen.find(line + " Destination newer than source.\n") != std::string::npos;
        EXPECT_TRUE(copied || asked) << screen;
        EXPECT_EQ(eight.tree["out/f" + n].content, "the user's f" + n);
    }
    // A source removed meanwhile was copied before (its line says so) or is
    // reported, never both.
    for (int i = 0; i < 4; ++i) {
        std::string n = "0" + std::to_string(i);
        std::string line = "E:\\s\\g" + n;
        bool there = eight.tree.count("out/g" + n) > 0;
        EXPECT_EQ(there,
                  screen.find(line + " ==> D:\\out\\g" + n + " created\n") != std::string::npos)
            << screen;
        EXPECT_EQ(!there, screen.find(line + "\nCan not stat " + line) != std::string::npos)
            << screen;
    }
    // The progress of the long copy is taken off the screen again.
    EXPECT_EQ(screen.find('%'), std::string::npos) << screen;
}

// A destination saved newer while a worker copies over it, after its look
// and before its copy takes the name: the copy is exchanged with it, found
// not to be what was looked at, and exchanged back; the walker then asks
// what one thread asks, and the user's file stands. The walker is held at
// a question of its own while the workers copy.
TEST(ParallelEngine, ASaveJustBeforeTheNameIsTakenIsNotOverwritten)
{
    TempDir tmp;
    std::string e = tmp / "e", d = tmp / "d";
    WriteHostFile(e + "/s/a0", "source a0", Then);
    WriteHostFile(d + "/out/a0", "newer a0", Newer);
    for (int i = 0; i < 3; ++i) {
        std::string n = std::to_string(i);
        WriteHostFile(e + "/s/f" + n, "source f" + n, Then);
        WriteHostFile(d + "/out/f" + n, "old f" + n, Older);
    }
    RunSpec spec;
    spec.hooked = true;
    // The first copy stops before it begins: its look is done.
    spec.args = {"--pause-at", "DosCopy", "1", "-j", "8", "-R", "E:\\s\\*", "D:\\out\\"};
    spec.drives = "E=" + e + ";D=" + d;
    spec.cwd = d;
    KeyStep save;
    save.waitFor = "Overwrite (y/n/q) ? ";
    save.atPause = true;
    save.action = [&](int pid) {
        for (int i = 0; i < 3; ++i)
            WriteHostFile(d + "/out/f" + std::to_string(i), "the user's", Newer);
        kill(pid, SIGUSR1);
    };
    KeyStep no = {"", "n"};
    no.delayMs = 200;
    spec.keys = {save,
                 no,
                 {"Overwrite (y/n/q) ? ", "n"},
                 {"Overwrite (y/n/q) ? ", "n"},
                 {"Overwrite (y/n/q) ? ", "n"}};
    spec.timeoutMs = 20000;
    RunResult r = RunTresyn(spec);
    ASSERT_FALSE(r.timedOut) << r.console;
    EXPECT_TRUE(r.keysMatched) << r.console;
    for (int i = 0; i < 3; ++i) {
        std::string n = std::to_string(i);
        EXPECT_NE(r.console.find("E:\\s\\f" + n + " ==> D:\\out\\f" + n +
                                 " Destination newer than source. Overwrite (y/n/q) ? n\n"),
                  std::string::npos)
            << r.console;
        EXPECT_EQ(ReadHostFile(d + "/out/f" + n), "the user's");
    }
    EXPECT_EQ(ListHostTree(d + "/out"), (std::vector<std::string>{"a0", "f0", "f1", "f2"}));
}

// Another run removed a destination directory this one had found or made
// (its own made-ahead directory, say, on its end): under -m it is made again
// and the copy tried once more.
TEST(ParallelEngine, AVanishedDirectoryIsMadeAgainUnderM)
{
    TempDir tmp;
    std::string e = tmp / "e", d = tmp / "d";
    WriteHostFile(e + "/s/d1/f", "f", Then);
    MakeHostDirs(d + "/out");
    RunSpec spec;
    spec.hooked = true;
    spec.args = {"--pause-at", "DosCopy", "1", "-r", "-R", "-m", "E:\\s\\*", "D:\\out\\"};
    spec.drives = "E=" + e + ";D=" + d;
    spec.cwd = d;
    KeyStep step;
    step.atPause = true;
    step.action = [&](int pid) {
        EXPECT_EQ(rmdir((d + "/out/d1").c_str()), 0);
        kill(pid, SIGUSR1);
    };
    spec.keys = {step};
    RunResult r = RunTresyn(spec);
    EXPECT_TRUE(r.keysMatched) << r.console;
    EXPECT_EQ(r.status, 0) << r.console;
    EXPECT_EQ(r.console, "E:\\s\\d1\\f ==> D:\\out\\d1\\f created\n");
    EXPECT_EQ(ReadHostFile(d + "/out/d1/f"), "f");
}

// A fatal error ends the run with the workers stopped and joined first: the
// files shown stay, nothing prepared ahead is left, and the status is 254.
TEST(ParallelEngine, AFatalErrorStopsTheWorkersFirst)
{
    TempDir tmp;
    std::string e = tmp / "e", d = tmp / "d";
    for (int i = 0; i < 200; ++i)
        WriteHostFile(e + "/s/f" + std::to_string(i), "f" + std::to_string(i), Then);
    WriteHostFile(e + "/top", "top", Then);
    MakeHostDirs(d);
    RunSpec spec;
    // Under -C a group whose root is a drive's root can not be placed.
    spec.args = {"-j", "8", "-m", "-C", "E:\\s\\*", "E:\\*", "D:\\"};
    spec.drives = "E=" + e + ";D=" + d;
    spec.cwd = d;
    RunResult r = RunTresyn(spec);
    EXPECT_EQ(r.status, 254) << r.console.substr(0, 400);
    EXPECT_NE(r.console.find("Current SrcRoot"), std::string::npos) << r.console.substr(0, 400);
    std::vector<std::string> left = ListHostTree(d);
    EXPECT_EQ(left.size(), 201u); // s/ and its files
    for (const std::string& name : left)
        EXPECT_EQ(name.find(".tresyn-"), std::string::npos) << name;
}
