/*
 * Checks what callers of the log's hash tables and vectors rely on: the values Put and Remove
 * return, the points at which storage grows, and what reads past the contents give. Each test
 * builds its own container, so no entries carry over. Pointer entries are addresses inside one
 * shared array, and the checks compare those addresses to tell entries apart.
 */
#include <gtest/gtest.h>

#include <vector>

#include "log/Hashtable.h"
#include "log/Vector.h"

namespace {

int g_values[1000];

// Put returns the new value for a fresh key and the displaced one for a key already present. A
// null value for an absent key adds no entry, so the count stays 1.
TEST(CHashtable, PutReplacesAndReturnsThePreviousValue) {
  CHashtable table;
  EXPECT_EQ(table.Put(7, &g_values[0]), &g_values[0]);
  EXPECT_EQ(table.Put(7, &g_values[1]), &g_values[0]);
  EXPECT_EQ(table.GetCount(), 1u);
  EXPECT_EQ(table.Get(7), &g_values[1]);
  EXPECT_EQ(table.Put(8, nullptr), nullptr);
  EXPECT_EQ(table.GetCount(), 1u);
}

// Three quarters of 151 is 113.25, so 113 entries fit and the next makes 2 * 151 + 1 = 303
// buckets. Three quarters of 303 is 227.25, so the 228th key (k = 227) brings 607.
TEST(CHashtable, GrowsTo2nPlus1AtThreeQuartersAndKeepsEveryEntry) {
  CHashtable table;
  for (uint32_t k = 0; k < 113; ++k) table.Put(k * 7919u, &g_values[k]);
  EXPECT_EQ(table.GetBucketCount(), 151u);
  table.Put(113 * 7919u, &g_values[113]);  // the 114th key grows first
  EXPECT_EQ(table.GetBucketCount(), 303u);
  for (uint32_t k = 114; k < 228; ++k) table.Put(k * 7919u, &g_values[k]);
  EXPECT_EQ(table.GetBucketCount(), 607u);
  EXPECT_EQ(table.GetCount(), 228u);
  for (uint32_t k = 0; k < 228; ++k) EXPECT_EQ(table.Get(k * 7919u), &g_values[k]) << k;
}

TEST(CHashtable, KeysWithTheTopBitShareTheBucketRule) {
  CHashtable table;
  // -1 (the default engine's key) and 0x7FFFFFFF land in one bucket and stay apart.
  table.Put(0xFFFFFFFFu, &g_values[1]);
  table.Put(0x7FFFFFFFu, &g_values[2]);
  EXPECT_EQ(table.Get(0xFFFFFFFFu), &g_values[1]);
  EXPECT_EQ(table.Get(0x7FFFFFFFu), &g_values[2]);
  // Removal has to match the whole key, not just the bucket, or the neighbour would go with it.
  EXPECT_EQ(table.Remove(0xFFFFFFFFu), &g_values[1]);
  EXPECT_EQ(table.Get(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(table.Get(0x7FFFFFFFu), &g_values[2]);
  EXPECT_EQ(table.Remove(0xFFFFFFFFu), nullptr);
  table.RemoveAll();
  EXPECT_EQ(table.GetCount(), 0u);
  EXPECT_EQ(table.Get(0x7FFFFFFFu), nullptr);
}

TEST(THashtable, ForEachVisitsEveryEntryOnce) {
  THashtable<int> table;
  for (int k = 0; k < 300; ++k) table.Put(static_cast<uint32_t>(k), &g_values[k]);
  std::vector<int> seen(300, 0);
  table.ForEach([&](uint32_t key, int* value) {
    EXPECT_EQ(value, &g_values[key]);
    ++seen[key];
  });
  for (int k = 0; k < 300; ++k) EXPECT_EQ(seen[k], 1) << k;
}

struct GrowthRow {
  const char* name;
  int adds;
  int capacity;
};

class VectorGrowth : public testing::TestWithParam<GrowthRow> {};

TEST_P(VectorGrowth, CapacityGrowsByHalf) {
  OVector objects;
  UVector integers;
  for (int i = 0; i < GetParam().adds; ++i) {
    ASSERT_NE(objects.Add(&g_values[i]), nullptr);
    ASSERT_TRUE(integers.Add(static_cast<uint32_t>(i)));
  }
  EXPECT_EQ(objects.GetCapacity(), GetParam().capacity);
  EXPECT_EQ(integers.GetCapacity(), GetParam().capacity);
  EXPECT_EQ(objects.GetSize(), GetParam().adds);
  for (int i = 0; i < GetParam().adds; ++i) {
    EXPECT_EQ(objects.GetAt(i), &g_values[i]);
    EXPECT_EQ(integers.GetAt(i), static_cast<uint32_t>(i));
  }
}

// Growth happens only when an addition finds the vector full: 16 + 8 = 24, 24 + 12 = 36, 36 + 18 =
// 54. The counts 17, 25 and 37 are the first past each limit.
INSTANTIATE_TEST_SUITE_P(Adds, VectorGrowth,
                         testing::Values(GrowthRow{"One", 1, 16}, GrowthRow{"Sixteen", 16, 16},
                                         GrowthRow{"Seventeenth", 17, 24},
                                         GrowthRow{"TwentyFifth", 25, 36},
                                         GrowthRow{"ThirtySeventh", 37, 54}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UVector, RemoveLastStopsAtEmpty) {
  UVector v;
  v.Add(1);
  v.Add(2);
  v.RemoveLast();
  EXPECT_EQ(v.GetSize(), 1);
  v.RemoveLast();
  // This removal meets an empty vector; the size must stay 0 and not become -1.
  v.RemoveLast();
  EXPECT_EQ(v.GetSize(), 0);
  EXPECT_EQ(v.GetAt(0), 0u);
}

TEST(TVector, RemoveAtClosesTheGap) {
  TVector<int> v;
  for (int i = 0; i < 5; ++i) v.Add(&g_values[i]);
  v.RemoveAt(1);
  ASSERT_EQ(v.GetSize(), 4);
  EXPECT_EQ(v.GetAt(1), &g_values[2]);
  // Index 4 was valid before the removal; past the new end the read gives null.
  EXPECT_EQ(v.GetAt(4), nullptr);
}

}  // namespace
