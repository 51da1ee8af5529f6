// The growable array: growth, insertion, look-up, compaction and the
// behaviour when memory runs short.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/libc.h"
#include "scan/dynarray.h"

#if defined(__SANITIZE_ADDRESS__)
#define TRESYN_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TRESYN_UNDER_ASAN 1
#endif
#endif
#ifndef TRESYN_UNDER_ASAN
#define TRESYN_UNDER_ASAN 0
#endif

namespace {

class DynArrayTest : public ::testing::Test {
protected:
    DynArray array{};
    void SetUp() override { DynArrayInit(&array, sizeof(uint32_t)); }
    void TearDown() override
    {
        SetHeapFailAfter(-1);
        HeapFree(array.data); // the array itself never gives its block back
    }

    void AppendValues(uint32_t from, uint32_t to)
    {
        for (uint32_t v = from; v < to; ++v)
            ASSERT_EQ(DynArrayAppend(&array, nullptr, &v), DynArrayOk);
    }
    std::vector<uint32_t> Values() const
    {
        std::vector<uint32_t> values;
        for (uint32_t i = 0; i < array.count; ++i)
            values.push_back(*static_cast<uint32_t*>(DynArrayGet(&array, i)));
        return values;
    }
};

TEST_F(DynArrayTest, InitAllocatesNothing)
{
    DynArray a;
    memset(&a, 0xAB, sizeof a);
    DynArrayInit(&a, 6);
    EXPECT_EQ(a.count, 0u);
    EXPECT_EQ(a.capacity, 0u);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.elemSize, 6u);
}

TEST_F(DynArrayTest, CapacityDoublesFromSixteen)
{
    // Capacity after each growth, observed at the append that causes it.
    std::vector<uint32_t> seen;
    for (uint32_t v = 0; v < 300; ++v) {
        uint32_t before = array.capacity;
        uint32_t index = 99999;
        ASSERT_EQ(DynArrayAppend(&array, &index, &v), DynArrayOk);
        EXPECT_EQ(index, v);
        if (array.capacity != before) seen.push_back(array.capacity);
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{16, 32, 64, 128, 256, 512}));
    EXPECT_EQ(array.count, 300u);
    for (uint32_t i = 0; i < 300; ++i)
        EXPECT_EQ(*static_cast<uint32_t*>(DynArrayGet(&array, i)), i);
}

TEST_F(DynArrayTest, InsertShiftsTheRestUp)
{
    AppendValues(0, 20); // crosses the first growth
    uint32_t v = 100;
    ASSERT_EQ(DynArrayInsert(&array, 0, &v), DynArrayOk);
    v = 200;
    ASSERT_EQ(DynArrayInsert(&array, 10, &v), DynArrayOk);
    v = 300;
    ASSERT_EQ(DynArrayInsert(&array, array.count, &v), DynArrayOk); // appends
    std::vector<uint32_t> expected{100};
    for (uint32_t i = 0; i < 20; ++i) {
        if (expected.size() == 10) expected.push_back(200);
        expected.push_back(i);
    }
    expected.push_back(300);
    EXPECT_EQ(Values(), expected);
}

TEST_F(DynArrayTest, InsertIntoAFullBlockKeepsEveryElement)
{
    // The shift and the growth happen in the same call.
    AppendValues(0, 16);
    ASSERT_EQ(array.capacity, 16u);
    uint32_t v = 77;
    ASSERT_EQ(DynArrayInsert(&array, 3, &v), DynArrayOk);
    EXPECT_EQ(array.capacity, 32u);
    std::vector<uint32_t> expected{0, 1, 2, 77};
    for (uint32_t i = 3; i < 16; ++i)
        expected.push_back(i);
    EXPECT_EQ(Values(), expected);
}

TEST_F(DynArrayTest, IndexPastTheEndIsRefused)
{
    uint32_t v = 5;
    EXPECT_EQ(DynArrayInsert(&array, 1, &v), DynArrayRange);
    EXPECT_EQ(array.data, nullptr);
    AppendValues(0, 3);
    DynArray before = array;
    EXPECT_EQ(DynArrayInsert(&array, 4, &v), DynArrayRange);
    EXPECT_EQ(DynArrayInsert(&array, UINT32_MAX, &v), DynArrayRange);
    EXPECT_EQ(array.count, before.count);
    EXPECT_EQ(array.capacity, before.capacity);
    EXPECT_EQ(array.data, before.data);
    EXPECT_EQ(Values(), (std::vector<uint32_t>{0, 1, 2}));
}

TEST_F(DynArrayTest, GetReturnsNullOutsideTheElements)
{
    for (uint32_t i : {0u, 1u, 16u, UINT32_MAX})
        EXPECT_EQ(DynArrayGet(&array, i), nullptr) << i;
    AppendValues(0, 3);
    EXPECT_NE(DynArrayGet(&array, 2), nullptr);
    EXPECT_EQ(DynArrayGet(&array, 3), nullptr); // inside the block, not in use
    EXPECT_EQ(DynArrayGet(&array, 15), nullptr);
    EXPECT_EQ(static_cast<char*>(DynArrayGet(&array, 2)) - static_cast<char*>(array.data), 8);
}

TEST_F(DynArrayTest, ElementsAreCopiedByteForByte)
{
    struct Odd {
        char bytes[7];
    };
    DynArray a;
    DynArrayInit(&a, sizeof(Odd));
    Odd one{{'a', 0, 'b', '\xff', 0, 'c', 'd'}};
    Odd two{{'1', '2', '3', '4', '5', '6', '7'}};
    ASSERT_EQ(DynArrayAppend(&a, nullptr, &one), DynArrayOk);
    ASSERT_EQ(DynArrayInsert(&a, 0, &two), DynArrayOk);
    EXPECT_EQ(memcmp(DynArrayGet(&a, 0), &two, 7), 0);
    EXPECT_EQ(memcmp(DynArrayGet(&a, 1), &one, 7), 0);
    EXPECT_EQ(static_cast<char*>(DynArrayGet(&a, 1)) - static_cast<char*>(a.data), 7);
    HeapFree(a.data);
}

TEST_F(DynArrayTest, CompactCases)
{
    // Never held a block: nothing to do, nothing allocated.
    EXPECT_EQ(DynArrayCompact(&array), DynArrayOk);
    EXPECT_EQ(array.data, nullptr);
    EXPECT_EQ(array.capacity, 0u);

    // Full block: kept as it is.
    AppendValues(0, 16);
    void* block = array.data;
    EXPECT_EQ(DynArrayCompact(&array), DynArrayOk);
    EXPECT_EQ(array.data, block);
    EXPECT_EQ(array.capacity, 16u);

    // 17 of 32 shrinks to 17; the next growth doubles that.
    AppendValues(16, 17);
    ASSERT_EQ(array.capacity, 32u);
    EXPECT_EQ(DynArrayCompact(&array), DynArrayOk);
    EXPECT_EQ(array.capacity, 17u);
    AppendValues(17, 18);
    EXPECT_EQ(array.capacity, 34u);
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < 18; ++i)
        expected.push_back(i);
    EXPECT_EQ(Values(), expected);
}

TEST_F(DynArrayTest, CompactGivesAnEmptyBlockBack)
{
    // An empty array that holds a block (as after a failed first element).
    array.data = HeapAlloc(16 * sizeof(uint32_t));
    array.capacity = 16;
    EXPECT_EQ(DynArrayCompact(&array), DynArrayOk);
    EXPECT_EQ(array.data, nullptr);
    EXPECT_EQ(array.capacity, 0u);
}

TEST_F(DynArrayTest, CompactRefusesABrokenState)
{
    void* storage = HeapAlloc(4 * sizeof(uint32_t));
    array.data = storage;
    array.capacity = 4;
    array.count = 5;
    EXPECT_EQ(DynArrayCompact(&array), DynArrayRange);
    EXPECT_EQ(array.data, storage);
    EXPECT_EQ(array.capacity, 4u);
    EXPECT_EQ(array.count, 5u);
}

TEST_F(DynArrayTest, FailedAllocationsChangeNothing)
{
    uint32_t v = 1, index = 4242;
    SetHeapFailAfter(0);
    EXPECT_EQ(DynArrayAppend(&array, &index, &v), DynArrayNoMemory);
    EXPECT_EQ(index, 4242u);
    EXPECT_EQ(array.data, nullptr);
    EXPECT_EQ(array.capacity, 0u);
    EXPECT_EQ(array.count, 0u);

    SetHeapFailAfter(-1);
    AppendValues(0, 17);
    DynArray before = array;
    SetHeapFailAfter(0);
    EXPECT_EQ(DynArrayCompact(&array), DynArrayNoMemory);
    AppendValues(17, 32); // room left: no allocation needed
    before.count = 32;
    EXPECT_EQ(DynArrayInsert(&array, 5, &v), DynArrayNoMemory);
    EXPECT_EQ(DynArrayAppend(&array, &index, &v), DynArrayNoMemory);
    EXPECT_EQ(index, 4242u);
    EXPECT_EQ(array.count, before.count);
    EXPECT_EQ(array.capacity, before.capacity);
    EXPECT_EQ(array.data, before.data);
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < 32; ++i)
        expected.push_back(i);
    EXPECT_EQ(Values(), expected);
}

TEST_F(DynArrayTest, CapacityBeyondThirtyTwoBitsIsAFailedGrowth)
{
#if TRESYN_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's allocator aborts on huge requests";
#endif
    // A made-up full array whose doubling would not fit in 32 bits and whose
    // byte size no allocator can give: every increment fails.
    void* block = HeapAlloc(64);
    ASSERT_NE(block, nullptr);
    DynArray big{0x80000000u, 0x80000000u, block, 65535};
    uint32_t v = 9;
    EXPECT_EQ(DynArrayInsert(&big, big.count, &v), DynArrayNoMemory);
    EXPECT_EQ(big.data, block);
    EXPECT_EQ(big.capacity, 0x80000000u);
    EXPECT_EQ(big.count, 0x80000000u);
    HeapFree(block);
}

// Fills an array of 16 large elements, gives the heap a budget of slack
// bytes more, and inserts one more element. The growth increment; 0 when the
// insertion failed with nothing changed (-1 when something changed, -2 on a
// setup failure).
int GrowthUnderBudget(long long slack)
{
    DynArray a;
    DynArrayInit(&a, 65535);
    std::vector<char> element(65535, 'e');
    for (int i = 0; i < 16; ++i)
        if (DynArrayAppend(&a, nullptr, element.data()) != DynArrayOk) return -2;
    if (a.capacity != 16) return -2;
    void* block = a.data;
    SetHeapByteBudget(slack);
    element[0] = 'x';
    int16_t rc = DynArrayInsert(&a, 0, element.data());
    SetHeapByteBudget(-1);
    int result = -2;
    if (rc == DynArrayNoMemory)
        result = a.data == block && a.count == 16 && a.capacity == 16 &&
                         static_cast<char*>(a.data)[0] == 'e'
                     ? 0
                     : -1;
    else if (rc == DynArrayOk && a.count == 17 &&
             static_cast<char*>(DynArrayGet(&a, 0))[0] == 'x' &&
             static_cast<char*>(DynArrayGet(&a, 16))[65534] == 'e')
        result = static_cast<int>(a.capacity - 16);
    HeapFree(a.data);
    return result;
}

TEST(DynArrayMemory, GrowthHalvesTheIncrementWhileMemoryIsShort)
{
    // Slack in quarter elements: between two increments.
    const long long element = 65535;
    struct Case {
        long long slackQuarters;
        int increment;
    } cases[] = {
        {4 * 24, 16},                                 // plenty: doubles
        {4 * 12, 8},  {4 * 6, 4}, {4 * 3, 2}, {6, 1}, // one and a half elements
        {3, 0}, // not one more element: refused, nothing changed
    };
    for (const Case& c : cases)
        EXPECT_EQ(GrowthUnderBudget(c.slackQuarters * element / 4), c.increment)
            << "slack of " << c.slackQuarters << " quarter elements";
}

} // namespace
