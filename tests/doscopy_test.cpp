// The copy service and the message texts, called in-process on host files
// reached through drive C: (the host root).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/held.h"
#include "platform/os.h"
#include "tests/fixture.h"

namespace {

// Each test gets its own fixture object, and so its own directory, which is why the tests can
// reuse names such as src and dst. The write limit is state outside the fixture, so it is lifted
// on both sides of every test.
class DosCopyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The variable goes first, so that a drive map set up after the reset cannot pick up
        // drives from the caller's environment.
        unsetenv("TRESYN_DRIVES");
        ResetDriveMap();
        SetCopyWriteLimit(-1);
    }
    // Runs even when a failed ASSERT leaves the test body early, so a limit set by
    // DiskFullKeepsOldTarget does not carry over into the next test.
    void TearDown() override { SetCopyWriteLimit(-1); }

    // The drive path of a file in the fixture.
    std::string Drive(const std::string& rel) const { return "C:" + (dir / rel); }

    // True when a temporary file of the copy service is left in the fixture.
    bool TempLeft() const { return !CopyTemporaries(dir.Path()).empty(); }

    TempDir dir;
};

TEST_F(DosCopyTest, CopiesContentAndPermissionBits)
{
    struct Case {
        mode_t mode;
        bool targetExists;
    } cases[] = {
        {0755, false},  // executable bit travels
        {0444, false},  // read-only travels
        {0640, true},   // an existing target takes the source's bits
        {04755, false}, // set-user-ID kept
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        WriteHostFile(dir / "src", "hello\nworld\n", 1000000000, c.mode);
        // The old target differs from the source in both ways that matter: its 25 bytes would
        // leave a tail behind the 12 new ones if it were overwritten without being cut, and its
        // 0666 would show if the old bits were kept.
        if (c.targetExists)
            WriteHostFile(dir / "dst", "an old and longer content", -1, 0666);
        else
            unlink((dir / "dst").c_str());
        ASSERT_EQ(DosCopy(Drive("src").c_str(), Drive("dst").c_str(), DcpyExisting), NoError);
        EXPECT_EQ(ReadHostFile(dir / "dst"), "hello\nworld\n");
        // Linux can clear the set-user-ID bit when a file is written or changes owner, so 04755
        // holds only if the bits are right once those steps are over.
        EXPECT_EQ(HostMode(dir / "dst"), c.mode);
        EXPECT_FALSE(TempLeft());
    }
}

TEST_F(DosCopyTest, BackslashPathsAndLinkedSource)
{
    WriteHostFile(dir / "sub/real", "linked");
    // The link text is relative and resolves inside sub. A copy of the link itself would therefore
    // also read as "linked"; only the lstat below, which does not follow links, tells a regular
    // file from a second link.
    ASSERT_EQ(symlink("real", (dir / "sub/link").c_str()), 0);
    std::string source = ToBackslashes(Drive("sub\\link"));
    std::string target = ToBackslashes(Drive("sub\\copy"));
    ASSERT_EQ(DosCopy(source.c_str(), target.c_str(), DcpyExisting), NoError);
    EXPECT_EQ(ReadHostFile(dir / "sub/copy"), "linked");
    struct stat st;
    ASSERT_EQ(lstat((dir / "sub/copy").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(DosCopyTest, ReplacedTargetKeepsItsOwner)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the target another owner";
    WriteHostFile(dir / "src", "new");
    WriteHostFile(dir / "dst", "old");
    // A file newly made by root belongs to user 0, so finding 65534 afterwards shows that the old
    // target's owner and group outlived the replacement.
    ASSERT_EQ(chown((dir / "dst").c_str(), 65534, 65534), 0);
    ASSERT_EQ(DosCopy(Drive("src").c_str(), Drive("dst").c_str(), DcpyExisting), NoError);
    struct stat st;
    ASSERT_EQ(stat((dir / "dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(ReadHostFile(dir / "dst"), "new");
}

TEST_F(DosCopyTest, RefusalsLeaveTargetAlone)
{
    WriteHostFile(dir / "file", "data");
    WriteHostFile(dir / "old", "old content");
    MakeHostDirs(dir / "adir");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // The service has to refuse it without waiting.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    struct Case {
        const char* source;
        const char* target;
        uint32_t option;
        uint32_t code;
    } cases[] = {
        {"missing", "new", DcpyExisting, ErrorFileNotFound},
        {"file", "nodir/new", DcpyExisting, ErrorPathNotFound},
        {"file", "file/new", DcpyExisting, ErrorPathNotFound}, // a file on the way
        {"fifo", "new", DcpyExisting, ErrorAccessDenied},      // must not hang
        {"adir", "new", DcpyExisting, ErrorAccessDenied},
        {"file", "adir", DcpyExisting, ErrorAccessDenied},
        {"file", "old", 0, ErrorAccessDenied}, // no replacing
        {"file", "new", 2, ErrorInvalidParameter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
        // The cases share one set of files, so each refusal must leave them as they were: no "new"
        // appears, "old" keeps its content and no temporary file stays behind.
        EXPECT_EQ(DosCopy(Drive(c.source).c_str(), Drive(c.target).c_str(), c.option), c.code);
        EXPECT_FALSE(HostExists(dir / "new"));
        EXPECT_EQ(ReadHostFile(dir / "old"), "old content");
        EXPECT_FALSE(TempLeft());
    }
    // Without the option a new target is still made.
    EXPECT_EQ(DosCopy(Drive("file").c_str(), Drive("new").c_str(), 0), NoError);
    EXPECT_EQ(ReadHostFile(dir / "new"), "data");
    EXPECT_FALSE(TempLeft());
}

// A temporary name that the signal handler could not take away is never
// made: with every place of the table held, a replacement fails with a code
// that says to try again later, and leaves the target and nothing else;
// with a place free it goes through.
TEST_F(DosCopyTest, ATemporaryThatCanNotBeHeldIsNotMade)
{
    WriteHostFile(dir / "src", "new");
    WriteHostFile(dir / "dst", "old");
    int dirFd = open(dir.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    std::vector<int> held;
    for (int slot; (slot = HoldTempFile(dirFd, "not-there")) >= 0;)
        held.push_back(slot);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_GE(held.size(), static_cast<size_t>(HeldPathsMax) - 8); // a few held elsewhere
    EXPECT_EQ(DosCopy(Drive("src").c_str(), Drive("dst").c_str(), DcpyExisting),
              ErrorTooManyOpenFiles);
    EXPECT_EQ(ReadHostFile(dir / "dst"), "old");
    EXPECT_EQ(CopyTemporaries(dir.Path()), std::vector<std::string>());
    ReleaseHeld(held.back());
    held.pop_back();
    EXPECT_EQ(DosCopy(Drive("src").c_str(), Drive("dst").c_str(), DcpyExisting), NoError);
    EXPECT_EQ(ReadHostFile(dir / "dst"), "new");
    for (int slot : held)
        ReleaseHeld(slot);
    close(dirFd);
}

TEST_F(DosCopyTest, UnmappedDriveIsNotFound)
{
    WriteHostFile(dir / "file", "data");
    // An unmapped drive gives the code of the side it is on: a source counts as a missing file, a
    // target as a missing directory, just as for missing names on a mapped drive.
    EXPECT_EQ(DosCopy(("Q:" + (dir / "file")).c_str(), Drive("new").c_str(), DcpyExisting),
              ErrorFileNotFound);
    EXPECT_EQ(DosCopy(Drive("file").c_str(), ("Q:" + (dir / "new")).c_str(), DcpyExisting),
              ErrorPathNotFound);
    EXPECT_FALSE(HostExists(dir / "new"));
}

TEST_F(DosCopyTest, DiskFullKeepsOldTarget)
{
    std::string big(300000, 'b');
    WriteHostFile(dir / "src", big);
    WriteHostFile(dir / "dst", "the old destination", 1234567, 0640);
    // /proc files claim to be empty to copy_file_range, which sends the copy
    // down the read/write path.
    struct Case {
        std::string source;
        long long limit;
    } cases[] = {
        {Drive("src"), 0},
        {Drive("src"), 1000},
        {Drive("src"), 299999},
        {"C:/proc/self/status", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source + " " + std::to_string(c.limit));
        // The limit is in bytes. With the 300,000-byte source, 0 fails at the first byte, 1000
        // part of the way through and 299999 one byte short of the end.
        SetCopyWriteLimit(c.limit);
        EXPECT_EQ(DosCopy(c.source.c_str(), Drive("dst").c_str(), DcpyExisting), ErrorDiskFull);
        EXPECT_EQ(ReadHostFile(dir / "dst"), "the old destination");
        // Time and mode are checked besides the content, since a target that was rewritten and
        // then restored could have the right bytes but a new time.
        EXPECT_EQ(HostMtime(dir / "dst"), 1234567);
        EXPECT_EQ(HostMode(dir / "dst"), 0640u);
        EXPECT_FALSE(TempLeft());
    }
    // Exactly enough room is enough.
    SetCopyWriteLimit(300000);
    EXPECT_EQ(DosCopy(Drive("src").c_str(), Drive("dst").c_str(), DcpyExisting), NoError);
    // Compared inside EXPECT_TRUE so that a failure does not print both 300,000-byte strings.
    EXPECT_TRUE(ReadHostFile(dir / "dst") == big);
}

TEST_F(DosCopyTest, ReadWritePathCopiesWhatCopyRangeCannot)
{
    ASSERT_EQ(DosCopy("C:/proc/self/status", Drive("status").c_str(), DcpyExisting), NoError);
    // Only the start is compared, because other fields of this file can change between two reads.
    EXPECT_EQ(ReadHostFile(dir / "status").rfind("Name:", 0), 0u);
}

TEST_F(DosCopyTest, LargeFileIntact)
{
    // Five whole mebibytes and 123 bytes more, so the copy has to handle a short last piece. The
    // fixed seed gives the same bytes on every run, and random content shows up pieces that were
    // swapped or repeated.
    std::string data(5 * 1024 * 1024 + 123, '\0');
    std::mt19937 random(42);
    for (char& ch : data)
        ch = static_cast<char>(random());
    WriteHostFile(dir / "big", data);
    ASSERT_EQ(DosCopy(Drive("big").c_str(), Drive("copy").c_str(), DcpyExisting), NoError);
    EXPECT_TRUE(ReadHostFile(dir / "copy") == data);
}

TEST_F(DosCopyTest, LongTargetNameGetsShortenedTemporaryName)
{
    // 255 bytes is the usual Linux limit for one name, so a temporary name made by adding to the
    // target's would not fit. One byte more and the target itself is refused.
    std::string name(255, 'n');
    WriteHostFile(dir / "src", "long name");
    ASSERT_EQ(DosCopy(Drive("src").c_str(), Drive(name).c_str(), DcpyExisting), NoError);
    EXPECT_EQ(ReadHostFile(dir / name), "long name");
    EXPECT_FALSE(TempLeft());
    std::string tooLong(256, 'n');
    EXPECT_EQ(DosCopy(Drive("src").c_str(), Drive(tooLong).c_str(), DcpyExisting),
              ErrorFilenameExceedRange);
    EXPECT_FALSE(TempLeft());
}

TEST(DosGetMessageTest, EveryCopyCodeHasAText)
{
    const uint32_t codes[] = {2,  3,   4,   5,   8,       17,      19,      21,
                              29, 30,  31,  32,  36,      50,      82,      87,
                              95, 112, 123, 206, 0x10001, 0x10002, 0x10003, 0x10004};
    for (uint32_t code : codes) {
        SCOPED_TRACE(code);
        char buffer[160];
        memset(buffer, '#', sizeof buffer);
        uint32_t length = 0;
        ASSERT_EQ(DosGetMessage(nullptr, 0, buffer, sizeof buffer, code, "OSO001.MSG", &length),
                  NoError);
        ASSERT_GT(length, 1u);
        ASSERT_LT(length, sizeof buffer);
        EXPECT_EQ(buffer[length - 1], '\n');
        EXPECT_NE(buffer[length - 2], '\r');
        EXPECT_EQ(memchr(buffer, '\0', length), nullptr);
        EXPECT_EQ(buffer[length], '#'); // not terminated
    }
}

TEST(DosGetMessageTest, RefusesWhatItCannotServe)
{
    char buffer[160];
    // A marker value: none of the four refused calls may store a length, so it must still be 99 at
    // the end.
    uint32_t length = 99;
    EXPECT_EQ(DosGetMessage(nullptr, 0, buffer, sizeof buffer, 4242, "OSO001.MSG", &length),
              ErrorMrMidNotFound);
    EXPECT_EQ(DosGetMessage(nullptr, 0, buffer, sizeof buffer, 0, "OSO001.MSG", &length),
              ErrorMrMidNotFound);
    EXPECT_EQ(DosGetMessage(nullptr, 0, buffer, 5, ErrorDiskFull, "OSO001.MSG", &length),
              ErrorBufferOverflow);
    const char* inserts[] = {"x"};
    EXPECT_EQ(
        DosGetMessage(inserts, 1, buffer, sizeof buffer, ErrorDiskFull, "OSO001.MSG", &length),
        ErrorInvalidParameter);
    EXPECT_EQ(length, 99u);
}

// A cause told by its number keeps the number when its text must be cut to
// fit, and a buffer that can not hold the number gets no text.
TEST(DosGetMessageTest, ACauseToldByItsNumberKeepsItsNumber)
{
    char buffer[160];
    uint32_t length = 0;
    const uint32_t code = ErrorErrnoBase + ECONNABORTED;
    ASSERT_EQ(DosGetMessage(nullptr, 0, buffer, sizeof buffer, code, "OSO001.MSG", &length),
              NoError);
    EXPECT_EQ(std::string(buffer, length), "Software caused connection abort (103).\n");
    ASSERT_EQ(DosGetMessage(nullptr, 0, buffer, 12, code, "OSO001.MSG", &length), NoError);
    EXPECT_EQ(std::string(buffer, length), "Soft (103).\n");
    EXPECT_EQ(DosGetMessage(nullptr, 0, buffer, 8, code, "OSO001.MSG", &length),
              ErrorBufferOverflow);
}

} // namespace

// A sparse source keeps its holes: only its data regions are written, the
// content stays byte for byte the same, and the copy takes about the room
// the source takes.
TEST_F(DosCopyTest, SparseSourceStaysSparse)
{
    const off_t size = 3LL << 30;
    const std::string source = dir / "disk.img";
    int fd = open(source.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    // Data at the start, in the middle (across a block edge) and at the end.
    const std::string piece(100000, 'x');
    // The middle piece starts 4000 bytes past 1 GiB, so it crosses the 4096-byte edge after 96
    // bytes. The last one is cut to 5000 bytes to end exactly at size; the full 100,000 would make
    // the file grow.
    for (off_t at : {off_t(0), off_t(1LL << 30) + 4000, size - 5000}) {
        std::string data = piece.substr(0, at == size - 5000 ? 5000 : piece.size());
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
    }
    close(fd);
    struct stat src;
    ASSERT_EQ(stat(source.c_str(), &src), 0);
    // st_blocks counts units of 512 bytes. If the source already takes its full size on disk,
    // there are no holes to keep and the test would prove nothing.
    if (src.st_blocks * 512 >= size) GTEST_SKIP() << "the fixture's file system keeps no holes";

    ASSERT_EQ(DosCopy(Drive("disk.img").c_str(), Drive("copy.img").c_str(), DcpyExisting), NoError);
    struct stat dst;
    ASSERT_EQ(stat((dir / "copy.img").c_str(), &dst), 0);
    EXPECT_EQ(dst.st_size, size);
    EXPECT_LE(dst.st_blocks, src.st_blocks + 2048); // within a MiB of the source
    // Byte for byte: where either file has data, the two agree; everywhere
    // else both are holes, which read as zeros.
    int a = open(source.c_str(), O_RDONLY);
    int b = open((dir / "copy.img").c_str(), O_RDONLY);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    std::vector<char> bufA(1 << 20), bufB(1 << 20);
    off_t differ = -1;
    // The walk runs twice, once over the data regions of each file. Following the source alone
    // would miss stray bytes that the copy holds where the source has a hole.
    for (int fd : {a, b}) {
        for (off_t pos = 0; pos < size && differ < 0;) {
            off_t data = lseek(fd, pos, SEEK_DATA);
            // lseek fails when no data follows pos, which ends the walk for a file with a hole at
            // its end.
            if (data < 0) break;
            // The end of the file counts as a hole, so the last data region also gets an end.
            off_t hole = lseek(fd, data, SEEK_HOLE);
            for (off_t at = data; at < hole && differ < 0; at += static_cast<off_t>(bufA.size())) {
                ssize_t na = pread(a, bufA.data(), bufA.size(), at);
                ssize_t nb = pread(b, bufB.data(), bufB.size(), at);
                ASSERT_EQ(na, nb);
                // Records the start of the differing block of up to 1 MiB, not the exact byte. Any
                // value of 0 or more also stops all three loops from comparing further.
                if (memcmp(bufA.data(), bufB.data(), static_cast<size_t>(na)) != 0) differ = at;
            }
            pos = hole;
        }
    }
    close(a);
    close(b);
    EXPECT_EQ(differ, -1);
    EXPECT_FALSE(TempLeft());
}
