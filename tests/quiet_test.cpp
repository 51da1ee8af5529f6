// -q, end to end: the console of a quiet run is the console of the same run
// without -q less the lines of the files found " OK", byte for byte (wraps,
// questions and reports included), and a summary line; on one thread and
// on many.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e.h"
#include "tests/fixture.h"
#include "tests/twodrives.h"

namespace {

// The one time given to sources and destinations alike, so an untouched pair differs in neither
// time nor content; a case adds 10 to make one side the newer.
constexpr int64_t Then = 1600000000;

// console without the lines of the files found " OK"; a line wrapped
// (a piece moved to a line of its own begins with a blank) counts whole.
std::string WithoutOkLines(const std::string& console)
{
    // Each piece keeps its newline. Text after the last newline is not collected, so output that
    // does not end in a newline would lose its tail here.
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = console.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = console.substr(at, end - at + 1);
        // The piece is never empty, as it holds at least its newline, so line[0] exists. A blank
        // at the very start of the console has no line to join and begins one itself.
        if (!lines.empty() && line[0] == ' ')
            lines.back() += line;
        else
            lines.push_back(line);
    }
    // Joining comes first so that the ending is tested on the whole: a wrapped line is dropped
    // with all its pieces, even where " OK" stands alone on the last one. The size test keeps
    // size() - 4 from wrapping round on a shorter line, where compare would throw.
    std::string kept;
    for (const std::string& line : lines)
        if (line.size() < 4 || line.compare(line.size() - 4, 4, " OK\n") != 0) kept += line;
    return kept;
}

class Quiet : public TwoDrives {
protected:
    // A tree of twenty files and one whose line wraps, copied once.
    void MakeTree()
    {
        // Both drives are emptied before SetUp is run again, so files left by an earlier run can
        // not change what the next one finds.
        ASSERT_EQ(system(("rm -rf '" + E("") + "' '" + D("") + "'").c_str()), 0);
        TwoDrives::SetUp();
        // Each file holds its own source name, such as "src/f100.txt", which is 12 bytes; the
        // summaries' byte counts rest on that. substr(4) takes off "src/" for the place under out.
        for (int i = 0; i < 20; ++i) {
            std::string name = "src/f" + std::to_string(100 + i) + ".txt";
            WriteHostFile(E(name), name, Then);
            WriteHostFile(D("out/" + name.substr(4)), name, Then);
        }
        // These 4 bytes and twenty times 12 make the 244 bytes of a first run.
        const std::string longName = "src/deeper/" + std::string(40, 'l') + ".txt";
        WriteHostFile(E(longName), "long", Then);
        WriteHostFile(D("out/deeper/" + std::string(40, 'l') + ".txt"), "long", Then);
    }
};

// One change to the fresh tree and what is run on it. change is a plain function pointer, so its
// lambdas can capture nothing and get the drives' host paths as arguments. status is expected of
// the loud run and of the quiet one.
struct QuietCase {
    const char* name;
    void (*change)(const Quiet&, const std::string& e, const std::string& d);
    std::vector<std::string> args;
    std::string input;
    int status;
};

} // namespace

// Runs each case twice per thread mode, loud and then quiet, each on a tree made anew. The loud
// console, filtered, is what the quiet one must show before its summary, so no console text is
// written out here; only the summary's counts are.
TEST_F(Quiet, ShowsAllButTheOkLinesAndASummary)
{
    const QuietCase cases[] = {
        {"nothing changed",
         [](const Quiet&, const std::string&, const std::string&) {},
         {"-r", "-R", "-m"},
         "",
         0},
        {"one change",
         [](const Quiet&, const std::string& e, const std::string&) {
             // Newer and 7 bytes long, hence one file copied and 7 bytes written.
             WriteHostFile(e + "src/f107.txt", "changed", Then + 10);
         },
         {"-r", "-R", "-m"},
         "",
         0},
        {"a first run",
         [](const Quiet&, const std::string&, const std::string& d) {
             ASSERT_EQ(system(("rm -rf '" + d + "out'").c_str()), 0);
         },
         {"-r", "-R", "-m"},
         "",
         0},
        {"a question answered",
         [](const Quiet&, const std::string&, const std::string& d) {
             // A destination newer than its source raises a question: n leaves one of the two
             // files, y copies the other, 12 bytes.
             WriteHostFile(d + "out/f103.txt", "newer", Then + 10);
             WriteHostFile(d + "out/f104.txt", "newer", Then + 10);
         },
         {"-r", "-R", "-m"},
         "ny",
         0},
        {"contents compared",
         [](const Quiet&, const std::string&, const std::string& d) {
             // Same length, 12 bytes, and same time as the source, so only comparing the contents
             // can tell the two apart.
             WriteHostFile(d + "out/f110.txt", "src/fXXX.txt", Then);
         },
         {"-c", "-z", "-r", "-R", "-m"},
         "",
         0},
        // A report in the middle of a file's line.
        {"a directory that can not be made",
         [](const Quiet&, const std::string&, const std::string& d) {
             // A file now stands where the directory is needed, so the one file below it fails and
             // the other 20 are still OK.
             ASSERT_EQ(system(("rm -rf '" + d + "out/deeper'").c_str()), 0);
             WriteHostFile(d + "out/deeper", "a file", Then);
         },
         {"-r", "-R", "-m"},
         "",
         1},
        // The end of the input answers nothing: the file is left as by a n.
        {"the input ends before an answer",
         [](const Quiet&, const std::string&, const std::string& d) {
             // Two questions but one answer: one file is copied, the other counts as left by an
             // answer, and the status is 1 instead of 0.
             WriteHostFile(d + "out/f103.txt", "newer", Then + 10);
             WriteHostFile(d + "out/f104.txt", "newer", Then + 10);
         },
         {"-r", "-R", "-m"},
         "y",
         1},
        // Both files of a directory that the answer did not let be made.
        {"directories not made",
         [](const Quiet&, const std::string& e, const std::string& d) {
             // The single n stands for the directory, not for a file, so it accounts for both
             // files counted as left. The added file makes this tree 22 files instead of 21.
             ASSERT_EQ(system(("rm -rf '" + d + "out/deeper'").c_str()), 0);
             WriteHostFile(e + "src/deeper/second.txt", "second", Then);
         },
         {"-r", "-R"},
         "n",
         0},
    };
    // Matched to cases by position: a case added, removed or moved needs the same done here. The
    // file counts of a row add up to the files in the source tree, such as 1 copied, 19 OK and 1
    // left for 21.
    const std::string counts[] = {
        "Summary: 0 created, 0 copied, 21 OK, 0 failed, 0 left by an answer, 0 not copied for "
        "their kind, 0 bytes written",
        "Summary: 0 created, 1 copied, 20 OK, 0 failed, 0 left by an answer, 0 not copied for "
        "their kind, 7 bytes written",
        "Summary: 21 created, 0 copied, 0 OK, 0 failed, 0 left by an answer, 0 not copied for "
        "their kind, 244 bytes written",
        "Summary: 0 created, 1 copied, 19 OK, 0 failed, 1 left by an answer, 0 not copied for "
        "their kind, 12 bytes written",
        "Summary: 0 created, 1 copied, 20 OK, 0 failed, 0 left by an answer, 0 not copied for "
        "their kind, 12 bytes written",
        "Summary: 0 created, 0 copied, 20 OK, 1 failed, 0 left by an answer, 0 not copied for "
        "their kind, 0 bytes written",
        "Summary: 0 created, 1 copied, 19 OK, 0 failed, 1 left by an answer, 0 not copied for "
        "their kind, 12 bytes written",
        "Summary: 0 created, 0 copied, 20 OK, 0 failed, 2 left by an answer, 0 not copied for "
        "their kind, 0 bytes written",
    };
    // Moves on once per case, not per run, since both thread modes must give the same counts.
    size_t row = 0;
    for (const QuietCase& c : cases) {
        for (bool oneThread : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (oneThread ? " -j1" : " (workers)"));
            std::vector<std::string> args = c.args;
            if (oneThread) args.insert(args.begin(), "-j1");
            args.push_back("E:\\src\\*");
            args.push_back("D:\\out\\");
            MakeTree();
            c.change(*this, E(""), D(""));
            RunSpec loud = TwoDriveSpec(args);
            if (!c.input.empty()) loud.input = c.input;
            RunResult plain = RunTresyn(loud);
            EXPECT_EQ(plain.status, c.status);

            // The loud run has already copied files and used up the differences. Without a fresh
            // tree and the same change again, the quiet run would find nearly everything OK and
            // ask nothing.
            MakeTree();
            c.change(*this, E(""), D(""));
            // The arguments are otherwise those of the loud run, -j1 included, so -q alone can
            // account for a difference.
            args.insert(args.begin(), "-q");
            RunSpec quiet = TwoDriveSpec(args);
            if (!c.input.empty()) quiet.input = c.input;
            RunResult q = RunTresyn(quiet);
            EXPECT_EQ(q.status, c.status);
            // Searched from the end, as the summary is the last thing printed; what stands before
            // it is compared with the filtered loud console.
            size_t at = q.console.rfind("Summary: ");
            ASSERT_NE(at, std::string::npos) << q.console;
            EXPECT_TRUE(at == 0 || q.console[at - 1] == '\n') << q.console;
            EXPECT_EQ(q.console.substr(0, at), WithoutOkLines(plain.console));
            std::string summary = q.console.substr(at);
            // Undoes the wrapping, so the counts compare as one line wherever it was broken. Each
            // pass removes one newline, so the loop ends.
            for (size_t wrap; (wrap = summary.find("\n ")) != std::string::npos;)
                summary.replace(wrap, 2, " ");
            // The last comma comes before the elapsed time, which differs from run to run; it is
            // cut off here, and only its ending, the 10 characters of " seconds.\n", is checked
            // next.
            EXPECT_EQ(summary.substr(0, summary.rfind(", ")), counts[row]) << summary;
            EXPECT_EQ(summary.substr(summary.size() - 10), " seconds.\n") << summary;
        }
        ++row;
    }
}
