/*
 * Builds throwaway directory trees, writes and inspects host files, runs shell commands and
 * captures their output for tests. The file helpers use the host's own calls, so a test can check
 * results without going through the platform layer. ErrCapture and DriveMapScope change state
 * shared by the whole process (the error stream, TRESYN_DRIVES, the working directory) in their
 * constructors and undo it in their destructors, so their lifetimes should nest. Most file helpers
 * report failure through their result or not at all, while the constructors throw.
 */
#include "tests/fixture.h"

#include "platform/libc.h"
#include "platform/os.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

TempDir::TempDir()
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tresyn-test-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer; path_ then
    // takes the finished name.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

static void MakeRemovable(const fs::path& dir)
{
    // Read-only directories would stop remove_all; give write back first.
    std::error_code ec;
    chmod(dir.c_str(), 0700);
    for (auto it = fs::recursive_directory_iterator(
             dir, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Runs before increment() descends, so a directory just unlocked can still be entered.
        // chmod follows links, hence the symlink test: a link's target may lie outside the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    }
}

TempDir::~TempDir()
{
    std::error_code ec;
    MakeRemovable(path_);
    fs::remove_all(path_, ec);
}

void MakeHostDirs(const std::string& path)
{
    std::error_code ec;
    fs::create_directories(path, ec);
}

void SetHostMtime(const std::string& path, int64_t mtime)
{
    struct timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    // Sets the time of a link itself, not of the file it points to.
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void WriteHostFile(const std::string& path, const std::string& content, int64_t mtime, mode_t mode)
{
    MakeHostDirs(fs::path(path).parent_path());
    chmod(path.c_str(), 0600); // an earlier read-only version may stand there
    {
        // The inner block closes the stream before the time is set; a write flushed later would
        // move the mtime again.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    if (mtime >= 0) SetHostMtime(path, mtime);
    // An explicit chmod is not narrowed by the umask, and a mode such as 0444 must wait until the
    // content is written.
    chmod(path.c_str(), mode);
}

std::string ReadHostFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

NamedThreads CountNamedThreads(const std::string& name)
{
    NamedThreads threads;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        // comm ends in a newline. Linux keeps at most 15 characters of a thread's name, so a
        // longer name matches nothing.
        if (ReadHostFile(task.path() / "comm") != name + "\n") continue;
        ++threads.count;
        std::string status = ReadHostFile(task.path() / "status");
        size_t at = status.find("SigBlk:\t");
        if (at == std::string::npos) continue;
        // The mask follows the 8-character label as 16 hex digits, with signal n at bit n-1.
        // SIGHUP (1), SIGINT (2) and SIGTERM (15) give 0x4003, so a thread showing
        // 0000000000004003 is counted as blocking all three.
        unsigned long long blocked = std::stoull(status.substr(at + 8, 16), nullptr, 16);
        bool all = true;
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            all = all && (blocked & (1ull << (sig - 1)));
        if (all) ++threads.blockingEndingSignals;
    }
    return threads;
}

bool HostExists(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a dangling link exists here, while HostMtime and HostMode
    // look at the target.
    return lstat(path.c_str(), &st) == 0;
}

int64_t HostMtime(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

mode_t HostMode(const std::string& path)
{
    struct stat st;
    // Keeps the set-id and sticky bits too. A missing file gives 0, the same as a file of mode
    // 000.
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> ListHostTree(const std::string& root)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string rel = fs::relative(it->path(), root).string();
        if (it->is_directory(ec) && !it->is_symlink(ec)) rel += "/";
        names.push_back(rel);
    }
    // Directory order is unspecified; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> CopyTemporaries(const std::string& root)
{
    std::vector<std::string> found;
    for (const std::string& name : ListHostTree(root))
        if (name.find(".tresyn-") != std::string::npos) found.push_back(name);
    return found;
}

CommandResult RunCommand(const std::string& command)
{
    CommandResult result;
    // The parentheses make the redirections cover a whole list such as "cd x && y", not just its
    // last command.
    std::string full = "(" + command + ") </dev/null 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    int raw = pclose(pipe);
    // Only the low 8 bits of an exit status survive, so a program that exits with -1 reads as 255
    // here.
    if (raw != -1 && WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
    return result;
}

std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char ch : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'.
        if (ch == '\'')
            quoted += "'\\''";
        else
            quoted += ch;
    }
    return quoted + "'";
}

std::string ToBackslashes(std::string text)
{
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

ErrCapture::ErrCapture()
{
    Open();
}

ErrCapture::~ErrCapture()
{
    Close();
}

void ErrCapture::Open()
{
    // The stream updates buffer_ and length_ only when it is flushed or closed, which is what lets
    // Flushed() differ from Text().
    stream_ = open_memstream(&buffer_, &length_);
    if (!stream_) throw std::runtime_error("open_memstream failed");
    SetErrStream(stream_);
}

void ErrCapture::Close()
{
    ErrFlush();
    // Detached before fclose, so the program never holds a closed stream. The buffer is freed
    // after fclose, which may still write to it.
    SetErrStream(nullptr);
    if (stream_) fclose(stream_);
    free(buffer_);
    stream_ = nullptr;
    buffer_ = nullptr;
    length_ = 0;
}

std::string ErrCapture::Text()
{
    ErrFlush();
    // Second stage: the program's own flush comes first, then stdio's, which brings buffer_ and
    // length_ up to date.
    fflush(stream_);
    return std::string(buffer_ ? buffer_ : "", length_);
}

std::string ErrCapture::Flushed() const
{
    return std::string(buffer_ ? buffer_ : "", length_);
}

void ErrCapture::Clear()
{
    Close();
    Open();
}

DriveMapScope::DriveMapScope(const char* setting, const std::string& workDir)
{
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) savedCwd_ = cwd;
    if (const char* old = getenv("TRESYN_DRIVES")) {
        // Tells a variable set to "" from one not set at all. The value is copied because setenv
        // and unsetenv may invalidate getenv's pointer.
        hadOld_ = true;
        old_ = old;
    }
    if (setting)
        setenv("TRESYN_DRIVES", setting, 1);
    else
        unsetenv("TRESYN_DRIVES");
    if (!workDir.empty() && chdir(workDir.c_str()) != 0)
        throw std::runtime_error("cannot enter " + workDir);
    // Comes last, once both the variable and the working directory have their new values; the
    // destructor keeps the same order.
    ResetDriveMap();
}

DriveMapScope::~DriveMapScope()
{
    if (hadOld_)
        setenv("TRESYN_DRIVES", old_.c_str(), 1);
    else
        unsetenv("TRESYN_DRIVES");
    if (!savedCwd_.empty() && chdir(savedCwd_.c_str()) != 0) {
        // Nothing sensible is left to do in a destructor.
    }
    ResetDriveMap();
}
