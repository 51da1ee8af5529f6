#include "copy/copyfiles.h"
#include "driver/driver.h"
#include "platform/libc.h"
#include "platform/os.h"
#include "platform/settings.h"

int main(int argc, char** argv)
{
    StartPlatform();
    ParseCommandLine(argc, argv);
    // Below the directory the user named, no link is followed.
    SetDestinationDir(DestPath);
    CopyFiles(CopyWorkers);
    ExitProcess(FinalStatus());
}
