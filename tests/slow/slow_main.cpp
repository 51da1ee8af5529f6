// tresyn for tests of long copies: every chunk of a copy or a comparison
// takes at least SlowChunkMs, so even a small file takes seconds. Otherwise
// the same steps as driver/main.cpp.
#include <time.h>

#include <cstdint>

#include "copy/copyfiles.h"
#include "driver/driver.h"
#include "platform/libc.h"
#include "platform/os.h"

namespace {

constexpr long SlowChunkMs = 150;

void SlowChunk(uint64_t, uint64_t)
{
    struct timespec pause = {0, SlowChunkMs * 1000000};
    while (nanosleep(&pause, &pause) != 0) {
    }
}

} // namespace

int main(int argc, char** argv)
{
    SetCopyChunkHook(SlowChunk);
    StartPlatform();
    ParseCommandLine(argc, argv);
    CopyFiles(CopyWorkers);
    ExitProcess(FinalStatus());
}
