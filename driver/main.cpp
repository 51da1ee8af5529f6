#include "copy/copyfiles.h"
#include "driver/driver.h"
#include "platform/libc.h"
#include "platform/os.h"

int main(int argc, char** argv)
{
    StartPlatform();
    ParseCommandLine(argc, argv);
    CopyFiles();
    ExitProcess(FinalStatus());
}
