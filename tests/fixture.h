// Small fixture helpers for tests: a temporary directory removed at the end,
// and host files made, read and listed with given content, time and mode.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class TempDir {
public:
    TempDir();  // a fresh directory under $TMPDIR or /tmp
    ~TempDir(); // removes it with everything in it
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Writes content to path, making missing parent directories; mtime (seconds)
// is set unless negative; mode is applied last.
void WriteHostFile(const std::string& path, const std::string& content, int64_t mtime = -1,
                   mode_t mode = 0644);
void MakeHostDirs(const std::string& path);
std::string ReadHostFile(const std::string& path); // "" when unreadable
bool HostExists(const std::string& path);          // lstat succeeds
int64_t HostMtime(const std::string& path);        // -1 when missing
mode_t HostMode(const std::string& path);          // permission bits
void SetHostMtime(const std::string& path, int64_t mtime);

// Every entry below root, relative and sorted; directories end in '/'.
std::vector<std::string> ListHostTree(const std::string& root);

// The entries below root that are the copy service's temporary files
// (".NAME.tresyn-XXXXXX"), relative and sorted.
std::vector<std::string> CopyTemporaries(const std::string& root);

// The threads of this process named name (as /proc shows them), and how
// many of those block SIGINT, SIGTERM and SIGHUP, leaving the ending
// signals to the walker's handler.
struct NamedThreads {
    int count = 0;
    int blockingEndingSignals = 0;
};
NamedThreads CountNamedThreads(const std::string& name);

// text with every '/' turned into '\': a host path, or a relative one, as
// the drive path form writes it.
std::string ToBackslashes(std::string text);

struct CommandResult {
    std::string output; // standard output and standard error together
    int status = -1;    // exit status, -1 when it did not exit normally
};

// Runs command through the shell with standard input from /dev/null, so no
// run can wait on a terminal.
CommandResult RunCommand(const std::string& command);

// text in single quotes for the shell, its own quotes escaped.
std::string Quote(const std::string& text);

// Sends the program's error stream to memory for one test and puts it back
// afterwards.
class ErrCapture {
public:
    ErrCapture();
    ~ErrCapture();
    ErrCapture(const ErrCapture&) = delete;
    ErrCapture& operator=(const ErrCapture&) = delete;
    std::string Text();          // everything written so far, flushed first
    std::string Flushed() const; // only what the program's flushes sent out
    void Clear();                // starts over, empty

private:
    void Open();
    void Close();
    char* buffer_ = nullptr;
    size_t length_ = 0;
    FILE* stream_ = nullptr;
};

// Points the drive map at setting (TRESYN_DRIVES; null unsets it) and the
// working directory at workDir ("" keeps it) for one test, and puts both
// back afterwards.
class DriveMapScope {
public:
    DriveMapScope(const char* setting, const std::string& workDir);
    ~DriveMapScope();
    DriveMapScope(const DriveMapScope&) = delete;
    DriveMapScope& operator=(const DriveMapScope&) = delete;

private:
    std::string savedCwd_;
    bool hadOld_ = false;
    std::string old_;
};
