// The engine stepped by hand on the test thread: an engine with no threads,
// whose jobs the test takes and works as a worker would, so every move of a
// job and every take-back is seen in order, without load or timing.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copy/engine.h"
#include "platform/libc.h"
#include "platform/os.h"
#include "platform/settings.h"
#include "scan/dynarray.h"
#include "scan/scansrc.h"
#include "tests/fixture.h"
#include "tests/steppedengine.h"

namespace {

constexpr int64_t Then = 1600000000;
constexpr int64_t Older = Then - 3600;
constexpr int64_t Newer = Then + 3600;

class EngineSteps : public SteppedEngine {
protected:
    // Source files under E:\s, scanned into FileList in name order.
    void Sources(const std::vector<std::string>& names, const std::string& dir = "s")
    {
        for (const std::string& name : names)
            WriteHostFile(tmp / ("e/" + dir + "/" + name), "new " + name, Then);
        ScanSource(("E:\\" + dir + "\\*").c_str());
    }
};

// What the walker gets for an item: the work done whole, or a look whose
// copy AwaitCopy makes, or nothing (its own transfer does it).
struct Awaited {
    ItemWork* work = nullptr;
    const ItemWork* looked = nullptr;
};

Awaited AwaitItem(Engine& engine, uint32_t position)
{
    Awaited got;
    bool comparing = false;
    got.work = engine.Await(position, &got.looked, &comparing);
    EXPECT_FALSE(comparing); // stepped jobs are never under way
    return got;
}

// A job is queued as the window fills, a worker's once taken, and done
// whole once worked: its copy has its name before the walker reaches it,
// and stays once the walker finishes it.
TEST_F(EngineSteps, AJobIsQueuedTakenDoneAndFinished)
{
    Sources({"a", "b"});
    Engine engine(Stepped());
    std::vector<uint32_t> taken = engine.TakeJobs(1);
    ASSERT_EQ(taken, std::vector<uint32_t>{At("a")});
    EXPECT_EQ(engine.StateAt(At("a")), JobWorking);
    EXPECT_EQ(engine.StateAt(At("b")), JobQueued);
    engine.WorkTaken(taken);
    EXPECT_EQ(engine.StateAt(At("a")), JobDone);
    EXPECT_EQ(ReadHostFile(D("a")), "new a");
    EXPECT_EQ(HostMtime(D("a")), Then);

    Awaited a = AwaitItem(engine, At("a"));
    ASSERT_NE(a.work, nullptr);
    EXPECT_TRUE(a.work->copied);
    EXPECT_TRUE(a.work->look.destMissing);
    EXPECT_EQ(a.work->look.src.mtime, Then);
    engine.Finish(At("a"));
    engine.Stop();
    EXPECT_EQ(ReadHostFile(D("a")), "new a");
    EXPECT_FALSE(HostExists(D("b")));
}

// The walker reaching a job no worker took does it itself: it looks, and
// makes the copy when it asks for it, so its line shows first; the workers
// go on after it.
TEST_F(EngineSteps, TheWalkerDoesTheJobNoWorkerTook)
{
    Sources({"a", "b"});
    Engine engine(Stepped());
    Awaited a = AwaitItem(engine, At("a"));
    EXPECT_EQ(engine.StateAt(At("a")), JobWalker);
    EXPECT_EQ(a.work, nullptr);
    ASSERT_NE(a.looked, nullptr);
    EXPECT_FALSE(HostExists(D("a")));
    ItemWork* made = engine.AwaitCopy(At("a"));
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->copied);
    EXPECT_EQ(ReadHostFile(D("a")), "new a");
    EXPECT_EQ(engine.TakeJobs(8), std::vector<uint32_t>{At("b")});
    engine.Finish(At("a"));
}

// An item that asks is left to the walker's own transfer, which looks
// again; so is an item whose path another item of the window has (here the
// same destination, from two sources under -F).
TEST_F(EngineSteps, WhatAsksOrSharesAPathIsTheWalkers)
{
    idCopyHow = CopyFlatten;
    WriteHostFile(D("a"), "newer", Newer);
    Sources({"a", "c"});
    Sources({"c"}, "t");
    Engine engine(Stepped());
    std::vector<uint32_t> taken = engine.TakeJobs(8);
    // One batch holds one directory item's files; the shared c is passed.
    EXPECT_EQ(taken, (std::vector<uint32_t>{At("a"), At("c")}));
    engine.WorkTaken(taken);
    EXPECT_EQ(engine.StateAt(At("a")), JobWalker);
    EXPECT_EQ(engine.StateAt(At("c")), JobDone);
    EXPECT_TRUE(engine.TakeJobs(8).empty());
    EXPECT_EQ(engine.StateAt(At("c", 1)), JobWalker);
    Awaited a = AwaitItem(engine, At("a"));
    EXPECT_EQ(a.work, nullptr);
    EXPECT_EQ(a.looked, nullptr);
    EXPECT_EQ(ReadHostFile(D("a")), "newer");
    engine.Finish(At("a"));
    engine.Finish(At("c"));
    // The shared one the walker does as a worker would, in its turn: it
    // finds the first one's copy, the same file.
    Awaited c = AwaitItem(engine, At("c", 1));
    ASSERT_NE(c.work, nullptr);
    EXPECT_EQ(c.work->need, NeedSame);
}

// A stop takes back what was done past the walker's item, the latest first:
// a new file removed, a replaced one's old file put back, the directories
// made ahead removed; the walker's finished items stay.
TEST_F(EngineSteps, AStopTakesBackWhatWasDonePastTheWalker)
{
    AutoMkDir = 1;
    Recurse = 1;
    WriteHostFile(D("b"), "old b", Older);
    WriteHostFile(tmp / "e/s/sub/x", "new x", Then);
    Sources({"a", "b", "c"});
    Engine engine(Stepped());
    for (;;) {
        std::vector<uint32_t> taken = engine.TakeJobs(8);
        if (taken.empty()) break;
        engine.WorkTaken(taken);
    }
    EXPECT_EQ(ReadHostFile(D("b")), "new b");
    EXPECT_EQ(ReadHostFile(D("sub/x")), "new x");
    ASSERT_NE(AwaitItem(engine, At("a")).work, nullptr);
    engine.Finish(At("a"));
    engine.Stop();
    EXPECT_EQ(ReadHostFile(D("a")), "new a");
    EXPECT_EQ(ReadHostFile(D("b")), "old b");
    EXPECT_EQ(HostMtime(D("b")), Older);
    EXPECT_EQ(ListHostTree(tmp / "d"), (std::vector<std::string>{"a", "b"}));
    // Calls after it do nothing.
    EXPECT_EQ(AwaitItem(engine, At("b")).work, nullptr);
}

// Workers reach a run's jobs in any order: the directory made for a later
// job (or for a job below it) may hold the copies of earlier ones. A stop
// before the walker passes any of them leaves no directory behind.
TEST_F(EngineSteps, AStopTakesBackDirectoriesMadeForALaterJob)
{
    AutoMkDir = 1;
    Recurse = 1;
    for (const char* name : {"sub/x", "sub/y", "sub/deep/z"})
        WriteHostFile(tmp / ("e/s/" + std::string(name)), "new", Then);
    Sources({"a"});
    Engine engine(Stepped());
    std::vector<uint32_t> all;
    for (;;) {
        std::vector<uint32_t> taken = engine.TakeJobs(8);
        if (taken.empty()) break;
        all.insert(all.end(), taken.begin(), taken.end());
    }
    // z's job makes sub and sub\deep; y's and x's copy into sub.
    engine.WorkTaken(std::vector<uint32_t>(all.rbegin(), all.rend()));
    ASSERT_EQ(ReadHostFile(D("sub/x")), "new");
    ASSERT_EQ(ReadHostFile(D("sub/deep/z")), "new");
    engine.Stop();
    EXPECT_EQ(ListHostTree(tmp / "d"), std::vector<std::string>{});
}

// A copy made ahead that the user changed before the take-back is left as
// it is, and said so.
TEST_F(EngineSteps, ACopyChangedSinceIsLeftByTheTakeBack)
{
    Sources({"a"});
    Engine engine(Stepped());
    engine.WorkTaken(engine.TakeJobs(8));
    ASSERT_TRUE(HostExists(D("a")));
    WriteHostFile(D("a"), "the user's", Newer);
    ErrCapture console;
    engine.Stop();
    EXPECT_EQ(ReadHostFile(D("a")), "the user's");
    EXPECT_NE(console.Text().find("Can not take back D:\\a. It changed after it was copied."),
              std::string::npos)
        << console.Text();
}

// No room for the walker's copy: what was copied ahead is taken back and
// left to the walker, and no copy is made ahead until its item is done;
// the looks go on, and their copies are left to the walker.
TEST_F(EngineSteps, NoRoomTakesBackTheCopiesAheadUntilTheItemIsDone)
{
    Sources({"a", "b", "c", "d"});
    Engine engine(Stepped());
    std::vector<uint32_t> first = engine.TakeJobs(2);
    ASSERT_EQ(first, (std::vector<uint32_t>{At("a"), At("b")}));
    engine.WorkTaken(first);
    ASSERT_TRUE(HostExists(D("b")));
    EXPECT_TRUE(engine.MakeRoom());
    EXPECT_EQ(ReadHostFile(D("a")), "new a"); // the walker's item stays
    EXPECT_FALSE(HostExists(D("b")));
    EXPECT_EQ(engine.StateAt(At("b")), JobWalker);
    engine.WorkTaken(engine.TakeJobs(1));
    EXPECT_EQ(engine.StateAt(At("c")), JobWalker);
    EXPECT_FALSE(HostExists(D("c")));
    engine.Finish(At("a"));
    engine.WorkTaken(engine.TakeJobs(1));
    EXPECT_EQ(engine.StateAt(At("d")), JobDone);
    // The one taken back is done again by the walker, as a worker would.
    Awaited b = AwaitItem(engine, At("b"));
    ASSERT_NE(b.looked, nullptr);
    ASSERT_NE(engine.AwaitCopy(At("b")), nullptr);
    EXPECT_EQ(ReadHostFile(D("b")), "new b");
    engine.Finish(At("b"));
    // The one looked at while copies were held has its copy made here.
    Awaited c = AwaitItem(engine, At("c"));
    ASSERT_NE(c.looked, nullptr);
    ASSERT_NE(engine.AwaitCopy(At("c")), nullptr);
    EXPECT_EQ(ReadHostFile(D("c")), "new c");
}

// Where copies are not made ahead (one writer, or -l), workers look and the
// walker copies from their look; a replacement where names can not be
// exchanged is the walker's too.
TEST_F(EngineSteps, WithoutCopiesAheadTheWalkerCopiesFromTheLook)
{
    Sources({"a"});
    EngineSetup setup = Stepped();
    setup.copiesAhead = false;
    Engine engine(setup);
    engine.WorkTaken(engine.TakeJobs(8));
    EXPECT_EQ(engine.StateAt(At("a")), JobWalker);
    EXPECT_FALSE(HostExists(D("a")));
    Awaited a = AwaitItem(engine, At("a"));
    EXPECT_EQ(a.work, nullptr);
    ASSERT_NE(a.looked, nullptr);
    EXPECT_TRUE(a.looked->look.destMissing);
    ItemWork* made = engine.AwaitCopy(At("a"));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(ReadHostFile(D("a")), "new a");
}

// A failure met ahead is kept for the walker to report as its own would,
// and the copy is not tried again; one that a copy ahead may meet where the
// walker's would not (a change seen since the look) leaves the item to the
// walker to do again.
TEST_F(EngineSteps, AFailureAheadIsKeptForTheWalkersReport)
{
    Sources({"a", "b"});
    Engine engine(Stepped());
    SetCallFault(FaultDosCopy, 1, static_cast<int>(ErrorWriteFault));
    engine.WorkTaken(engine.TakeJobs(1));
    SetCallFault(FaultDosCopy, 1, static_cast<int>(ErrorSharingViolation));
    engine.WorkTaken(engine.TakeJobs(1));
    EXPECT_EQ(engine.StateAt(At("a")), JobDone);
    EXPECT_EQ(engine.StateAt(At("b")), JobWalker);
    Awaited a = AwaitItem(engine, At("a"));
    ASSERT_NE(a.work, nullptr);
    EXPECT_FALSE(a.work->copied);
    EXPECT_EQ(a.work->failed, ErrorWriteFault);
    EXPECT_FALSE(HostExists(D("a")));
    engine.Finish(At("a"));
    Awaited b = AwaitItem(engine, At("b"));
    ASSERT_NE(b.looked, nullptr);
    ASSERT_NE(engine.AwaitCopy(At("b")), nullptr);
    EXPECT_EQ(ReadHostFile(D("b")), "new b");
}

// The workers the engine starts leave the ending signals to the walker, so
// the handler that takes back what is held runs alone.
TEST_F(EngineSteps, WorkersBlockTheEndingSignals)
{
    std::vector<std::string> names;
    for (int i = 0; i < 64; ++i)
        names.push_back("f" + std::to_string(100 + i));
    Sources(names);
    EngineSetup setup;
    setup.workers = 2;
    Engine engine(setup);
    // Whether a worker or the walker does the first, queuing starts one.
    AwaitItem(engine, At("f100"));
    NamedThreads workers = CountNamedThreads("worker");
    EXPECT_GT(workers.count, 0);
    EXPECT_EQ(workers.blockingEndingSignals, workers.count);
    engine.Stop();
}

// The descriptors a run may open bound the window and the workers: a low
// limit leaves room for the walker's own.
TEST(EngineSetupForRun, EveryDescriptorIsCounted)
{
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    for (rlim_t limit : {rlim_t{16}, rlim_t{32}, rlim_t{64}, rlim_t{1024}, rlim_t{20000}}) {
        SCOPED_TRACE(limit);
        struct rlimit low = saved;
        low.rlim_cur = std::min(limit, saved.rlim_max);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        EngineSetup setup = SetupForRun(8);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_LE(setup.workers, 8u);
        EXPECT_LE(24 + setup.workers * 8 + setup.windowItems * 3,
                  std::max<rlim_t>(low.rlim_cur, 27));
        if (low.rlim_cur >= 20000) {
            EXPECT_EQ(setup.workers, 8u);
            EXPECT_EQ(setup.windowItems, EngineWindowItems);
        }
    }
}

// -l writes nothing: workers look and decide, and copy nothing.
TEST(EngineSetupForRun, ListOnlyCopiesNothingAhead)
{
    TempDir tmp;
    std::string map = "C=;D=" + tmp.Path();
    DriveMapScope drives(map.c_str(), tmp.Path());
    ResetSettings();
    strcpy(DestPath, "D:\\");
    for (uint8_t list : {0, 1}) {
        ListOnly = list;
        EngineSetup setup = SetupForRun(4);
        EXPECT_EQ(setup.copiesAhead, !list) << int(list);
        EXPECT_GT(setup.workers, 0u) << int(list);
    }
    ResetSettings();
}

} // namespace
