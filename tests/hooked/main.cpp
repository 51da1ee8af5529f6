// tresyn with the platform's test seams reachable from its command line, for
// end-to-end tests only; the product binary reads nothing of the kind.
//
//   tresyn_hooked [--fail CALL N ERR]... [--pause] [--pause-at CALL N]
//                 [--scan-pause-at CALL N] tresyn's arguments...
//
// --fail   the N-th call of CALL (GetFileStatus, SetFileMode, ...; see
//          FaultCall) in the copy phase fails with ERR (errno, or DosCopy's
//          code). Counting starts after the command line is read.
// --fail-from CALL N ERR
//          the same, and every call of CALL after the N-th fails too.
// --pause  every copy stops at its pause point: writes one byte "P" to
//          descriptor 3 and waits for SIGUSR1 before it goes on; any other
//          signal meets the program's own handling there.
// --pause-before-copy
//          the run stops the same way once the command line is read and
//          the sources scanned, before the copy phase begins.
// --pause-at CALL N
//          the N-th call of CALL in the copy phase stops the same way
//          before it runs.
// --scan-pause-at CALL N
//          the same, counting from the start, so that the N-th call while
//          the command line is read and the sources are scanned stops
//          (DosFindFirst: the N-th directory search of the scan).
// --no-link-times
//          every destination is taken to keep no time set on a symbolic
//          link, as a network share's.
//
// Without -j it runs on one thread (-j 1), so the calls it counts come in
// one order.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "copy/copyfiles.h"
#include "driver/driver.h"
#include "platform/libc.h"
#include "platform/os.h"
#include "platform/settings.h"

namespace {

constexpr int PauseFd = 3;

const char* const CallNames[FaultCallCount] = {
    "GetFileStatus", "SetFileMode", "SetFileTimes", "MakeDirectory", "RemoveFile",
    "OpenForRead",   "ReadFile",    "CloseFile",    "DosCopy",       "CreateCopy",
    "WriteCopy",     "FlushCopy",   "PlaceCopy",    "DosFindFirst",  "FlushWrite"};

struct FaultArg {
    FaultCall call;
    long n;
    int err;     // 0: a pause
    bool sticky; // every call from the n-th on fails
};

void WaitAtPause()
{
    char announce = 'P';
    if (write(PauseFd, &announce, 1) != 1) return;
    sigset_t resume;
    sigemptyset(&resume);
    sigaddset(&resume, SIGUSR1);
    int sig;
    sigwait(&resume, &sig);
}

[[noreturn]] void BadArgs(const char* what)
{
    ErrPrintf("tresyn_hooked: %s\n", what);
    ExitProcess(120);
}

FaultCall CallNamed(const char* name)
{
    int call = 0;
    while (call < FaultCallCount && strcmp(CallNames[call], name) != 0)
        ++call;
    if (call == FaultCallCount) BadArgs("no such call");
    return static_cast<FaultCall>(call);
}

} // namespace

int main(int argc, char** argv)
{
    // Blocked from the start, so a SIGUSR1 sent early waits for sigwait.
    sigset_t resume;
    sigemptyset(&resume);
    sigaddset(&resume, SIGUSR1);
    sigprocmask(SIG_BLOCK, &resume, nullptr);
    StartPlatform();

    std::vector<FaultArg> faults;
    bool pauseBeforeCopy = false;
    int at = 1;
    for (; at < argc; ++at) {
        if (strcmp(argv[at], "--pause") == 0) {
            SetCopyPauseHook(WaitAtPause);
        } else if (strcmp(argv[at], "--no-link-times") == 0) {
            SetNoLinkTimes(true);
        } else if (strcmp(argv[at], "--pause-before-copy") == 0) {
            pauseBeforeCopy = true;
        } else if (strcmp(argv[at], "--fail") == 0) {
            if (at + 3 >= argc) BadArgs("--fail CALL N ERR");
            faults.push_back(
                {CallNamed(argv[at + 1]), atol(argv[at + 2]), atoi(argv[at + 3]), false});
            at += 3;
        } else if (strcmp(argv[at], "--fail-from") == 0) {
            if (at + 3 >= argc) BadArgs("--fail-from CALL N ERR");
            faults.push_back(
                {CallNamed(argv[at + 1]), atol(argv[at + 2]), atoi(argv[at + 3]), true});
            at += 3;
        } else if (strcmp(argv[at], "--pause-at") == 0) {
            if (at + 2 >= argc) BadArgs("--pause-at CALL N");
            faults.push_back({CallNamed(argv[at + 1]), atol(argv[at + 2]), 0, false});
            at += 2;
        } else if (strcmp(argv[at], "--scan-pause-at") == 0) {
            if (at + 2 >= argc) BadArgs("--scan-pause-at CALL N");
            SetCallPause(CallNamed(argv[at + 1]), atol(argv[at + 2]), WaitAtPause);
            at += 2;
        } else {
            break;
        }
    }
    // tresyn's own arguments, behind its program name.
    argv[at - 1] = argv[0];
    ParseCommandLine(argc - at + 1, argv + at - 1);
    // Calls are counted across threads: without -j the copy phase runs on
    // the walker alone, so the n-th call is the same in every run.
    if (WorkerCount == 0) CopyWorkers = 0;
    for (const FaultArg& f : faults) {
        if (f.err == 0)
            SetCallPause(f.call, f.n, WaitAtPause);
        else if (f.sticky)
            SetCallFaultFrom(f.call, f.n, f.err);
        else
            SetCallFault(f.call, f.n, f.err);
    }
    if (pauseBeforeCopy) WaitAtPause();
    RunCopyPhase();
    ExitProcess(FinalStatus());
}
