// The bash completion end to end: bash loads bash-completion and
// dist/tresyn.bash, the words of a command line go to the function that
// `complete -p tresyn` names, as bash hands them over at a Tab, and the
// candidates come back one a line.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e.h"
#include "tests/fixture.h"

namespace {

const char BashCompletion[] = "/usr/share/bash-completion/bash_completion";

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The candidates for line with the cursor at its end, completed in workDir;
// words are split at blanks, as in every line used here.
CommandResult Complete(const std::string& line, const std::string& workDir)
{
    std::string script = std::string("source ") + BashCompletion + " && source " +
                         Quote(std::string(TRESYN_SOURCE_DIR) + "/dist/tresyn.bash") + R"( || exit 9
spec=$(complete -p tresyn) || exit 8
fn=${spec#*-F }
fn=${fn%% *}
COMP_LINE=$1
COMP_POINT=${#1}
read -ra COMP_WORDS <<<"$1"
[[ $1 == *' ' ]] && COMP_WORDS+=('')
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMPREPLY=()
"$fn" tresyn "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}"
exit 0)";
    return RunCommand("cd " + Quote(workDir) + " && bash -c " + Quote(script) + " bash " +
                      Quote(line));
}

class Completion : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HostExists(BashCompletion))
            GTEST_SKIP() << BashCompletion
                         << " is missing (Debian: apt-get install bash-completion): "
                            "the completion is not checked";
        WriteHostFile(dir / "a.txt", "a");
        WriteHostFile(dir / "-x.txt", "x");
        WriteHostFile(dir / "sub/b.txt", "b");
    }

    // The candidates, sorted where the completion leaves the order to the
    // file system.
    std::vector<std::string> Candidates(const std::string& line, bool sorted)
    {
        CommandResult got = Complete(line, dir.Path());
        EXPECT_EQ(got.status, 0) << line << "\n" << got.output;
        std::vector<std::string> lines = SplitLines(got.output);
        if (sorted) std::sort(lines.begin(), lines.end());
        return lines;
    }

    TempDir dir;
};

struct CompletionCase {
    const char* line;
    std::vector<std::string> want; // in order unless the case is sorted
    bool sorted;
};

TEST_F(Completion, OffersWhatTheWordsBeforeTheCursorLeaveOpen)
{
    const CompletionCase cases[] = {
        // File names, also after switches, and switches only before a file.
        {"tresyn ", {"-x.txt", "a.txt", "sub"}, true},
        {"tresyn -r -m a", {"a.txt"}, true},
        {"tresyn a.txt -", {"-x.txt"}, true},
        {"tresyn -- -", {"-x.txt"}, true},
        {"tresyn - -", {"-x.txt"}, true},
        // Directories alone after -d, also at the end of a cluster; the word
        // after the argument is a switch again.
        {"tresyn -d ", {"sub"}, true},
        {"tresyn -rd ", {"sub"}, true},
        {"tresyn -d sub -r", {"-r"}, false},
        {"tresyn -dsub -r", {"-r"}, false},
        {"tresyn -j 4 -z", {"-z"}, false},
        {"tresyn -j4 -z", {"-z"}, false},
        // A pattern gets no candidates.
        {"tresyn -e ", {}, false},
        // A single switch goes onto the line alone, quoted for the shell.
        {"tresyn -C", {"-C"}, false},
        {"tresyn -a", {"-a"}, false},
        {"tresyn --v", {"--version"}, false},
        {"tresyn -?", {"-\\?"}, false},
        // Several are listed with their help.
        {"tresyn --", {"--help      Help", "--version   Version and copyright notice"}, false},
        // A response file.
        {"tresyn @", {"@-x.txt", "@a.txt", "@sub"}, true},
        {"tresyn -r @@a", {"@@a.txt"}, true},
    };
    for (const CompletionCase& c : cases)
        EXPECT_EQ(Candidates(c.line, c.sorted), c.want) << "line: \"" << c.line << "\"";
}

TEST_F(Completion, OffersWorkerCountsFromOneAfterJ)
{
    for (const char* line : {"tresyn -j ", "tresyn -rj "}) {
        std::vector<std::string> got = Candidates(line, false);
        ASSERT_FALSE(got.empty()) << line;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], std::to_string(i + 1)) << line;
        EXPECT_LE(got.size(), 256u) << line;
    }
}

// Every switch of the program's help text is offered, with its argument
// and its line of the help.
TEST_F(Completion, OffersEverySwitchOfTheHelpWithItsText)
{
    CommandResult help = RunCommand(Quote(TresynBinary()) + " -h");
    std::vector<std::string> offered = Candidates("tresyn -", false);
    int switches = 0;
    for (const std::string& line : SplitLines(help.output)) {
        // "\tj n\tUse n worker threads (extension)"
        if (line.size() < 3 || line[0] != '\t' || (line[2] != '\t' && line[2] != ' ')) continue;
        size_t tab = line.find('\t', 1);
        if (tab == std::string::npos) continue;
        std::string name = "-" + line.substr(1, tab - 1);
        std::string text = line.substr(tab + 1);
        char shown[200];
        snprintf(shown, sizeof shown, "%-11s %s", name.c_str(), text.c_str());
        EXPECT_NE(std::find(offered.begin(), offered.end(), shown), offered.end())
            << "dist/tresyn.bash does not offer \"" << shown << "\" from the help";
        ++switches;
    }
    EXPECT_GE(switches, 17) << help.output;
}

} // namespace
