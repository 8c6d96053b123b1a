// SPDX-License-Identifier: MIT
// Origins and the client certificate vector: refusal of long strings,
// equality, round-robin slots and the resize rules.
#include "quilex_client_cert.h"

#include "support/fail_alloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Checks how origins are set and compared, and how the client certificate vector hands out slots,
// resizes and survives failed allocations. Slots are numbered from 1, and 0 means that nothing was
// stored or found. A successful put passes ownership of the origin to the vector, so origins to be
// stored come from the heap through this helper, while those used only for lookup are plain
// values. Puts move round the slots in a circle, and the resize tests follow how size, capacity
// and last_slot steer the next put.
quilex_origin *new_origin(const char *host, uint16_t port = 443) {
  auto *o = static_cast<quilex_origin *>(malloc(sizeof(quilex_origin)));
  EXPECT_EQ(0, quilex_origin_set(o, "https", host, port));
  return o;
}

// Returns an origin by value for lookups and comparisons. Never pass its address to a put, because
// the vector would later release memory that did not come from malloc.
quilex_origin value(const char *host, uint16_t port = 443,
                    const char *scheme = "https") {
  quilex_origin o;
  EXPECT_EQ(0, quilex_origin_set(&o, scheme, host, port));
  return o;
}

TEST(Origin, SetCopiesAndGettersReadBack) {
  quilex_origin o = value("example.org", 8443, "https");
  EXPECT_STREQ("https", quilex_origin_get_scheme(&o));
  EXPECT_STREQ("example.org", quilex_origin_get_host(&o));
  EXPECT_EQ(8443, quilex_origin_get_port(&o));
  quilex_origin empty = value("", 0, "");
  EXPECT_STREQ("", quilex_origin_get_host(&empty));
}

TEST(Origin, OverlongStringsAreRefusedNotTruncated) {
  // The longest accepted string has 255 characters, and one more is refused.
  const std::string ok(255, 'h');
  const std::string too_long(256, 'h');
  quilex_origin o = value("before", 1);
  EXPECT_EQ(0, quilex_origin_set(&o, ok.c_str(), ok.c_str(), 2));
  EXPECT_EQ(ok, quilex_origin_get_host(&o));
  EXPECT_EQ(ok, quilex_origin_get_scheme(&o));

  // Start again from known values, so that the checks at the end can show that none of the four
  // refused calls changed the host, scheme or port.
  o = value("before", 1);
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT,
            quilex_origin_set(&o, "https", too_long.c_str(), 2));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT,
            quilex_origin_set(&o, too_long.c_str(), "h", 2));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT,
            quilex_origin_set(&o, nullptr, "h", 2));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT,
            quilex_origin_set(&o, "https", nullptr, 2));
  EXPECT_STREQ("before", quilex_origin_get_host(&o));
  EXPECT_STREQ("https", quilex_origin_get_scheme(&o));
  EXPECT_EQ(1, quilex_origin_get_port(&o));
}

TEST(Origin, EqualityIsExact) {
  quilex_origin a = value("example.org");
  // Each unequal case differs from a in a single component. The last host is a prefix of a's,
  // which a comparison over the shorter length would wrongly accept.
  struct Case {
    quilex_origin other;
    int equal;
  } cases[] = {
      {value("example.org"), 1},
      {value("Example.org"), 0},  // hosts compare case-sensitively
      {value("example.org", 444), 0},
      {value("example.org", 443, "http"), 0},
      {value("example.or"), 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.equal, quilex_origin_equal(&a, &c.other))
        << c.other.scheme << "://" << c.other.host << ":" << c.other.port;
  }
}

class CertVectorTest : public ::testing::Test {
 protected:
  // Call this first in every test, since TearDown frees v_ and nothing else sets it up. A failed
  // assertion here leaves only this helper, not the calling test.
  void init(size_t size) {
    ASSERT_EQ(0, quilex_client_cert_vector_init(&v_, size));
  }
  void TearDown() override { quilex_client_cert_vector_free(&v_); }
  quilex_client_cert_vector v_;
};

TEST_F(CertVectorTest, SlotsAreReusedRoundRobin) {
  init(3);
  quilex_origin a = value("a"), d = value("d");
  EXPECT_EQ(1u, quilex_client_cert_vector_put(&v_, new_origin("a")));
  EXPECT_EQ(2u, quilex_client_cert_vector_put(&v_, new_origin("b")));
  EXPECT_EQ(3u, quilex_client_cert_vector_put(&v_, new_origin("c")));
  EXPECT_EQ(1u, quilex_client_cert_vector_find(&v_, &a));
  // The vector is full, so the fourth put wraps to slot 1 and replaces the origin there.
  EXPECT_EQ(1u, quilex_client_cert_vector_put(&v_, new_origin("d")));
  EXPECT_EQ(0u, quilex_client_cert_vector_find(&v_, &a));  // released
  EXPECT_EQ(1u, quilex_client_cert_vector_find(&v_, &d));
  EXPECT_EQ(2u, quilex_client_cert_vector_put(&v_, new_origin("e")));
  // Slot 3 has not been reached again after two replacements, so it still holds its first origin.
  EXPECT_STREQ("c", quilex_origin_get_host(
                        quilex_client_cert_vector_get_origin(&v_, 3)));
}

TEST_F(CertVectorTest, EmptyVectorStoresNothing) {
  init(0);
  EXPECT_EQ(nullptr, v_.vector);
  quilex_origin *o = new_origin("a");
  // Returning 0 means that the vector did not take the origin, so the caller must release it.
  EXPECT_EQ(0u, quilex_client_cert_vector_put(&v_, o));
  EXPECT_EQ(0u, quilex_client_cert_vector_find(&v_, o));
  EXPECT_EQ(nullptr, quilex_client_cert_vector_get_origin(&v_, 1));
  free(o);  // ownership stayed here
}

TEST_F(CertVectorTest, GetOriginBounds) {
  init(4);
  EXPECT_EQ(nullptr, quilex_client_cert_vector_get_origin(&v_, 1));  // empty
  for (const char *h : {"a", "b", "c", "d"}) {
    quilex_client_cert_vector_put(&v_, new_origin(h));
  }
  EXPECT_EQ(nullptr, quilex_client_cert_vector_get_origin(&v_, 0));
  EXPECT_STREQ("d", quilex_origin_get_host(
                        quilex_client_cert_vector_get_origin(&v_, 4)));
  EXPECT_EQ(nullptr, quilex_client_cert_vector_get_origin(&v_, 5));
  // The largest slot number guards against a bounds check that adds to the slot and wraps round to
  // 0.
  EXPECT_EQ(nullptr, quilex_client_cert_vector_get_origin(&v_, SIZE_MAX));
}

// Seven of the eight slots are null, so a search that went on to compare them would have no origin
// to read.
TEST_F(CertVectorTest, FindStopsAtTheFirstEmptySlot) {
  init(8);
  quilex_origin missing = value("zz");
  quilex_client_cert_vector_put(&v_, new_origin("a"));
  EXPECT_EQ(0u, quilex_client_cert_vector_find(&v_, &missing));
}

TEST_F(CertVectorTest, ShrinkReleasesTailThenGrowthRules) {
  init(8);
  for (const char *h : {"a", "b", "c", "d", "e"}) {
    quilex_client_cert_vector_put(&v_, new_origin(h));
  }
  ASSERT_EQ(5u, v_.last_slot);

  // Shrinking releases slots 4 and 5 and pulls last_slot back from 5 to 3, but keeps the allocated
  // capacity of 8.
  ASSERT_EQ(0, quilex_client_cert_vector_resize(&v_, 3));
  EXPECT_EQ(3u, v_.size);
  EXPECT_EQ(3u, v_.last_slot);
  EXPECT_EQ(8u, v_.capacity);
  // The array index is one less than the slot number, so these two entries are slots 4 and 5.
  EXPECT_EQ(nullptr, v_.vector[3]);
  EXPECT_EQ(nullptr, v_.vector[4]);
  quilex_origin d = value("d");
  EXPECT_EQ(0u, quilex_client_cert_vector_find(&v_, &d));

  // Within the capacity a resize never grows the vector.
  ASSERT_EQ(0, quilex_client_cert_vector_resize(&v_, 6));
  EXPECT_EQ(3u, v_.size);

  // Past the capacity it does, with empty slots after the old ones.
  ASSERT_EQ(0, quilex_client_cert_vector_resize(&v_, 10));
  EXPECT_EQ(10u, v_.size);
  EXPECT_EQ(10u, v_.capacity);
  EXPECT_EQ(3u, v_.last_slot);
  for (size_t slot = 4; slot <= 10; ++slot) {
    EXPECT_EQ(nullptr, quilex_client_cert_vector_get_origin(&v_, slot));
  }
  // The put goes to last_slot + 1, which is 4, so growth continues after the kept origins instead
  // of overwriting them.
  EXPECT_EQ(4u, quilex_client_cert_vector_put(&v_, new_origin("f")));
}

TEST_F(CertVectorTest, ShrinkThenPutWrapsToSlotOne) {
  init(8);
  for (const char *h : {"a", "b", "c", "d", "e"}) {
    quilex_client_cert_vector_put(&v_, new_origin(h));
  }
  ASSERT_EQ(0, quilex_client_cert_vector_resize(&v_, 3));
  // After the shrink last_slot equals the size, 3, so the next put wraps to slot 1 and replaces
  // "a". A last_slot still at 5 would point beyond the usable slots.
  EXPECT_EQ(1u, quilex_client_cert_vector_put(&v_, new_origin("x")));
  quilex_origin x = value("x");
  EXPECT_EQ(1u, quilex_client_cert_vector_find(&v_, &x));
}

TEST_F(CertVectorTest, ResizeToZeroAndBack) {
  init(2);
  quilex_client_cert_vector_put(&v_, new_origin("a"));
  ASSERT_EQ(0, quilex_client_cert_vector_resize(&v_, 0));
  EXPECT_EQ(0u, v_.size);
  EXPECT_EQ(0u, v_.last_slot);
  // With no slots the put returns 0 before it needs an origin, so null is accepted here.
  EXPECT_EQ(0u, quilex_client_cert_vector_put(&v_, nullptr));
  // 255 is past the old capacity of 2, so this resize does grow the vector, and numbering starts
  // again at slot 1.
  ASSERT_EQ(0, quilex_client_cert_vector_resize(&v_, 255));
  EXPECT_EQ(255u, v_.size);
  EXPECT_EQ(1u, quilex_client_cert_vector_put(&v_, new_origin("b")));
}

// Starts from the null array of a zero-sized vector, so the resize has to make the first
// allocation. The third put shows that wrapping follows the new size of 2.
TEST(CertVector, GrowFromNothing) {
  quilex_client_cert_vector v;
  ASSERT_EQ(0, quilex_client_cert_vector_init(&v, 0));
  ASSERT_EQ(0, quilex_client_cert_vector_resize(&v, 2));
  EXPECT_EQ(1u, quilex_client_cert_vector_put(&v, new_origin("a")));
  EXPECT_EQ(2u, quilex_client_cert_vector_put(&v, new_origin("b")));
  EXPECT_EQ(1u, quilex_client_cert_vector_put(&v, new_origin("c")));
  quilex_client_cert_vector_free(&v);
}

}  // namespace

namespace {

TEST(CertVectorAlloc, FailedInitAndGrowth) {
  if (!quilex_test::fail_alloc_available()) GTEST_SKIP() << "no injection";
  quilex_client_cert_vector v;
  {
    // Zero makes the very first allocation in the scope fail. The origins are created outside such
    // scopes, so the failure can only hit the library call.
    quilex_test::FailAllocScope fail(0);
    EXPECT_EQ(QUILEX_ERR_NO_MEMORY, quilex_client_cert_vector_init(&v, 8));
  }
  EXPECT_EQ(nullptr, v.vector);  // nothing to release
  ASSERT_EQ(0, quilex_client_cert_vector_init(&v, 2));
  EXPECT_EQ(1u, quilex_client_cert_vector_put(&v, new_origin("a")));
  {
    quilex_test::FailAllocScope fail(0);
    // Nine exceeds the capacity of 2 and so forces an allocation. When it fails, the old array,
    // its size and its stored origin must all remain usable.
    EXPECT_EQ(QUILEX_ERR_NO_MEMORY, quilex_client_cert_vector_resize(&v, 9));
  }
  EXPECT_EQ(2u, v.size);
  EXPECT_EQ(2u, v.capacity);
  quilex_origin a = value("a");
  EXPECT_EQ(1u, quilex_client_cert_vector_find(&v, &a));
  quilex_client_cert_vector_free(&v);
}

}  // namespace
