// SPDX-License-Identifier: MIT
// Priority queue: heap order, growth of the slot array, empty-queue calls.
#include "quilex_pq.h"

#include "support/fail_alloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// Exercises a priority queue that keeps pointers to the caller's elements in a heap and orders
// them with a comparison function given at init. The elements stay owned by the tests and must
// neither move nor change while queued. Tests push addresses, read the top before popping it, and
// compare the order with a sorted copy or a model. Others check the slot array's capacity, equal
// keys, and the state after a free or a failed allocation.
int compare_ints(const void *lhs, const void *rhs) {
  int a = *static_cast<const int *>(lhs);
  int b = *static_cast<const int *>(rhs);
  // Gives -1, 0 or 1 without the overflow that subtracting two distant ints could cause.
  return (a > b) - (a < b);
}

class PqTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, quilex_pq_init(&pq_, compare_ints)); }
  void TearDown() override { quilex_pq_free(&pq_); }

  // Empties the queue and returns the values in the order they left it. The top is read before the
  // pop, which returns nothing.
  std::vector<int> drain() {
    std::vector<int> out;
    while (!quilex_pq_empty(&pq_)) {
      out.push_back(*static_cast<int *>(quilex_pq_top(&pq_)));
      quilex_pq_pop(&pq_);
    }
    return out;
  }

  quilex_pq pq_;
};

TEST_F(PqTest, FreshQueueIsEmpty) {
  EXPECT_EQ(0u, quilex_pq_size(&pq_));
  EXPECT_EQ(1, quilex_pq_empty(&pq_));
  EXPECT_EQ(nullptr, quilex_pq_top(&pq_));
  // Popping an empty queue does nothing; the size must stay 0.
  quilex_pq_pop(&pq_);
  EXPECT_EQ(0u, quilex_pq_size(&pq_));
  EXPECT_EQ(128u, pq_.capacity);
}

TEST_F(PqTest, SmallestLeavesFirst) {
  int v[] = {3, 1, 2};
  // The loop variable has to be a reference: the queue keeps the address, and a copy would be gone
  // after each pass.
  for (int &x : v) ASSERT_EQ(0, quilex_pq_push(&pq_, &x));
  EXPECT_EQ(3u, quilex_pq_size(&pq_));
  EXPECT_EQ(0, quilex_pq_empty(&pq_));
  EXPECT_EQ(1, *static_cast<int *>(quilex_pq_top(&pq_)));
  EXPECT_EQ((std::vector<int>{1, 2, 3}), drain());
}

TEST_F(PqTest, RandomInputComesOutSorted) {
  std::mt19937 rng(20261221);
  std::vector<int> v(1000);
  for (int &x : v) x = static_cast<int>(rng() % 100);  // many equal keys
  for (int &x : v) ASSERT_EQ(0, quilex_pq_push(&pq_, &x));
  // A copy is sorted because the queue still points into v, and reordering v would change the
  // values under the heap.
  std::vector<int> want = v;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, drain());
}

TEST_F(PqTest, InterleavedPushAndPopKeepHeapOrder) {
  std::mt19937 rng(7);
  // Sized up front so that the addresses pushed below stay valid.
  std::vector<int> storage(600);
  std::multiset<int> model;
  size_t next = 0;
  for (int round = 0; round < 2000; ++round) {
    // Pushes about two times in three, and whenever the model is empty, until storage is used up;
    // after that the rounds only pop.
    if (next < storage.size() && (model.empty() || rng() % 3 != 0)) {
      storage[next] = static_cast<int>(rng() % 50);
      ASSERT_EQ(0, quilex_pq_push(&pq_, &storage[next]));
      model.insert(storage[next]);
      ++next;
    } else if (!model.empty()) {
      ASSERT_EQ(*model.begin(), *static_cast<int *>(quilex_pq_top(&pq_)));
      quilex_pq_pop(&pq_);
      // Erasing by iterator removes a single copy; erasing by value would drop all equal ones.
      model.erase(model.begin());
    }
    ASSERT_EQ(model.size(), quilex_pq_size(&pq_));
  }
}

struct Tagged {
  int key;
  // Tells apart elements that the comparison treats as equal.
  char tag;
};

int compare_keys(const void *lhs, const void *rhs) {
  const int a = static_cast<const Tagged *>(lhs)->key;
  const int b = static_cast<const Tagged *>(rhs)->key;
  return (a > b) - (a < b);
}

// Only a comparison greater than 0 moves an element: equal ones stay where
// the heap shape put them.  A, B, C of one key sit in slots 0, 1, 2; popping
// A moves C to the top, where it stays, since it does not compare greater
// than B.
TEST(Pq, EqualElementsAreNeverSwapped) {
  quilex_pq pq;
  ASSERT_EQ(0, quilex_pq_init(&pq, compare_keys));
  Tagged v[] = {{1, 'A'}, {1, 'B'}, {1, 'C'}};
  for (Tagged &t : v) ASSERT_EQ(0, quilex_pq_push(&pq, &t));
  std::string order;
  while (!quilex_pq_empty(&pq)) {
    order += static_cast<Tagged *>(quilex_pq_top(&pq))->tag;
    quilex_pq_pop(&pq);
  }
  EXPECT_EQ("ACB", order);
  quilex_pq_free(&pq);
}

TEST_F(PqTest, SlotArrayDoublesAtThe129thElement) {
  std::vector<int> v(129);
  for (int i = 0; i < 128; ++i) {
    // Falling values from 128 to 1 make each new element the smallest so far, so it has to rise to
    // the top.
    v[i] = 128 - i;
    ASSERT_EQ(0, quilex_pq_push(&pq_, &v[i]));
  }
  EXPECT_EQ(128u, pq_.capacity);
  v[128] = 0;
  ASSERT_EQ(0, quilex_pq_push(&pq_, &v[128]));
  EXPECT_EQ(256u, pq_.capacity);
  EXPECT_EQ(129u, quilex_pq_size(&pq_));
  std::vector<int> out = drain();
  ASSERT_EQ(129u, out.size());
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
  EXPECT_EQ(256u, pq_.capacity);  // never shrinks
}

TEST_F(PqTest, FreeTwiceIsHarmless) {
  int x = 1;
  ASSERT_EQ(0, quilex_pq_push(&pq_, &x));
  quilex_pq_free(&pq_);
  EXPECT_EQ(nullptr, pq_.items);
  quilex_pq_free(&pq_);
  EXPECT_EQ(nullptr, pq_.items);
}

TEST(Pq, QueueWithoutSlotsRefusesPushes) {
  // What a failed init leaves behind: no slot array.  Pushing must report
  // the missing memory, not write through a null array.
  quilex_pq pq;
  ASSERT_EQ(0, quilex_pq_init(&pq, compare_ints));
  // Freeing at once leaves items null, the same state that a failed init is shown to leave in
  // PqAlloc.
  quilex_pq_free(&pq);
  int x = 1;
  EXPECT_EQ(QUILEX_ERR_NO_MEMORY, quilex_pq_push(&pq, &x));
  EXPECT_EQ(nullptr, quilex_pq_top(&pq));
  quilex_pq_free(&pq);
}

}  // namespace

namespace {

using quilex_test::FailAllocScope;

TEST(PqAlloc, FailedInitLeavesNoSlots) {
  if (!quilex_test::fail_alloc_available()) GTEST_SKIP() << "no injection";
  quilex_pq pq;
  {
    FailAllocScope fail(0);
    EXPECT_EQ(QUILEX_ERR_NO_MEMORY, quilex_pq_init(&pq, compare_ints));
  }
  EXPECT_EQ(nullptr, pq.items);
  int x = 1;
  EXPECT_EQ(QUILEX_ERR_NO_MEMORY, quilex_pq_push(&pq, &x));
  quilex_pq_free(&pq);
}

TEST(PqAlloc, FailedGrowthLeavesQueueUsable) {
  if (!quilex_test::fail_alloc_available()) GTEST_SKIP() << "no injection";
  quilex_pq pq;
  ASSERT_EQ(0, quilex_pq_init(&pq, compare_ints));
  std::vector<int> v(129);
  for (int i = 0; i < 128; ++i) {
    // Values run from 200 down to 73, all above the 1 that is pushed last.
    v[i] = 200 - i;
    ASSERT_EQ(0, quilex_pq_push(&pq, &v[i]));
  }
  v[128] = 1;
  {
    FailAllocScope fail(0);
    EXPECT_EQ(QUILEX_ERR_NO_MEMORY, quilex_pq_push(&pq, &v[128]));
    // Confirms that the error came from the injected failure.
    EXPECT_TRUE(fail.failed());
  }
  EXPECT_EQ(128u, quilex_pq_size(&pq));
  EXPECT_EQ(128u, pq.capacity);
  // Still the smallest of the first 128, 200 - 127; the refused 1 did not get in.
  EXPECT_EQ(73, *static_cast<int *>(quilex_pq_top(&pq)));
  ASSERT_EQ(0, quilex_pq_push(&pq, &v[128]));  // succeeds once memory is back
  EXPECT_EQ(1, *static_cast<int *>(quilex_pq_top(&pq)));
  quilex_pq_free(&pq);
}

}  // namespace
