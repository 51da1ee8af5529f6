// The heap, with a test seam that makes allocations fail.
#include <cerrno>
#include <cstdlib>

#include "platform/libc.h"

namespace {

// Allocations left before every further one fails; negative: no limit.
long HeapAllowance = -1;

bool TakeHeapAllowance()
{
    if (HeapAllowance == 0) {
        errno = ENOMEM;
        return false;
    }
    if (HeapAllowance > 0) --HeapAllowance;
    return true;
}

} // namespace

// --- Heap ----------------------------------------------------------------

// A size of 0 still takes a block, so null always means failure.
void* HeapAlloc(size_t size)
{
    if (!TakeHeapAllowance()) return nullptr;
    return malloc(size ? size : 1);
}

void* HeapRealloc(void* block, size_t size)
{
    if (!TakeHeapAllowance()) return nullptr;
    return realloc(block, size ? size : 1);
}

void HeapFree(void* block)
{
    free(block);
}

void SetHeapFailAfter(long n)
{
    HeapAllowance = n < 0 ? -1 : n;
}
