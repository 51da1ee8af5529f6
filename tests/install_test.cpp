// The installed tree: the binary, the manual page, the completion and the
// documents land where the install puts them, the installed binary runs on
// its own, and the manual page source formats without warnings.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/fixture.h"

namespace {

// The regular-file test matters because X_OK also succeeds on a directory that may be searched.
bool IsExecutableFile(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Installs the build into a fresh prefix; the test fails when the install
// does.
class InstallTest : public ::testing::Test {
protected:
    // Runs before each test, so every test installs anew into its own prefix. A fatal failure here
    // keeps the test body from running.
    void SetUp() override
    {
        CommandResult install = RunCommand("cmake --install " + Quote(TRESYN_BINARY_DIR) +
                                           " --prefix " + Quote(prefix.Path()));
        ASSERT_EQ(install.status, 0) << install.output;
    }

    std::string Binary() const { return prefix / "bin/tresyn"; }

    // Built with the fixture object, before SetUp, and removed with it after each test.
    TempDir prefix;
};

TEST_F(InstallTest, PutsBinaryAndManualPageInPlace)
{
    EXPECT_TRUE(IsExecutableFile(Binary())) << Binary();
    std::string manual = prefix / "share/man/man1/tresyn.1.gz";
    // Fatal, since unpacking a missing page would only add a less clear failure.
    ASSERT_TRUE(HostExists(manual))
        << manual << " missing; was the build directory configured before tresyn.1 existed?";
    CommandResult unpacked = RunCommand("gzip -dc " + Quote(manual));
    EXPECT_EQ(unpacked.status, 0) << unpacked.output;
    // Compares the unpacked text, so compression level and gzip header details do not matter.
    EXPECT_EQ(unpacked.output, ReadHostFile(std::string(TRESYN_SOURCE_DIR) + "/tresyn.1"));
}

TEST_F(InstallTest, PutsCompletionAndDocumentsInPlace)
{
    std::string source = TRESYN_SOURCE_DIR;
    EXPECT_EQ(ReadHostFile(prefix / "share/bash-completion/completions/tresyn"),
              ReadHostFile(source + "/dist/tresyn.bash"));
    EXPECT_EQ(ReadHostFile(prefix / "share/doc/tresyn/README.md"),
              ReadHostFile(source + "/README.md"));
    CommandResult changelog =
        RunCommand("gzip -dc " + Quote(prefix / "share/doc/tresyn/changelog.gz"));
    EXPECT_EQ(changelog.status, 0) << changelog.output;
    // rfind with position 0 can match only at the start, so this is a prefix test: the newest
    // changelog entry must carry the build's version.
    EXPECT_EQ(changelog.output.rfind("tresyn (" TRESYN_VERSION ") unstable; urgency=medium\n", 0),
              0u)
        << changelog.output;
}

// The copyright file in Debian's machine-readable form holds LICENSE's
// holder and terms: undoing the form's line marks gives LICENSE back.
TEST_F(InstallTest, CopyrightFileCarriesTheLicence)
{
    std::string copyright = ReadHostFile(prefix / "share/doc/tresyn/copyright");
    const std::string header =
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n";
    ASSERT_EQ(copyright.rfind(header, 0), 0u) << copyright;
    std::string license = ReadHostFile(std::string(TRESYN_SOURCE_DIR) + "/LICENSE");
    size_t holder = license.find("Copyright (c) ");
    ASSERT_NE(holder, std::string::npos);
    std::string holderLine = license.substr(holder + 14, license.find('\n', holder) - holder - 14);
    EXPECT_NE(copyright.find("\nFiles: *\nCopyright: " + holderLine + "\nLicense: Expat\n"),
              std::string::npos)
        << copyright;

    // Finds the first such line, so the terms must follow it directly and run to the end of the
    // file; a further paragraph after them would fail the indentation check.
    size_t at = copyright.find("\nLicense: Expat\n");
    ASSERT_NE(at, std::string::npos);
    std::string terms;
    // 16 is the length of the matched text with both its newlines, so start lands on the first
    // line of the terms.
    for (size_t start = at + 16; start < copyright.size();) {
        size_t end = copyright.find('\n', start);
        // A last line without a newline still counts; start then passes the size and ends the
        // loop.
        if (end == std::string::npos) end = copyright.size();
        std::string line = copyright.substr(start, end - start);
        // An empty line fails as well, as its first character is missing; the form writes a blank
        // line as " .".
        ASSERT_EQ(line.substr(0, 1), " ") << "a line of the licence text is not indented: " << line;
        // " ." gives back an empty line and " Permission" gives "Permission", each with its
        // newline restored.
        terms += (line == " ." ? "" : line.substr(1)) + "\n";
        start = end + 1;
    }
    // Starts at the grant sentence, leaving out LICENSE's title and holder line, which was checked
    // above.
    EXPECT_EQ(license.substr(license.find("Permission is hereby granted")), terms);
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
    // Fixed, differing times make the run repeatable and would show up a time taken from the wrong
    // file.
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
    // The copy must carry its source's time, not the time of the run.
    EXPECT_EQ(HostMtime(work / "bak/sub/b.txt"), 1700000100);

    // The same command over an unchanged tree must report OK for both files instead of creating
    // them again.
    CommandResult second = RunCommand(command);
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(second.output,
              "W:\\src\\a.txt ==> bak\\a.txt OK\n"
              "W:\\src\\sub\\b.txt ==> bak\\sub\\b.txt OK\n");
}

TEST(ManualPage, FormatsWithoutWarnings)
{
    // GTEST_SKIP returns from the test, so nothing below runs without groff.
    if (RunCommand("command -v groff").status != 0)
        GTEST_SKIP() << "groff is not installed: the manual page's formatting is not checked";
    std::string source = std::string(TRESYN_SOURCE_DIR) + "/tresyn.1";
    ASSERT_TRUE(HostExists(source)) << source;
    // -ww turns on all warnings and -z drops the formatted page, so whatever is left in the output
    // is a message.
    CommandResult check = RunCommand("groff -man -ww -z " + Quote(source));
    EXPECT_EQ(check.status, 0) << check.output;
    // Checked besides the status, because groff can warn and still exit with 0.
    EXPECT_EQ(check.output, "") << "groff warnings:\n" << check.output;
}

} // namespace
