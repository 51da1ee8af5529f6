// File calls keep handles of the directories they use; a directory renamed
// away and replaced behind the program's back is found again once the
// handle's trust time has passed.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/libc.h"
#include "platform/os.h"
#include "scan/scansrc.h"
#include "tests/fixture.h"

namespace {

// The handles' clock for these tests, in nanoseconds.
long long Now = 1;

long long TestNow()
{
    return Now;
}

// The test clock for one test, the real one afterwards.
struct TrustClockScope {
    TrustClockScope() { SetDirTrustClock(TestNow); }
    ~TrustClockScope() { SetDirTrustClock(nullptr); }
};

} // namespace

TEST(HostDirs, ReplacedDirectoryIsSeenAfterTheTrustTime)
{
    TrustClockScope clock;
    TempDir tmp;
    DriveMapScope map(("E=" + tmp.Path()).c_str(), "");
    WriteHostFile(tmp / "dir/old.txt", "old");
    FileStatus st;
    ASSERT_EQ(GetFileStatus("E:\\dir\\old.txt", &st), 0);

    ASSERT_EQ(rename((tmp / "dir").c_str(), (tmp / "moved").c_str()), 0);
    WriteHostFile(tmp / "dir/new.txt", "new");
    // Within the trust time the kept handle still names the moved directory.
    Now += 100 * 1000 * 1000;
    EXPECT_EQ(GetFileStatus("E:\\dir\\old.txt", &st), 0);
    Now += 1;

    EXPECT_EQ(GetFileStatus("E:\\dir\\new.txt", &st), 0);
    EXPECT_NE(GetFileStatus("E:\\dir\\old.txt", &st), 0);
    EXPECT_EQ(GetErrorNumber(), ENOENT);
    // Files made through the calls land in the directory the path names now.
    EXPECT_EQ(MakeDirectory("E:\\dir\\sub"), 0);
    EXPECT_TRUE(HostExists(tmp / "dir/sub"));
    EXPECT_FALSE(HostExists(tmp / "moved/sub"));
}

TEST(HostDirs, MissingDirectoryFailsLikeThePathCall)
{
    TrustClockScope clock;
    TempDir tmp;
    DriveMapScope map(("E=" + tmp.Path()).c_str(), "");
    FileStatus st;
    EXPECT_NE(GetFileStatus("E:\\none\\x.txt", &st), 0);
    EXPECT_EQ(GetErrorNumber(), ENOENT);
    // Made afterwards, it is used at once: a failed look-up keeps nothing.
    WriteHostFile(tmp / "none/x.txt", "x");
    EXPECT_EQ(GetFileStatus("E:\\none\\x.txt", &st), 0);
    EXPECT_EQ(st.size, 1u);
}

// Below the directory a source names, no link is followed: a directory
// swapped for a link after the scan listed it is neither searched nor read.
// The named directory itself is taken as the scan found it: by the handle
// kept since the scan, or, past the handles kept for the first sources, as
// long as its path names the same directory. One named through a link is
// followed as named.
TEST(HostDirs, BelowTheNamedSourceNoLinkIsFollowed)
{
    TrustClockScope clock;
    for (int others : {0, 32}) {
        SCOPED_TRACE(others);
        TempDir tmp;
        DriveMapScope map(("E=" + tmp.Path()).c_str(), "");
        WriteHostFile(tmp / "home/own.txt", "own");
        WriteHostFile(tmp / "home/sub/mine.txt", "mine");
        WriteHostFile(tmp / "priv/secret.txt", "secret");
        ResetScanner();
        for (int i = 0; i < others; ++i) {
            std::string name = "o" + std::to_string(i);
            WriteHostFile(tmp / (name + "/f"), "f");
            ScanSource(("E:\\" + name + "\\*").c_str());
        }
        ScanSource("E:\\home\\*");
        auto search = [](const char* spec) {
            uint32_t handle = HdirCreate, count = 1;
            FileFindBuf3 entry;
            uint32_t code =
                DosFindFirst(spec, &handle, 0, &entry, sizeof entry, &count, FilNameKind);
            if (code == NoError) DosFindClose(handle);
            return code == NoError ? std::string(entry.achName) : std::string();
        };
        ASSERT_EQ(rename((tmp / "home/sub").c_str(), (tmp / "home/old").c_str()), 0);
        ASSERT_EQ(symlink((tmp / "priv").c_str(), (tmp / "home/sub").c_str()), 0);
        Now += 200 * 1000 * 1000;
        EXPECT_EQ(search("E:\\home\\sub\\*"), "");
        EXPECT_EQ(search("E:\\home\\sub\\secret.txt"), "");
        FileStatus st;
        EXPECT_NE(GetFileStatus("E:\\home\\sub\\secret.txt", &st), 0);
        EXPECT_EQ(GetErrorNumber(), ELOOP);
        EXPECT_EQ(search("E:\\home\\old\\*"), "mine.txt");

        ASSERT_EQ(rename((tmp / "home").c_str(), (tmp / "moved").c_str()), 0);
        ASSERT_EQ(symlink((tmp / "priv").c_str(), (tmp / "home").c_str()), 0);
        Now += 200 * 1000 * 1000;
        EXPECT_NE(GetFileStatus("E:\\home\\secret.txt", &st), 0);
        EXPECT_EQ(search("E:\\home\\*"), "");
        if (others == 0) {
            EXPECT_EQ(GetFileStatus("E:\\home\\own.txt", &st), 0);
        } else {
            EXPECT_NE(GetFileStatus("E:\\home\\own.txt", &st), 0);
            EXPECT_EQ(GetErrorNumber(), ENOENT);
        }

        ScanSource("E:\\moved\\sub\\*");
        EXPECT_EQ(search("E:\\moved\\sub\\*"), "secret.txt");
        ResetScanner();
    }
}
