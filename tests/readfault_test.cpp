// A device that fails a read part of the way into a file, as a failing disk
// does: a btrfs image one of whose data blocks no longer matches its
// checksum, so a read gets the blocks before it (a read that returns fewer
// bytes than asked) and then EIO. The comparison under -c meets it on the
// source and on the destination, on the walker and on the workers. Skips
// where it can not be root, mkfs.btrfs is missing or no loop mount can be
// made.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "copy/compare.h"
#include "copy/decide.h"
#include "tests/e2e.h"
#include "tests/fixture.h"

namespace {

constexpr int64_t Then = 1600000000;
constexpr size_t FileSize = 64 * 1024;
// The block that fails: the third of 4 KiB, so the comparison's first
// chunks (512, 1,024, 2,048 and 4,096 bytes) are read whole and the next
// one comes back short before the failure.
constexpr size_t BadOffset = 10000;

// FileSize bytes of ten-byte records "<tag>%07d", each unique in the image.
std::string Records(const char* tag)
{
    std::string text;
    char record[16];
    for (int i = 0; text.size() < FileSize; ++i) {
        snprintf(record, sizeof record, "%s%07d", tag, i);
        text += record;
    }
    text.resize(FileSize);
    return text;
}

// A btrfs image mounted on dir/img (image E\ holds a failing source, G\ a
// failing destination), beside plain directories on the test's own file
// system: D\ the source's good destination, F\ the destination's good
// source. Each pair has the same time and size. Equal files come before
// the failing one on either side, so the workers are busy when they reach
// it.
class FailingRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to mount an image";
        if (RunCommand("command -v mkfs.btrfs").status != 0)
            GTEST_SKIP() << "mkfs.btrfs is not installed (Debian: btrfs-progs)";
        image_ = dir / "image";
        mount_ = dir / "img";
        MakeHostDirs(mount_);
        CommandResult made = RunCommand("truncate -s 128M " + Quote(image_) + " && mkfs.btrfs -q " +
                                        Quote(image_) + " >/dev/null 2>&1");
        if (made.status != 0) GTEST_SKIP() << "mkfs.btrfs failed: " << made.output;
        if (!Mount()) GTEST_SKIP() << "no loop mount can be made here";
        for (const std::string& name : Before()) {
            for (const std::string& at : {mount_ + "/e/", dir / "d/", dir / "f/", mount_ + "/g/"})
                WriteHostFile(at + name, name + "\n", Then);
        }
        WriteHostFile(mount_ + "/e/bad", Src, Then);
        WriteHostFile(dir / "d/bad", Src, Then);
        WriteHostFile(dir / "f/mirror", Dest, Then);
        WriteHostFile(mount_ + "/g/mirror", Dest, Then);
        // Written out by the unmount; then one block of each file on the
        // image is spoiled, and the mount finds its checksum wrong.
        ASSERT_TRUE(Unmount());
        ASSERT_TRUE(Spoil("SRC"));
        ASSERT_TRUE(Spoil("DST"));
        ASSERT_TRUE(Mount());
    }

    void TearDown() override
    {
        if (mounted_ && !Unmount()) RunCommand("umount -l " + Quote(mount_));
    }

    // The names of the equal files before the failing one.
    static std::vector<std::string> Before()
    {
        std::vector<std::string> names;
        char name[8];
        for (int i = 0; i < EqualFiles; ++i) {
            snprintf(name, sizeof name, "a%02d", i);
            names.push_back(name);
        }
        return names;
    }

    // Their lines, from drive from to drive to.
    static std::string OkLines(char from, char to)
    {
        std::string lines;
        for (const std::string& name : Before())
            lines += std::string(1, from) + ":\\" + name + " ==> " + to + ":\\" + name + " OK\n";
        return lines;
    }

    static constexpr int EqualFiles = 40;

    std::string Drives() const
    {
        return "E=" + mount_ + "/e;D=" + (dir / "d") + ";F=" + (dir / "f") + ";G=" + mount_ + "/g";
    }

    const std::string Src = Records("SRC");
    const std::string Dest = Records("DST");
    TempDir dir;

private:
    bool Mount()
    {
        mounted_ = RunCommand("mount -o loop " + Quote(image_) + " " + Quote(mount_)).status == 0;
        return mounted_;
    }

    bool Unmount()
    {
        if (RunCommand("umount " + Quote(mount_)).status != 0) return false;
        mounted_ = false;
        return true;
    }

    // Overwrites the record at BadOffset of the file made of tag's records,
    // found in the image by its bytes.
    bool Spoil(const char* tag)
    {
        std::string record = Records(tag).substr(BadOffset, 10);
        FILE* f = fopen(image_.c_str(), "r+b");
        if (!f) return false;
        std::vector<char> chunk(1 << 20);
        long base = 0;
        long found = -1;
        // Chunks overlap by a record, so none is missed at a border.
        while (found < 0) {
            if (fseek(f, base, SEEK_SET) != 0) break;
            size_t n = fread(chunk.data(), 1, chunk.size(), f);
            if (n < record.size()) break;
            std::string_view view(chunk.data(), n);
            size_t at = view.find(record);
            if (at != std::string_view::npos) found = base + static_cast<long>(at);
            base += static_cast<long>(n - record.size());
        }
        bool spoiled =
            found >= 0 && fseek(f, found, SEEK_SET) == 0 && fwrite("##########", 1, 10, f) == 10;
        return fclose(f) == 0 && spoiled;
    }

    std::string image_;
    std::string mount_;
    bool mounted_ = false;
};

// The comparison's failed read is reported as a copy's failed read is, with
// the device's reason; it is never taken for a difference (no question, no
// copy under -z) nor a match (no " OK", no status 0 under -k or -l), with
// the workers as on one thread, whichever file's read fails.
TEST_F(FailingRead, AFailedReadDuringTheComparisonIsReportedAndNothingIsCopied)
{
    struct Side {
        const char* name;
        const char* source;
        const char* dest;
        std::string line;
        std::string destHost;
    } sides[] = {
        {"source", "E:\\*", "D:\\",
         OkLines('E', 'D') +
             "E:\\bad ==> D:\\bad\nCan not read E:\\bad.\nThe device failed while the file was "
             "read.\n",
         dir / "d/bad"},
        {"destination", "F:\\*", "G:\\",
         OkLines('F', 'G') + "F:\\mirror ==> G:\\mirror\nCan not read G:\\mirror.\n"
                             "The device failed while the file was read.\n",
         dir / "img/g/mirror"},
    };
    const std::vector<std::vector<std::string>> switchSets = {
        {"-c"}, {"-c", "-k"}, {"-c", "-z"}, {"-l", "-c"}};
    for (const Side& side : sides) {
        struct stat before;
        ASSERT_EQ(stat(side.destHost.c_str(), &before), 0);
        for (const std::vector<std::string>& switches : switchSets) {
            for (bool oneThread : {true, false}) {
                std::string name = std::string(side.name);
                for (const std::string& s : switches)
                    name += " " + s;
                SCOPED_TRACE(name + (oneThread ? " -j 1" : " default"));
                RunSpec spec;
                if (oneThread) spec.args = {"-j", "1"};
                spec.args.insert(spec.args.end(), switches.begin(), switches.end());
                spec.args.insert(spec.args.end(), {side.source, side.dest});
                spec.drives = Drives();
                RunResult r = RunTresyn(spec);
                EXPECT_EQ(r.status, 1);
                if (switches[0] == "-l") {
                    // The summary follows, its time as it came.
                    EXPECT_EQ(r.console.substr(0, side.line.size()), side.line);
                    std::string summary = "List only: 0 created, 0 copied, " +
                                          std::to_string(EqualFiles) + " OK, 1 failed,";
                    EXPECT_EQ(r.console.substr(side.line.size(), summary.size()), summary);
                } else {
                    EXPECT_EQ(r.console, side.line);
                }
                // The destination is the file it was, untouched.
                struct stat after;
                ASSERT_EQ(stat(side.destHost.c_str(), &after), 0);
                EXPECT_EQ(after.st_ino, before.st_ino);
                EXPECT_EQ(HostMtime(side.destHost), Then);
            }
        }
    }
    EXPECT_EQ(ReadHostFile(dir / "d/bad"), Src);
}

// A worker's comparison that meets the failing read gives no answer: it is
// neither a difference nor a match, so the walker compares again and
// reports.
TEST_F(FailingRead, AWorkersComparisonThatFailsGivesNoAnswer)
{
    EXPECT_EQ(
        CompareQuietly(("C:" + (dir / "img/e/bad")).c_str(), ("C:" + (dir / "d/bad")).c_str()),
        CompareFailed);
    EXPECT_EQ(CompareQuietly(("C:" + (dir / "f/mirror")).c_str(),
                             ("C:" + (dir / "img/g/mirror")).c_str()),
              CompareFailed);
}

} // namespace
