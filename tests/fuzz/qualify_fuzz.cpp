// libFuzzer target: path qualification of arbitrary text in an exact-size
// buffer, so the sanitizer sees any write past it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/libc.h"
#include "scan/qualify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size >= PathMax) return 0;
    std::unique_ptr<char[]> path(new char[PathMax]);
    memcpy(path.get(), data, size);
    path[size] = 0;
    int16_t result = QualifyPath(path.get(), 0, nullptr);
    // QualifyTooLong is the lowest code, WildInDir the highest state.
    if (result < QualifyTooLong || result > WildInDir) abort();
    if (result >= 0 && strlen(path.get()) >= PathMax) abort();
    return 0;
}
