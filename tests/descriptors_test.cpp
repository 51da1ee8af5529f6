// The table of descriptors is grown at the start, on the one thread: grown
// once workers share it, each doubling stalls every thread that opens a
// file for tens of milliseconds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/os.h"

namespace {

// The size of this process's descriptor table, as /proc tells it.
long DescriptorTableSize()
{
    FILE* status = fopen("/proc/self/status", "re");
    if (!status) return -1;
    char line[256];
    long size = -1;
    while (fgets(line, sizeof line, status))
        if (strncmp(line, "FDSize:", 7) == 0) size = strtol(line + 7, nullptr, 10);
    fclose(status);
    return size;
}

} // namespace

TEST(DescriptorTable, IsGrownAtTheStart)
{
    long before = DescriptorTableSize();
    if (before < 0) GTEST_SKIP() << "/proc/self/status tells no FDSize here";
    StartPlatform();
    long wanted = QueryHandleLimit() < 2048 ? static_cast<long>(QueryHandleLimit()) : 2048;
    EXPECT_GE(DescriptorTableSize(), wanted) << "it was " << before;
}
