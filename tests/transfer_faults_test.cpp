// Every failure branch of the transfer and the comparison, end to end: the
// hooked binary makes one platform call of the copy phase fail, and each row
// says what the console shows, which files are left and how the run ends.
#include <cerrno>
#include <cstring>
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
// A failed read's reason, as the copy service tells it.
const std::string ReadFault = "The device failed while the file was read.\n";

} // namespace

TEST(TransferFaults, EveryFailureBranch)
{
    const Row rows[] = {
        // The destination's status is read first (for a new file its
        // absence), then the source's, on the file opened for the copy.
        {"source status",
         {},
         {NewA},
         {},
         {},
         {{"GetFileStatus", 2, EACCES}},
         "E:\\s\\a.txt\nCan not stat E:\\s\\a.txt. " + Eacces + "\n",
         {},
         1},
        {"destination status",
         {},
         {NewA},
         {OldA},
         {},
         {{"GetFileStatus", 1, EIO}},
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
         Line + "\nCan not read E:\\s\\a.txt.\n" + ReadFault,
         {SameA},
         1},
        {"compare, destination read",
         {"-c", "-z"},
         {SameA},
         {SameA},
         {},
         {{"ReadFile", 2, EIO}},
         Line + "\nCan not read D:\\b\\a.txt.\n" + ReadFault,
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

// A copy service's step that fails with an error that has no text of its own
// (ECONNABORTED is what a dying FUSE server gives the call in flight) is told
// by the system's text for it and its number, never as a failure the system
// did not name; a create refused with "no such file" where names are never
// refused so is the directory's fault, not the name's. A new file and a
// replaced one, with the workers as on one thread; every call of the step
// fails, as it does when the server is gone, so the walker meets it again
// after a worker's try. Nothing is left but the old destination.
TEST(TransferFaults, AReasonWithoutATextIsToldByItsNumber)
{
    const char* const steps[] = {"CreateCopy", "WriteCopy", "FlushCopy", "PlaceCopy"};
    const struct {
        int err;
        const char* reason;
    } errors[] = {
        {ECONNABORTED, "Software caused connection abort (103).\n"},
        {ECONNRESET, "Connection reset by peer (104).\n"},
        {EREMOTEIO, "Remote I/O error (121).\n"},
        {ENOLINK, "Link has been severed (67).\n"},
    };
    struct Case {
        const char* step;
        int err;
        std::string reason;
    };
    std::vector<Case> cases;
    for (const char* step : steps)
        for (const auto& e : errors)
            cases.push_back({step, e.err, e.reason});
    cases.push_back({"CreateCopy", ENOENT, "A directory on the way to the file does not exist.\n"});
    for (const Case& c : cases) {
        for (const char* jobs : {"1", "8"}) {
            SCOPED_TRACE(std::string(c.step) + " " + strerror(c.err) + " -j " + jobs);
            TempDir tmp;
            WriteHostFile(tmp / "e/s/a.txt", "new a", Then);
            WriteHostFile(tmp / "e/s/b.txt", "new b", Then);
            WriteHostFile(tmp / "d/b/b.txt", "old", Older);
            RunSpec spec;
            spec.hooked = true;
            spec.args = {"--fail-from", c.step,     "1",      std::to_string(c.err), "-j", jobs,
                         "-F",          "E:\\s\\*", "D:\\b\\"};
            spec.drives = "E=" + (tmp / "e") + ";D=" + (tmp / "d");
            RunResult r = RunTresyn(spec);
            EXPECT_EQ(r.console,
                      "E:\\s\\a.txt ==> D:\\b\\a.txt\nCan not copy D:\\b\\a.txt.\n" + c.reason +
                          "E:\\s\\b.txt ==> D:\\b\\b.txt\nCan not copy D:\\b\\b.txt.\n" + c.reason);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(ListHostTree(tmp / "d/b"), std::vector<std::string>{"b.txt"});
            EXPECT_EQ(ReadHostFile(tmp / "d/b/b.txt"), "old");
            EXPECT_EQ(HostMtime(tmp / "d/b/b.txt"), Older);
        }
    }
}
