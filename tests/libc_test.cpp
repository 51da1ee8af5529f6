// The C-library layer: file status and permissions, file times, response
// files in text mode, the heap seam, the date text and the error stream.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/libc.h"
#include "platform/os.h"
#include "tests/fixture.h"

namespace {

// E: is a fresh temporary directory for the length of a test.
class DriveE {
public:
    // Gives the host's own path of a file, so a test can prepare or check on the host what the
    // layer under test reaches as E:\.
    std::string Host(const std::string& rel) const { return dir_ / rel; }

private:
    // Must stay declared before scope_: members are initialised in this order and scope_ takes its
    // path from dir_. Destruction runs the other way round, so the drive mapping ends before the
    // directory does.
    TempDir dir_;
    DriveMapScope scope_{("E=" + dir_.Path()).c_str(), ""};
};

// Sets TZ for one test and puts the old zone back.
class TimeZone {
public:
    explicit TimeZone(const char* zone)
    {
        // The value is copied because the text getenv points to may change or vanish with the
        // setenv below.
        if (const char* old = getenv("TZ")) {
            hadOld_ = true;
            old_ = old;
        }
        setenv("TZ", zone, 1);
        // Makes the C library read TZ again; changing the environment alone need not reach every
        // later conversion.
        tzset();
    }
    ~TimeZone()
    {
        // An unset TZ and an empty one mean different zones, so a variable that was not there is
        // removed rather than set to "".
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool hadOld_ = false;
    std::string old_;
};

// Everything a handle delivers, read count bytes at a time.
std::string ReadAll(int handle, int32_t count)
{
    std::string text;
    char buffer[2048];
    for (int guard = 0; guard < 100000; ++guard) {
        int32_t n = ReadFile(handle, buffer, count);
        EXPECT_GE(n, 0);
        EXPECT_LE(n, count);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// Midnight UTC on 1 January 2100, a value past the signed 32-bit range, so a clock cut to that
// width would show.
int64_t FixedClock()
{
    return 4102444800;
}

} // namespace

TEST(LibcTest, FileStatusModeWordSizeAndTime)
{
    DriveE e;
    MakeHostDirs(e.Host("dir"));
    WriteHostFile(e.Host("rw"), "abc", 1000000000, 0644);
    WriteHostFile(e.Host("ro"), "", 2000000000, 0444);
    // The group may write but the owner may not; the table expects ModeRead alone, so the group's
    // bit must not count.
    WriteHostFile(e.Host("groupwrite"), "", -1, 0464);
    WriteHostFile(e.Host("big"), "");
    // Sparse, so it takes almost no disk. 5 GiB is 5368709120 bytes, more than 32 bits hold.
    ASSERT_EQ(truncate(e.Host("big").c_str(), 5LL << 30), 0);
    // The target is relative to the link's own directory. The expected size is 3, that of rw's
    // content; the link itself would give 2, the length of its target text.
    ASSERT_EQ(symlink("rw", e.Host("link").c_str()), 0);

    struct Case {
        const char* path;
        uint32_t mode;
        uint64_t size;
    } cases[] = {
        {"E:\\dir", ModeDir | ModeRead | ModeWrite, 0},
        {"E:\\rw", ModeRead | ModeWrite, 3},
        {"e:/ro", ModeRead, 0},
        {"E:\\groupwrite", ModeRead, 0},
        {"E:\\big", ModeRead | ModeWrite, 5ULL << 30},
        {"E:\\link", ModeRead | ModeWrite, 3},
    };
    for (const Case& c : cases) {
        FileStatus st = {};
        ASSERT_EQ(GetFileStatus(c.path, &st), 0) << c.path;
        EXPECT_EQ(st.mode, c.mode) << c.path;
        // A directory's size depends on the host's file system, so it is not compared.
        if (!(c.mode & ModeDir)) {
            EXPECT_EQ(st.size, c.size) << c.path;
        }
        EXPECT_EQ(IsDirectory(c.path), (c.mode & ModeDir) != 0) << c.path;
    }
    FileStatus st = {};
    ASSERT_EQ(GetFileStatus("E:\\ro", &st), 0);
    EXPECT_EQ(st.mtime, 2000000000);

    // A missing name, a missing parent and a drive letter without a mapping must all look the same
    // to the caller.
    for (const char* missing : {"E:\\none", "E:\\none\\deeper", "Q:\\rw"}) {
        errno = 0;
        EXPECT_EQ(GetFileStatus(missing, &st), -1) << missing;
        EXPECT_EQ(errno, ENOENT) << missing;
        EXPECT_FALSE(IsDirectory(missing));
    }
}

TEST(LibcTest, SetFileModeTouchesOnlyWriteBits)
{
    DriveE e;
    // Taking write away clears it for everyone, 0755 to 0555, but giving it back sets the owner's
    // bit only, 0444 to 0644. A group bit already there stays, 0464 to 0664, as do set-id bits,
    // 02775 to 02555.
    struct Case {
        mode_t before;
        uint32_t mode;
        mode_t after;
    } cases[] = {
        {0755, ModeRead, 0555},
        {0555, ModeRead | ModeWrite, 0755},
        {0666, ModeRead, 0444},
        {0444, ModeRead | ModeWrite, 0644},
        {02775, ModeRead, 02555},
        {04711, ModeRead, 04511},
        {0464, ModeRead | ModeWrite, 0664},
    };
    for (const Case& c : cases) {
        WriteHostFile(e.Host("f"), "x", -1, c.before);
        EXPECT_EQ(SetFileMode("E:\\f", c.mode), 0);
        EXPECT_EQ(HostMode(e.Host("f")), c.after) << std::oct << c.before << " " << c.mode;
    }
    EXPECT_EQ(SetFileMode("E:\\none", ModeRead), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(LibcTest, SetFileTimesRoundTripsPast2038)
{
    DriveE e;
    WriteHostFile(e.Host("f"), "x");
    // 2147483647 is the last second a signed 32-bit time can hold, and the value after it is the
    // first that would wrap.
    for (int64_t t : {int64_t(0), int64_t(1000000000), int64_t(2147483647), int64_t(2147483648),
                      int64_t(4102444800)}) {
        ASSERT_EQ(SetFileTimes("E:\\f", t, t), 0) << t;
        FileStatus st = {};
        ASSERT_EQ(GetFileStatus("E:\\f", &st), 0);
        EXPECT_EQ(st.mtime, t);
        // Asked of the host as well, so that matching errors in setting and getting can not cancel
        // out.
        EXPECT_EQ(HostMtime(e.Host("f")), t);
    }
    EXPECT_EQ(SetFileTimes("E:\\none", 0, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(LibcTest, MakeDirectoryAndRemoveFileErrors)
{
    DriveE e;
    EXPECT_EQ(MakeDirectory("E:\\d"), 0);
    EXPECT_TRUE(IsDirectory("E:\\d"));
    struct Case {
        const char* path;
        int err;
    } cases[] = {
        {"E:\\d", EEXIST},
        {"E:\\missing\\d", ENOENT},
        {"Q:\\d", ENOENT},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(MakeDirectory(c.path), -1) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
    }
    WriteHostFile(e.Host("d/f"), "x");
    EXPECT_EQ(RemoveFile("E:\\d\\f"), 0);
    EXPECT_FALSE(HostExists(e.Host("d/f")));
    EXPECT_EQ(RemoveFile("E:\\d\\f"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(RemoveFile("E:\\d"), -1); // not a directory remover
}

// Text mode drops every carriage return and a Ctrl-Z that ends the file,
// however the reads are cut; the binary open delivers the bytes as they are.
TEST(LibcTest, ResponseFileTextMode)
{
    DriveE e;
    // With 511 bytes before it, the special character is byte 512, the last of a 512-byte read.
    // Whether a Ctrl-Z there is dropped depends on whether another byte follows.
    std::string run(511, 'a');
    struct Case {
        const char* name;
        std::string content;
        std::string text;
    } cases[] = {
        {"crlf", "-r a\r\n\"b c\"\r\nd\r\n", "-r a\n\"b c\"\nd\n"},
        {"final ctrl-z", "x\r\n\x1A", "x\n"},
        {"ctrl-z inside kept",
         "a\x1A"
         "b\x1A",
         "a\x1A"
         "b"},
        {"only ctrl-z", "\x1A", ""},
        {"two ctrl-z", "\x1A\x1A", "\x1A"},
        {"lone carriage returns", "\ra\r\rb\r", "ab"},
        {"empty", "", ""},
        {"ctrl-z at a chunk end, more after", run + "\x1A" + "b", run + "\x1A" + "b"},
        {"ctrl-z at a chunk end, last", run + "\x1A", run},
        {"carriage return at a chunk end", run + "\r\n\x1A", run + "\n"},
    };
    for (const Case& c : cases) {
        WriteHostFile(e.Host("resp"), c.content);
        // Reads of 1 split every pair of characters, while 2048 takes in the longest content, 514
        // bytes, at once.
        for (int32_t count : {1, 2, 3, 7, 512, 2048}) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(count));
            int h = OpenResponseFile("E:\\resp");
            ASSERT_GE(h, 0);
            EXPECT_EQ(ReadAll(h, count), c.text);
            char more;
            EXPECT_EQ(ReadFile(h, &more, 1), 0); // stays at the end
            EXPECT_EQ(CloseFile(h), 0);
        }
        int h = OpenForRead("E:\\resp");
        ASSERT_GE(h, 0);
        EXPECT_EQ(ReadAll(h, 7), c.content) << c.name;
        EXPECT_EQ(CloseFile(h), 0);
    }

    // A binary handle that reuses a closed text handle's number is binary.
    WriteHostFile(e.Host("resp"), "a\r\n");
    // Closed before the binary open so that its number can be given out again; a text mark left on
    // that number would turn "a\r\n" into "a\n".
    int text = OpenResponseFile("E:\\resp");
    ASSERT_GE(text, 0);
    EXPECT_EQ(CloseFile(text), 0);
    int binary = OpenForRead("E:\\resp");
    ASSERT_GE(binary, 0);
    EXPECT_EQ(ReadAll(binary, 16), "a\r\n");
    EXPECT_EQ(CloseFile(binary), 0);

    errno = 0;
    EXPECT_EQ(OpenResponseFile("E:\\none"), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(LibcTest, HeapFailureSeam)
{
    // Two requests succeed, the HeapAlloc and the first HeapRealloc; the two after them fail until
    // -1 turns the failures off.
    SetHeapFailAfter(2);
    char* block = static_cast<char*>(HeapAlloc(4));
    ASSERT_NE(block, nullptr);
    memcpy(block, "abc", 4);
    block = static_cast<char*>(HeapRealloc(block, 8));
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "abc");
    EXPECT_EQ(HeapAlloc(4), nullptr);
    // The result is not stored in block: a failed call leaves the old block with the caller, and a
    // null stored over it would lose it.
    EXPECT_EQ(HeapRealloc(block, 1 << 20), nullptr);
    EXPECT_STREQ(block, "abc"); // the old block is still there
    SetHeapFailAfter(-1);
    block = static_cast<char*>(HeapRealloc(block, 1 << 20));
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "abc");
    HeapFree(block);
    // The C standard lets malloc(0) return null; here a block is required, so null can be taken as
    // failure.
    void* empty = HeapAlloc(0);
    EXPECT_NE(empty, nullptr);
    HeapFree(empty);
}

TEST(LibcTest, FormatDateTextLayout)
{
    {
        // The inner block puts the old zone back before the next one is set.
        TimeZone zone("UTC");
        struct Case {
            int64_t t;
            const char* text;
        } cases[] = {
            {0, "Thu Jan  1 00:00:00 1970\n"},
            {1797955877, "Tue Dec 22 16:11:17 2026\n"},
            {4102444800, "Fri Jan  1 00:00:00 2100\n"},
        };
        for (const Case& c : cases)
            EXPECT_STREQ(FormatDateText(c.t), c.text) << c.t;
    }
    // A complete POSIX rule, so no zone database is needed: five hours behind UTC, four in summer.
    // 1783000000 is 13:46:40 UTC on a July day and so shows as 09:46:40.
    TimeZone zone("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_STREQ(FormatDateText(0), "Wed Dec 31 19:00:00 1969\n");
    EXPECT_STREQ(FormatDateText(1783000000), "Thu Jul  2 09:46:40 2026\n");
}

TEST(LibcTest, ClockAndErrorStreamSeams)
{
    SetTestClock(FixedClock);
    EXPECT_EQ(GetClock(), 4102444800);
    // Null brings the real clock back, also for the tests that follow in this process.
    SetTestClock(nullptr);
    EXPECT_GT(GetClock(), 1600000000);

    ErrCapture err;
    ErrPutc('a');
    ErrPuts("bc");
    ErrWrite("d\0e", 3);
    ErrPrintf("%s (%d)\n", "f", 2);
    // The explicit length 12 keeps the zero byte in the expected text; without it the string would
    // end after "abcd".
    EXPECT_EQ(err.Text(), std::string("abcd\0ef (2)\n", 12));

    SetErrorNumber(ENOENT);
    EXPECT_EQ(GetErrorNumber(), ENOENT);
    EXPECT_STREQ(GetErrorText(ENOENT), strerror(ENOENT));
}

TEST(LibcDeathTest, ExitProcessFlushesAndEndsWithStatus)
{
    // The statement runs in a child process, whose error stream is matched against the text. With
    // no line end written, only a flush at exit is sure to bring out text still in a buffer.
    EXPECT_EXIT(
        {
            StartPlatform();
            ErrPuts("no line end yet");
            ExitProcess(3);
        },
        testing::ExitedWithCode(3), "no line end yet");
}
