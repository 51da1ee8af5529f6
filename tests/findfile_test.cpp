// Directory search: the host search service (mask, pattern, order,
// attributes, handles) and the search levels with the made-up root entry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/libc.h"
#include "platform/os.h"
#include "scan/findfile.h"
#include "tests/fixture.h"
#include "tests/scan_fixture.h"

namespace {

using Listing = std::vector<std::pair<std::string, uint32_t>>;

// Every entry one search delivers, with its attributes; empty when the
// search does not start.
Listing ListSearch(const std::string& spec, uint32_t mask, uint32_t level = FilStandard)
{
    // An empty result stands both for a search that could not start and for one that found
    // nothing, so a case expecting an empty list does not tell the two apart.
    Listing found;
    // HdirCreate asks for a new handle. The search replaces it with the handle that later calls
    // must pass, which the checks for neither 0 nor HdirCreate confirm.
    uint32_t handle = HdirCreate;
    uint32_t count = 1;
    FileFindBuf3 entry;
    // A failed start returns without a close, because no handle was handed out.
    if (DosFindFirst(spec.c_str(), &handle, mask, &entry, sizeof entry, &count, level) != NoError)
        return found;
    EXPECT_NE(handle, 0u);
    EXPECT_NE(handle, HdirCreate);
    // DosFindFirst has already delivered one entry, so the body runs before the first DosFindNext.
    // Any code other than NoError ends the loop, not just the one for the end of the directory.
    do {
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(entry.cchName, strlen(entry.achName));
        found.emplace_back(entry.achName, entry.attrFile);
    } while (DosFindNext(handle, &entry, sizeof entry, &count) == NoError);
    EXPECT_EQ(DosFindClose(handle), NoError);
    return found;
}

// Keeps the order of the listing, so comparing the result also checks the sorting.
std::vector<std::string> Names(const Listing& listing)
{
    std::vector<std::string> names;
    for (const auto& [name, attributes] : listing)
        names.push_back(name);
    return names;
}

// Turns a local calendar time into seconds since 1970. The expected dates and times are packed
// from local time, so building the stamps this way lets the tests hold in any time zone.
int64_t LocalTime(int year, int month, int day, int hour, int minute, int second)
{
    struct tm local = {};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving applies on that date; 0 would
    // shift summer times by an hour in zones that have it.
    local.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&local));
}

// E:\T holds one entry of every kind the search tells apart.
class SearchKinds : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string t = tree / "e/T";
        WriteHostFile(t + "/a.txt", "hello");
        WriteHostFile(t + "/.h.txt", "");
        // Mode 0444 has no write bit, which is what the expected listings show as FileReadOnly
        // next to FileArchived.
        WriteHostFile(t + "/ro.txt", "", -1, 0444);
        MakeHostDirs(t + "/sub");
        MakeHostDirs(t + "/.hd");
        ASSERT_EQ(mkfifo((t + "/fifo").c_str(), 0644), 0);
        // The target must not exist. With nothing to follow, the link is expected as a FileSystem
        // entry, just like a link to a directory, while a link to a regular file counts as a plain
        // file.
        ASSERT_EQ(symlink("missing", (t + "/dangling").c_str()), 0);
        ASSERT_EQ(symlink("sub", (t + "/linkdir").c_str()), 0);
        ASSERT_EQ(symlink("a.txt", (t + "/linkfile").c_str()), 0);
        ASSERT_EQ(symlink("sub", (t + "/.hlink").c_str()), 0);
    }
    // Must stay declared before drives, which is built from it: members are constructed in
    // declaration order and destroyed in reverse.
    TempDir tree;
    ScanDrives drives{tree, ""};
};

// The mask widens the listing and does not select by kind: plain files appear under every mask,
// FileSystem adds the FIFO and the links that are not files, and FileDirectory adds directories
// with the dot entries. FileReadOnly and FileArchived in the mask change nothing, so ro.txt is
// listed under mask 0 too.
TEST_F(SearchKinds, MaskListsAnEntryWhenItsHiddenSystemAndDirectoryBitsAreInIt)
{
    const uint32_t R = FileReadOnly, H = FileHidden, S = FileSystem, D = FileDirectory,
                   A = FileArchived;
    const struct {
        uint32_t mask;
        Listing expected;
    } cases[] = {
        // a dot name is an ordinary name: listed, never hidden
        {0, {{".h.txt", A}, {"a.txt", A}, {"linkfile", A}, {"ro.txt", R | A}}},
        {R | A, {{".h.txt", A}, {"a.txt", A}, {"linkfile", A}, {"ro.txt", R | A}}},
        {H, {{".h.txt", A}, {"a.txt", A}, {"linkfile", A}, {"ro.txt", R | A}}},
        {S,
         {{".h.txt", A},
          {".hlink", S},
          {"a.txt", A},
          {"dangling", S},
          {"fifo", S},
          {"linkdir", S},
          {"linkfile", A},
          {"ro.txt", R | A}}},
        {D,
         {{".", D},
          {"..", D},
          {".h.txt", A},
          {".hd", D},
          {"a.txt", A},
          {"linkfile", A},
          {"ro.txt", R | A},
          {"sub", D}}},
        {H | D,
         {{".", D},
          {"..", D},
          {".h.txt", A},
          {".hd", D},
          {"a.txt", A},
          {"linkfile", A},
          {"ro.txt", R | A},
          {"sub", D}}},
        {0x37,
         {{".", D},
          {"..", D},
          {".h.txt", A},
          {".hd", D},
          {".hlink", S},
          {"a.txt", A},
          {"dangling", S},
          {"fifo", S},
          {"linkdir", S},
          {"linkfile", A},
          {"ro.txt", R | A},
          {"sub", D}}},
    };
    // Whole listings are compared, so a missing, extra, misplaced or wrongly marked entry fails
    // the case.
    for (const auto& c : cases)
        EXPECT_EQ(ListSearch("E:\\T\\*", c.mask), c.expected) << "mask " << c.mask;
}

// A spec without wildcards yields at most one entry, under the name asked for, and the mask still
// applies: the FIFO is not found with mask 0. Dot names count as entries only below the root, so
// E:\T\sub\.. is found because it leads to T, while E:\T\.. leads to the root and gives nothing.
TEST_F(SearchKinds, LiteralNamesAreLookedUpWithTheSameRules)
{
    const struct {
        const char* spec;
        uint32_t mask;
        Listing expected;
    } cases[] = {
        {"E:\\T\\a.txt", 0, {{"a.txt", FileArchived}}},
        {"e:/T/a.txt", 0, {{"a.txt", FileArchived}}},
        {"E:\\T\\A.TXT", 0x37, {}}, // case-sensitive
        {"E:\\T\\linkfile", 0, {{"linkfile", FileArchived}}},
        {"E:\\T\\linkdir", 0x37, {{"linkdir", FileSystem}}},
        {"E:\\T\\fifo", 0, {}},
        {"E:\\T\\fifo", FileSystem, {{"fifo", FileSystem}}},
        {"E:\\T\\.h.txt", 0, {{".h.txt", FileArchived}}},
        {"E:\\T\\.hd", FileDirectory, {{".hd", FileDirectory}}},
        {"E:\\T\\sub", 0, {}},
        {"E:\\T\\sub", FileDirectory, {{"sub", FileDirectory}}},
        {"T\\sub", FileDirectory, {{"sub", FileDirectory}}}, // relative
        {"E:T\\sub", FileDirectory, {{"sub", FileDirectory}}},
        {"E:\\T\\sub\\..", FileDirectory, {{"..", FileDirectory}}},
        {"E:\\T\\.", FileDirectory, {{".", FileDirectory}}},
        {"E:\\T\\.", 0, {}},
        // the root has no entry of its own, and ".." never climbs above it
        {"E:\\.", 0x37, {}},
        {"E:\\T\\..", 0x37, {}},
        {"E:\\..", 0x37, {}},
        {"E:\\..\\..", 0x37, {}},
        {".", 0x37, {}},
        {"E:\\", 0x37, {}},
        {"E:\\T\\", 0x37, {}}, // empty pattern
        {"E:\\T\\nope", 0x37, {}},
        {"E:\\nope\\a.txt", 0x37, {}},
        {"Q:\\a.txt", 0x37, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ListSearch(c.spec, c.mask), c.expected) << c.spec;
}

// The root has neither "." nor "..", while a directory below it lists both even when it is
// otherwise empty, as sub is. The third spec climbs from sub to T to the root before the pattern
// applies, so it must list what E:\* lists.
TEST_F(SearchKinds, DriveRootListsItsEntriesButNoDots)
{
    EXPECT_EQ(Names(ListSearch("E:\\*", 0x37)), std::vector<std::string>{"T"});
    EXPECT_EQ(Names(ListSearch("\\*", 0x37)), std::vector<std::string>{"T"});
    EXPECT_EQ(Names(ListSearch("E:\\T\\sub\\..\\..\\*", 0x37)), std::vector<std::string>{"T"});
    EXPECT_EQ(Names(ListSearch("E:\\T\\sub\\*", 0x37)), (std::vector<std::string>{".", ".."}));
}

// A packed date is years since 1980 shifted by 9, the month by 5, then the day. 15 June 2020 gives
// 40, 6 and 15. A packed time is the hour shifted by 11, the minute by 5, then half the seconds,
// so 13:45:31 ends in 15 and the odd second is lost.
TEST_F(SearchKinds, SizeAndTimeCome64BitAndPackedFromTheLocalTime)
{
    std::string t = tree / "e/T";
    const int64_t noon = LocalTime(2020, 6, 15, 13, 45, 31);
    WriteHostFile(t + "/dated", "12345", noon);
    // One day after the start of 1970, before the first year the packed form can hold. The
    // expected date is the earliest one, 1 January 1980, at time 0.
    WriteHostFile(t + "/old", "", 86400);
    // Seven bits of year end at 1980 + 127 = 2107, so 2200 is expected as the last moment that
    // fits: 31 December 2107, 23:59:58.
    WriteHostFile(t + "/future", "", LocalTime(2200, 1, 1, 0, 0, 0));
    WriteHostFile(t + "/big", "");
    // Extends the empty file to 5 GiB without writing data. The size needs more than 32 bits, so a
    // size cut to 32 bits would come back as 1 GiB.
    ASSERT_EQ(truncate((t + "/big").c_str(), 5LL << 30), 0);
    SetHostMtime(t + "/linkfile", 1000); // the link's own time, not used

    // A date of 0 marks a row whose packed stamp is not checked; its size and its time in seconds
    // still are. The size 5 for linkfile is that of "hello" in a.txt, the file it points to.
    const struct {
        const char* name;
        uint64_t size;
        uint16_t date;
        uint16_t time;
    } cases[] = {
        {"dated", 5, (40 << 9) | (6 << 5) | 15, (13 << 11) | (45 << 5) | 15},
        {"old", 0, (1 << 5) | 1, 0},
        {"future", 0, (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
        {"big", 5ULL << 30, 0, 0},
        {"linkfile", 5, 0, 0},
    };
    for (const auto& c : cases) {
        std::string spec = std::string("E:\\T\\") + c.name;
        uint32_t handle = HdirCreate, count = 1;
        FileFindBuf3 entry;
        ASSERT_EQ(DosFindFirst(spec.c_str(), &handle, 0, &entry, sizeof entry, &count, FilStandard),
                  NoError)
            << c.name;
        // The entry lies in the caller's buffer, so its fields can still be read after the close.
        DosFindClose(handle);
        EXPECT_EQ(entry.cbFile, c.size) << c.name;
        if (c.date != 0) {
            EXPECT_EQ(entry.fdateLastWrite, c.date) << c.name;
            EXPECT_EQ(entry.ftimeLastWrite, c.time) << c.name;
        }
        // The seconds are not limited to the packed range: old and future must keep their real
        // times here although their packed dates are pinned to the ends.
        EXPECT_EQ(entry.lastWriteSeconds, HostMtime(t + "/" + c.name)) << c.name;
    }
}

// The level the scanner uses: the same entries and kinds, but no read-only
// bit, size or time.
TEST_F(SearchKinds, NameKindLevelGivesKindsWithoutStatus)
{
    Listing lean = ListSearch("E:\\T\\*", 0x37, FilNameKind);
    Listing full = ListSearch("E:\\T\\*", 0x37, FilStandard);
    // Has to stop the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(Names(lean), Names(full));
    // For ro.txt the full level gives FileReadOnly | FileArchived and the lean one FileArchived;
    // the other entries must agree exactly.
    for (size_t i = 0; i < full.size(); ++i)
        EXPECT_EQ(lean[i].second, full[i].second & ~FileReadOnly) << full[i].first;

    uint32_t handle = HdirCreate, count = 1;
    FileFindBuf3 entry;
    // a.txt holds five bytes and has a real time, so the zeros expected below show that the level
    // leaves these fields unfilled, not that the file is empty.
    ASSERT_EQ(DosFindFirst("E:\\T\\a*", &handle, 0, &entry, sizeof entry, &count, FilNameKind),
              NoError);
    DosFindClose(handle);
    EXPECT_STREQ(entry.achName, "a.txt");
    EXPECT_EQ(entry.cbFile, 0u);
    EXPECT_EQ(entry.lastWriteSeconds, 0);
    EXPECT_EQ(entry.fdateLastWrite, 0);
    EXPECT_EQ(entry.ftimeLastWrite, 0);
}

// A directory that may be read but not passed: every status call in it
// fails, so what the lean level lists it lists without one. Links still
// need their status and are left out; the full level lists nothing.
int SearchUnpassableAsNobody()
{
    // The group goes first, since a process that has given up root may no longer change it. The
    // return values 3, 4 and 5 become the exit status and tell which step failed.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
    Listing lean = ListSearch("E:\\np\\*", 0x37, FilNameKind);
    if (lean != Listing{{".", FileDirectory},
                        {"..", FileDirectory},
                        {"f", FileArchived},
                        {"sub", FileDirectory}})
        return 4;
    // At this level each entry needs a status call, and these all fail here, so not even the dot
    // entries come back.
    if (!ListSearch("E:\\np\\*", 0x37, FilStandard).empty()) return 5;
    return 0;
}

TEST(DosFind, LeanLevelMakesNoStatusCallForKnownKinds)
{
    TempDir tree;
    ScanDrives drives(tree, "");
    WriteHostFile(tree / "e/np/f", "x");
    MakeHostDirs(tree / "e/np/sub");
    ASSERT_EQ(symlink("f", (tree / "e/np/link").c_str()), 0);
    // The other user must be able to pass through the temporary directory to reach the one under
    // test.
    ASSERT_EQ(chmod(tree.Path().c_str(), 0755), 0);
    // For users other than the owner, 0744 grants reading but not passing: the names can be read,
    // but a status call on anything inside fails.
    ASSERT_EQ(chmod((tree / "e/np").c_str(), 0744), 0);
    // The check runs in a child process, so giving up root there does not affect the tests that
    // follow. The function's result is handed over as the exit status, and 0 is the pass.
    EXPECT_EXIT(_exit(SearchUnpassableAsNobody()), ::testing::ExitedWithCode(0), "");
}

// A trailing ".*" also accepts a name without a dot, so "a.*" finds "a" and "*.*" finds
// everything. A trailing dot gets no such leniency: "a*." finds "a." but neither "a" nor "ab".
TEST(DosFind, PatternsMatchCaseSensitivelyAndComeSorted)
{
    TempDir tree;
    ScanDrives drives(tree, "");
    for (const char* name : {"x.y.z", "b.txt", "abc.txt", "ab", "a.b", "a.", "a", "A.TXT"})
        WriteHostFile(tree / "e/P/" + name, "");
    using Names = std::vector<std::string>;
    // Sorted by byte value: capitals come before small letters, and a dot before letters, which
    // puts "a.b" ahead of "ab".
    const Names all = {"A.TXT", "a", "a.", "a.b", "ab", "abc.txt", "b.txt", "x.y.z"};
    const struct {
        const char* pattern;
        Names expected;
    } cases[] = {
        {"*", all},
        {"*.*", all},
        {"*.txt", {"abc.txt", "b.txt"}},
        {"*.TXT", {"A.TXT"}},
        {"a*.", {"a."}},
        {"a.*", {"a", "a.", "a.b"}},
        {"?", {"a"}},
        {"??", {"a.", "ab"}},
        {"a?b", {"a.b"}},
        {"*b*", {"a.b", "ab", "abc.txt", "b.txt"}},
        {"*.y.*", {"x.y.z"}},
        {"x*z", {"x.y.z"}},
        {"a**", {"a", "a.", "a.b", "ab", "abc.txt"}},
        {"?*.txt", {"abc.txt", "b.txt"}},
        {"ab", {"ab"}},
        {"AB", {}},
        {"c*", {}},
    };
    for (const auto& c : cases) {
        // The local alias Names hides the function of that name, so the names are gathered by hand
        // here.
        Names found;
        for (const auto& [name, attributes] : ListSearch(std::string("E:\\P\\") + c.pattern, 0))
            found.push_back(name);
        EXPECT_EQ(found, c.expected) << c.pattern;
    }
}

// Two searches over the same directory are advanced in turn, and each must keep its own position.
TEST(DosFind, HandlesAreIndependentAndClosedOnce)
{
    TempDir tree;
    ScanDrives drives(tree, "");
    for (const char* name : {"1", "2", "3"})
        WriteHostFile(tree / "e/" + name, "");
    FileFindBuf3 entry;
    uint32_t count = 1;
    uint32_t first = HdirCreate, second = HdirCreate;
    ASSERT_EQ(DosFindFirst("E:\\*", &first, 0, &entry, sizeof entry, &count, FilStandard), NoError);
    EXPECT_STREQ(entry.achName, "1");
    ASSERT_EQ(DosFindFirst("E:\\?", &second, 0, &entry, sizeof entry, &count, FilStandard),
              NoError);
    EXPECT_NE(first, second);
    EXPECT_EQ(DosFindNext(second, &entry, sizeof entry, &count), NoError);
    EXPECT_STREQ(entry.achName, "2");
    EXPECT_EQ(DosFindNext(first, &entry, sizeof entry, &count), NoError);
    EXPECT_STREQ(entry.achName, "2");
    EXPECT_EQ(DosFindNext(first, &entry, sizeof entry, &count), NoError);
    EXPECT_EQ(DosFindNext(first, &entry, sizeof entry, &count), ErrorNoMoreFiles);
    // Reaching the end does not close the search: asking again gives the same answer, and the
    // handle stays valid until DosFindClose.
    EXPECT_EQ(DosFindNext(first, &entry, sizeof entry, &count), ErrorNoMoreFiles);
    EXPECT_EQ(DosFindClose(first), NoError);
    EXPECT_EQ(DosFindClose(first), ErrorInvalidHandle);
    EXPECT_EQ(DosFindNext(first, &entry, sizeof entry, &count), ErrorInvalidHandle);
    EXPECT_EQ(DosFindClose(0), ErrorInvalidHandle);
    EXPECT_EQ(DosFindClose(HdirCreate), ErrorInvalidHandle);

    // The second search is untouched by the first one's close.
    EXPECT_EQ(DosFindNext(second, &entry, sizeof entry, &count), NoError);
    EXPECT_STREQ(entry.achName, "3");
    EXPECT_EQ(DosFindClose(second), NoError);

    // Neither HdirCreate nor the handle of an open search, as both searches above are closed by
    // now.
    uint32_t bad = 7;
    EXPECT_NE(DosFindFirst("E:\\*", &bad, 0, &entry, sizeof entry, &count, FilStandard), NoError);
    uint32_t handle = HdirCreate;
    // One entry per call is the supported count. Together with a buffer smaller than the entry and
    // an unsupported level, each of these calls is wrong in a single argument.
    uint32_t two = 2;
    EXPECT_NE(DosFindFirst("E:\\*", &handle, 0, &entry, sizeof entry, &two, FilStandard), NoError);
    EXPECT_NE(DosFindFirst("E:\\*", &handle, 0, &entry, 100, &count, FilStandard), NoError);
    EXPECT_NE(DosFindFirst("E:\\*", &handle, 0, &entry, sizeof entry, &count, 2), NoError);
    // The refused calls must leave the caller's handle as it was, so no search has to be closed
    // here.
    EXPECT_EQ(handle, HdirCreate);
}

// A directory that may be passed but not read: a literal name is still
// found (no directory read), a pattern finds nothing. Run as another user,
// since root reads every directory.
int SearchLockedAsNobody()
{
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
    uint32_t handle = HdirCreate;
    uint32_t count = 1;
    FileFindBuf3 entry;
    if (DosFindFirst("E:\\locked\\inside.txt", &handle, 0, &entry, sizeof entry, &count,
                     FilStandard) != NoError)
        return 4;
    DosFindClose(handle);
    handle = HdirCreate;
    // The handle was reset first, since the earlier search wrote its own into it. The pattern
    // needs the directory read, which must fail as access denied and not pass for an empty
    // directory.
    uint32_t code =
        DosFindFirst("E:\\locked\\*", &handle, 0x37, &entry, sizeof entry, &count, FilStandard);
    return code == ErrorAccessDenied ? 0 : 5;
}

TEST(DosFind, UnreadableDirectoryListsNothingButLiteralNamesWork)
{
    TempDir tree;
    ScanDrives drives(tree, "");
    WriteHostFile(tree / "e/locked/inside.txt", "x");
    ASSERT_EQ(chmod(tree.Path().c_str(), 0755), 0);
    // Mode 0711 leaves other users the right to pass but not to read: inside.txt can be opened by
    // name, yet the directory cannot be listed.
    ASSERT_EQ(chmod((tree / "e/locked").c_str(), 0711), 0);
    EXPECT_EXIT(_exit(SearchLockedAsNobody()), ::testing::ExitedWithCode(0), "");
}

// With helpers the directories below a searched one are read ahead; a
// listing is taken only for the directory as it stands when it is searched.
TEST(DosFind, DirectoriesReadAheadListWhatTheyHoldWhenSearched)
{
    TempDir tree;
    ScanDrives drives(tree, "");
    for (const char* name : {"top/a/x", "top/a.b/y", "top/a/deep/z", "top/b/y", "top/c/y"})
        WriteHostFile(tree / "e/" + name, "");
    StartSearchHelpers(3);
    using Texts = std::vector<std::string>;
    // Searching top is what gives the helpers its subdirectories to read ahead.
    EXPECT_EQ(Names(ListSearch("E:\\top\\*", FileDirectory, FilNameKind)),
              Texts({".", "..", "a", "a.b", "b", "c"}));
    // Without this wait the changes below could land before the directories are read ahead, and
    // the test would not exercise a stale listing.
    AwaitSearchHelpers();
    // The helpers leave the ending signals to the walker's handler.
    NamedThreads helpers = CountNamedThreads("readahead");
    EXPECT_GT(helpers.count, 0);
    EXPECT_EQ(helpers.blockingEndingSignals, helpers.count);
    // Changed after it was read ahead: b gains a file, c loses one and is
    // made again under the same name.
    WriteHostFile(tree / "e/top/b/new", "");
    // The file goes first because rmdir refuses a directory that is not empty.
    ASSERT_EQ(unlink((tree / "e/top/c/y").c_str()), 0);
    ASSERT_EQ(rmdir((tree / "e/top/c").c_str()), 0);
    WriteHostFile(tree / "e/top/c/other", "");
    EXPECT_EQ(Names(ListSearch("E:\\top\\a\\*", 0, FilNameKind)), Texts({"x"}));
    EXPECT_EQ(Names(ListSearch("E:\\top\\a\\deep\\*", 0, FilNameKind)), Texts({"z"}));
    EXPECT_EQ(Names(ListSearch("E:\\top\\a.b\\*", 0, FilNameKind)), Texts({"y"}));
    // Must show the file added since the read-ahead, in sorted place; the listing taken earlier
    // holds y alone.
    EXPECT_EQ(Names(ListSearch("E:\\top\\b\\*", 0, FilNameKind)), Texts({"new", "y"}));
    EXPECT_EQ(Names(ListSearch("E:\\top\\c\\*", 0, FilNameKind)), Texts({"other"}));
    // Stopped, they are joined: none is left.
    StopSearchHelpers();
    EXPECT_EQ(CountNamedThreads("readahead").count, 0);
}

// --- Search levels ---------------------------------------------------------

TEST(SearchLevels, GrowByOneThenFourAndKeepOneSearchPerLevel)
{
    TempDir tree;
    ScanDrives drives(tree, "");
    for (const char* name : {"1", "2", "3"})
        WriteHostFile(tree / "e/top/" + name, "");
    WriteHostFile(tree / "e/low/x", "");
    ResetSearchLevels(); // whatever ran before in this process

    FindRec record;
    // Slots are created by FindFirst, not in advance: the count goes from 0 to 1 with the first
    // search, then grows by four at a time.
    EXPECT_EQ(SearchLevels.slotCount, 0);
    ASSERT_EQ(FindFirst("E:\\top\\*", 0, &record), FindOk);
    EXPECT_STREQ(record.name, "1");
    EXPECT_EQ(SearchLevels.slotCount, 1);

    // A descent in the middle of a search, then the search goes on.
    FindLevelPush();
    EXPECT_EQ(SearchLevels.current, 1);
    // Going down a level moves the index alone; the slot for it appears when a search starts
    // there.
    EXPECT_EQ(SearchLevels.slotCount, 1);
    ASSERT_EQ(FindFirst("E:\\low\\*", 0, &record), FindOk);
    EXPECT_EQ(SearchLevels.slotCount, 5);
    EXPECT_STREQ(record.name, "x");
    EXPECT_EQ(FindNext(&record), FindEnd);
    // Reading to the end closes the level's search, so the next call reports FindNoSearch instead
    // of FindEnd again. This differs from DosFindNext, which keeps reporting the end.
    EXPECT_EQ(FindNext(&record), FindNoSearch);
    FindLevelPop();
    EXPECT_EQ(SearchLevels.current, 0);
    // The outer search resumes after "1", untouched by the search that ran to its end one level
    // below.
    ASSERT_EQ(FindNext(&record), FindOk);
    EXPECT_STREQ(record.name, "2");

    for (int level = 1; level <= 5; ++level) {
        FindLevelPush();
        ASSERT_EQ(FindFirst("E:\\low\\x", 0, &record), FindOk);
        // Five slots serve levels 0 to 4. Level 5 needs a sixth, so the table grows by four to 9.
        EXPECT_EQ(SearchLevels.slotCount, level < 5 ? 5 : 9) << level;
    }
    // These searches were never read to their end, so going up has to close them.
    for (int level = 5; level >= 1; --level)
        FindLevelPop();
    EXPECT_EQ(SearchLevels.current, 0);
    // The table was enlarged while this search was open; its handle must have survived that.
    ASSERT_EQ(FindNext(&record), FindOk);
    EXPECT_STREQ(record.name, "3");

    // Popping level 0 closes its search and stays at level 0.
    uint32_t handle = SearchLevels.handles[0];
    FindLevelPop();
    EXPECT_EQ(SearchLevels.current, 0);
    FileFindBuf3 entry;
    uint32_t count = 1;
    // Uses the saved handle directly, since asking through FindNext would show only that the level
    // has no search, not that the handle was closed.
    EXPECT_EQ(DosFindNext(handle, &entry, sizeof entry, &count), ErrorInvalidHandle);
}

TEST(SearchLevels, FindFirstClosesTheSearchLeftOpenAtItsLevel)
{
    TempDir tree;
    ScanDrives drives(tree, "");
    WriteHostFile(tree / "e/1", "");
    WriteHostFile(tree / "e/2", "");
    ResetSearchLevels(); // whatever ran before in this process
    FindRec record;
    ASSERT_EQ(FindFirst("E:\\*", 0, &record), FindOk);
    uint32_t left = SearchLevels.handles[0];
    ASSERT_EQ(FindFirst("E:\\2", 0, &record), FindOk);
    // The freed handle is the one taken again; an unclosed search would
    // have kept it and made the new one take another.
    EXPECT_EQ(SearchLevels.handles[0], left);
    EXPECT_STREQ(record.name, "2");
    // The literal spec has a single entry. Had the old search over E:\* still been current, its
    // next entry would have come back here.
    EXPECT_EQ(FindNext(&record), FindEnd);
}

TEST(SearchLevels, RecordIsWrittenOnlyOnSuccessAndZeroFilledAfterTheName)
{
    TempDir tree;
    ScanDrives drives(tree, "");
    const std::string longName(255, 'n');
    WriteHostFile(tree / "e/" + longName, "abc");
    WriteHostFile(tree / "e/b", "");
    ResetSearchLevels(); // whatever ran before in this process

    FindRec record;
    // A recognisable fill, so that any byte written by the failing call shows up in the loop
    // below.
    memset(&record, 0xAA, sizeof record);
    EXPECT_EQ(FindFirst("E:\\nothing*", 0, &record), FindEnd);
    for (size_t i = 0; i < sizeof record; ++i)
        ASSERT_EQ(reinterpret_cast<unsigned char*>(&record)[i], 0xAA) << i;
    // A first call that finds nothing leaves no search open at its level.
    EXPECT_EQ(FindNext(&record), FindNoSearch);

    ASSERT_EQ(FindFirst("E:\\*", 0, &record), FindOk);
    EXPECT_EQ(record.name, std::string("b"));
    // Starts after the one-letter name and covers the rest of the field, so no fill byte or
    // earlier name may remain behind it.
    for (size_t i = 1; i < sizeof record.name; ++i)
        ASSERT_EQ(record.name[i], 0) << i;
    ASSERT_EQ(FindNext(&record), FindOk);
    // The longest name Linux file systems commonly allow, 255 bytes, must arrive uncut with zeros
    // after it.
    EXPECT_EQ(record.name, longName);
    EXPECT_EQ(record.name[256], 0);
    EXPECT_EQ(record.fileSize, 0u); // the scanner does not ask for it
    EXPECT_EQ(record.attributes, FileArchived);
    EXPECT_EQ(FindNext(&record), FindEnd);
    EXPECT_EQ(FindNext(&record), FindNoSearch);
}

// A spec that resolves to a drive's root gets a made-up entry whatever the mask, even when it gets
// there through ".." or as the current directory. A spec that merely finds nothing still ends with
// FindEnd.
TEST(SearchLevels, DriveRootGetsAMadeUpEntry)
{
    TempDir tree;
    // F: starts in its DATA directory, so "F:" and "F:\" mean different places, whereas E: starts
    // at its root.
    ScanDrives drives(tree, "", ";F=" + (tree / "f") + ";F:\\DATA");
    MakeHostDirs(tree / "e/SRC");
    MakeHostDirs(tree / "f/DATA");
    ResetSearchLevels(); // whatever ran before in this process

    const struct {
        const char* spec;
        uint16_t mask;
        int result;
    } cases[] = {
        {"E:\\", 0, FindOk},
        {"e:/", 0, FindOk},
        {"\\", 0, FindOk},
        {"/", 0x37, FindOk},
        {"E:", 0, FindOk},
        {".", 0, FindOk},
        {"E:\\SRC\\..", 0, FindOk},
        {"E:\\SRC\\..", 0x37, FindOk},
        {"D:\\", 0x37, FindOk},
        {"F:\\", 0, FindOk},
        {"F:", 0, FindEnd},      // F:'s current directory is no root
        {"Q:\\", 0, FindEnd},    // no such drive
        {"E:\\SRC", 0, FindEnd}, // a directory, but no root
        {"E:\\nope\\..\\x", 0, FindEnd},
        {"E:\\*", 0, FindEnd},
    };
    for (const auto& c : cases) {
        FindRec record;
        // Filled so that the zeros checked below must have been written by the call.
        memset(&record, 0xAA, sizeof record);
        int result = FindFirstOrRoot(c.spec, c.mask, &record);
        EXPECT_EQ(result, c.result) << c.spec;
        if (result != FindOk) continue;
        EXPECT_EQ(record.attributes, RootEntryAttributes) << c.spec;
        // 0x21 is (1 << 5) | 1: year 0, month 1, day 1, the earliest packed date, 1 January 1980.
        EXPECT_EQ(record.lastWriteDate, 0x21u) << c.spec;
        EXPECT_EQ(record.lastWriteTime, 0u) << c.spec;
        EXPECT_EQ(record.fileSize, 0u) << c.spec;
        for (size_t i = 0; i < sizeof record.name; ++i)
            ASSERT_EQ(record.name[i], 0) << c.spec;
        // The made-up entry has no search behind it, so a caller asking for more gets
        // FindNoSearch, not FindEnd.
        EXPECT_EQ(FindNext(&record), FindNoSearch) << c.spec;
    }

    // A real entry comes first when there is one.
    FindRec record;
    // The same spec gave FindEnd with mask 0 in the table; with FileDirectory the real entry is
    // found, and it carries its name where the made-up one has none.
    ASSERT_EQ(FindFirstOrRoot("E:\\SRC", FileDirectory, &record), FindOk);
    EXPECT_STREQ(record.name, "SRC");
    EXPECT_EQ(record.attributes, FileDirectory);
}

} // namespace
