// The installed tree: the binary and the manual page land where the install
// puts them, the installed binary runs on its own, and the manual page
// source formats without warnings.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/fixture.h"

namespace {

struct CommandResult {
    std::string output; // standard output and standard error together
    int status = -1;    // exit status, -1 when it did not exit normally
};

// Runs command through the shell with standard input from /dev/null, so no
// run can wait on a terminal.
CommandResult RunCommand(const std::string& command)
{
    CommandResult result;
    std::string full = "(" + command + ") </dev/null 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    int raw = pclose(pipe);
    if (raw != -1 && WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
    return result;
}

std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char ch : text) {
        if (ch == '\'')
            quoted += "'\\''";
        else
            quoted += ch;
    }
    return quoted + "'";
}

bool IsExecutableFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Installs the build into a fresh prefix; the test fails when the install
// does.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CommandResult install = RunCommand("cmake --install " + Quote(TRESYN_BINARY_DIR) +
                                           " --prefix " + Quote(prefix.Path()));
        ASSERT_EQ(install.status, 0) << install.output;
    }

    std::string Binary() const { return prefix / "bin/tresyn"; }

    TempDir prefix;
};

TEST_F(InstallTest, PutsBinaryAndManualPageInPlace)
{
    EXPECT_TRUE(IsExecutableFile(Binary())) << Binary();
    std::string manual = prefix / "share/man/man1/tresyn.1";
    ASSERT_TRUE(HostExists(manual))
        << manual << " missing; was the build directory configured before tresyn.1 existed?";
    EXPECT_EQ(ReadHostFile(manual), ReadHostFile(std::string(TRESYN_SOURCE_DIR) + "/tresyn.1"));
}

TEST_F(InstallTest, InstalledBinaryShowsHelp)
{
    CommandResult help = RunCommand(Quote(Binary()) + " -h");
    EXPECT_EQ(help.status, 255) << help.output;
    EXPECT_NE(help.output.find("Usage:\ttresyn [-cCDFhknprRuvxz] [-d dir] files... [dest]"),
              std::string::npos)
        << help.output;
    EXPECT_NE(help.output.find("Version 2.8"), std::string::npos) << help.output;
}

// The installed binary does its main job, away from the build tree and on
// a drive map of its own: a first run creates the copy, a second finds it up
// to date.
TEST_F(InstallTest, InstalledBinaryCopiesAndUpdates)
{
    TempDir work;
    WriteHostFile(work / "src/a.txt", "alpha\n", 1700000000);
    WriteHostFile(work / "src/sub/b.txt", "beta\n", 1700000100);
    std::string command = "cd " + Quote(work.Path()) +
                          " && TRESYN_DRIVES=" + Quote("W=" + work.Path()) + " " + Quote(Binary()) +
                          " -r -R -m 'src/*' bak/";

    CommandResult first = RunCommand(command);
    EXPECT_EQ(first.status, 0) << first.output;
    EXPECT_EQ(first.output,
              "W:\\src\\a.txt ==> bak\\a.txt created\n"
              "W:\\src\\sub\\b.txt ==> bak\\sub\\b.txt created\n");
    EXPECT_EQ(ReadHostFile(work / "bak/a.txt"), "alpha\n");
    EXPECT_EQ(ReadHostFile(work / "bak/sub/b.txt"), "beta\n");
    EXPECT_EQ(HostMtime(work / "bak/sub/b.txt"), 1700000100);

    CommandResult second = RunCommand(command);
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(second.output,
              "W:\\src\\a.txt ==> bak\\a.txt OK\n"
              "W:\\src\\sub\\b.txt ==> bak\\sub\\b.txt OK\n");
}

TEST(ManualPage, FormatsWithoutWarnings)
{
    if (RunCommand("command -v groff").status != 0)
        GTEST_SKIP() << "groff is not installed: the manual page's formatting is not checked";
    std::string source = std::string(TRESYN_SOURCE_DIR) + "/tresyn.1";
    ASSERT_TRUE(HostExists(source)) << source;
    CommandResult check = RunCommand("groff -man -ww -z " + Quote(source));
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_EQ(check.output, "") << "groff warnings:\n" << check.output;
}

} // namespace
