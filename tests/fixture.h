// Small fixture helpers for tests: a temporary directory removed at the end,
// and host files made, read and listed with given content, time and mode.
#pragma once

#include <sys/types.h>

#include <cstdint>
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
