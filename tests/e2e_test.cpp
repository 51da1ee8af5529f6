// The end-to-end helper itself: a shell stands in for the binary so its pty,
// cue matching, exit status and time limit can be checked on their own.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/e2e.h"

static RunSpec ShellRun(const std::string& script)
{
    RunSpec spec;
    spec.prefix = {"sh", "-c", script}; // the binary's path becomes $0
    return spec;
}

TEST(E2eHelper, TypesKeysAtTheirCueAndReportsStatus)
{
    RunSpec spec = ShellRun(
        "[ -t 0 ] || exit 9; printf 'ask? ' >&2; read -r a; printf 'got %s\\n' \"$a\" >&2; "
        "echo out; exit 3");
    spec.keys = {{"ask? ", "hello\n"}};
    RunResult r = RunTresyn(spec);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.console, "ask? got hello\n");
    EXPECT_EQ(r.output, "out\n");
    EXPECT_TRUE(r.keysMatched);
}

TEST(E2eHelper, PipesInputAndPassesTheDriveMap)
{
    RunSpec spec =
        ShellRun("[ -t 0 ] && exit 9; read -r a; printf '%s %s' \"$a\" \"$TRESYN_DRIVES\" >&2");
    spec.input = "yn\n";
    spec.drives = "D=/tmp";
    RunResult r = RunTresyn(spec);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.console, "yn D=/tmp");
}

TEST(E2eHelper, EndsAHangingRunAndSeesSignals)
{
    RunSpec spec = ShellRun("sleep 30");
    spec.timeoutMs = 300;
    RunResult r = RunTresyn(spec);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, SIGKILL);

    RunSpec term = ShellRun("printf 'ready' >&2; exec sleep 30");
    term.keys = {{"ready", "", SIGTERM}};
    RunResult t = RunTresyn(term);
    EXPECT_FALSE(t.timedOut);
    EXPECT_EQ(t.signal, SIGTERM);
}
