// The drive map: current drive and directories derived from the working
// directory and the setting, and drive paths translated to host paths.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "platform/libc.h"
#include "platform/os.h"
#include "tests/fixture.h"

namespace {

using DriveSetting = DriveMapScope;

std::string RealPath(const std::string& path)
{
    char real[PATH_MAX];
    return realpath(path.c_str(), real) ? real : path;
}

std::string CurrentDir(int drive)
{
    char buffer[PathMax];
    return QueryCurrentDir(drive, buffer, sizeof buffer) == 0 ? buffer : "(fails)";
}

std::string Translate(const char* path)
{
    char host[PathMax];
    errno = 0;
    int rc = TranslatePath(path, host, sizeof host);
    if (rc == -1) return errno == ENOENT ? "ENOENT" : "-1 with another errno";
    if (rc != 0) return "rc " + std::to_string(rc);
    return host;
}

} // namespace

// D: and E: both hold the working directory, E: more deeply and through a
// symbolic link; F: is given with a trailing slash and a current directory
// of its own; C: is unmapped; the malformed entries change nothing.
TEST(DriveMapTest, TranslatesEveryFormAgainstTheMap)
{
    TempDir tmp;
    std::string base = RealPath(tmp.Path());
    MakeHostDirs(base + "/e/work/sub");
    MakeHostDirs(base + "/f/DATA");
    ASSERT_EQ(symlink((base + "/e").c_str(), (base + "/elink").c_str()), 0);
    std::string e = base + "/elink";
    std::string f = base + "/f";
    std::string setting = "D=" + base + ";e=" + e + ";F=" + f + "//;f:\\DATA\\x\\..;C=;" +
                          "1=/x;Q=relative;garbage;;R:\\unmapped";
    DriveSetting scope(setting.c_str(), base + "/e/work/sub");

    EXPECT_EQ(QueryCurrentDrive(), 5);
    EXPECT_EQ(CurrentDir(0), "E:\\work\\sub");
    EXPECT_EQ(CurrentDir(5), "E:\\work\\sub");
    EXPECT_EQ(CurrentDir(4), "D:\\");
    EXPECT_EQ(CurrentDir(6), "F:\\DATA");
    EXPECT_EQ(CurrentDir(3), "(fails)");
    EXPECT_EQ(CurrentDir(17), "(fails)");
    EXPECT_EQ(CurrentDir(18), "(fails)");
    EXPECT_EQ(CurrentDir(27), "(fails)");
    // The translation stands, and the first malformed entry is named.
    char fault[200];
    EXPECT_EQ(CheckDriveMap(fault, sizeof fault), -1);
    EXPECT_STREQ(fault,
                 "Bad drive map entry \"1=/x\" in TRESYN_DRIVES: neither X=/host/dir nor X:\\dir");
    char shortFault[8];
    EXPECT_EQ(CheckDriveMap(shortFault, sizeof shortFault), -1);
    EXPECT_STREQ(shortFault, "Bad dri");

    struct Case {
        const char* path;
        std::string host;
    } cases[] = {
        {"E:\\a\\b", e + "/a/b"},
        {"e:/a/b", e + "/a/b"},
        {"E:\\a/b\\", e + "/a/b"},
        {"E:\\\\a\\\\\\b", e + "/a/b"},
        {"E:\\", e},
        {"E:", e + "/work/sub"},
        {"e:x", e + "/work/sub/x"},
        {"E:..\\x", e + "/work/x"},
        {"\\a\\b", e + "/a/b"},
        {"/a/b", e + "/a/b"},
        {"a\\b", e + "/work/sub/a/b"},
        {"", e + "/work/sub"},
        {".", e + "/work/sub"},
        {"a/./b/../c", e + "/work/sub/a/c"},
        {"..\\..\\..\\..", e},
        {"E:\\..\\..\\x", e + "/x"},
        {"e:..\\..\\..\\..\\y", e + "/y"},
        {"\\a\\..\\..\\b", e + "/b"},
        {"ab:c", e + "/work/sub/ab:c"},
        {"F:x", f + "/DATA/x"},
        {"f:\\", f},
        {"F:\\DATA\\..\\..\\..", f},
        {"D:\\e", base + "/e"},
        {"d:", base},
        {"C:\\x", "ENOENT"},
        {"c:", "ENOENT"},
        {"Z:x", "ENOENT"},
        {"R:\\", "ENOENT"},
        {"1:x", "ENOENT"},
        {"::x", "ENOENT"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Translate(c.path), c.host) << "path " << c.path;

    // A result that fits exactly, and one byte less.
    std::string want = e + "/a/b";
    char host[PathMax];
    EXPECT_EQ(TranslatePath("E:\\a\\b", host, want.size() + 1), 0);
    EXPECT_EQ(host, want);
    errno = 0;
    EXPECT_EQ(TranslatePath("E:\\a\\b", host, want.size()), -2);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(TranslatePath("E:\\", host, e.size()), -2);
    std::string longPath = "E:\\" + std::string(PathMax, 'n');
    EXPECT_EQ(TranslatePath(longPath.c_str(), host, sizeof host), -2);

    // The current directory does not fit.
    char small[8];
    EXPECT_EQ(QueryCurrentDir(0, small, sizeof small), -1);
    EXPECT_EQ(QueryCurrentDir(4, small, 4), 0);
    EXPECT_STREQ(small, "D:\\");
    EXPECT_EQ(QueryCurrentDir(4, small, 3), -1);
}

// How the current drive and its directory follow from the setting and the
// working directory.
TEST(DriveMapTest, DerivesTheCurrentDrive)
{
    TempDir tmp;
    std::string base = RealPath(tmp.Path());
    MakeHostDirs(base + "/e/work/sub");
    MakeHostDirs(base + "/e/wo");
    std::string work = base + "/e/work";
    std::string workDrivePath = ToBackslashes("C:" + work);

    struct Case {
        const char* name;
        std::string setting; // "(unset)": no variable at all
        std::string cwd;
        int drive;
        std::string dir;
        std::string relative; // what "x" translates to
    } cases[] = {
        {"no setting: C: is the host root", "(unset)", work, 3, workDrivePath, work + "/x"},
        {"setting an X:\\dir overrides the derived one", "E=" + base + "/e;e:\\other", work, 5,
         "E:\\other", base + "/e/other/x"},
        {"no mapped drive holds it: the lowest letter at its root",
         "C=;G=" + base + "/e/work/sub;F=" + base + "/e/wo", work, 6, "F:\\", base + "/e/wo/x"},
        {"a root matches whole components only", "E=" + base + "/e/wo", work, 3, workDrivePath,
         work + "/x"},
        {"two drives on one root: the lower letter", "H=" + base + "/e;G=" + base + "/e", work, 7,
         "G:\\work", base + "/e/work/x"},
        {"nothing mapped", "C=", work, 3, "(fails)", "ENOENT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriveSetting scope(c.setting == "(unset)" ? nullptr : c.setting.c_str(), c.cwd);
        EXPECT_EQ(QueryCurrentDrive(), c.drive);
        EXPECT_EQ(CurrentDir(0), c.dir);
        EXPECT_EQ(Translate("x"), c.relative);
    }
}
