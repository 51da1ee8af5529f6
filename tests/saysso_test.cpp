// A run that did not do its work says so, end to end through the binary: a
// source that finds nothing, a directory that can not be searched, a tree
// deeper than a path can hold, a drive map that can not be right. Each is a
// "Can not" report (or a usage error) and a status other than 0.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e.h"
#include "tests/fixture.h"
#include "tests/twodrives.h"

namespace {

const std::string UsageLine = "\nUsage:\ttresyn [-cCDFhknprRuvxz] [-d dir] files... [dest]\n\n";

class SaysSo : public TwoDrives {
protected:
    // E: the sources with E:\ the current directory, D: the copy.
    RunSpec Spec(const std::vector<std::string>& args) const { return TwoDriveSpec(args, E("")); }
};

bool CanDropPrivileges()
{
    return getuid() == 0 &&
           (access("/usr/bin/setpriv", X_OK) == 0 || access("/bin/setpriv", X_OK) == 0);
}

} // namespace

TEST_F(SaysSo, SourcesThatFindNothing)
{
    WriteHostFile(E("a.txt"), "a");
    WriteHostFile(E("sub/b.txt"), "b");
    MakeHostDirs(E("rdir"));
    MakeHostDirs(
        E("r\x1b"
          "d"));
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string console;
        std::vector<std::string> copied;
    } cases[] = {
        {"a name that is not there",
         {"nosuch.txt", "D:\\x\\"},
         1,
         "Can not scan nosuch.txt. Nothing matches it.\n",
         {}},
        {"a pattern that matches nothing, beside one that does",
         {"-m", "E:\\*.doc", "E:\\a.txt", "D:\\x\\"},
         1,
         "Can not scan E:\\*.doc. Nothing matches it.\n"
         "E:\\a.txt ==> D:\\x\\a.txt created\n",
         {"x/", "x/a.txt"}},
        {"a directory that is not there",
         {"-r", "E:\\nope\\*", "D:\\x\\"},
         1,
         "Can not scan E:\\nope\\*. Nothing matches it.\n",
         {}},
        {"a drive that is not there",
         {"Q:\\*", "D:\\x\\"},
         1,
         "Can not scan Q:\\*. Nothing matches it.\n",
         {}},
        {"a wildcard directory that matches nothing",
         {"E:\\n*\\*", "D:\\x\\"},
         1,
         "Can not scan E:\\n*\\*. Nothing matches it.\n",
         {}},
        // A directory named by itself lists none of its files: the report
        // says how to name them.
        {"a directory, without -r",
         {"-d", "D:\\x", "E:\\sub"},
         1,
         "Can not scan E:\\sub. It is a directory: name what it holds, as E:\\sub\\*.\n",
         {}},
        {"a directory, with -r, no file of its name below",
         {"-r", "-d", "D:\\x", "sub"},
         1,
         "Can not scan sub. It is a directory: name what it holds, as sub\\*.\n",
         {}},
        {"a directory ending in a backslash",
         {"-d", "D:\\x", "E:\\sub\\"},
         1,
         "Can not scan E:\\sub\\. It is a directory: name what it holds, as E:\\sub\\*.\n",
         {}},
        {"a directory whose name needs escaping",
         {"-d", "D:\\x",
          "E:\\r\x1b"
          "d"},
         1,
         "Can not scan E:\\r?x1bd. It is a directory: name what it holds, as E:\\r?x1bd\\*.\n",
         {}},
        // The word stays a word, so it is told about like any other.
        {"a directory named as a response file",
         {"@rdir", "D:\\x\\"},
         1,
         "Can not scan @rdir. Nothing matches it.\n",
         {}},
        // Directories alone add no file to the list.
        {"directories found, no file",
         {"-r", "E:\\*.doc", "D:\\x\\"},
         1,
         "Can not scan E:\\*.doc. Nothing matches it.\n",
         {}},
        {"only directories match",
         {"-r", "E:\\rd*", "D:\\x\\"},
         1,
         "Can not scan E:\\rd*. Nothing matches it.\n",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = RunTresyn(Spec(c.args));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.console, c.console);
        EXPECT_EQ(ListHostTree(D("")), c.copied);
        std::string cmd = "rm -rf '" + D("x") + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
}

// A drive map none of whose drives holds the working directory: a word
// without a drive would be read on the first drive mapped, which the user
// never meant, so it is a usage error that names it; a word with a drive,
// or a host path, is read as ever.
TEST_F(SaysSo, WordsWithoutADriveWhenTheWorkingDirectoryIsOnNone)
{
    WriteHostFile(E("src/a.txt"), "a");
    const std::string noDrive = "\nThe working directory is on no drive: ";
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string console;
    } cases[] = {
        {"a relative source", {"src\\*", "D:\\x\\"}, 255, noDrive + "src\\*\n" + UsageLine},
        {"typed the Linux way", {"src/*", "D:\\x\\"}, 255, noDrive + "src\\*\n" + UsageLine},
        {"a destination from the root",
         {"E:\\src\\*", "\\x\\"},
         255,
         noDrive + "\\x\\\n" + UsageLine},
        {"a relative -d", {"-d", "bak", "E:\\src\\*"}, 255, noDrive + "bak\n" + UsageLine},
        {"drives named",
         {"-m", "E:\\src\\*", "D:\\x\\"},
         0,
         "E:\\src\\a.txt ==> D:\\x\\src\\a.txt created\n"},
        {"a drive's own directory",
         {"-m", "E:src\\a.txt", "D:x\\"},
         0,
         "E:\\src\\a.txt ==> D:x\\src\\a.txt created\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = RunTresyn(TwoDriveSpec(c.args, tmp.Path()));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.console, c.console);
        ASSERT_EQ(system(("rm -rf '" + D("x") + "'").c_str()), 0);
    }
    // A host path is read on the drive that holds it.
    RunResult host = RunTresyn(TwoDriveSpec({"-m", E("src/a.txt"), D("y/")}, tmp.Path()));
    EXPECT_EQ(host.status, 0) << host.console;
    EXPECT_EQ(host.console, "E:\\src\\a.txt ==> D:\\y\\src\\a.txt created\n");
}

// Directories the user may not search, as an unprivileged user: one of mode
// 000 that is his own, one of another user's that is private (700). What
// they hold is reported once, the rest is copied, and the run ends with 1.
TEST_F(SaysSo, DirectoriesThatCanNotBeSearched)
{
    if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv to act as another user";
    ASSERT_EQ(chmod(tmp.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(D("").c_str(), 0777), 0);
    WriteHostFile(E("a.txt"), "a");
    WriteHostFile(E("ok/b.txt"), "b");
    WriteHostFile(E("own/in.txt"), "x");
    WriteHostFile(E("private/in.txt"), "x");
    ASSERT_EQ(chown(E("own").c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(E("own").c_str(), 0000), 0);
    ASSERT_EQ(chmod(E("private").c_str(), 0700), 0);

    const struct {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> reported; // the specs of the reports, in order
        std::vector<std::string> copied;
    } cases[] = {
        {"a tree holding both",
         {"-r", "-m", "E:\\*", "D:\\x\\"},
         {"E:\\own\\*", "E:\\private\\*"},
         {"x/", "x/a.txt", "x/ok/", "x/ok/b.txt"}},
        {"a name looked up in one", {"-m", "E:\\own\\in.txt", "D:\\x\\"}, {"E:\\own\\in.txt"}, {}},
        {"a pattern in the other",
         {"-m", "E:\\private\\*.txt", "D:\\x\\"},
         {"E:\\private\\*.txt"},
         {}},
        {"a directory below one",
         {"-m", "E:\\private\\deeper\\*", "D:\\x\\"},
         {"E:\\private\\deeper\\*"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunSpec spec = Spec(c.args);
        spec.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        RunResult r = RunTresyn(spec);
        EXPECT_EQ(r.status, 1) << r.console;
        size_t from = 0;
        for (const std::string& reported : c.reported) {
            size_t at = r.console.find("Can not scan " + reported + ".\n", from);
            EXPECT_NE(at, std::string::npos) << reported << " in\n" << r.console;
            if (at != std::string::npos) from = at + 1;
        }
        // Once each: a directory that can not be searched for files is not
        // searched again for sub-directories.
        size_t reports = 0;
        for (size_t at = r.console.find("Can not "); at != std::string::npos;
             at = r.console.find("Can not ", at + 1))
            ++reports;
        EXPECT_EQ(reports, c.reported.size()) << r.console;
        EXPECT_EQ(ListHostTree(D("")), c.copied);
        EXPECT_EQ(r.console.find("Nothing matches"), std::string::npos) << r.console;
        std::string cmd = "rm -rf '" + D("x") + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
}

namespace {

// levels directories "d" below dir, one file "fN" at every level N that is a
// multiple of every; the drive paths of those files, deepest last.
std::vector<std::string> MakeDeepTree(const std::string& dir, int levels, int every)
{
    std::vector<std::string> files;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    std::string drivePath = "E:\\";
    for (int level = 0; level < levels && fd >= 0; ++level) {
        if (level % every == 0) {
            std::string name = "f" + std::to_string(level);
            int file = openat(fd, name.c_str(), O_WRONLY | O_CREAT, 0644);
            if (file >= 0) close(file);
            files.push_back(drivePath + name);
        }
        mkdirat(fd, "d", 0755);
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        drivePath += "d\\";
    }
    if (fd >= 0) close(fd);
    return files;
}

// True when the file name lies levels directories "d" below dir.
bool DeepFileExists(const std::string& dir, int levels, const std::string& name)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    for (int level = 0; level < levels && fd >= 0; ++level) {
        int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    if (fd < 0) return false;
    struct stat st;
    bool found = fstatat(fd, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return found;
}

// Removes everything below the directory fd (closed here), however deep:
// the paths of a deep tree are too long for calls that take paths.
void RemoveBelow(int fd)
{
    while (true) {
        int probe = dup(fd);
        DIR* dir = fdopendir(probe);
        if (dir == nullptr) break;
        std::vector<std::pair<std::string, bool>> names;
        while (struct dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name, entry->d_type == DT_DIR);
        }
        closedir(dir);
        if (names.empty()) break;
        for (const auto& [name, isDir] : names) {
            if (isDir) {
                int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
                if (child >= 0) RemoveBelow(child);
                unlinkat(fd, name.c_str(), AT_REMOVEDIR);
            } else {
                unlinkat(fd, name.c_str(), 0);
            }
        }
        break;
    }
    close(fd);
}

} // namespace

// A tree 3,000 levels deep: the drive paths outgrow the host's path limit
// long before the last level. Every file is either copied or lies below a
// directory that a "Can not" line names; none goes missing in silence.
TEST_F(SaysSo, ATreeDeeperThanAPathCanHold)
{
    std::vector<std::string> files = MakeDeepTree(E(""), 3000, 100);
    RunSpec spec = Spec({"-r", "-R", "-m", "E:\\*", "D:\\"});
    // Every path is looked up through thousands of levels: a sanitized build
    // sharing two processors with the rest of the suite needs well over the
    // usual limit, which is there to catch a hang.
    spec.timeoutMs = 90000;
    RunResult r = RunTresyn(spec);
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> reported;
    for (size_t at = r.console.find("Can not scan "); at != std::string::npos;
         at = r.console.find("Can not scan ", at + 1)) {
        size_t start = at + 13;
        size_t end = r.console.find_first_of(".\n", start);
        std::string spec = r.console.substr(start, end - start);
        if (!spec.empty() && spec.back() == '*') spec.pop_back();
        reported.push_back(spec);
    }
    EXPECT_FALSE(reported.empty()) << r.console.substr(0, 200);
    size_t copied = 0;
    for (const std::string& file : files) {
        std::string name = file.substr(file.rfind('\\') + 1);
        if (DeepFileExists(D(""), std::stoi(name.substr(1)), name)) {
            ++copied;
            continue;
        }
        bool covered = false;
        for (const std::string& spec : reported)
            covered = covered || file.compare(0, spec.size(), spec) == 0;
        EXPECT_TRUE(covered) << "neither copied nor reported: " << name;
    }
    EXPECT_GE(copied, 10u);
    EXPECT_LT(copied, files.size());
    RemoveBelow(open(E("").c_str(), O_RDONLY | O_DIRECTORY));
    RemoveBelow(open(D("").c_str(), O_RDONLY | O_DIRECTORY));
}

TEST_F(SaysSo, DriveMapsThatCanNotBeRight)
{
    WriteHostFile(E("a.txt"), "a");
    WriteHostFile(tmp / "plain", "not a directory");
    const std::string e = "E=" + E("");
    const struct {
        std::string setting;
        int status;
        std::string console;
    } cases[] = {
        {"C=/nonexistent-tresyn", 255,
         "\nBad drive map entry \"C=/nonexistent-tresyn\" in TRESYN_DRIVES: No such file or "
         "directory\n" +
             UsageLine},
        {e + ";D", 255,
         "\nBad drive map entry \"D\" in TRESYN_DRIVES: neither X=/host/dir nor X:\\dir\n" +
             UsageLine},
        {e + ";1=/tmp", 255,
         "\nBad drive map entry \"1=/tmp\" in TRESYN_DRIVES: neither X=/host/dir nor X:\\dir\n" +
             UsageLine},
        {e + ";D=" + (tmp / "plain"), 255,
         "\nBad drive map entry \"D=" + (tmp / "plain") +
             "\" in TRESYN_DRIVES: the host path is not a directory\n" + UsageLine},
        {e + ";D=relative", 255,
         "\nBad drive map entry \"D=relative\" in TRESYN_DRIVES: the host directory must be an "
         "absolute path\n" +
             UsageLine},
        // Empty entries are no fault; C= alone removes C:, and the source
        // on it then finds nothing.
        {"C=;;" + e + ";D=" + D("") + ";E:\\;", 0, "E:\\a.txt ==> D:\\x\\a.txt created\n"},
        {"C=;" + e + ";D=" + D(""), 1, "Can not scan C:\\a.txt. Nothing matches it.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        RunSpec spec;
        spec.args = {"-m", c.status == 1 ? "C:\\a.txt" : "E:\\a.txt", "D:\\x\\"};
        spec.drives = c.setting;
        spec.cwd = E("");
        RunResult r = RunTresyn(spec);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.console, c.console);
    }
}
