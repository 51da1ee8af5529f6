// What a finished run wrote is on the device when the prompt comes back: a
// small ext4 image on a loop device, its journal committed only every ten
// minutes, is cut off as by a power loss (EXT4_IOC_SHUTDOWN without a log
// flush) right after the run, then mounted again. Skips where loop devices
// or mounting are not available.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e.h"
#include "tests/fixture.h"

namespace {

// From the kernel's ext4 header, which is not installed.
constexpr unsigned long Ext4IocShutdown = _IOR('X', 125, uint32_t);
constexpr uint32_t Ext4GoingNoLogFlush = 2;

constexpr int64_t Then = 1600000000;

bool Shell(const std::string& command)
{
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// An ext4 image mounted through a loop device, with a journal commit
// interval long enough that nothing reaches the disk unless flushed.
class Ext4Image {
public:
    Ext4Image(const std::string& image, const std::string& dir) : image_(image), dir_(dir) {}
    ~Ext4Image()
    {
        if (IsMounted()) umount2(dir_.c_str(), MNT_DETACH);
    }
    Ext4Image(const Ext4Image&) = delete;
    Ext4Image& operator=(const Ext4Image&) = delete;

    // "" when made and mounted; else why not.
    std::string Make()
    {
        if (geteuid() != 0) return "not root: no loop device can be mounted";
        if (!Shell("command -v mkfs.ext4 || test -x /sbin/mkfs.ext4"))
            return "mkfs.ext4 is not installed (Debian: e2fsprogs)";
        if (!Shell("truncate -s 32M " + image_) || !Shell("mkfs.ext4 -q -F " + image_))
            return "the image can not be made";
        MakeHostDirs(dir_);
        return Mount() ? "" : "an ext4 image can not be mounted from a loop device here";
    }

    // A loop device another test took meanwhile fails a mount: tried again.
    bool Mount()
    {
        for (int attempt = 0; attempt < 5 && !IsMounted(); ++attempt) {
            if (attempt > 0) usleep(200000);
            Shell("mount -t ext4 -o loop,commit=600 " + image_ + " " + dir_);
        }
        return IsMounted();
    }

    // The power goes: what the journal did not commit is lost. Then the
    // image is mounted again, its journal replayed.
    void CutAndRemount()
    {
        int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        uint32_t flags = Ext4GoingNoLogFlush;
        ASSERT_EQ(ioctl(fd, Ext4IocShutdown, &flags), 0);
        close(fd);
        ASSERT_EQ(umount2(dir_.c_str(), 0), 0);
        ASSERT_TRUE(Mount());
    }

private:
    // Told by the mount itself, whatever mount(8) said.
    bool IsMounted() const
    {
        struct stat here, parent;
        return stat(dir_.c_str(), &here) == 0 && stat((dir_ + "/..").c_str(), &parent) == 0 &&
               here.st_dev != parent.st_dev;
    }

    std::string image_;
    std::string dir_;
};

struct CutCase {
    const char* name;
    int files;           // a few are flushed one by one, more by their file system
    const char* workers; // "" the default
};

void PrintTo(const CutCase& c, std::ostream* os)
{
    *os << c.name;
}

class PowerCut : public ::testing::TestWithParam<CutCase> {};

// Every file a finished run created, and then every one it replaced, holds
// its content after the cut, with its time; before, they were missing or
// empty.
TEST_P(PowerCut, FinishedRunLeavesEveryFileOnTheDevice)
{
    TempDir dir;
    Ext4Image disk(dir / "image", dir / "disk");
    std::string why = disk.Make();
    if (!why.empty()) GTEST_SKIP() << why;
    const CutCase& c = GetParam();
    auto name = [](int i) {
        return (i % 2 ? "sub/" : "") + std::string("file") + std::to_string(i) + ".txt";
    };
    auto writeSources = [&](const std::string& fill, int64_t when) {
        for (int i = 0; i < c.files; ++i)
            WriteHostFile(dir / ("src/" + name(i)), fill + std::to_string(i) + "\n", when, 0644);
    };
    RunSpec spec;
    spec.args = {"-r", "-R", "-m", "E:\\*", "D:\\"};
    if (c.workers[0]) spec.args.insert(spec.args.begin(), c.workers);
    spec.drives = "E=" + (dir / "src") + ";D=" + (dir / "disk");

    int64_t when = Then;
    for (const char* fill : {"first ", "second, longer "}) {
        SCOPED_TRACE(fill);
        writeSources(fill, when);
        RunResult r = RunTresyn(spec);
        ASSERT_EQ(r.status, 0) << r.console;
        disk.CutAndRemount();
        if (HasFatalFailure()) return;
        for (int i = 0; i < c.files; ++i) {
            SCOPED_TRACE(name(i));
            EXPECT_EQ(ReadHostFile(dir / ("disk/" + name(i))), fill + std::to_string(i) + "\n");
            EXPECT_EQ(HostMtime(dir / ("disk/" + name(i))), when);
        }
        when += 100;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ext4, PowerCut,
    ::testing::Values(CutCase{"FewFiles", 3, ""}, CutCase{"FewFilesOneThread", 3, "-j1"},
                      CutCase{"ManyFiles", 40, ""}, CutCase{"ManyFilesOneThread", 40, "-j1"}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// A run ended by q, or by a fatal error (a source root that can not be
// placed, met after the first group was copied), leaves what it copied
// before on the device too.
TEST(PowerCutEnds, QuitAndFatalErrorLeaveWhatWasCopiedOnTheDevice)
{
    struct EndCase {
        const char* name;
        std::vector<std::string> args;
        const char* input;
        int status;
        const char* copied; // made before the end
        const char* notMade;
    };
    const EndCase cases[] = {
        {"q", {"-p", "-r", "-R", "-m", "E:\\*", "D:\\"}, "yq", 0, "b.txt", "sub/a.txt"},
        {"fatal", {"-C", "-m", "E:\\sub\\*", "E:\\*", "D:\\"}, "", 254, "sub/a.txt", "b.txt"},
    };
    for (const EndCase& c : cases) {
        for (const char* workers : {"", "-j1"}) {
            SCOPED_TRACE(std::string(c.name) + " " + workers);
            TempDir dir;
            Ext4Image disk(dir / "image", dir / "disk");
            std::string why = disk.Make();
            if (!why.empty()) GTEST_SKIP() << why;
            WriteHostFile(dir / "src/sub/a.txt", "alpha\n", Then, 0644);
            WriteHostFile(dir / "src/b.txt", "beta\n", Then, 0644);
            RunSpec spec;
            spec.args = c.args;
            if (workers[0]) spec.args.insert(spec.args.begin(), workers);
            spec.drives = "E=" + (dir / "src") + ";D=" + (dir / "disk");
            spec.input = c.input;
            RunResult r = RunTresyn(spec);
            ASSERT_EQ(r.status, c.status) << r.console;
            disk.CutAndRemount();
            if (HasFatalFailure()) return;
            EXPECT_EQ(ReadHostFile(dir / ("disk/" + std::string(c.copied))),
                      ReadHostFile(dir / ("src/" + std::string(c.copied))));
            EXPECT_FALSE(HostExists(dir / ("disk/" + std::string(c.notMade))));
        }
    }
}

// A flush that fails is reported as a write that failed, and the run ends
// with status 1: the files may not be on the device.
TEST(FlushReport, FailedFlushIsReportedWithStatusOne)
{
    for (const char* workers : {"-j1", "-j4"}) {
        SCOPED_TRACE(workers);
        TempDir dir;
        WriteHostFile(dir / "src/a.txt", "alpha\n", Then, 0644);
        RunSpec spec;
        spec.hooked = true;
        spec.args = {"--fail", "FlushWrite", "1", "5", workers, "E:\\*", "D:\\"};
        spec.drives = "E=" + (dir / "src") + ";D=" + (dir / "dst");
        MakeHostDirs(dir / "dst");
        RunResult r = RunTresyn(spec);
        EXPECT_EQ(r.status, 1) << r.console;
        EXPECT_EQ(r.console,
                  "E:\\a.txt ==> D:\\a.txt created\n"
                  "Can not flush D:\\.\n"
                  "The device failed while the file was written.\n");
        EXPECT_EQ(ReadHostFile(dir / "dst/a.txt"), "alpha\n");
    }
}

} // namespace
