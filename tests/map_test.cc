// SPDX-License-Identifier: MIT
// Stream map: unique keys, chains, growth, visitors.
#include "quilex_map.h"

#include "support/fail_alloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// Exercises an intrusive hash map whose entries sit inside records the caller owns: the map links
// them together but frees neither them nor the records. A test initialises the map, sets a key in
// each entry, inserts it and then looks it up, removes it or walks the chains. Several tests read
// table and tablelen directly, so they depend on the bucket layout and the growth rule as well as
// on the calls. The last tests cover a visitor that frees entries during the walk, and allocations
// that fail.
struct Item {
  quilex_map_entry entry;  // first member, as the stream record has it
  int payload;
};

class MapTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, quilex_map_init(&map_)); }
  void TearDown() override { quilex_map_free(&map_); }

  // Each Item gets its own heap block, so its address stays fixed when items_ reallocates; the map
  // keeps pointers to the entries. The item is not yet in the map: the caller inserts it.
  Item *make(int32_t key) {
    items_.push_back(std::make_unique<Item>());
    Item *it = items_.back().get();
    quilex_map_entry_init(&it->entry, key);
    // The remainder is taken first, which keeps the product in range: 0x7FFFFFFF gives 647, then
    // 6470.
    it->payload = key % 1000 * 10;
    return it;
  }

  quilex_map map_;
  // Owns every item until the fixture is destroyed, which comes after TearDown has freed the map.
  // Removed and refused items stay here too.
  std::vector<std::unique_ptr<Item>> items_;
};

TEST_F(MapTest, FindsWhatWasInserted) {
  for (int32_t key : {1, 3, 5, 2, 0x7FFFFFFF}) {
    ASSERT_EQ(0, quilex_map_insert(&map_, &make(key)->entry));
  }
  EXPECT_EQ(5u, quilex_map_size(&map_));
  for (int32_t key : {1, 3, 5, 2, 0x7FFFFFFF}) {
    quilex_map_entry *e = quilex_map_find(&map_, key);
    ASSERT_NE(nullptr, e);
    // The cast from entry to Item holds only while entry is the first member.
    EXPECT_EQ(key % 1000 * 10, reinterpret_cast<Item *>(e)->payload);
  }
  EXPECT_EQ(nullptr, quilex_map_find(&map_, 7));
}

TEST_F(MapTest, DuplicateKeyIsRefused) {
  Item *first = make(5);
  ASSERT_EQ(0, quilex_map_insert(&map_, &first->entry));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT,
            quilex_map_insert(&map_, &make(5)->entry));
  EXPECT_EQ(1u, quilex_map_size(&map_));
  // Comparing addresses shows that the first entry is still linked; a replacement with the same
  // key would pass a check on the key alone.
  EXPECT_EQ(&first->entry, quilex_map_find(&map_, 5));
}

TEST_F(MapTest, RemovingAbsentKeyFails) {
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_map_remove(&map_, 1));
  ASSERT_EQ(0, quilex_map_insert(&map_, &make(1)->entry));
  // 35 shares key 1's bucket: a miss while walking a non-empty chain.
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_map_remove(&map_, 35));
  // Key 2 belongs to bucket 2, which is empty here, so this miss has no chain to walk.
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_map_remove(&map_, 2));
  EXPECT_EQ(1u, quilex_map_size(&map_));
}

TEST_F(MapTest, CollidingKeysRemovableInAnyOrder) {
  // With 16 buckets 1, 35, 69 and 103 all land in bucket 1.
  const int32_t keys[] = {1, 35, 69, 103};
  // Each row holds indexes into keys. New entries go to the head, so the chain reads 103, 69, 35,
  // 1: the first row removes from the tail, the second from the head, and the last two start in
  // the middle.
  const int orders[][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 2, 0, 3},
                           {2, 0, 3, 1}};
  for (const auto &order : orders) {
    for (int32_t key : keys) {
      // Every round inserts fresh items under the same keys, which works only if the round before
      // removed all four; a leftover would be refused as a duplicate.
      ASSERT_EQ(0, quilex_map_insert(&map_, &make(key)->entry));
    }
    ASSERT_NE(nullptr, map_.table[1]);
    int in_bucket = 0;
    for (quilex_map_entry *e = map_.table[1]; e; e = e->next) ++in_bucket;
    EXPECT_EQ(4, in_bucket);

    for (int n = 0; n < 4; ++n) {
      int32_t gone = keys[order[n]];
      ASSERT_EQ(0, quilex_map_remove(&map_, gone));
      EXPECT_EQ(nullptr, quilex_map_find(&map_, gone));
      // A wrongly relinked chain would lose entries beyond the removed one, so all the remaining
      // keys are looked up after each removal.
      for (int m = n + 1; m < 4; ++m) {
        EXPECT_NE(nullptr, quilex_map_find(&map_, keys[order[m]]));
      }
    }
    EXPECT_EQ(0u, quilex_map_size(&map_));
    EXPECT_EQ(nullptr, map_.table[1]);
  }
}

TEST_F(MapTest, GrowsAtThe13thInsert) {
  for (int32_t key = 1; key <= 12; ++key) {
    // Odd keys 1 to 23 make twelve entries, exactly 3/4 of 16, which does not yet trigger growth.
    ASSERT_EQ(0, quilex_map_insert(&map_, &make(key * 2 - 1)->entry));
  }
  EXPECT_EQ(16u, map_.tablelen);
  ASSERT_EQ(0, quilex_map_insert(&map_, &make(25)->entry));
  EXPECT_EQ(32u, map_.tablelen);
  EXPECT_EQ(13u, quilex_map_size(&map_));
  // Bucket positions depend on the table length, so these lookups fail if growth leaves an entry
  // in its old place.
  for (int32_t key = 1; key <= 13; ++key) {
    EXPECT_NE(nullptr, quilex_map_find(&map_, key * 2 - 1)) << key;
  }
  // Keys 27 to 47 bring the count to 24, again exactly 3/4 of 32; the 25th entry, key 49, doubles
  // the table.
  for (int32_t key = 14; key <= 24; ++key) {
    ASSERT_EQ(0, quilex_map_insert(&map_, &make(key * 2 - 1)->entry));
  }
  EXPECT_EQ(32u, map_.tablelen);
  ASSERT_EQ(0, quilex_map_insert(&map_, &make(49)->entry));
  EXPECT_EQ(64u, map_.tablelen);
}

TEST_F(MapTest, ManyKeysIncludingNegativeOnes) {
  // Keys with the top bit set exercise the sign-filling shifts of the hash.
  std::vector<int32_t> keys;
  // Runs from -1000000 to 22749081 without overflow. The first 127 keys are negative, and none
  // equals the two added below.
  for (int32_t i = 0; i < 3000; ++i) keys.push_back(i * 7919 - 1000000);
  keys.push_back(INT32_MIN);
  keys.push_back(-1);
  for (int32_t key : keys) {
    ASSERT_EQ(0, quilex_map_insert(&map_, &make(key)->entry)) << key;
  }
  EXPECT_EQ(keys.size(), quilex_map_size(&map_));
  // 2048 buckets would take only 1536 entries, while 4096 take 3072.
  EXPECT_EQ(4096u, map_.tablelen);  // 3002 entries fit under 3/4 load
  for (int32_t key : keys) {
    quilex_map_entry *e = quilex_map_find(&map_, key);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(key, e->key);
  }
  for (size_t i = 0; i < keys.size(); i += 2) {
    ASSERT_EQ(0, quilex_map_remove(&map_, keys[i]));
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(i % 2 == 1, quilex_map_find(&map_, keys[i]) != nullptr);
  }
}

struct Visits {
  int calls = 0;
  // With the default 0 the visitor never stops, because calls is already at least 1 when the two
  // are compared.
  int stop_at = 0;
};

int counting_visitor(quilex_map_entry *, void *ptr) {
  Visits *v = static_cast<Visits *>(ptr);
  ++v->calls;
  return v->calls == v->stop_at ? 42 : 0;
}

int recording_visitor(quilex_map_entry *entry, void *ptr) {
  static_cast<std::vector<int32_t> *>(ptr)->push_back(entry->key);
  return 0;
}

// The walk goes through the buckets in index order, and a new entry goes to
// the head of its chain: with 16 buckets, 0 is in bucket 0, 1, 35, 69 and
// 103 share bucket 1, and 2 is in bucket 2.
TEST_F(MapTest, EachVisitsBucketsInOrderNewestFirst) {
  for (int32_t key : {2, 1, 35, 0, 69, 103}) {
    ASSERT_EQ(0, quilex_map_insert(&map_, &make(key)->entry));
  }
  std::vector<int32_t> seen;
  EXPECT_EQ(0, quilex_map_each(&map_, recording_visitor, &seen));
  // Bucket 1 received 1, 35, 69, 103 in that order, so it is read backwards. Six entries stay
  // below the growth limit, which keeps the 16 buckets this order relies on.
  EXPECT_EQ((std::vector<int32_t>{0, 103, 69, 35, 1, 2}), seen);
  // Removing from the middle of a chain keeps the others in their order.
  ASSERT_EQ(0, quilex_map_remove(&map_, 69));
  seen.clear();
  quilex_map_each(&map_, recording_visitor, &seen);
  EXPECT_EQ((std::vector<int32_t>{0, 103, 35, 1, 2}), seen);
}

TEST_F(MapTest, EachStopsAtFirstNonzeroResult) {
  Visits empty;
  EXPECT_EQ(0, quilex_map_each(&map_, counting_visitor, &empty));
  EXPECT_EQ(0, empty.calls);

  for (int32_t key = 1; key <= 6; ++key) {
    ASSERT_EQ(0, quilex_map_insert(&map_, &make(key)->entry));
  }
  Visits all;
  EXPECT_EQ(0, quilex_map_each(&map_, counting_visitor, &all));
  EXPECT_EQ(6, all.calls);

  Visits third;
  third.stop_at = 3;
  // The visitor's own 42 must come back unchanged, not merely some nonzero value.
  EXPECT_EQ(42, quilex_map_each(&map_, counting_visitor, &third));
  EXPECT_EQ(3, third.calls);
}

int releasing_visitor(quilex_map_entry *entry, void *ptr) {
  ++*static_cast<int *>(ptr);
  // The entry was allocated by itself with malloc, so its address is the one to pass to free.
  free(entry);
  return 1;  // ignored by each_free
}

TEST(Map, EachFreeLetsTheVisitorReleaseEntries) {
  quilex_map map;
  ASSERT_EQ(0, quilex_map_init(&map));
  // Enough entries to share buckets, so the walk must read next before the
  // visitor frees an entry (ASan reports a use after free otherwise).
  for (int32_t key = 1; key <= 40; ++key) {
    auto *e = static_cast<quilex_map_entry *>(malloc(sizeof(quilex_map_entry)));
    quilex_map_entry_init(e, key);
    ASSERT_EQ(0, quilex_map_insert(&map, e));
  }
  auto *collider = static_cast<quilex_map_entry *>(malloc(sizeof(quilex_map_entry)));
  quilex_map_entry_init(collider, 1 + 64);
  ASSERT_EQ(0, quilex_map_insert(&map, collider));
  int calls = 0;
  quilex_map_each_free(&map, releasing_visitor, &calls);
  // Forty keys plus the collider: the visitor's return of 1 did not end the walk.
  EXPECT_EQ(41, calls);
  // The table itself outlives each_free with its buckets cleared, so quilex_map_free is still
  // needed.
  for (uint32_t i = 0; i < map.tablelen; ++i) {
    EXPECT_EQ(nullptr, map.table[i]);
  }
  EXPECT_EQ(0u, quilex_map_size(&map));
  quilex_map_free(&map);
}

}  // namespace

namespace {

TEST(MapAlloc, FailedInitAndFailedGrowth) {
  if (!quilex_test::fail_alloc_available()) GTEST_SKIP() << "no injection";
  quilex_map map;
  {
    quilex_test::FailAllocScope fail(0);
    EXPECT_EQ(QUILEX_ERR_NO_MEMORY, quilex_map_init(&map));
  }
  ASSERT_EQ(0, quilex_map_init(&map));
  // These live on the stack, which works because quilex_map_free releases the table and not the
  // entries.
  quilex_map_entry entries[13];
  for (int32_t i = 0; i < 12; ++i) {
    quilex_map_entry_init(&entries[i], i + 1);
    ASSERT_EQ(0, quilex_map_insert(&map, &entries[i]));
  }
  quilex_map_entry_init(&entries[12], 13);
  {
    quilex_test::FailAllocScope fail(0);
    // The 13th entry needs a larger table, so this insert has to allocate.
    EXPECT_EQ(QUILEX_ERR_NO_MEMORY, quilex_map_insert(&map, &entries[12]));
  }
  // Unchanged: old table, every key still found, the new one absent.
  EXPECT_EQ(16u, map.tablelen);
  EXPECT_EQ(12u, quilex_map_size(&map));
  for (int32_t key = 1; key <= 12; ++key) {
    EXPECT_NE(nullptr, quilex_map_find(&map, key));
  }
  EXPECT_EQ(nullptr, quilex_map_find(&map, 13));
  // The refused entry was left unlinked and can be inserted again as it is.
  ASSERT_EQ(0, quilex_map_insert(&map, &entries[12]));
  EXPECT_EQ(32u, map.tablelen);
  quilex_map_free(&map);
}

}  // namespace
