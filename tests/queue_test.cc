// SPDX-License-Identifier: MIT
// FIFO queue: order, front/back bookkeeping, assertions on empty queues.
#include "quilex_queue.h"

#include "support/fail_alloc.h"

#include <gtest/gtest.h>

namespace {

TEST(Queue, ElementsLeaveInPushOrder) {
  quilex_queue q;
  quilex_queue_init(&q);
  EXPECT_EQ(1, quilex_queue_empty(&q));
  int v[] = {10, 20, 30};
  // Iterating by reference makes &x the address of the array slot; by value it would be the loop
  // variable's address, and the identity checks below would fail.
  for (int &x : v) ASSERT_EQ(0, quilex_queue_push(&q, &x));
  EXPECT_EQ(0, quilex_queue_empty(&q));
  EXPECT_EQ(&v[2], quilex_queue_back(&q));
  for (int &x : v) {
    EXPECT_EQ(&x, quilex_queue_front(&q));
    quilex_queue_pop(&q);
  }
  EXPECT_EQ(1, quilex_queue_empty(&q));
  quilex_queue_free(&q);
}

TEST(Queue, SingleElementIsFrontAndBack) {
  quilex_queue q;
  quilex_queue_init(&q);
  int x = 1;
  ASSERT_EQ(0, quilex_queue_push(&q, &x));
  EXPECT_EQ(&x, quilex_queue_front(&q));
  EXPECT_EQ(&x, quilex_queue_back(&q));
  quilex_queue_pop(&q);
  // The fields are read directly because the accessors assert on an empty queue.
  EXPECT_EQ(nullptr, q.front);
  EXPECT_EQ(nullptr, q.back);
  // Usable again after draining: the back pointer was reset.
  int y = 2;
  ASSERT_EQ(0, quilex_queue_push(&q, &y));
  EXPECT_EQ(&y, quilex_queue_front(&q));
  EXPECT_EQ(&y, quilex_queue_back(&q));
  quilex_queue_free(&q);
}

TEST(Queue, FreeReleasesCellsNotElements) {
  quilex_queue q;
  quilex_queue_init(&q);
  int v[50];
  // The elements live on the stack, so releasing them along with the cells would be an invalid
  // free.
  for (int &x : v) ASSERT_EQ(0, quilex_queue_push(&q, &x));
  quilex_queue_free(&q);  // the leak checker proves every cell went
  EXPECT_EQ(1, quilex_queue_empty(&q));
  quilex_queue_free(nullptr);
}

TEST(QueueDeathTest, EmptyQueueAccessIsAProgrammingError) {
  quilex_queue q;
  quilex_queue_init(&q);
  // EXPECT_DEATH runs the statement in a child process, so q stays intact here for the next check;
  // the pattern is matched against the child's stderr.
  EXPECT_DEATH(quilex_queue_pop(&q), "\"front\"");
  EXPECT_DEATH(quilex_queue_front(&q), "\"queue->front\"");
  EXPECT_DEATH(quilex_queue_back(&q), "\"queue->back\"");
}

}  // namespace

namespace {

TEST(QueueAlloc, FailedPushLeavesQueueUnchanged) {
  // Without injection the second push would succeed and the error check would fail.
  if (!quilex_test::fail_alloc_available()) GTEST_SKIP() << "no injection";
  quilex_queue q;
  quilex_queue_init(&q);
  int a = 1, b = 2;
  ASSERT_EQ(0, quilex_queue_push(&q, &a));
  {
    quilex_test::FailAllocScope fail(0);
    EXPECT_EQ(QUILEX_ERR_NO_MEMORY, quilex_queue_push(&q, &b));
  }
  EXPECT_EQ(&a, quilex_queue_front(&q));
  // Catches a push that moves back before its allocation has succeeded.
  EXPECT_EQ(&a, quilex_queue_back(&q));
  quilex_queue_free(&q);
}

}  // namespace
