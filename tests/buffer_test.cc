// SPDX-License-Identifier: MIT
// Chunked buffer and reader: chunk boundaries, reuse after reset, reads
// that straddle chunks.
#include "quilex_buffer.h"

#include "support/fail_alloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

// Exercises the chunked byte buffer and its reader with small chunk sizes, so that a few bytes
// already cross chunk boundaries. Tests write through quilex_buffer_write, or fill the current
// chunk directly through get and advance, then compare a serialized copy or the reader's values
// with the source bytes. Chunks hang off root.next and outlive a reset, so counting the links
// gives the chunks allocated, not those holding current data. The last tests make allocations fail
// at chosen points and check that length, links and live blocks still agree.
size_t chunk_count(const quilex_buffer &b) {
  size_t n = 0;
  for (const quilex_buffer_chunk *c = b.root.next; c; c = c->next) ++n;
  return n;
}

// Serializes into a vector one byte longer than the reported length. The extra 0xEE is a guard
// that must survive, and it is dropped before the bytes are returned.
std::vector<uint8_t> contents(quilex_buffer *b) {
  std::vector<uint8_t> out(quilex_buffer_length(b) + 1, 0xEE);
  quilex_buffer_serialize(b, out.data());
  EXPECT_EQ(0xEE, out.back()) << "serialize wrote past the length";
  out.pop_back();
  return out;
}

std::vector<uint8_t> iota_bytes(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

class BufferTest : public ::testing::Test {
 protected:
  // Must run first in each test: buf_ has no initializer, and TearDown frees it whatever the test
  // did.
  void init(size_t capacity) { quilex_buffer_init(&buf_, capacity); }
  void TearDown() override { quilex_buffer_free(&buf_); }
  quilex_buffer buf_;
};

TEST_F(BufferTest, FreshBufferHoldsNothing) {
  init(8);
  EXPECT_EQ(0u, quilex_buffer_length(&buf_));
  EXPECT_EQ(0u, quilex_buffer_avail(&buf_));
  EXPECT_EQ(nullptr, quilex_buffer_get(&buf_));
  EXPECT_EQ(8u, quilex_buffer_capacity(&buf_));
  EXPECT_EQ(0, quilex_buffer_write(&buf_, nullptr, 0));
  EXPECT_EQ(0u, chunk_count(buf_));
  EXPECT_TRUE(contents(&buf_).empty());
}

// Eight bytes fill the chunk without opening a second one. The ninth byte opens it, leaving 8 - 1
// = 7 bytes available.
TEST_F(BufferTest, ExactlyOneChunkThenOneMore) {
  init(8);
  std::vector<uint8_t> data = iota_bytes(9);
  ASSERT_EQ(0, quilex_buffer_write(&buf_, data.data(), 8));
  EXPECT_EQ(1u, chunk_count(buf_));
  EXPECT_EQ(0u, quilex_buffer_avail(&buf_));
  EXPECT_EQ(8u, quilex_buffer_length(&buf_));
  ASSERT_EQ(0, quilex_buffer_write(&buf_, data.data() + 8, 1));
  EXPECT_EQ(2u, chunk_count(buf_));
  EXPECT_EQ(9u, quilex_buffer_length(&buf_));
  EXPECT_EQ(7u, quilex_buffer_avail(&buf_));
  EXPECT_EQ(data, contents(&buf_));
}

TEST_F(BufferTest, WritesOfEverySplitGiveTheSameContents) {
  init(4);
  std::vector<uint8_t> data = iota_bytes(23, 0x40);
  // Both end values are included, so at split 0 and split 23 one of the two writes has length zero
  // and must change nothing.
  for (size_t split = 0; split <= data.size(); ++split) {
    quilex_buffer_reset(&buf_);
    ASSERT_EQ(0, quilex_buffer_write(&buf_, data.data(), split));
    ASSERT_EQ(0, quilex_buffer_write(&buf_, data.data() + split,
                                     data.size() - split));
    EXPECT_EQ(data, contents(&buf_)) << split;
  }
  EXPECT_EQ(6u, chunk_count(buf_));  // ceil(23 / 4), reused on every round
}

TEST_F(BufferTest, ResetKeepsChunksForReuse) {
  init(4);
  std::vector<uint8_t> data = iota_bytes(10);
  ASSERT_EQ(0, quilex_buffer_write(&buf_, data.data(), data.size()));
  // Remembered so that the check after the reset can tell a reused chunk from a newly allocated
  // one.
  const quilex_buffer_chunk *first = buf_.root.next;
  ASSERT_EQ(3u, chunk_count(buf_));

  quilex_buffer_reset(&buf_);
  EXPECT_EQ(0u, quilex_buffer_length(&buf_));
  EXPECT_EQ(nullptr, quilex_buffer_get(&buf_));
  const uint8_t fresh[] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  ASSERT_EQ(0, quilex_buffer_write(&buf_, fresh, sizeof(fresh)));
  EXPECT_EQ(3u, chunk_count(buf_));  // nothing allocated
  EXPECT_EQ(first, buf_.root.next);  // same chunks, same order
  EXPECT_EQ(5u, quilex_buffer_length(&buf_));
  // Serialize stops at the current chunk; the kept third chunk still holds
  // old bytes that must not show.
  EXPECT_EQ(std::vector<uint8_t>(fresh, fresh + 5), contents(&buf_));
}

TEST_F(BufferTest, InflaterStyleWritesUseTheFreeSpaceDirectly) {
  init(5);
  std::vector<uint8_t> data = iota_bytes(12, 1);
  size_t done = 0;
  while (done < data.size()) {
    // Allocate only when the chunk is full, since a new chunk makes any unused tail count as
    // length. With 5-byte chunks and pieces of at most 3, the 12 bytes go in as 3, 2, 3, 2, 2.
    if (quilex_buffer_avail(&buf_) == 0) {
      ASSERT_EQ(0, quilex_buffer_alloc(&buf_));
    }
    size_t n = std::min<size_t>(quilex_buffer_avail(&buf_), 3);
    n = std::min(n, data.size() - done);
    memcpy(quilex_buffer_get(&buf_), data.data() + done, n);
    quilex_buffer_advance(&buf_, n);
    done += n;
  }
  EXPECT_EQ(12u, quilex_buffer_length(&buf_));
  EXPECT_EQ(data, contents(&buf_));
}

// Length is reckoned by whole chunks before the current one: one byte written plus three skipped
// gives 4, and the new chunk offers 4 more.
TEST_F(BufferTest, AllocCountsTheUnusedTailAsWritten) {
  init(4);
  const uint8_t one = 0x11;
  ASSERT_EQ(0, quilex_buffer_write(&buf_, &one, 1));
  ASSERT_EQ(0, quilex_buffer_alloc(&buf_));
  EXPECT_EQ(4u, quilex_buffer_length(&buf_));
  EXPECT_EQ(4u, quilex_buffer_avail(&buf_));
}

TEST_F(BufferTest, AdvancePastTheChunkIsAProgrammingError) {
  init(4);
  ASSERT_EQ(0, quilex_buffer_alloc(&buf_));
  quilex_buffer_advance(&buf_, 3);
  // The offset is already 3, so 2 more would make 5 in a 4-byte chunk. The death check runs the
  // statement in a child process, so this process keeps a valid buffer for TearDown.
  EXPECT_DEATH(quilex_buffer_advance(&buf_, 2),
               "buffer->last_offset <= buffer->capacity");
}

TEST_F(BufferTest, ReaderCrossesChunkBoundaries) {
  init(4);
  const uint8_t data[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  ASSERT_EQ(0, quilex_buffer_write(&buf_, data, sizeof(data)));
  quilex_buffer_reader r;
  quilex_buffer_reader_init(&r, &buf_);
  quilex_buffer_reader_advance(&r, 3);
  // The high byte 0x03 is the last of the first chunk and the low byte 0x04 the first of the
  // second, joined in network byte order.
  EXPECT_EQ(0x0304, quilex_buffer_reader_uint16(&r));
  EXPECT_EQ(0x05, quilex_buffer_reader_uint8(&r));
}

// Four bytes never fit in a 3-byte chunk, so every read crosses a boundary. At offset 2 it takes
// 0xF2 from the first chunk and the rest from the second, giving 0xF2F3F4F5.
TEST_F(BufferTest, Uint32AtEveryOffsetAcrossChunks) {
  init(3);
  std::vector<uint8_t> data = iota_bytes(16, 0xF0);
  ASSERT_EQ(0, quilex_buffer_write(&buf_, data.data(), data.size()));
  for (size_t off = 0; off + 4 <= data.size(); ++off) {
    quilex_buffer_reader r;
    quilex_buffer_reader_init(&r, &buf_);
    quilex_buffer_reader_advance(&r, off);
    // The first byte is widened to uint32_t before the shift, because 0xF0 or more shifted by 24
    // does not fit in a signed int.
    uint32_t want = (uint32_t{data[off]} << 24) | (data[off + 1] << 16) |
                    (data[off + 2] << 8) | data[off + 3];
    EXPECT_EQ(want, quilex_buffer_reader_uint32(&r)) << off;
  }
}

TEST_F(BufferTest, ReaderDataCopiesAcrossChunks) {
  init(4);
  std::vector<uint8_t> data = iota_bytes(14);
  ASSERT_EQ(0, quilex_buffer_write(&buf_, data.data(), data.size()));
  quilex_buffer_reader r;
  quilex_buffer_reader_init(&r, &buf_);
  std::vector<uint8_t> out(14);
  quilex_buffer_reader_data(&r, out.data(), 4);  // ends exactly at a chunk
  // Starts on the second chunk and takes bytes 4 to 12: two whole chunks and the first byte of the
  // fourth, leaving one byte for the last read.
  quilex_buffer_reader_data(&r, out.data() + 4, 9);
  quilex_buffer_reader_data(&r, out.data() + 13, 1);
  EXPECT_EQ(data, out);
}

TEST_F(BufferTest, ReaderCountsAByteValue) {
  init(4);
  const uint8_t data[] = {0x61, 0x00, 0x62, 0x00, 0x00, 0x63};
  ASSERT_EQ(0, quilex_buffer_write(&buf_, data, sizeof(data)));
  quilex_buffer_reader r;
  quilex_buffer_reader_init(&r, &buf_);
  EXPECT_EQ(0u, quilex_buffer_reader_count(&r, 0, 0));
  EXPECT_EQ(0x61, quilex_buffer_reader_uint8(&r));  // did not move
  quilex_buffer_reader_init(&r, &buf_);
  // Counting consumes what it scans, so a caller that wants to read the same bytes needs a fresh
  // reader, as set up above.
  EXPECT_EQ(3u, quilex_buffer_reader_count(&r, 6, 0));
  // Moved past all six bytes: offset 2 of the second chunk.
  EXPECT_EQ(buf_.root.next->next, r.current);
  EXPECT_EQ(2u, r.offset);
}

}  // namespace

namespace {

TEST(BufferAlloc, EveryFailurePointLeavesBufferConsistent) {
  if (!quilex_test::fail_alloc_available()) GTEST_SKIP() << "no injection";
  const std::vector<uint8_t> data = iota_bytes(10);
  // Each chunk costs two allocations (record and data); fail each in turn.
  for (long n = 0;; ++n) {
    quilex_buffer buf;
    quilex_buffer_init(&buf, 4);
    int rv;
    long live;
    {
      quilex_test::FailAllocScope fail(n);
      rv = quilex_buffer_write(&buf, data.data(), data.size());
      // Read while the scope is still open and before the retry below, so it covers just the
      // blocks left by the failed write.
      live = fail.live_blocks();
    }
    // Whatever was written is counted and readable; no half-built chunk.
    EXPECT_EQ(static_cast<long>(2 * chunk_count(buf)), live) << n;
    // A failed write keeps the chunks it filled. With n = 3 the second chunk's data fails, so one
    // chunk and 4 bytes remain, and the retry resumes with the other 6.
    size_t len = quilex_buffer_length(&buf);
    EXPECT_EQ(std::min<size_t>(data.size(), 4 * chunk_count(buf)), len);
    std::vector<uint8_t> out = contents(&buf);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin())) << n;
    // Finishing the write after the failure gives the whole contents.
    if (rv != 0) {
      EXPECT_EQ(QUILEX_ERR_NO_MEMORY, rv);
      ASSERT_EQ(0, quilex_buffer_write(&buf, data.data() + len,
                                       data.size() - len));
    }
    EXPECT_EQ(data, contents(&buf));
    quilex_buffer_free(&buf);
    if (rv == 0) break;
  }
}

TEST(BufferAlloc, FailedAllocKeepsTheCurrentChunk) {
  if (!quilex_test::fail_alloc_available()) GTEST_SKIP() << "no injection";
  quilex_buffer buf;
  quilex_buffer_init(&buf, 4);
  const uint8_t one = 7;
  ASSERT_EQ(0, quilex_buffer_write(&buf, &one, 1));
  {
    quilex_test::FailAllocScope fail(1);  // the record succeeds, data fails
    EXPECT_EQ(QUILEX_ERR_NO_MEMORY, quilex_buffer_alloc(&buf));
    EXPECT_EQ(0, fail.live_blocks());
  }
  // A length of 4 here would mean that the old chunk's tail had been counted before the new chunk
  // was secured.
  EXPECT_EQ(1u, quilex_buffer_length(&buf));
  EXPECT_EQ(3u, quilex_buffer_avail(&buf));
  EXPECT_EQ(1u, chunk_count(buf));
  quilex_buffer_free(&buf);
}

}  // namespace
