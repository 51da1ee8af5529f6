// Directories read ahead of the search: a descent reads its directories one
// after another, and on a cold cache each read waits for the disk. Helper
// threads read the directories below the ones searched, in the order the
// descent will reach them, and do the work on their names (the sort, the
// encoding, the kinds of links), so the search only matches and appends.
//
// Each directory read ahead is an Ahead, which its state hands from one
// thread to another. Queued: in the helpers' queue; a helper takes it by
// moving it to Reading, the search by moving it to Dropped (and reads the
// directory itself). Reading: its helper fills it in and moves it to Done,
// unless the search has moved it to Dropped meanwhile, which leaves its
// read to be thrown away. Done: only the search touches it from then on.
// So the search takes a listing without the helpers' lock, which guards the
// queue and the threads alone.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dirlisting.h"
#include "platform/hostat.h"
#include "platform/os.h"
#include "platform/readahead.h"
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

enum AheadState : int { Queued, Reading, Done, Dropped };

struct Ahead {
    std::string path; // host path, set before it is shared
    std::atomic<int> state{Queued};
    std::shared_ptr<DirListing> listing;       // Done: null when the read failed
    std::vector<std::shared_ptr<Ahead>> below; // Done: its sub-directories,
                                               // each queued too
};
using AheadPtr = std::shared_ptr<Ahead>;

struct AheadOrder {
    bool operator()(const AheadPtr& a, const AheadPtr& b) const
    {
        return DescentOrder()(a->path, b->path);
    }
};

// The sub-directories of a directory the search has read, which it is
// expected to search one after another.
struct Expected {
    std::string prefix;          // the directory's path and a '/'
    std::vector<AheadPtr> below; // in the descent's order
    size_t next = 0;             // the first not searched yet
};

// Bounds: listings done and not taken yet, and the names they hold. The
// helpers are let well ahead: a directory of 18,000 names takes one of them
// 9 ms to read, in which the search goes through about 1,500 small ones.
// Helpers that reach a bound wait until the search has taken a quarter of
// it, so that they are woken once for many listings rather than for each.
constexpr size_t MostListings = 4096;
constexpr size_t MostNames = 1u << 20;
constexpr size_t ListingsResumed = MostListings / 4 * 3;
constexpr size_t NamesResumed = MostNames / 4 * 3;

// What the helpers and the search share, from StartSearchHelpers to
// StopSearchHelpers.
struct HelperState {
    unsigned allowed = 0;
    std::mutex lock;
    std::condition_variable wanted;       // helpers: a directory, room, or the stop
    std::condition_variable settled;      // AwaitSearchHelpers: a helper waits
    std::set<AheadPtr, AheadOrder> queue; // under lock: directories to read
    std::vector<std::thread> threads;     // under lock
    unsigned idle = 0;                    // under lock: helpers waiting
    bool stopping = false;                // under lock
    std::atomic<size_t> listingsHeld{0};
    std::atomic<size_t> namesHeld{0};
    // The searching thread's own: the directories queued that it has not
    // searched yet, as the descent reaches them.
    std::vector<Expected> expected;
};

HelperState* Helpers; // null while none run; the searching thread's

bool HasRoom(const HelperState& s)
{
    return s.listingsHeld.load(std::memory_order_relaxed) < MostListings &&
           s.namesHeld.load(std::memory_order_relaxed) < MostNames;
}

// A listing done is taken or dropped, or its read thrown away: its room is
// free again.
void Release(HelperState& s, size_t names)
{
    size_t listings = s.listingsHeld.fetch_sub(1, std::memory_order_relaxed);
    size_t held = s.namesHeld.fetch_sub(names, std::memory_order_relaxed);
    // Helpers wait for room only at a bound, which lies above the mark: each
    // wait ends with a crossing. Under the lock, so that one about to wait
    // does not miss it.
    if (listings == ListingsResumed + 1 || (held > NamesResumed && held - names <= NamesResumed)) {
        std::lock_guard<std::mutex> hold(s.lock);
        s.wanted.notify_all();
    }
}

// Drops ahead and everything read ahead below it: the descent will not ask
// for them. On the searching thread.
void Drop(HelperState& s, AheadPtr ahead)
{
    std::vector<AheadPtr> drops;
    drops.push_back(std::move(ahead));
    while (!drops.empty()) {
        AheadPtr at = std::move(drops.back());
        drops.pop_back();
        int state = at->state.load(std::memory_order_acquire);
        while ((state == Queued || state == Reading) &&
               !at->state.compare_exchange_weak(state, Dropped, std::memory_order_acq_rel))
            ;
        if (state != Done) continue; // dropped before its read was done
        at->state.store(Dropped, std::memory_order_relaxed);
        Release(s, at->listing ? at->listing->entries.size() : 0);
        at->listing.reset();
        for (AheadPtr& child : at->below)
            drops.push_back(std::move(child));
        at->below.clear();
    }
}

// The sub-directories of listing that a descent reads, in its order.
std::vector<AheadPtr> AheadBelow(const DirListing& listing)
{
    std::string prefix = listing.hostDir == "/" ? listing.hostDir : listing.hostDir + "/";
    std::vector<AheadPtr> below;
    for (const ListedEntry& entry : listing.entries) {
        if (entry.look != LookKnown || entry.attributes != FileDirectory) continue;
        const char* name = HostNameOf(listing, entry);
        if (IsDotName(name)) continue;
        // The search leaves such a directory unread; so do the helpers.
        if (!ExcludePatterns.empty() && IsExcludedName(EncodedNameOf(listing, entry))) continue;
        auto ahead = std::make_shared<Ahead>();
        ahead->path = prefix + name;
        below.push_back(std::move(ahead));
    }
    return below;
}

void RunHelper(HelperState* s);

// Queues below for reading, and wakes or starts helpers for it. Under lock.
void QueueBelow(HelperState& s, const std::vector<AheadPtr>& below)
{
    for (const AheadPtr& ahead : below)
        s.queue.insert(ahead);
    // One idle helper woken for each directory queued: waking them all has
    // them queue up for the lock.
    for (size_t i = 0; i < below.size() && i < s.idle; ++i)
        s.wanted.notify_one();
    // A thread costs more than a small tree's reads: one is started only
    // while directories wait for one.
    while (!s.stopping && s.threads.size() < s.allowed && s.threads.size() < s.queue.size()) {
        try {
            s.threads.emplace_back(RunHelper, &s);
        } catch (const std::exception&) {
            break; // those running read on; the search reads the rest
        }
    }
}

// Reads path with its names ready for the search; null when it can not be
// read.
std::shared_ptr<DirListing> ReadAheadOf(const std::string& path)
{
    // Reached as the search reaches it, so nothing is read through a link.
    int fd = OpenHostDir(path.c_str());
    if (fd < 0) return nullptr;
    auto listing = std::make_shared<DirListing>();
    listing->hostDir = path;
    // Its status before its names, so that a change while they are read
    // shows as another time.
    struct stat st;
    bool read = fstat(fd, &st) == 0 && ReadDirListing(fd, listing.get()) == 0;
    if (read) {
        listing->dev = st.st_dev;
        listing->ino = st.st_ino;
        listing->mtime = st.st_mtim;
        ResolvePending(fd, listing.get());
    }
    close(fd);
    return read ? listing : nullptr;
}

// Reads ahead, which this helper has moved to Reading, and hands it on:
// below receives its sub-directories to queue, none when the search has
// gone past it meanwhile.
void ReadOne(HelperState& s, const AheadPtr& ahead, std::vector<AheadPtr>* below)
{
    try {
        ahead->listing = ReadAheadOf(ahead->path);
        if (ahead->listing) *below = AheadBelow(*ahead->listing);
        ahead->below = *below;
    } catch (const std::bad_alloc&) {
        // The search reads it itself.
        ahead->listing.reset();
        ahead->below.clear();
        below->clear();
    }
    size_t names = ahead->listing ? ahead->listing->entries.size() : 0;
    s.listingsHeld.fetch_add(1, std::memory_order_relaxed);
    s.namesHeld.fetch_add(names, std::memory_order_relaxed);
    int reading = Reading;
    if (ahead->state.compare_exchange_strong(reading, Done, std::memory_order_acq_rel)) {
        ahead->state.notify_all();
        return;
    }
    ahead->listing.reset();
    ahead->below.clear();
    below->clear();
    Release(s, names);
}

// A helper waits for directories until the stop.
void RunHelper(HelperState* s)
{
    BlockEndingSignals();
    // Named, so a look at the process's threads tells the helpers apart.
    pthread_setname_np(pthread_self(), "readahead");
    std::unique_lock<std::mutex> hold(s->lock);
    for (;;) {
        ++s->idle;
        s->settled.notify_all();
        s->wanted.wait(hold, [s] { return s->stopping || (!s->queue.empty() && HasRoom(*s)); });
        --s->idle;
        if (s->stopping) return;
        AheadPtr ahead = *s->queue.begin();
        s->queue.erase(s->queue.begin());
        int queued = Queued;
        // Taken by the search, or dropped: not read.
        if (!ahead->state.compare_exchange_strong(queued, Reading, std::memory_order_acq_rel))
            continue;
        hold.unlock();
        std::vector<AheadPtr> below;
        ReadOne(*s, ahead, &below);
        hold.lock();
        // What lies below it comes next in the descent's order.
        if (!below.empty()) QueueBelow(*s, below);
    }
}

// The descent goes on at hostDir: the directories it has gone past are
// dropped, and hostDir is taken from the sub-directories expected, if there.
AheadPtr FindExpected(HelperState& s, const std::string& hostDir)
{
    while (!s.expected.empty()) {
        Expected& top = s.expected.back();
        const std::string& prefix = top.prefix;
        if (hostDir.size() > prefix.size() && hostDir.compare(0, prefix.size(), prefix) == 0) {
            // Below it, but deeper than its sub-directories: not read ahead.
            if (hostDir.find('/', prefix.size()) != std::string::npos) return nullptr;
            DescentOrder before;
            for (; top.next < top.below.size(); ++top.next) {
                AheadPtr& ahead = top.below[top.next];
                if (ahead->path == hostDir) return std::move(top.below[top.next++]);
                if (!before(ahead->path, hostDir)) return nullptr;
                Drop(s, std::move(ahead));
            }
            return nullptr;
        }
        // The descent has left it.
        for (; top.next < top.below.size(); ++top.next)
            Drop(s, std::move(top.below[top.next]));
        s.expected.pop_back();
    }
    return nullptr;
}

// The search has read hostDir: below (its sub-directories) come next.
void Expect(HelperState& s, const std::string& hostDir, std::vector<AheadPtr> below)
{
    if (below.empty()) return;
    Expected expected;
    expected.prefix = hostDir == "/" ? hostDir : hostDir + "/";
    expected.below = std::move(below);
    s.expected.push_back(std::move(expected));
}

bool SameDirectory(const DirListing& listing, const struct stat& st)
{
    return listing.dev == st.st_dev && listing.ino == st.st_ino &&
           listing.mtime.tv_sec == st.st_mtim.tv_sec && listing.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

} // namespace

void StartSearchHelpers(unsigned count)
{
    StopSearchHelpers();
    if (count == 0) return;
    Helpers = new HelperState;
    Helpers->allowed = count;
}

void StopSearchHelpers()
{
    HelperState* s = Helpers;
    if (s == nullptr) return;
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> hold(s->lock);
        s->stopping = true;
        threads = std::move(s->threads);
    }
    s->wanted.notify_all();
    // Each ends once the directory it reads, if any, is read.
    for (std::thread& thread : threads)
        thread.join();
    Helpers = nullptr;
    delete s;
}

void AwaitSearchHelpers()
{
    HelperState* s = Helpers;
    if (s == nullptr) return;
    std::unique_lock<std::mutex> hold(s->lock);
    s->settled.wait(
        hold, [s] { return s->idle == s->threads.size() && (s->queue.empty() || !HasRoom(*s)); });
}

std::shared_ptr<DirListing> TakeReadAhead(const std::string& hostDir)
{
    HelperState* s = Helpers;
    if (s == nullptr) return nullptr;
    AheadPtr ahead = FindExpected(*s, hostDir);
    if (!ahead) return nullptr;
    int state = Queued;
    // Not begun: read here, sooner than a helper would be done with it.
    if (ahead->state.compare_exchange_strong(state, Dropped, std::memory_order_acq_rel))
        return nullptr;
    // Under way: its helper is nearly done. Only this thread drops, so it
    // ends done.
    while (state == Reading) {
        ahead->state.wait(Reading, std::memory_order_acquire);
        state = ahead->state.load(std::memory_order_acquire);
    }
    std::shared_ptr<DirListing> listing = std::move(ahead->listing);
    std::vector<AheadPtr> below = std::move(ahead->below);
    Release(*s, listing ? listing->entries.size() : 0);
    // Read anew here where it changed since, or its read failed: that read
    // tells why.
    struct stat st;
    if (!listing || StatHostDir(hostDir, &st) != 0 || !SameDirectory(*listing, st)) {
        for (AheadPtr& child : below)
            Drop(*s, std::move(child));
        return nullptr;
    }
    Expect(*s, hostDir, std::move(below));
    return listing;
}

void ReadAheadBelow(const DirListing& listing)
{
    HelperState* s = Helpers;
    if (s == nullptr) return;
    std::vector<AheadPtr> below = AheadBelow(listing);
    if (below.empty()) return;
    Expect(*s, listing.hostDir, below);
    std::lock_guard<std::mutex> hold(s->lock);
    QueueBelow(*s, below);
}
