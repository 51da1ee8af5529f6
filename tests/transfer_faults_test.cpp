// Every failure branch of the transfer and the comparison, end to end: the
// hooked binary makes one platform call of the copy phase fail, and each row
// says what the console shows, which files are left and how the run ends.
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/libc.h"
#include "platform/os.h"
#include "tests/e2e.h"
#include "tests/fixture.h"

namespace {

constexpr int64_t Then = 1600000000;
constexpr int64_t Older = Then - 3600;

struct HostFile {
    std::string rel;
    std::string content;
    int64_t mtime = Then;
    mode_t mode = 0644;
};

// The n-th call of the copy phase (counted from its start) fails with err.
struct Failing {
    const char* call; // a FaultCall name: "GetFileStatus", "DosCopy", ...
    long n;
    int err;
};

struct Row {
    const char* name;
    std::vector<std::string> switches; // with -F, before E:\s\a.txt D:\b\ .
    std::vector<HostFile> src;         // under E:\s
    std::vector<HostFile> dest;        // under D:\b (made, even empty)
    std::vector<KeyStep> keys;
    std::vector<Failing> failing;
    std::string console;
    std::vector<HostFile> after; // everything under D:\b afterwards
    int status;
};

const std::string Line = "E:\\s\\a.txt ==> D:\\b\\a.txt";
const HostFile NewA = {"a.txt", "new a"};
const HostFile OldA = {"a.txt", "old", Older};
const HostFile SameA = {"a.txt", "same"};
const HostFile ReadOnlyA = {"a.txt", "new a", Then, 0444};

// The platform's own texts for the errors used below.
const std::string Eio = "Input/output error (5).";
const std::string Eacces = "Permission denied (13).";

} // namespace

TEST(TransferFaults, EveryFailureBranch)
{
    const Row rows[] = {
        {"source status",
         {},
         {NewA},
         {},
         {},
         {{"GetFileStatus", 1, EACCES}},
         "E:\\s\\a.txt\nCan not stat E:\\s\\a.txt. " + Eacces + "\n",
         {},
         1},
        {"destination status",
         {},
         {NewA},
         {OldA},
         {},
         {{"GetFileStatus", 2, EIO}},
         Line + "\nCan not stat D:\\b\\a.txt. " + Eio + "\n",
         {OldA},
         1},
        {"directories",
         {"-m"},
         {NewA},
         {},
         {},
         // The first call makes m alone, and fails as n is missing; the
         // third makes n on the way down.
         {{"MakeDirectory", 3, ENOENT}},
         "E:\\s\\a.txt ==> D:\\b\\n\\m\\a.txt\n"
         "Can not mkdir D:\\b\\n\\m\\a.txt. No such file or directory (2).\n",
         {},
         1},
        {"read-only state of a copy over a read-only destination, under -x",
         {"-x"},
         {NewA},
         {{"a.txt", "old", Older, 0444}},
         {},
         {{"SetFileMode", 1, EPERM}},
         Line + "\nCan not chmod D:\\b\\a.txt. Operation not permitted (1).\n",
         {{"a.txt", "old", Older, 0444}},
         1},
        {"read-only state of a copy over a read-only destination, after a y",
         {},
         {NewA},
         {{"a.txt", "old", Older, 0444}},
         {{"(y/n/q) ? ", "y"}},
         {{"SetFileMode", 1, EPERM}},
         Line + " Read/only, overwrite (y/n/q) ? y\n"
                "Can not chmod D:\\b\\a.txt. Operation not permitted (1).\n",
         {{"a.txt", "old", Older, 0444}},
         1},
        {"copy, disk full",
         {},
         {NewA},
         {OldA},
         {},
         {{"DosCopy", 1, static_cast<int>(ErrorDiskFull)}},
         Line + "\nCan not copy D:\\b\\a.txt.\nThere is not enough room left on the disk.\n",
         {OldA},
         1},
        {"copy, other failure",
         {},
         {NewA},
         {},
         {},
         {{"DosCopy", 1, static_cast<int>(ErrorSharingViolation)}},
         Line + "\nCan not copy D:\\b\\a.txt.\n"
                "The file is busy: another process is using or changing it.\n",
         {},
         1},
        // The time and the read-only state are set on the copy before it
        // takes the destination's name: when they fail, nothing needs
        // removing, and an old destination is there as it was.
        {"read-only state on the copy",
         {},
         {ReadOnlyA},
         {},
         {},
         {{"SetFileMode", 1, EIO}},
         Line + "\nCan not chmod D:\\b\\a.txt. " + Eio + "\n",
         {},
         1},
        {"time",
         {},
         {NewA},
         {},
         {},
         {{"SetFileTimes", 1, EIO}},
         Line + "\nCan not utime D:\\b\\a.txt. " + Eio + "\n",
         {},
         1},
        {"time, over an old destination",
         {},
         {NewA},
         {OldA},
         {},
         {{"SetFileTimes", 1, EIO}},
         Line + "\nCan not utime D:\\b\\a.txt. " + Eio + "\n",
         {OldA},
         1},
        {"compare, source open",
         {"-c"},
         {SameA},
         {SameA},
         {},
         {{"OpenForRead", 1, EACCES}},
         Line + "\nCan not open E:\\s\\a.txt. " + Eacces + "\n",
         {SameA},
         1},
        {"compare, destination open",
         {"-c", "-z"},
         {SameA},
         {SameA},
         {},
         {{"OpenForRead", 2, EACCES}},
         Line + "\nCan not open D:\\b\\a.txt. " + Eacces + "\n",
         {SameA},
         1},
        {"compare, source read",
         {"-c", "-z"},
         {SameA},
         {SameA},
         {},
         {{"ReadFile", 1, EIO}},
         Line + "\nCan not read E:\\s\\a.txt. " + Eio + "\n",
         {SameA},
         1},
        {"compare, destination read",
         {"-c", "-z"},
         {SameA},
         {SameA},
         {},
         {{"ReadFile", 2, EIO}},
         Line + "\nCan not read D:\\b\\a.txt. " + Eio + "\n",
         {SameA},
         1},
        {"compare, source close",
         {"-c"},
         {SameA},
         {SameA},
         {},
         {{"CloseFile", 1, EIO}},
         Line + "\nCan not close E:\\s\\a.txt. " + Eio + "\n",
         {SameA},
         1},
        {"compare, destination close",
         {"-c"},
         {SameA},
         {SameA},
         {},
         {{"CloseFile", 2, EIO}},
         Line + "\nCan not close D:\\b\\a.txt. " + Eio + "\n",
         {SameA},
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir tmp;
        MakeHostDirs(tmp / "d/b");
        for (const HostFile& f : row.src)
            WriteHostFile(tmp / ("e/s/" + f.rel), f.content, f.mtime, f.mode);
        for (const HostFile& f : row.dest)
            WriteHostFile(tmp / ("d/b/" + f.rel), f.content, f.mtime, f.mode);

        RunSpec spec;
        spec.hooked = true;
        for (const Failing& f : row.failing)
            spec.args.insert(spec.args.end(),
                             {"--fail", f.call, std::to_string(f.n), std::to_string(f.err)});
        spec.args.push_back("-F");
        spec.args.insert(spec.args.end(), row.switches.begin(), row.switches.end());
        bool ownDir = std::string(row.name) == "directories";
        spec.args.insert(spec.args.end(), {"E:\\s\\a.txt", ownDir ? "D:\\b\\n\\m\\" : "D:\\b\\"});
        spec.drives = "C=;E=" + (tmp / "e") + ";D=" + (tmp / "d");
        spec.cwd = tmp / "d";
        spec.keys = row.keys;
        RunResult r = RunTresyn(spec);

        EXPECT_EQ(r.console, row.console);
        EXPECT_EQ(r.status, row.status);
        EXPECT_TRUE(r.keysMatched);
        std::vector<std::string> names;
        for (const HostFile& f : row.after)
            names.push_back(f.rel);
        EXPECT_EQ(ListHostTree(tmp / "d/b"), names);
        for (const HostFile& f : row.after) {
            EXPECT_EQ(ReadHostFile(tmp / ("d/b/" + f.rel)), f.content);
            if (f.mtime >= 0) {
                EXPECT_EQ(HostMtime(tmp / ("d/b/" + f.rel)), f.mtime);
            }
            EXPECT_EQ(HostMode(tmp / ("d/b/" + f.rel)), f.mode);
        }
    }
}
