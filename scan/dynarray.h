// A growable array of fixed-size elements in one heap block, copied in and
// out byte for byte.
#pragma once

#include <cstdint>

struct DynArray {
    uint32_t count;    // elements in use
    uint32_t capacity; // elements the block holds
    void* data;        // the block; null exactly when capacity is 0
    uint16_t elemSize; // bytes per element
};

constexpr int16_t DynArrayOk = 0;
constexpr int16_t DynArrayRange = -1;    // index or state out of range
constexpr int16_t DynArrayNoMemory = -2; // an allocation failed

// Empties the array and fixes its element size. Allocates nothing.
void DynArrayInit(DynArray* array, uint16_t elemSize);

// The address of element index, or null when there is none. Valid until the
// next insertion or compaction.
void* DynArrayGet(const DynArray* array, uint32_t index);

// Copies element in at index, moving the elements from index on one place
// up; index == count appends. Grows by the capacity (16 at first), halving
// the increment while allocations fail. 0, -1 when index > count, -2 when
// not even one more element could be had. Nothing changes unless 0.
int16_t DynArrayInsert(DynArray* array, uint32_t index, const void* element);

// Inserts at count; on success stores the new index through outIndex when
// it is not null. The result of the insertion.
int16_t DynArrayAppend(DynArray* array, uint32_t* outIndex, const void* element);

// Shrinks the block to count elements (frees it at 0). 0, -1 when count is
// above capacity, -2 when the reallocation fails (array unchanged).
int16_t DynArrayCompact(DynArray* array);
