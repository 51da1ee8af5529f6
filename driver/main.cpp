/*
 * Runs the command-line phase, then the copy phase, and exits with the resulting status.
 */
#include "copy/summary.h"
#include "driver/driver.h"
#include "platform/libc.h"
#include "platform/os.h"
#include "platform/settings.h"

int main(int argc, char** argv)
{
    StartPlatform();
    StartRunClock();
    ReadCommandLine(argc, argv);
    // Sources are still unscanned here; the copy phase scans them while its workers start.
    RunCopyPhase();
    ExitProcess(FinalStatus());
}
