// The engine stepped by hand on the test thread: an engine with no threads,
// whose jobs the test takes and works as a worker would, so every hand-off
// is seen in order, without load or timing.
#include <sys/resource.h>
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

namespace {

constexpr int64_t Then = 1600000000;
constexpr int64_t Older = Then - 3600;
constexpr int64_t Newer = Then + 3600;

class EngineSteps : public ::testing::Test {
protected:
    void SetUp() override
    {
        MakeHostDirs(tmp / "d");
        MakeHostDirs(tmp / "e");
        std::string map = "C=;D=" + (tmp / "d") + ";E=" + (tmp / "e");
        drives = std::make_unique<DriveMapScope>(map.c_str(), tmp / "d");
        ResetFileList();
        ResetSettings();
        ClearCallFaults();
        idCopyHow = CopyRelativeTree;
        strcpy(DestPath, "D:\\");
    }
    void TearDown() override
    {
        ResetFileList();
        ResetSettings();
        drives.reset();
    }

    // Source files under E:\s, scanned into FileList in name order.
    void Sources(const std::vector<std::string>& names, const std::string& dir = "s")
    {
        for (const std::string& name : names)
            WriteHostFile(tmp / ("e/" + dir + "/" + name), "new " + name, Then);
        ScanSource(("E:\\" + dir + "\\*").c_str());
    }

    // The list position of the name item name (the first one).
    uint32_t At(const std::string& name, int which = 0) const
    {
        for (uint32_t i = 0; i < FileList.count; ++i) {
            const char* const* item = static_cast<const char* const*>(DynArrayGet(&FileList, i));
            if (*item && name == *item && which-- == 0) return i;
        }
        ADD_FAILURE() << name << " is not listed";
        return 0;
    }

    static EngineSetup Stepped()
    {
        EngineSetup setup;
        setup.workers = 0;
        return setup;
    }

    std::string D(const std::string& rel) const { return tmp / ("d/" + rel); }

    // The one-letter names first to last.
    static std::vector<std::string> Letters(char first, char last)
    {
        std::vector<std::string> names;
        for (char c = first; c <= last; ++c)
            names.push_back(std::string(1, c));
        return names;
    }

    TempDir tmp;
    std::unique_ptr<DriveMapScope> drives;
};

// A job is queued as the window fills, a worker's once taken, done once
// worked, and the walker's once it takes what was found: a finished copy
// that nothing at the destination shows until the walker names it.
TEST_F(EngineSteps, AJobGoesFromQueuedToTheWalker)
{
    Sources({"a", "b"});
    Engine engine(Stepped());
    std::vector<uint32_t> taken = engine.TakeJobs(1);
    ASSERT_EQ(taken, std::vector<uint32_t>{At("a")});
    EXPECT_EQ(engine.StateAt(At("a")), JobLooking);
    EXPECT_EQ(engine.StateAt(At("b")), JobQueued);
    engine.WorkTaken(taken);
    EXPECT_EQ(engine.StateAt(At("a")), JobDone);
    EXPECT_TRUE(engine.PreparedAt(At("a")));
    EXPECT_FALSE(HostExists(D("a")));

    PairLook look;
    bool workAhead = true;
    PreparedCopy* prepared = nullptr;
    ASSERT_TRUE(engine.Await(At("a"), &look, &workAhead, &prepared));
    EXPECT_FALSE(workAhead);
    EXPECT_TRUE(look.destMissing);
    EXPECT_TRUE(look.dirPresent);
    EXPECT_EQ(look.src.mtime, Then);
    // Done stays: only the walker moves a done job.
    EXPECT_EQ(engine.StateAt(At("a")), JobDone);
    ASSERT_NE(prepared, nullptr);
    EXPECT_EQ(CommitCopy("D:\\a", prepared, true), NoError);
    engine.Finish(At("a"));
    EXPECT_EQ(ReadHostFile(D("a")), "new a");
    EXPECT_EQ(HostMtime(D("a")), Then);
}

// The walker reaching a job no worker took does it itself, with the run of
// queued jobs after it; no worker takes them after, and the workers go on
// past the run.
TEST_F(EngineSteps, TheWalkerTakesBackAJobNoWorkerBegan)
{
    Sources(Letters('a', 'l'));
    Engine engine(Stepped());
    std::vector<uint32_t> taken = engine.TakeJobs(1);
    ASSERT_EQ(taken, std::vector<uint32_t>{At("a")});
    engine.WorkTaken(taken);
    PairLook look;
    bool workAhead;
    PreparedCopy* prepared;
    EXPECT_TRUE(engine.Await(At("a"), &look, &workAhead, &prepared));
    engine.Finish(At("a"));
    // One at first; the run when the workers are behind again.
    EXPECT_FALSE(engine.Await(At("b"), &look, &workAhead, &prepared));
    EXPECT_EQ(prepared, nullptr);
    EXPECT_EQ(engine.StateAt(At("b")), JobWalker);
    EXPECT_EQ(engine.StateAt(At("c")), JobQueued);
    engine.Finish(At("b"));
    EXPECT_FALSE(engine.Await(At("c"), &look, &workAhead, &prepared));
    for (const char* name : {"c", "d", "j"})
        EXPECT_EQ(engine.StateAt(At(name)), JobWalker) << name;
    engine.Finish(At("c"));
    EXPECT_FALSE(engine.Await(At("d"), &look, &workAhead, &prepared));
    EXPECT_EQ(engine.TakeJobs(8), (std::vector<uint32_t>{At("k"), At("l")}));
}

// A walker that reaches a job still being looked at has caught a worker up:
// the workers then leave it the jobs next to its own, which it does itself
// rather than wait for, and more of them each time it catches them again.
TEST_F(EngineSteps, AWalkerThatCatchesAWorkerIsLeftTheNextJobs)
{
    Sources(Letters('a', 'p'));
    Engine engine(Stepped());
    PairLook look;
    bool workAhead;
    PreparedCopy* prepared;
    std::vector<uint32_t> a = engine.TakeJobs(1);
    ASSERT_EQ(a, std::vector<uint32_t>{At("a")});
    // Caught at a: the one after it is left to the walker.
    EXPECT_FALSE(engine.Await(At("a"), &look, &workAhead, &prepared));
    EXPECT_EQ(engine.TakeJobs(2), (std::vector<uint32_t>{At("c"), At("d")}));
    EXPECT_EQ(engine.StateAt(At("b")), JobQueued);
    engine.WorkTaken(a);
    engine.Finish(At("a"));
    EXPECT_FALSE(engine.Await(At("b"), &look, &workAhead, &prepared));
    EXPECT_EQ(engine.StateAt(At("b")), JobWalker);
    engine.Finish(At("b"));
    // Caught again at c: the three after it are left (d a worker's already).
    EXPECT_FALSE(engine.Await(At("c"), &look, &workAhead, &prepared));
    EXPECT_EQ(engine.TakeJobs(1), std::vector<uint32_t>{At("g")});
    for (const char* name : {"e", "f"})
        EXPECT_EQ(engine.StateAt(At(name)), JobQueued) << name;
}

// After a question, what was found is dropped: a done job is queued again
// with its copy thrown away, and a job being looked at when the question
// came is queued again when its worker ends it.
TEST_F(EngineSteps, ARedoDropsWhatWasFoundAndWhatIsBeingFound)
{
    Sources({"a", "b", "c"});
    Engine engine(Stepped());
    PairLook look;
    bool workAhead;
    PreparedCopy* prepared;
    engine.WorkTaken(engine.TakeJobs(1));
    EXPECT_TRUE(engine.Await(At("a"), &look, &workAhead, &prepared));
    std::vector<uint32_t> first = engine.TakeJobs(1);
    std::vector<uint32_t> second = engine.TakeJobs(1);
    ASSERT_EQ(first, std::vector<uint32_t>{At("b")});
    ASSERT_EQ(second, std::vector<uint32_t>{At("c")});
    engine.WorkTaken(first);
    ASSERT_TRUE(engine.PreparedAt(At("b")));

    engine.Redo();
    EXPECT_EQ(engine.StateAt(At("b")), JobQueued);
    EXPECT_FALSE(engine.PreparedAt(At("b")));
    EXPECT_EQ(engine.StateAt(At("c")), JobLooking);
    engine.WorkTaken(second);
    EXPECT_EQ(engine.StateAt(At("c")), JobQueued);
    EXPECT_FALSE(engine.PreparedAt(At("c")));
    // Looked at again, nearest first, and then kept.
    std::vector<uint32_t> again = engine.TakeJobs(8);
    EXPECT_EQ(again, (std::vector<uint32_t>{At("b"), At("c")}));
    engine.WorkTaken(again);
    EXPECT_EQ(engine.StateAt(At("c")), JobDone);
    EXPECT_TRUE(engine.PreparedAt(At("c")));
}

// A copy made ahead is not named when the destination changed after the
// worker looked (the user saved newer work) or the source went: the walker
// looks at the item itself, and the destination stays as the user left it.
TEST_F(EngineSteps, ACopyAheadOfAChangedPairIsNotNamed)
{
    WriteHostFile(D("a"), "old a", Older);
    WriteHostFile(D("b"), "old b", Older);
    Sources({"a", "b", "c"});
    Engine engine(Stepped());
    engine.WorkTaken(engine.TakeJobs(8));
    ASSERT_TRUE(engine.PreparedAt(At("a")));
    ASSERT_TRUE(engine.PreparedAt(At("b")));
    ASSERT_TRUE(engine.PreparedAt(At("c")));
    WriteHostFile(D("a"), "the user's newer a", Newer);
    ASSERT_EQ(unlink((tmp / "e/s/b").c_str()), 0);
    WriteHostFile(D("c"), "c saved meanwhile", Older);

    PairLook look;
    bool workAhead;
    PreparedCopy* prepared;
    for (const char* name : {"a", "b", "c"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(engine.Await(At(name), &look, &workAhead, &prepared));
        EXPECT_EQ(prepared, nullptr);
        EXPECT_FALSE(engine.PreparedAt(At(name)));
        engine.Finish(At(name));
    }
    EXPECT_EQ(ReadHostFile(D("a")), "the user's newer a");
    EXPECT_EQ(ReadHostFile(D("b")), "old b");
    EXPECT_EQ(ReadHostFile(D("c")), "c saved meanwhile");
}

// What the engine may hold: with one writer (a FUSE destination) nothing is
// copied ahead, only looked at; with room for one copy held, one.
TEST_F(EngineSteps, CopiesAheadKeepToTheirBudget)
{
    Sources({"a", "b", "c"});
    // Copies held at most, one writer in each directory: copies prepared.
    struct Case {
        size_t most;
        bool perDir;
        size_t prepared;
    };
    for (Case c : {Case{0, false, 0}, Case{1, false, 1}, Case{8, false, 3}, Case{8, true, 1}}) {
        SCOPED_TRACE(testing::Message() << c.most << (c.perDir ? " per directory" : ""));
        EngineSetup setup = Stepped();
        setup.copiesAhead = c.most > 0;
        setup.heldCopiesMost = c.most;
        setup.copyPerDir = c.perDir;
        Engine engine(setup);
        engine.WorkTaken(engine.TakeJobs(8));
        size_t prepared = 0;
        for (const char* name : {"a", "b", "c"}) {
            EXPECT_EQ(engine.StateAt(At(name)), JobDone);
            if (engine.PreparedAt(At(name))) ++prepared;
        }
        EXPECT_EQ(prepared, c.prepared);
    }
    EXPECT_TRUE(ListHostTree(tmp / "d").empty());
}

// Items settled as asking nothing and then looked at again after a question
// are no longer taken as done: the walker takes the one it reaches back, so
// that no worker does it too.
TEST_F(EngineSteps, ARedoEndsTheSettledRun)
{
    Sources({"a", "b", "c"});
    EngineSetup setup = Stepped();
    setup.dirsAhead = true;
    Engine engine(setup);
    engine.WorkTaken(engine.TakeJobs(8));
    PairLook look;
    bool workAhead;
    PreparedCopy* prepared;
    ASSERT_TRUE(engine.Await(At("a"), &look, &workAhead, &prepared));
    engine.Finish(At("a")); // settles b and c
    ASSERT_TRUE(engine.Await(At("b"), &look, &workAhead, &prepared));
    engine.Redo(); // b asked a question
    engine.Finish(At("b"));
    EXPECT_EQ(engine.StateAt(At("c")), JobQueued);
    EXPECT_FALSE(engine.Await(At("c"), &look, &workAhead, &prepared));
    EXPECT_EQ(engine.StateAt(At("c")), JobWalker);
    EXPECT_TRUE(engine.TakeJobs(8).empty());
}

// A job whose copy ahead found the budget spent is looked at again once the
// walker names a copy and so gives budget back: it gets its copy ahead
// rather than fall to the walker.
TEST_F(EngineSteps, AJobShortOfBudgetGetsItsCopyWhenBudgetComesBack)
{
    Sources({"a", "b", "c"});
    EngineSetup setup = Stepped();
    setup.heldCopiesMost = 1;
    Engine engine(setup);
    engine.WorkTaken(engine.TakeJobs(8));
    EXPECT_TRUE(engine.PreparedAt(At("a")));
    EXPECT_FALSE(engine.PreparedAt(At("b")));
    PairLook look;
    bool workAhead;
    PreparedCopy* prepared = nullptr;
    ASSERT_TRUE(engine.Await(At("a"), &look, &workAhead, &prepared));
    ASSERT_NE(prepared, nullptr);
    EXPECT_EQ(CommitCopy("D:\\a", prepared, true), NoError);
    engine.Finish(At("a"));
    // b, the nearest, is queued again; c waits for the next copy named.
    EXPECT_EQ(engine.StateAt(At("b")), JobQueued);
    EXPECT_EQ(engine.StateAt(At("c")), JobDone);
    engine.WorkTaken(engine.TakeJobs(8));
    EXPECT_TRUE(engine.PreparedAt(At("b")));
    EXPECT_FALSE(engine.PreparedAt(At("c")));
}

// An item whose destination another item in the window also names depends
// on what that one does: the walker's from the start.
TEST_F(EngineSteps, ItemsThatShareAPathAreTheWalkers)
{
    Sources({"a", "x"});
    Sources({"a"}, "t");
    Engine engine(Stepped());
    std::vector<uint32_t> taken = engine.TakeJobs(8);
    EXPECT_EQ(taken, (std::vector<uint32_t>{At("a"), At("x")}));
    EXPECT_EQ(engine.StateAt(At("a", 1)), JobWalker);
}

// Items that found their directory missing are looked at again once the
// walker made it, and can then be copied ahead.
TEST_F(EngineSteps, AMadeDirectoryBringsItsItemsBack)
{
    idCopyHow = CopyFullTree;
    Sources({"a", "b"});
    Engine engine(Stepped());
    engine.WorkTaken(engine.TakeJobs(8));
    EXPECT_EQ(engine.StateAt(At("b")), JobDone);
    EXPECT_FALSE(engine.PreparedAt(At("b")));
    PairLook look;
    bool workAhead;
    PreparedCopy* prepared;
    ASSERT_TRUE(engine.Await(At("a"), &look, &workAhead, &prepared));
    EXPECT_FALSE(look.dirPresent);
    MakeHostDirs(D("s"));
    engine.DirPresent("D:\\s");
    EXPECT_EQ(engine.StateAt(At("b")), JobQueued);
    engine.WorkTaken(engine.TakeJobs(8));
    EXPECT_TRUE(engine.PreparedAt(At("b")));
}

// A walker's copy that found no room has the copies ahead thrown away, and
// none is made until its item is done.
TEST_F(EngineSteps, NoRoomDropsTheCopiesAheadUntilTheItemIsDone)
{
    Sources({"a", "b", "c"});
    Engine engine(Stepped());
    PairLook look;
    bool workAhead;
    PreparedCopy* prepared;
    engine.WorkTaken(engine.TakeJobs(2));
    EXPECT_TRUE(engine.Await(At("a"), &look, &workAhead, &prepared));
    ASSERT_TRUE(engine.PreparedAt(At("b")));
    EXPECT_TRUE(engine.DropPrepared());
    EXPECT_EQ(engine.StateAt(At("b")), JobQueued);
    EXPECT_FALSE(engine.PreparedAt(At("b")));
    engine.WorkTaken(engine.TakeJobs(8));
    EXPECT_EQ(engine.StateAt(At("b")), JobDone);
    EXPECT_FALSE(engine.PreparedAt(At("b")));
    EXPECT_FALSE(engine.PreparedAt(At("c")));
    engine.Finish(At("a"));
    engine.Redo();
    engine.WorkTaken(engine.TakeJobs(8));
    EXPECT_TRUE(engine.PreparedAt(At("b")));
}

// Stop throws away every copy not named; calls after it do nothing.
TEST_F(EngineSteps, StopLeavesNothingPrepared)
{
    Sources({"a", "b"});
    Engine engine(Stepped());
    engine.WorkTaken(engine.TakeJobs(8));
    ASSERT_TRUE(engine.PreparedAt(At("a")));
    engine.Stop();
    PairLook look;
    bool workAhead;
    PreparedCopy* prepared;
    EXPECT_FALSE(engine.Await(At("a"), &look, &workAhead, &prepared));
    EXPECT_TRUE(ListHostTree(tmp / "d").empty());
}

// The descriptors a run may open bound the workers and the copies held: a
// low limit leaves room for the walker's own, and no limit asks for more.
// The workers the engine starts leave the ending signals to the walker, so
// the handler that removes what is held runs alone.
using EngineThreads = EngineSteps;
TEST_F(EngineThreads, WorkersBlockTheEndingSignals)
{
    std::vector<std::string> names;
    for (int i = 0; i < 64; ++i)
        names.push_back("f" + std::to_string(100 + i));
    Sources(names);
    EngineSetup setup;
    setup.workers = 2;
    Engine engine(setup);
    PairLook look;
    bool workAhead = false;
    PreparedCopy* prepared = nullptr;
    // Whether a worker or the walker does a, the first jobs queued start one.
    engine.Await(At("f100"), &look, &workAhead, &prepared);
    NamedThreads workers = CountNamedThreads("worker");
    EXPECT_GT(workers.count, 0);
    EXPECT_EQ(workers.blockingEndingSignals, workers.count);
    engine.Finish(At("f100"));
}

TEST(EngineSetupForRun, EveryDescriptorIsCounted)
{
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    for (rlim_t limit : {rlim_t{16}, rlim_t{32}, rlim_t{64}, rlim_t{1024}}) {
        SCOPED_TRACE(limit);
        struct rlimit low = saved;
        low.rlim_cur = std::min(limit, saved.rlim_max);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        EngineSetup setup = SetupForRun(8);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_LE(setup.workers, 8u);
        EXPECT_LE(24 + setup.workers * 8 + setup.heldCopiesMost * 2,
                  std::max<rlim_t>(low.rlim_cur, 24));
        if (limit >= 1024) {
            EXPECT_EQ(setup.workers, 8u);
        }
    }
}

// -l writes nothing: the workers still look and compare, but prepare no
// copy, and no directory is made ahead.
TEST(EngineSetupForRun, ListOnlyPreparesNothingAhead)
{
    TempDir tmp;
    std::string map = "C=;D=" + tmp.Path();
    DriveMapScope drives(map.c_str(), tmp.Path());
    ResetSettings();
    strcpy(DestPath, "D:\\");
    AutoMkDir = 1;
    for (uint8_t list : {0, 1}) {
        ListOnly = list;
        EngineSetup setup = SetupForRun(4);
        EXPECT_EQ(setup.copiesAhead, !list) << int(list);
        EXPECT_EQ(setup.dirsAhead, !list) << int(list);
        EXPECT_GT(setup.workers, 0u) << int(list);
    }
    ResetSettings();
}

} // namespace
