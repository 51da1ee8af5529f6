// The heap, with test seams that make allocations fail: after a count of
// them, or past a budget of bytes.
#include <malloc.h>

#include <atomic>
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

// Bytes the heap may lend beyond what it had out when the budget was set;
// negative: no budget. HeapCharged is what it lent since, less what came
// back, counted in usable block sizes.
std::atomic<long long> HeapBudget{-1};
std::atomic<long long> HeapCharged{0};

// A call that would hold added more bytes than the budget leaves fails.
bool WithinBudget(long long added)
{
    long long budget = HeapBudget.load(std::memory_order_relaxed);
    if (budget < 0 || HeapCharged + added <= budget) return true;
    errno = ENOMEM;
    return false;
}

long long BlockBytes(void* block)
{
    return block ? static_cast<long long>(malloc_usable_size(block)) : 0;
}

} // namespace

// --- Heap ----------------------------------------------------------------

// A size of 0 still takes a block, so null always means failure.
void* HeapAlloc(size_t size)
{
    if (!TakeHeapAllowance()) return nullptr;
    if (HeapBudget < 0) return malloc(size ? size : 1);
    if (!WithinBudget(static_cast<long long>(size))) return nullptr;
    void* block = malloc(size ? size : 1);
    HeapCharged += BlockBytes(block);
    return block;
}

void* HeapRealloc(void* block, size_t size)
{
    if (!TakeHeapAllowance()) return nullptr;
    if (HeapBudget < 0) return realloc(block, size ? size : 1);
    long long old = BlockBytes(block);
    if (!WithinBudget(static_cast<long long>(size) - old)) return nullptr;
    void* grown = realloc(block, size ? size : 1);
    if (grown) HeapCharged += BlockBytes(grown) - old;
    return grown;
}

void HeapFree(void* block)
{
    if (HeapBudget >= 0) HeapCharged -= BlockBytes(block);
    free(block);
}

void SetHeapFailAfter(long n)
{
    HeapAllowance = n < 0 ? -1 : n;
}

void SetHeapByteBudget(long long bytes)
{
    HeapCharged = 0;
    HeapBudget = bytes < 0 ? -1 : bytes;
}
