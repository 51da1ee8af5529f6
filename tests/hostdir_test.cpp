// File calls keep handles of the directories they use; a directory renamed
// away and replaced behind the program's back is found again once the
// handle's trust time has passed.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cerrno>

#include "platform/libc.h"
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
