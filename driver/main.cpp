#include "copy/copyfiles.h"
#include "copy/summary.h"
#include "driver/driver.h"
#include "platform/libc.h"
#include "platform/os.h"
#include "platform/settings.h"

int main(int argc, char** argv)
{
    StartPlatform();
    StartRunClock();
    ParseCommandLine(argc, argv);
    // Below the directory the user named, no link is followed.
    SetDestinationDir(DestPath);
    CopyFiles(CopyWorkers);
    if (Quiet || ListOnly) WriteSummary();
    ExitProcess(FinalStatus());
}
