// Directories read ahead of the search: a descent reads its directories one
// after another, and on a cold cache each read waits for the disk. Helper
// threads read the directories below the ones searched, in the order the
// descent will reach them, and the search takes a listing only when the
// directory it opened is the one that was read and has not changed since.
#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/hostat.h"
#include "platform/readahead.h"
#include "platform/os.h"
#include "platform/settings.h"

namespace {

// The descent's order: a directory's sub-directories by name, each followed
// by everything below it. That is the order of the paths with '/' taken as
// the lowest character.
struct DescentOrder {
    bool operator()(const std::string& a, const std::string& b) const
    {
        size_t n = std::min(a.size(), b.size());
        for (size_t i = 0; i < n; ++i) {
            if (a[i] == b[i]) continue;
            if (a[i] == '/') return true;
            if (b[i] == '/') return false;
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
        }
        return a.size() < b.size();
    }
};

struct ReadAhead {
    bool done = false; // read (or failed); until then a helper reads it
    bool failed = false;
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime = {};
    std::vector<ListedName> names; // sorted by name
    bool belowQueued = false;      // its sub-directories are all queued too
};

// Bounds: listings waiting or held, and names held in all.
constexpr size_t MostListings = 256;
constexpr size_t MostNames = 1u << 20;

// Made once and never destroyed: helpers may still wait when the process
// ends.
std::mutex* Lock;
std::condition_variable* Wanted; // helpers: a directory to read
std::condition_variable* Read;   // the search: a listing is done
std::set<std::string, DescentOrder>* Pending;
std::map<std::string, ReadAhead, DescentOrder>* Listings; // pending ones too
size_t NamesHeld;
unsigned Helpers;        // allowed
unsigned HelpersStarted; // running: one more for each directory waiting
unsigned HelpersIdle;    // waiting for a directory
bool Started;

// Reads hostDir into ahead, its status taken before the names so that a
// change while it is read shows as another time.
void ReadDirectory(const std::string& hostDir, ReadAhead* ahead)
{
    // Reached as the search reaches it, so nothing is read through a link.
    DIR* dir = OpenListing(hostDir);
    struct stat st;
    if (dir == nullptr || fstat(dirfd(dir), &st) != 0) {
        if (dir) closedir(dir);
        ahead->failed = true;
        return;
    }
    ahead->dev = st.st_dev;
    ahead->ino = st.st_ino;
    ahead->mtime = st.st_mtim;
    if (ReadSortedNames(dir, &ahead->names) != 0) ahead->failed = true;
    closedir(dir);
}

void RunHelper();

// True when the host name matches an -e pattern, matched as the search
// hands names up: encoded.
bool IsExcludedHostName(const std::string& name)
{
    if (ExcludePatterns.empty()) return false;
    if (EncodedNameLength(name.data(), name.size()) == name.size())
        return IsExcludedName(name.c_str());
    std::string encoded;
    EncodeName(name.data(), name.size(), &encoded);
    return IsExcludedName(encoded.c_str());
}

// The paths of the sub-directories of hostDir named in names (sorted), in
// the descent's order: made before the lock is taken, so that the search and
// the helpers hold it only to queue them.
std::vector<std::string> DirsBelow(const std::string& hostDir, const std::vector<ListedName>& names)
{
    std::string prefix = hostDir == "/" ? hostDir : hostDir + "/";
    std::vector<std::string> paths;
    for (const ListedName& entry : names) {
        if (entry.type != DT_DIR || IsDotName(entry.name.c_str())) continue;
        // The search leaves such a directory unread; so do the helpers.
        if (IsExcludedHostName(entry.name)) continue;
        paths.push_back(prefix + entry.name);
    }
    return paths;
}

// Queues paths for reading, as far as the bounds allow. False when some
// were left out for the bounds. Under Lock.
bool QueueBelow(std::vector<std::string>* paths)
{
    size_t added = 0;
    bool all = true;
    for (std::string& path : *paths) {
        if (Listings->size() >= MostListings) {
            all = false;
            break;
        }
        if (!Listings->emplace(path, ReadAhead()).second) continue;
        Pending->insert(std::move(path));
        ++added;
    }
    // One idle helper woken for each directory queued: waking them all
    // has them queue up for the lock the search needs.
    for (size_t i = 0; i < added && i < HelpersIdle; ++i)
        Wanted->notify_one();
    // A thread costs more than a small tree's reads: one is started only
    // while directories wait for one.
    for (; HelpersStarted < Helpers && HelpersStarted < Pending->size(); ++HelpersStarted)
        std::thread(RunHelper).detach();
    return all;
}

// A helper never returns: it waits for directories until the process ends.
void RunHelper()
{
    BlockEndingSignals();
    // Named, so a look at the process's threads tells the helpers apart.
    pthread_setname_np(pthread_self(), "readahead");
    std::unique_lock<std::mutex> hold(*Lock);
    for (;;) {
        ++HelpersIdle;
        Wanted->wait(hold, [] { return !Pending->empty() && NamesHeld < MostNames; });
        --HelpersIdle;
        std::string path = *Pending->begin();
        Pending->erase(Pending->begin());
        hold.unlock();
        ReadAhead ahead;
        ReadDirectory(path, &ahead);
        std::vector<std::string> below;
        if (!ahead.failed) below = DirsBelow(path, ahead.names);
        hold.lock();
        auto at = Listings->find(path);
        if (at == Listings->end()) continue; // the search went past it
        ahead.done = true;
        // What lies below it comes next in the descent's order.
        ahead.belowQueued = QueueBelow(&below);
        NamesHeld += ahead.names.size();
        at->second = std::move(ahead);
        Read->notify_all();
    }
}

// Forgets every listing the descent has gone past: it does not ask for
// them again in order, and they hold places. Under Lock.
void DropBefore(const std::string& hostDir)
{
    auto end = Listings->lower_bound(hostDir);
    for (auto at = Listings->begin(); at != end;) {
        NamesHeld -= at->second.names.size();
        Pending->erase(at->first);
        at = Listings->erase(at);
    }
}

} // namespace

DIR* OpenListing(const std::string& hostDir)
{
    int fd = OpenHostDir(hostDir.c_str());
    if (fd < 0) return nullptr;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return dir;
}

int ReadSortedNames(DIR* dir, std::vector<ListedName>* names)
{
    errno = 0;
    while (struct dirent* found = readdir(dir)) {
        names->push_back({found->d_name, found->d_type});
        errno = 0;
    }
    if (errno != 0) return errno;
    std::sort(names->begin(), names->end(), [](const ListedName& a, const ListedName& b) {
        return strcmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    return 0;
}

void SetSearchHelpers(unsigned count)
{
    Helpers = count;
}

bool TakeReadAhead(const std::string& hostDir, int dirFd, std::vector<ListedName>* names,
                   bool* belowQueued)
{
    *belowQueued = false;
    if (Helpers == 0 || !Started) return false;
    struct stat st;
    if (fstat(dirFd, &st) != 0) return false;
    std::unique_lock<std::mutex> hold(*Lock);
    DropBefore(hostDir);
    auto at = Listings->find(hostDir);
    if (at == Listings->end()) return false;
    // Not read yet (not begun, or under way): read here, sooner than a
    // helper would be done with it; a read under way is dropped when done.
    if (!at->second.done) {
        Pending->erase(hostDir);
        Listings->erase(at);
        return false;
    }
    ReadAhead ahead = std::move(at->second);
    Listings->erase(at);
    // Helpers wait for room only when the names held reached the bound.
    if (NamesHeld >= MostNames) Wanted->notify_all();
    NamesHeld -= ahead.names.size();
    if (ahead.failed || ahead.dev != st.st_dev || ahead.ino != st.st_ino ||
        ahead.mtime.tv_sec != st.st_mtim.tv_sec || ahead.mtime.tv_nsec != st.st_mtim.tv_nsec)
        return false;
    *names = std::move(ahead.names);
    *belowQueued = ahead.belowQueued;
    return true;
}

void ReadAheadBelow(const std::string& hostDir, const std::vector<ListedName>& names)
{
    if (Helpers == 0) return;
    if (!Started) {
        Lock = new std::mutex;
        Wanted = new std::condition_variable;
        Read = new std::condition_variable;
        Pending = new std::set<std::string, DescentOrder>;
        Listings = new std::map<std::string, ReadAhead, DescentOrder>;
        Started = true;
    }
    std::vector<std::string> below = DirsBelow(hostDir, names);
    if (below.empty()) return;
    std::lock_guard<std::mutex> hold(*Lock);
    QueueBelow(&below);
}

void AwaitSearchHelpers()
{
    if (!Started) return;
    std::unique_lock<std::mutex> hold(*Lock);
    Read->wait(hold, [] {
        for (const auto& [path, ahead] : *Listings)
            if (!ahead.done && NamesHeld < MostNames) return false;
        return true;
    });
}
