// The drive map: drive letters over host directories, each drive with a
// current directory, and the translation of drive paths to host paths.
//
// The map is read once, on first use, from TRESYN_DRIVES and the working
// directory; after that a translation is pure string work, because the copy
// runs several of them per file.
#include "platform/os.h"
#include "platform/hostat.h"
#include "platform/libc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int DriveCount = 26;

bool MapLoaded = false;
std::string DriveRoot[DriveCount]; // host directory; empty: not mapped
std::string DriveDir[DriveCount];  // current directory below the root,
                                   // components joined with '\', no
                                   // leading or trailing separator
int CurrentDrive = 3;              // 1 to 26
bool WorkDirOnDrive = true;        // a drive's root holds the working directory
std::string MapFault;              // why the setting can not be right;
                                   // empty when it can

bool IsPathSeparator(char ch)
{
    return ch == '\\' || ch == '/';
}

int DriveIndex(char ch)
{
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a';
    return -1;
}

// Splits text at both separators and resolves "." and ".." into stack,
// which holds the components so far; ".." stops at the bottom (the root).
// Host text (host true) is split at '/' alone: there a '\' is part of a name.
void PushComponents(std::string_view text, std::vector<std::string_view>& stack, bool host = false)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = pos;
        while (end < text.size() && !(host ? text[end] == '/' : IsPathSeparator(text[end])))
            ++end;
        std::string_view comp = text.substr(pos, end - pos);
        if (comp.empty() || comp == ".") {
            // nothing to add
        } else if (comp == "..") {
            if (!stack.empty()) stack.pop_back();
        } else {
            stack.push_back(comp);
        }
        pos = end + 1;
    }
}

std::string JoinComponents(const std::vector<std::string_view>& comps, char sep)
{
    std::string text;
    for (size_t i = 0; i < comps.size(); ++i) {
        if (i > 0) text += sep;
        text.append(comps[i]);
    }
    return text;
}

// When dir is root or lies below it (whole components), the length of the
// part of dir that root covers; otherwise -1.
long CoveredLength(const std::string& dir, const std::string& root)
{
    if (root == "/") return 0;
    if (dir.compare(0, root.size(), root) != 0) return -1;
    if (dir.size() == root.size() || dir[root.size()] == '/') return static_cast<long>(root.size());
    return -1;
}

// Keeps the first fault of the setting, naming its entry.
void NoteMapFault(std::string_view entry, const char* reason)
{
    if (!MapFault.empty()) return;
    MapFault = "Bad drive map entry \"";
    MapFault.append(entry);
    MapFault += "\" in TRESYN_DRIVES: ";
    MapFault += reason;
}

// "X=/host/dir" or "X=": maps or unmaps a drive. A root that is no
// directory is a fault of the setting: every source on it would find
// nothing.
void ApplyMapEntry(int drive, std::string_view entry)
{
    std::string_view value = entry.substr(2);
    if (value.empty()) {
        DriveRoot[drive].clear();
        return;
    }
    if (value[0] != '/') {
        NoteMapFault(entry, "the host directory must be an absolute path");
        return;
    }
    while (value.size() > 1 && value.back() == '/')
        value.remove_suffix(1);
    DriveRoot[drive] = std::string(value);
    // Mapped all the same: CheckDriveMap tells the fault, and the map
    // translates as it always has.
    struct stat st;
    if (stat(DriveRoot[drive].c_str(), &st) != 0)
        NoteMapFault(entry, strerror(errno));
    else if (!S_ISDIR(st.st_mode))
        NoteMapFault(entry, "the host path is not a directory");
}

void LoadDriveMap()
{
    for (int i = 0; i < DriveCount; ++i) {
        DriveRoot[i].clear();
        DriveDir[i].clear();
    }
    DriveRoot[2] = "/";
    CurrentDrive = 3;
    MapFault.clear();

    // Current-directory entries wait until every mapping is known, so the
    // order of entries does not matter.
    std::string setting;
    if (const char* env = getenv("TRESYN_DRIVES")) setting = env;
    std::vector<std::pair<int, std::string_view>> dirEntries;
    std::string_view rest = setting;
    while (!rest.empty()) {
        size_t end = rest.find(';');
        std::string_view entry = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (entry.empty()) continue; // ";;" or a ';' at the end
        int drive = entry.size() >= 2 ? DriveIndex(entry[0]) : -1;
        if (drive >= 0 && entry[1] == '=')
            ApplyMapEntry(drive, entry);
        else if (drive >= 0 && entry[1] == ':')
            dirEntries.emplace_back(drive, entry.substr(2));
        else
            NoteMapFault(entry, "neither X=/host/dir nor X:\\dir");
    }

    // The current drive holds the working directory most deeply; a root
    // reached through a symbolic link is compared by its real path too.
    char cwd[PATH_MAX];
    int best = -1;
    long bestLength = -1;
    std::string bestBelow;
    if (getcwd(cwd, sizeof cwd)) {
        std::string work = cwd;
        for (int i = 0; i < DriveCount; ++i) {
            if (DriveRoot[i].empty()) continue;
            std::string roots[2] = {DriveRoot[i], DriveRoot[i]};
            if (char* real = realpath(DriveRoot[i].c_str(), nullptr)) {
                roots[1] = real;
                free(real);
            }
            for (const std::string& root : roots) {
                long covered = CoveredLength(work, root);
                if (covered > bestLength) {
                    best = i;
                    bestLength = covered;
                    bestBelow = work.substr(static_cast<size_t>(covered));
                }
            }
        }
    }
    WorkDirOnDrive = best >= 0;
    if (best >= 0) {
        // Host names, so each is encoded as a drive path carries it.
        std::vector<std::string_view> comps;
        PushComponents(bestBelow, comps, true);
        std::string encoded;
        for (const std::string_view& comp : comps) {
            if (!DriveDir[best].empty()) DriveDir[best] += '\\';
            EncodeName(comp.data(), comp.size(), &encoded);
            DriveDir[best] += encoded;
        }
        CurrentDrive = best + 1;
    } else {
        for (int i = 0; i < DriveCount; ++i) {
            if (!DriveRoot[i].empty()) {
                CurrentDrive = i + 1;
                break;
            }
        }
    }

    for (const auto& [drive, dir] : dirEntries) {
        if (DriveRoot[drive].empty()) continue;
        std::vector<std::string_view> comps;
        PushComponents(dir, comps);
        DriveDir[drive] = JoinComponents(comps, '\\');
    }
    MapLoaded = true;
}

void EnsureDriveMap()
{
    if (!MapLoaded) LoadDriveMap();
}

} // namespace

int CheckDriveMap(char* text, size_t size)
{
    EnsureDriveMap();
    if (MapFault.empty()) return 0;
    if (text != nullptr && size > 0) snprintf(text, size, "%s", MapFault.c_str());
    return -1;
}

int QueryCurrentDrive()
{
    EnsureDriveMap();
    return CurrentDrive;
}

bool IsWorkDirOnDrive()
{
    EnsureDriveMap();
    return WorkDirOnDrive;
}

int QueryCurrentDir(int drive, char* buffer, size_t size)
{
    EnsureDriveMap();
    if (drive == 0) drive = CurrentDrive;
    if (drive < 1 || drive > DriveCount || DriveRoot[drive - 1].empty()) return -1;
    if (!buffer) return -1;
    int length = snprintf(buffer, size, "%c:\\%s", 'A' + drive - 1, DriveDir[drive - 1].c_str());
    if (length < 0 || static_cast<size_t>(length) >= size) {
        if (size > 0) buffer[0] = '\0';
        return -1;
    }
    return 0;
}

int TranslatePath(const char* path, char* host, size_t size)
{
    EnsureDriveMap();
    if (!path) {
        errno = ENOENT;
        return -1;
    }
    int drive = CurrentDrive - 1;
    const char* rest = path;
    if (path[0] != '\0' && path[1] == ':') {
        drive = DriveIndex(path[0]);
        rest = path + 2;
    }
    if (drive < 0 || DriveRoot[drive].empty()) {
        errno = ENOENT;
        return -1;
    }

    // Reused between calls, so a translation does not allocate once warm;
    // one per thread, since the copy phase's workers translate too.
    thread_local std::vector<std::string_view> comps;
    comps.clear();
    if (!IsPathSeparator(rest[0])) PushComponents(DriveDir[drive], comps);
    PushComponents(rest, comps);

    // Each component back in its host form (names.cpp), written straight
    // into host: a translation runs several times per file.
    const std::string& root = DriveRoot[drive];
    if (!host) {
        errno = ENAMETOOLONG;
        return -2;
    }
    size_t length = comps.empty() || root != "/" ? root.size() : 0;
    if (length >= size) {
        errno = ENAMETOOLONG;
        return -2;
    }
    memcpy(host, root.data(), length);
    for (const std::string_view& comp : comps) {
        size_t taken = comp.size();
        const char* from = comp.data();
        char decoded[PathMax];
        if (memchr(from, NameEscape, taken) != nullptr && taken < sizeof decoded) {
            taken = DecodeName(from, taken, decoded);
            from = decoded;
        }
        if (length + 1 + taken >= size) {
            errno = ENAMETOOLONG;
            return -2;
        }
        host[length++] = '/';
        memcpy(host + length, from, taken);
        length += taken;
    }
    host[length] = '\0';
    return 0;
}

int HostWordToDrivePath(const char* word, char* path, size_t size)
{
    EnsureDriveMap();
    std::string_view text = word;
    bool trailing = !text.empty() && IsPathSeparator(text.back()) && text.size() > 1;
    std::vector<std::string_view> comps;
    PushComponents(text, comps);
    std::string hostPath = "/" + JoinComponents(comps, '/');

    // The current drive's root-relative reading names it: kept as typed.
    std::string drivePath;
    std::string encoded;
    // A ':' there is part of a name (as is the escape byte itself).
    auto append = [&drivePath, &encoded](char ch) {
        if (ch == ':' || ch == NameEscape) {
            EncodeName(&ch, 1, &encoded);
            drivePath += encoded;
        } else {
            drivePath += ch == '/' ? '\\' : ch;
        }
    };
    if (DriveRoot[CurrentDrive - 1] == "/") {
        for (const char* p = word; *p != '\0'; ++p)
            append(*p);
    } else {
        int best = -1;
        long bestLength = -1;
        for (int i = 0; i < DriveCount; ++i) {
            if (DriveRoot[i].empty()) continue;
            long covered = CoveredLength(hostPath, DriveRoot[i]);
            if (covered > bestLength) {
                best = i;
                bestLength = covered;
            }
        }
        if (best < 0) return -1;
        drivePath = std::string(1, static_cast<char>('A' + best)) + ":\\";
        std::vector<std::string_view> below;
        PushComponents(std::string_view(hostPath).substr(static_cast<size_t>(bestLength)), below);
        for (size_t i = 0; i < below.size(); ++i) {
            if (i > 0) drivePath += '\\';
            for (char ch : below[i])
                append(ch);
        }
        if (trailing && !below.empty()) drivePath += '\\';
    }
    if (drivePath.size() >= size) return -2;
    memcpy(path, drivePath.c_str(), drivePath.size() + 1);
    return 0;
}

void ResetDriveMap()
{
    MapLoaded = false;
    ForgetHostDirs();
}
