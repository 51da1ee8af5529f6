// Destinations on removable media: FAT, exFAT and NTFS images mounted
// through FUSE, and a tmpfs remounted read-only. Each test skips, saying
// why, where FUSE, loop devices, mounting or the tools are missing.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e.h"
#include "tests/fixture.h"

namespace {

constexpr long FuseMagic = 0x65735546;
constexpr long MsdosMagic = 0x4d44;
constexpr int64_t Then = 1600000001; // an odd second, which FAT can not keep

// Runs a shell command quietly; true when it exits with 0.
bool Shell(const std::string& command)
{
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool HaveTool(const char* tool)
{
    return Shell(std::string("command -v ") + tool);
}

// True when dir is the root of a mount of its own.
bool IsMountPoint(const std::string& dir)
{
    struct stat here, parent;
    return stat(dir.c_str(), &here) == 0 && stat((dir + "/..").c_str(), &parent) == 0 &&
           here.st_dev != parent.st_dev;
}

// FsVfat: FAT through the kernel, on a loop device.
enum FsKind { FsFat, FsExfat, FsNtfs, FsVfat };

const char* KindName(FsKind kind)
{
    const char* names[] = {"FAT", "exFAT", "NTFS", "vfat"};
    return names[kind];
}

// An image of 64 MiB with a file system, mounted through FUSE (or, for
// FsVfat, the kernel) on a directory; unmounted, and its loop device let
// go, on every way out.
class MountedImage {
public:
    MountedImage(const std::string& image, const std::string& dir) : image_(image), dir_(dir) {}
    ~MountedImage() { Unmount(); }
    MountedImage(const MountedImage&) = delete;
    MountedImage& operator=(const MountedImage&) = delete;

    // "" when mounted; else why it could not be.
    std::string Mount(FsKind kind)
    {
        const char* needs[4][3] = {{"mkfs.vfat", "fusefat", nullptr},
                                   {"mkfs.exfat", "mount.exfat-fuse", "losetup"},
                                   {"mkntfs", "ntfs-3g", nullptr},
                                   {"mkfs.vfat", "losetup", nullptr}};
        for (const char* tool : needs[kind])
            if (tool && !HaveTool(tool))
                return std::string(tool) +
                       " is not installed (Debian: fusefat, dosfstools, "
                       "exfat-fuse, exfatprogs, ntfs-3g)";
        int fuse = kind == FsVfat ? 0 : open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse < 0) return "/dev/fuse can not be opened: FUSE is not available here";
        if (kind != FsVfat) close(fuse);
        if (!Shell("truncate -s 64M " + image_)) return "the image can not be made";
        MakeHostDirs(dir_);
        std::string source = image_;
        switch (kind) {
        case FsFat:
            if (!Shell("mkfs.vfat " + image_)) return "mkfs.vfat failed";
            if (!Shell("fusefat -o rw+ " + image_ + " " + dir_)) return "fusefat can not mount";
            break;
        case FsExfat: {
            if (!Shell("mkfs.exfat " + image_)) return "mkfs.exfat failed";
            // exfat-fuse wants a block device: a loop device over the image.
            std::string out = dir_ + ".loop";
            if (!Shell("losetup -f --show " + image_ + " >" + out + " 2>/dev/null && test -s " +
                       out))
                return "no loop device can be set up here";
            loop_ = ReadHostFile(out);
            while (!loop_.empty() && (loop_.back() == '\n' || loop_.back() == ' '))
                loop_.pop_back();
            if (!Shell("mount.exfat-fuse " + loop_ + " " + dir_))
                return "mount.exfat-fuse can not mount";
            break;
        }
        case FsNtfs:
            if (!Shell("mkntfs -F -q " + image_)) return "mkntfs failed";
            if (!Shell("ntfs-3g " + image_ + " " + dir_)) return "ntfs-3g can not mount";
            break;
        case FsVfat:
            if (!Shell("mkfs.vfat " + image_)) return "mkfs.vfat failed";
            if (!Shell("mount -t vfat -o loop " + image_ + " " + dir_))
                return "vfat can not be mounted from a loop device here (needs root, loop "
                       "devices and the kernel's vfat)";
            break;
        }
        struct statfs fs;
        long magic = kind == FsVfat ? MsdosMagic : FuseMagic;
        if (!IsMountPoint(dir_) || statfs(dir_.c_str(), &fs) != 0 || fs.f_type != magic)
            return "the mount did not appear";
        mounted_ = true;
        return "";
    }

    void Unmount()
    {
        if (IsMountPoint(dir_)) {
            // The daemon may still be settling: retry, then let go lazily.
            for (int attempt = 0; attempt < 50 && IsMountPoint(dir_); ++attempt) {
                if (Shell("fusermount -u " + dir_) || Shell("umount " + dir_)) break;
                usleep(100000);
            }
            if (IsMountPoint(dir_)) Shell("umount -l " + dir_);
        }
        if (!loop_.empty()) {
            Shell("losetup -d " + loop_);
            loop_.clear();
        }
        mounted_ = false;
    }

private:
    std::string image_;
    std::string dir_;
    std::string loop_;
    bool mounted_ = false;
};

class RemovableMedia : public ::testing::TestWithParam<FsKind> {
protected:
    void SetUp() override
    {
        std::string why = media.Mount(GetParam());
        if (!why.empty()) GTEST_SKIP() << KindName(GetParam()) << " through FUSE: " << why;
    }

    std::string Drives() const { return "E=" + (dir / "src") + ";D=" + (dir / "media"); }

    RunResult Run(const std::vector<std::string>& args) const
    {
        RunSpec spec;
        spec.args = args;
        spec.drives = Drives();
        return RunTresyn(spec);
    }

    TempDir dir; // declared first: the image is unmounted before it goes
    MountedImage media{dir / "image", dir / "media"};
};

// Times with odd seconds, a read-only file, an executable, a sub-directory:
// the first run creates every file, the second says OK for every one, and a
// changed source is copied again while the rest stay OK.
TEST_P(RemovableMedia, FirstRunCreatesSecondSaysOkChangedFileIsCopied)
{
    WriteHostFile(dir / "src/a.txt", "alpha\n", Then, 0644);
    WriteHostFile(dir / "src/readonly.txt", "keep me\n", Then + 2, 0444);
    WriteHostFile(dir / "src/run.sh", "#!/bin/sh\necho hi\n", Then + 4, 0755);
    WriteHostFile(dir / "src/sub/b.txt", "beta\n", Then + 6, 0644);
    const std::vector<std::string> args = {"-r", "-R", "-m", "E:\\*", "D:\\"};

    RunResult first = Run(args);
    EXPECT_EQ(first.status, 0) << first.console;
    EXPECT_EQ(first.console,
              "E:\\a.txt ==> D:\\a.txt created\n"
              "E:\\readonly.txt ==> D:\\readonly.txt created\n"
              "E:\\run.sh ==> D:\\run.sh created\n"
              "E:\\sub\\b.txt ==> D:\\sub\\b.txt created\n");
    for (const char* name : {"a.txt", "readonly.txt", "run.sh", "sub/b.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadHostFile(dir / ("media/" + std::string(name))),
                  ReadHostFile(dir / ("src/" + std::string(name))));
        // Within the file system's step of 2 seconds at most.
        int64_t off = HostMtime(dir / ("media/" + std::string(name))) -
                      HostMtime(dir / ("src/" + std::string(name)));
        EXPECT_LE(off < 0 ? -off : off, 1);
    }

    RunResult second = Run(args);
    EXPECT_EQ(second.status, 0) << second.console;
    EXPECT_EQ(second.console,
              "E:\\a.txt ==> D:\\a.txt OK\n"
              "E:\\readonly.txt ==> D:\\readonly.txt OK\n"
              "E:\\run.sh ==> D:\\run.sh OK\n"
              "E:\\sub\\b.txt ==> D:\\sub\\b.txt OK\n");

    WriteHostFile(dir / "src/sub/b.txt", "beta, changed\n", Then + 101, 0644);
    RunResult third = Run(args);
    EXPECT_EQ(third.status, 0) << third.console;
    EXPECT_EQ(third.console,
              "E:\\a.txt ==> D:\\a.txt OK\n"
              "E:\\readonly.txt ==> D:\\readonly.txt OK\n"
              "E:\\run.sh ==> D:\\run.sh OK\n"
              "E:\\sub\\b.txt ==> D:\\sub\\b.txt copied\n");
    EXPECT_EQ(ReadHostFile(dir / "media/sub/b.txt"), "beta, changed\n");
}

// A source changed by a single second is still seen: the step is that of
// the file system, not a blanket allowance.
TEST_P(RemovableMedia, ChangeBeyondTheStepIsSeen)
{
    WriteHostFile(dir / "src/a.txt", "alpha\n", Then + 1, 0644); // even
    RunResult first = Run({"E:\\a.txt", "D:\\"});
    ASSERT_EQ(first.status, 0) << first.console;
    SetHostMtime(dir / "src/a.txt", Then + 3);
    RunResult second = Run({"E:\\a.txt", "D:\\"});
    EXPECT_EQ(second.console, "E:\\a.txt ==> D:\\a.txt copied\n");
}

// A sparse source reaches a file system that may keep no holes (FAT fills
// them) with the same content.
TEST_P(RemovableMedia, SparseSourceArrivesWhole)
{
    const std::string source = dir / "src/disk.img";
    WriteHostFile(source, "", Then, 0644);
    ASSERT_EQ(truncate(source.c_str(), 8 << 20), 0);
    int fd = open(source.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "middle", 6, 3 << 20), 6);
    close(fd);
    SetHostMtime(source, Then);
    RunResult r = Run({"E:\\disk.img", "D:\\"});
    EXPECT_EQ(r.console, "E:\\disk.img ==> D:\\disk.img created\n");
    EXPECT_TRUE(ReadHostFile(dir / "media/disk.img") == ReadHostFile(source));
}

// -a: where the file system holds symbolic links (NTFS) each is copied as a
// link and a second run says " OK"; where it holds none (FAT, exFAT) each
// gets a "Can not copy" line of its own, every run, and the run goes on:
// the files are copied, the empty directory is made.
TEST_P(RemovableMedia, ArchiveCopiesLinksWhereTheyCanBeHeld)
{
    WriteHostFile(dir / "src/a.txt", "alpha\n", Then + 1, 0644);
    MakeHostDirs(dir / "src/empty");
    ASSERT_EQ(symlink("a.txt", (dir / "src/link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (dir / "src/zdangle").c_str()), 0);
    const std::vector<std::string> args = {"-a", "-r", "-R", "-m", "E:\\*", "D:\\"};
    bool holds = GetParam() == FsNtfs;
    const std::string cannot = "The file system can not hold a symbolic link.\n";
    auto linkLine = [&](const char* name, const char* verdict) {
        std::string line = std::string("E:\\") + name + " ==> D:\\" + name;
        return holds ? line + verdict + "\n" : line + "\nCan not copy D:\\" + name + ".\n" + cannot;
    };
    RunResult first = Run(args);
    EXPECT_EQ(first.status, holds ? 0 : 1);
    EXPECT_EQ(first.console, "E:\\a.txt ==> D:\\a.txt created\n" + linkLine("link", " created") +
                                 linkLine("zdangle", " created"));
    EXPECT_TRUE(HostExists(dir / "media/empty"));
    struct stat st;
    EXPECT_EQ(lstat((dir / "media/link").c_str(), &st) == 0 && S_ISLNK(st.st_mode), holds);
    RunResult second = Run(args);
    EXPECT_EQ(second.status, holds ? 0 : 1);
    EXPECT_EQ(second.console, "E:\\a.txt ==> D:\\a.txt OK\n" + linkLine("link", " OK") +
                                  linkLine("zdangle", " OK"));
}

INSTANTIATE_TEST_SUITE_P(Fuse, RemovableMedia, ::testing::Values(FsFat, FsExfat, FsNtfs),
                         [](const ::testing::TestParamInfo<FsKind>& info) {
                             return std::string(KindName(info.param));
                         });

// File systems that keep one name whatever its case.
class CaseFoldingMedia : public ::testing::TestWithParam<FsKind> {};

// README (the newest), Readme and rEADME (the oldest) are one name there:
// the first is created, the two after it find that copy newer and are
// asked about, and the newest content is what is left. The default workers
// show and leave what -j 1 does: they had made all three, the oldest last.
TEST_P(CaseFoldingMedia, NamesThatDifferOnlyInCaseAreOneName)
{
    TempDir dir;
    MountedImage media(dir / "image", dir / "media");
    std::string why = media.Mount(GetParam());
    if (!why.empty()) GTEST_SKIP() << KindName(GetParam()) << ": " << why;
    // Even seconds, which FAT keeps.
    WriteHostFile(dir / "src/README", "newest\n", Then + 5, 0644);
    WriteHostFile(dir / "src/Readme", "middle, longer\n", Then + 3, 0644);
    WriteHostFile(dir / "src/rEADME", "o\n", Then + 1, 0644);
    for (const char* workers : {"", "-j1"}) {
        SCOPED_TRACE(workers);
        const std::string to = workers[0] ? "one" : "default";
        MakeHostDirs(dir / ("media/" + to));
        RunSpec spec;
        spec.args = {"E:\\*", "D:\\" + to + "\\"};
        if (workers[0]) spec.args.insert(spec.args.begin(), workers);
        spec.drives = "E=" + (dir / "src") + ";D=" + (dir / "media");
        spec.input = "nn";
        RunResult r = RunTresyn(spec);
        EXPECT_EQ(r.status, 0) << r.console;
        const std::string d = "D:\\" + to + "\\";
        EXPECT_EQ(r.console, "E:\\README ==> " + d + "README created\n" + "E:\\Readme ==> " + d +
                                 "Readme Destination newer than source.\n"
                                 " Overwrite (y/n/q) ? n\n"
                                 "E:\\rEADME ==> " +
                                 d +
                                 "rEADME Destination newer than source.\n"
                                 " Overwrite (y/n/q) ? n\n");
        EXPECT_EQ(ListHostTree(dir / ("media/" + to)), std::vector<std::string>{"README"});
        EXPECT_EQ(ReadHostFile(dir / ("media/" + to + "/README")), "newest\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Folding, CaseFoldingMedia, ::testing::Values(FsFat, FsExfat, FsVfat),
                         [](const ::testing::TestParamInfo<FsKind>& info) {
                             return std::string(KindName(info.param));
                         });

// Names FAT can not hold get a "Can not copy" line of their own that says
// why; the run goes on, ends with status 1, and leaves nothing of them.
TEST(RemovableNames, NamesFatRefusesAreReportedAndNothingIsLeft)
{
    TempDir dir;
    MountedImage media(dir / "image", dir / "media");
    std::string why = media.Mount(FsFat);
    if (!why.empty()) GTEST_SKIP() << "FAT through FUSE: " << why;
    for (const char* name : {"a<b", "back\\slash", "co:lon", "ends.", "ends ", "ok.txt", "q\"uote",
                             "st*ar", "tab\tbed", "wh?at"})
        WriteHostFile(dir / ("src/" + std::string(name)), "x\n", Then, 0644);
    RunSpec spec;
    spec.args = {"E:\\*", "D:\\"};
    spec.drives = "E=" + (dir / "src") + ";D=" + (dir / "media");
    RunResult r = RunTresyn(spec);
    EXPECT_EQ(r.status, 1) << r.console;
    const std::string why2 =
        "The file system can not hold this name: a character, or a dot or blank at its end.\n";
    // A name the drive path carries encoded (os.h) is refused all the same.
    EXPECT_EQ(r.console,
              "E:\\a<b ==> D:\\a<b\nCan not copy D:\\a<b.\n" + why2 +
                  "E:\\back?x5cslash ==> D:\\back?x5cslash\n"
                  "Can not copy D:\\back?x5cslash.\n" +
                  why2 + "E:\\co:lon ==> D:\\co:lon\nCan not copy D:\\co:lon.\n" + why2 +
                  "E:\\ends  ==> D:\\ends \nCan not copy D:\\ends .\n" + why2 +
                  "E:\\ends. ==> D:\\ends.\nCan not copy D:\\ends..\n" + why2 +
                  "E:\\ok.txt ==> D:\\ok.txt created\n"
                  "E:\\q\"uote ==> D:\\q\"uote\nCan not copy D:\\q\"uote.\n" +
                  why2 + "E:\\st?x2aar ==> D:\\st?x2aar\nCan not copy D:\\st?x2aar.\n" + why2 +
                  "E:\\tab?x09bed ==> D:\\tab?x09bed\nCan not copy D:\\tab?x09bed.\n" + why2 +
                  "E:\\wh?x3fat ==> D:\\wh?x3fat\nCan not copy D:\\wh?x3fat.\n" + why2);
    EXPECT_EQ(ListHostTree(dir / "media"), std::vector<std::string>{"ok.txt"});
}

// exFAT through FUSE refuses a name with "no such file" in a directory that
// is there, and shows as a bare fuseblk mount: still the name's fault, told
// as such (where no names are refused, "no such file" is the directory's).
TEST(RemovableNames, ANameExfatRefusesIsToldAsTheName)
{
    TempDir dir;
    MountedImage media(dir / "image", dir / "media");
    std::string why = media.Mount(FsExfat);
    if (!why.empty()) GTEST_SKIP() << "exFAT through FUSE: " << why;
    WriteHostFile(dir / "src/co:lon", "x\n", Then, 0644);
    WriteHostFile(dir / "src/ok.txt", "y\n", Then, 0644);
    RunSpec spec;
    spec.args = {"E:\\*", "D:\\"};
    spec.drives = "E=" + (dir / "src") + ";D=" + (dir / "media");
    RunResult r = RunTresyn(spec);
    EXPECT_EQ(r.status, 1) << r.console;
    EXPECT_EQ(r.console,
              "E:\\co:lon ==> D:\\co:lon\nCan not copy D:\\co:lon.\n"
              "The file system can not hold this name: a character, or a dot or blank at "
              "its end.\n"
              "E:\\ok.txt ==> D:\\ok.txt created\n");
    EXPECT_EQ(ListHostTree(dir / "media"), std::vector<std::string>{"ok.txt"});
}

// Replacing many files on FAT through FUSE with the default workers and
// with many more leaves the file system clean: fusefat shares clusters and
// leaves stray long-name fragments when writers run side by side.
TEST(RemovableParallel, ReplacingManyFilesOnFatLeavesItClean)
{
    if (!HaveTool("fsck.vfat")) GTEST_SKIP() << "fsck.vfat is not installed (Debian: dosfstools)";
    TempDir dir;
    MountedImage media(dir / "image", dir / "media");
    std::string why = media.Mount(FsFat);
    if (!why.empty()) GTEST_SKIP() << "FAT through FUSE: " << why;
    auto writeSources = [&](int64_t when, const std::string& fill) {
        for (int i = 0; i < 60; ++i) {
            std::string name = std::string(1, static_cast<char>('a' + i % 4)) + "/long name " +
                               std::to_string(i) + ".text";
            WriteHostFile(dir / ("src/" + name), fill + std::to_string(i) + "\n", when, 0644);
        }
    };
    RunSpec spec;
    spec.drives = "E=" + (dir / "src") + ";D=" + (dir / "media");
    writeSources(Then, std::string(3000, 'x'));
    spec.args = {"-r", "-R", "-m", "E:\\*", "D:\\"};
    RunResult first = RunTresyn(spec);
    ASSERT_EQ(first.status, 0) << first.console;
    int64_t when = Then;
    for (const char* workers : {"", "-j16"}) {
        SCOPED_TRACE(workers);
        when += 100;
        writeSources(when, std::string(9000, 'y'));
        spec.args = {"-r", "-R", "-m", "E:\\*", "D:\\"};
        if (workers[0]) spec.args.insert(spec.args.begin(), workers);
        RunResult r = RunTresyn(spec);
        EXPECT_EQ(r.status, 0) << r.console;
    }
    media.Unmount();
    // fusefat writes the image out as it ends, after the unmount returns.
    for (int i = 0; i < 100 && Shell("pgrep -f 'fusefat.* " + (dir / "image") + "'"); ++i)
        usleep(100000);
    EXPECT_TRUE(Shell("fsck.vfat -n " + (dir / "image"))) << "fsck.vfat -n finds the image damaged";
}

// A destination on a file system mounted read-only: every file that needs
// a change gets a "Can not" line at once, without a question, status 1,
// and nothing there changes.
TEST(RemovableReadOnly, ReadOnlyFileSystemRefusesEachFileWithoutAQuestion)
{
    TempDir dir;
    MakeHostDirs(dir / "media");
    if (mount("tmpfs", (dir / "media").c_str(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "a tmpfs can not be mounted here (needs root or mount rights)";
    struct Unmounter {
        std::string path;
        ~Unmounter() { umount2(path.c_str(), MNT_DETACH); }
    } unmounter{dir / "media"};

    WriteHostFile(dir / "src/a.txt", "alpha\n", Then, 0644);
    WriteHostFile(dir / "src/readonly.txt", "keep\n", Then, 0444);
    WriteHostFile(dir / "src/same.txt", "same\n", Then, 0644);
    RunSpec spec;
    spec.args = {"-r", "-R", "-m", "E:\\*", "D:\\"};
    spec.drives = "E=" + (dir / "src") + ";D=" + (dir / "media");
    ASSERT_EQ(RunTresyn(spec).status, 0);
    ASSERT_EQ(mount("tmpfs", (dir / "media").c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=4m"),
              0);

    WriteHostFile(dir / "src/a.txt", "alpha, changed\n", Then + 10, 0644);
    WriteHostFile(dir / "src/readonly.txt", "keep, changed\n", Then + 10, 0444);
    WriteHostFile(dir / "src/new/c.txt", "new\n", Then, 0644);
    const std::vector<std::string> before = ListHostTree(dir / "media");
    spec.args = {"-r", "-R", "E:\\*", "D:\\"}; // without -m: a directory would be asked for
    spec.terminal = true;                      // a question would wait for a key
    spec.timeoutMs = 10000;
    RunResult r = RunTresyn(spec);
    EXPECT_FALSE(r.timedOut) << r.console;
    EXPECT_EQ(r.status, 1) << r.console;
    const std::string why = "The file system is mounted read-only.\n";
    EXPECT_EQ(r.console, "E:\\a.txt ==> D:\\a.txt\nCan not copy D:\\a.txt.\n" + why +
                             "E:\\readonly.txt ==> D:\\readonly.txt\nCan not copy "
                             "D:\\readonly.txt.\n" +
                             why + "E:\\same.txt ==> D:\\same.txt OK\n" +
                             "E:\\new\\c.txt ==> D:\\new\\c.txt\nCan not copy D:\\new\\c.txt.\n" +
                             why);
    EXPECT_EQ(ListHostTree(dir / "media"), before);
    EXPECT_EQ(ReadHostFile(dir / "media/a.txt"), "alpha\n");
    EXPECT_EQ(ReadHostFile(dir / "media/readonly.txt"), "keep\n");
}

// On a file system that keeps whole seconds, a second is a change.
TEST(RemovableTimes, WholeSecondFileSystemsCompareExactly)
{
    TempDir dir;
    WriteHostFile(dir / "src/a.txt", "alpha\n", Then + 1, 0644);
    WriteHostFile(dir / "dst/a.txt", "alpha\n", Then, 0644);
    RunSpec spec;
    spec.args = {"E:\\a.txt", "D:\\"};
    spec.drives = "E=" + (dir / "src") + ";D=" + (dir / "dst");
    RunResult r = RunTresyn(spec);
    EXPECT_EQ(r.console, "E:\\a.txt ==> D:\\a.txt copied\n");
    SetHostMtime(dir / "src/a.txt", Then - 1);
    r = RunTresyn(spec);
    EXPECT_NE(r.console.find("Destination newer than source."), std::string::npos) << r.console;
}

} // namespace
