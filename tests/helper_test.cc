// SPDX-License-Identifier: MIT
// Error messages, wire integers and scratch-buffer growth.
#include "quilex_helper.h"

#include "support/fail_alloc.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Strerror, EveryCodeHasItsMessage) {
  struct Case {
    int code;
    const char *text;
  };
  // Codes are paired with the exact text, so rewording a message in the library fails here. Three
  // entries are bare numbers, which pins the numeric values themselves.
  const Case cases[] = {
      {0, "Success"},
      {QUILEX_ERR_INVALID_ARGUMENT, "Invalid argument"},
      {QUILEX_ERR_ZLIB, "Zlib error"},
      {QUILEX_ERR_UNSUPPORTED_VERSION, "Unsupported SPDY version"},
      {QUILEX_ERR_WOULD_BLOCK, "Operation would block"},
      {QUILEX_ERR_PROTOCOL, "Protocol error"},
      {QUILEX_ERR_INVALID_FRAME, "Invalid frame octets"},
      {QUILEX_ERR_EOF, "EOF"},
      {QUILEX_ERR_DEFERRED, "Data transfer deferred"},
      {QUILEX_ERR_NO_STREAM_ID, "No more Stream ID available"},
      {QUILEX_ERR_STREAM_CLOSED, "Stream was already closed or invalid"},
      {QUILEX_ERR_STREAM_CLOSING, "Stream is closing"},
      {QUILEX_ERR_STREAM_SEND_CLOSED,
       "The transmission is not allowed for this stream"},
      {-513, "Stream ID is invalid"},
      {-514, "Invalid stream state"},
      {-515, "Another DATA frame has already been deferred"},
      {QUILEX_ERR_SYN_STREAM_NOT_ALLOWED, "SYN_STREAM is not allowed"},
      {QUILEX_ERR_GOAWAY_ALREADY_SENT, "GOAWAY has already been sent"},
      {QUILEX_ERR_INVALID_HEADER_BLOCK, "Invalid header block"},
      {QUILEX_ERR_INVALID_STATE, "Invalid state"},
      {QUILEX_ERR_GZIP, "Gzip error"},
      {QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE,
       "The user callback function failed due to the temporal error"},
      {QUILEX_ERR_FRAME_TOO_LARGE, "The length of the frame is too large"},
      {QUILEX_ERR_NO_MEMORY, "Out of memory"},
      {QUILEX_ERR_CALLBACK_FAILURE, "The user callback function failed"},
  };
  for (const Case &c : cases) {
    EXPECT_STREQ(c.text, quilex_strerror(c.code)) << c.code;
  }
}

TEST(Strerror, UnlistedValuesAreUnknown) {
  // Besides gaps in the numbering and both ends of the int range, the list holds a code that has a
  // constant of its own but still gets the generic text.
  for (int code : {1, -500, -523, -900, -903, QUILEX_ERR_CREDENTIAL_QUEUED,
                   INT32_MIN, INT32_MAX}) {
    EXPECT_STREQ("Unknown error code", quilex_strerror(code)) << code;
  }
}

TEST(Strerror, FatalCodesAreBelowTheDivide) {
  // Error codes are negative, so "below" means further from zero: a caller can tell a fatal error
  // by one comparison with QUILEX_ERR_FATAL.
  EXPECT_LT(QUILEX_ERR_NO_MEMORY, QUILEX_ERR_FATAL);
  EXPECT_LT(QUILEX_ERR_CALLBACK_FAILURE, QUILEX_ERR_FATAL);
  EXPECT_GT(QUILEX_ERR_FRAME_TOO_LARGE, QUILEX_ERR_FATAL);
}

TEST(ByteOrder, PutStoresMostSignificantFirst) {
  // The 0xAA filler at b[0] and b[5] exposes a store that strays outside its four bytes.
  uint8_t b[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  // Odd offset: the helpers must not rely on alignment.
  quilex_put_uint32be(b + 1, 0x01020304u);
  const uint8_t want32[] = {0xAA, 1, 2, 3, 4, 0xAA};
  EXPECT_EQ(0, memcmp(b, want32, sizeof(b)));

  quilex_put_uint16be(b + 1, 0xBEEF);
  EXPECT_EQ(0xBE, b[1]);
  EXPECT_EQ(0xEF, b[2]);
  // This byte is left over from the 32-bit store, so it shows that the 16-bit one wrote two bytes
  // and no more.
  EXPECT_EQ(3, b[3]);
}

TEST(ByteOrder, GetIsUnsigned) {
  // Bytes with the top bit set would be sign-extended if read as signed char. From offset 1, FF 01
  // must give 0xFF01 = 65281, not a negative number.
  const uint8_t b[] = {0x00, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(65281u, quilex_get_uint16(b + 1));
  EXPECT_EQ(0xFFFFFFFFu, quilex_get_uint32(b + 3));
  EXPECT_EQ(0x00FF01FFu, quilex_get_uint32(b));
}

TEST(ByteOrder, RoundTrip) {
  uint8_t b[4];
  // The values sit on both sides of the sign bit, where a signed shift or conversion would show.
  for (uint32_t v : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xDEADBEEFu}) {
    quilex_put_uint32be(b, v);
    EXPECT_EQ(v, quilex_get_uint32(b));
  }
  for (uint16_t v : {uint16_t{0}, uint16_t{0x8000}, uint16_t{0xFFFF}}) {
    quilex_put_uint16be(b, v);
    EXPECT_EQ(v, quilex_get_uint16(b));
  }
}

TEST(ReserveBuffer, SufficientBufferIsLeftAlone) {
  uint8_t *buf = nullptr;
  size_t len = 0;
  // A request for 0 bytes is already met by an empty buffer, so nothing is allocated and the
  // pointer stays null.
  EXPECT_EQ(0, quilex_reserve_buffer(&buf, &len, 0));
  EXPECT_EQ(nullptr, buf);
  EXPECT_EQ(0u, len);

  ASSERT_EQ(0, quilex_reserve_buffer(&buf, &len, 12));
  uint8_t *first = buf;
  // The first call rounded 12 up to 4096, so a request for exactly 4096 still fits: the capacity
  // limit is inclusive.
  EXPECT_EQ(0, quilex_reserve_buffer(&buf, &len, 4096));
  EXPECT_EQ(first, buf);
  EXPECT_EQ(4096u, len);
  free(buf);
}

TEST(ReserveBuffer, GrowsToWholePages) {
  struct Case {
    size_t min, want;
  };
  // Both sides of a page boundary: 4096 stays one page, while 4097 needs a second and becomes
  // 8192.
  for (Case c : {Case{1, 4096}, Case{12, 4096}, Case{4096, 4096},
                 Case{4097, 8192}, Case{8193, 12288}}) {
    uint8_t *buf = nullptr;
    size_t len = 0;
    ASSERT_EQ(0, quilex_reserve_buffer(&buf, &len, c.min));
    EXPECT_EQ(c.want, len) << c.min;
    ASSERT_NE(nullptr, buf);
    memset(buf, 0x5A, len);  // the whole block is usable
    free(buf);
  }
}

TEST(ReserveBuffer, SecondGrowthGivesNewBlock) {
  uint8_t *buf = nullptr;
  size_t len = 0;
  ASSERT_EQ(0, quilex_reserve_buffer(&buf, &len, 12));
  EXPECT_EQ(4096u, len);
  // One byte more than the current capacity forces growth. Only the final pointer is freed below,
  // so this call has to dispose of the old block. Whether old contents survive is not checked.
  ASSERT_EQ(0, quilex_reserve_buffer(&buf, &len, 4097));
  EXPECT_EQ(8192u, len);
  memset(buf, 0, len);
  free(buf);
}

TEST(ReserveBuffer, ImpossibleSizeFailsWithoutTouchingBuffer) {
  uint8_t *buf = nullptr;
  size_t len = 0;
  ASSERT_EQ(0, quilex_reserve_buffer(&buf, &len, 100));
  uint8_t *before = buf;
  // Rounding SIZE_MAX up to a page would wrap to a tiny size.
  EXPECT_EQ(QUILEX_ERR_NO_MEMORY,
            quilex_reserve_buffer(&buf, &len, SIZE_MAX));
  EXPECT_EQ(before, buf);
  EXPECT_EQ(4096u, len);
  // The smallest size whose rounding wraps: adding 4095 to SIZE_MAX - 4094 gives SIZE_MAX + 1,
  // which is 0.
  EXPECT_EQ(QUILEX_ERR_NO_MEMORY,
            quilex_reserve_buffer(&buf, &len, SIZE_MAX - 4094));
  EXPECT_EQ(before, buf);
  free(buf);
}

TEST(AssertDeathTest, NamesTheCondition) {
  int stream_count = 1;
  // The statement runs in a child process, so the abort does not end the test program. The pattern
  // is matched against stderr, and ".*" allows for any directory before the file name.
  EXPECT_DEATH(QUILEX_ASSERT(stream_count == 0),
               "assertion \"stream_count == 0\" failed at .*helper_test.cc");
}

TEST(FreeOnExit, ReleaseHandsOwnershipOver) {
  // Declared outside the block so that the pointer outlives its owner.
  void *kept;
  {
    quilex::internal::FreeOnExit<char> owner(static_cast<char *>(malloc(8)));
    ASSERT_TRUE(owner);
    kept = owner.release();
    EXPECT_FALSE(owner);
  }
  free(kept);  // still valid: the owner gave it up
  {
    quilex::internal::FreeOnExit<char> owner(static_cast<char *>(malloc(8)));
    owner.reset(static_cast<char *>(malloc(4)));  // frees the first block
  }  // and the second here; the leak checker proves both
}

TEST(ScopeExit, RunsUnlessDismissed) {
  int runs = 0;
  {
    quilex::internal::ScopeExit guard([&] { ++runs; });
  }
  // The guard runs at the closing brace, so the count can only be checked after the block.
  EXPECT_EQ(1, runs);
  {
    quilex::internal::ScopeExit guard([&] { ++runs; });
    guard.dismiss();
  }
  // Still 1 from the first guard; the dismissed one added nothing.
  EXPECT_EQ(1, runs);
}

}  // namespace

namespace {

TEST(ReserveBufferAlloc, FailureLeavesBufferUntouched) {
  if (!quilex_test::fail_alloc_available()) GTEST_SKIP() << "no injection";
  uint8_t *buf = nullptr;
  size_t len = 0;
  // Allocated before injection starts, so there is a valid block to preserve.
  ASSERT_EQ(0, quilex_reserve_buffer(&buf, &len, 10));
  uint8_t *before = buf;
  {
    // With 0 the very first allocation in the scope is refused. 5000 exceeds the 4096 held, so the
    // call cannot succeed without allocating.
    quilex_test::FailAllocScope fail(0);
    EXPECT_EQ(QUILEX_ERR_NO_MEMORY, quilex_reserve_buffer(&buf, &len, 5000));
  }
  EXPECT_EQ(before, buf);
  EXPECT_EQ(4096u, len);
  free(buf);
}

}  // namespace
