// placeholder
#include "scan/dynarray.h"
void DynArrayInit(DynArray* a, uint16_t s) { *a = DynArray{0, 0, nullptr, s}; }
void* DynArrayGet(const DynArray*, uint32_t) { return nullptr; }
int16_t DynArrayInsert(DynArray*, uint32_t, const void*) { return DynArrayNoMemory; }
int16_t DynArrayAppend(DynArray*, uint32_t*, const void*) { return DynArrayNoMemory; }
int16_t DynArrayCompact(DynArray*) { return 0; }
