// The growable array. Byte sizes are computed in size_t and checked, so a
// huge capacity fails as an allocation instead of wrapping round.
#include "scan/dynarray.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/libc.h"

constexpr uint32_t FirstIncrement = 16;

// elems * elemSize in *bytes; false when it does not fit in size_t. Never
// 0 bytes: a reallocation to 0 would free the block.
static bool BlockBytes(uint32_t elems, uint16_t elemSize, size_t* bytes)
{
    if (elemSize != 0 && elems > SIZE_MAX / elemSize) return false;
    *bytes = static_cast<size_t>(elems) * elemSize;
    if (*bytes == 0) *bytes = 1;
    return true;
}

// Makes room for at least one more element, doubling the capacity and
// settling for less while memory is short.
static int16_t GrowDynArray(DynArray* array)
{
    uint32_t increment = array->capacity != 0 ? array->capacity : FirstIncrement;
    for (; increment > 0; increment /= 2) {
        if (increment > UINT32_MAX - array->capacity) continue;
        size_t bytes;
        if (!BlockBytes(array->capacity + increment, array->elemSize, &bytes)) continue;
        void* block = array->data != nullptr ? HeapRealloc(array->data, bytes) : HeapAlloc(bytes);
        if (block != nullptr) {
            array->data = block;
            array->capacity += increment;
            return DynArrayOk;
        }
    }
    return DynArrayNoMemory;
}

void DynArrayInit(DynArray* array, uint16_t elemSize)
{
    array->count = 0;
    array->capacity = 0;
    array->data = nullptr;
    array->elemSize = elemSize;
}

void* DynArrayGet(const DynArray* array, uint32_t index)
{
    if (array->data == nullptr || index >= array->count) return nullptr;
    return static_cast<char*>(array->data) + static_cast<size_t>(index) * array->elemSize;
}

int16_t DynArrayInsert(DynArray* array, uint32_t index, const void* element)
{
    if (index > array->count) return DynArrayRange;
    if (array->count >= array->capacity) {
        int16_t rc = GrowDynArray(array);
        if (rc != DynArrayOk) return rc;
    }
    size_t size = array->elemSize;
    char* at = static_cast<char*>(array->data) + static_cast<size_t>(index) * size;
    if (index < array->count)
        memmove(at + size, at, static_cast<size_t>(array->count - index) * size);
    ++array->count;
    memcpy(at, element, size);
    return DynArrayOk;
}

int16_t DynArrayAppend(DynArray* array, uint32_t* outIndex, const void* element)
{
    int16_t rc = DynArrayInsert(array, array->count, element);
    if (rc == DynArrayOk && outIndex != nullptr) *outIndex = array->count - 1;
    return rc;
}

int16_t DynArrayCompact(DynArray* array)
{
    if (array->data == nullptr) return DynArrayOk;
    if (array->count > array->capacity) return DynArrayRange;
    if (array->count != 0 && array->count == array->capacity) return DynArrayOk;
    if (array->count == 0) {
        HeapFree(array->data);
        array->data = nullptr;
        array->capacity = 0;
        return DynArrayOk;
    }
    size_t bytes;
    if (!BlockBytes(array->count, array->elemSize, &bytes)) return DynArrayNoMemory;
    void* block = HeapRealloc(array->data, bytes);
    if (block == nullptr) return DynArrayNoMemory;
    array->data = block;
    array->capacity = array->count;
    return DynArrayOk;
}
