// SPDX-License-Identifier: MIT
// Header compression: the two SPDY dictionaries, the deflater's wire bytes,
// and the inflater fed real zlib streams whole, in pieces and corrupted.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quilex_buffer.h"
#include "quilex_zlib.h"
#include "support/fail_alloc.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes to_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A header block as a SPDY/3 client would send it (the codec's layout is not
// needed here: any bytes compress, but realistic ones exercise the
// dictionary).
std::string sample_block(int variant) {
  std::string s = ":method GET :path /index-" + std::to_string(variant) +
                  ".html :version HTTP/1.1 :host www.example.com :scheme https "
                  "accept text/html,application/xhtml+xml user-agent quilex-test/1.0 "
                  "accept-encoding gzip,deflate cookie session=";
  s += std::string(static_cast<size_t>(variant % 7) * 13, 'a' + variant % 26);
  return s;
}

// The peer's side, written straight against zlib: what any SPDY endpoint
// does with the dictionary of its version.
class PeerDeflater {
 public:
  PeerDeflater(uint16_t dict_version, int level, int window_bits = 11, int mem_level = 1) {
    std::memset(&zst_, 0, sizeof(zst_));
    EXPECT_EQ(Z_OK, deflateInit2(&zst_, level, Z_DEFLATED, window_bits, mem_level,
                                 Z_DEFAULT_STRATEGY));
    // Version 0: a plain zlib stream without a preset dictionary.
    if (dict_version != 0) {
      size_t len = 0;
      const uint8_t *dict = quilex_zlib_dictionary(dict_version, &len);
      EXPECT_NE(nullptr, dict);
      EXPECT_EQ(Z_OK, deflateSetDictionary(&zst_, dict, static_cast<uInt>(len)));
    }
  }
  ~PeerDeflater() { deflateEnd(&zst_); }

  Bytes compress(const Bytes &in, int flush = Z_SYNC_FLUSH) {
    Bytes out(in.size() + 1024);
    zst_.next_in = const_cast<Bytef *>(in.data());
    zst_.avail_in = static_cast<uInt>(in.size());
    zst_.next_out = out.data();
    zst_.avail_out = static_cast<uInt>(out.size());
    const int rv = deflate(&zst_, flush);
    EXPECT_TRUE(rv == Z_OK || rv == Z_STREAM_END);
    EXPECT_EQ(0u, zst_.avail_in);
    out.resize(out.size() - zst_.avail_out);
    return out;
  }

 private:
  z_stream zst_;
};

class PeerInflater {
 public:
  explicit PeerInflater(uint16_t dict_version) : version_(dict_version) {
    std::memset(&zst_, 0, sizeof(zst_));
    EXPECT_EQ(Z_OK, inflateInit(&zst_));
  }
  ~PeerInflater() { inflateEnd(&zst_); }

  // Decompresses one whole block; false on any zlib failure.
  bool decompress(const Bytes &in, Bytes *out) {
    out->clear();
    zst_.next_in = const_cast<Bytef *>(in.data());
    zst_.avail_in = static_cast<uInt>(in.size());
    uint8_t chunk[256];
    for (;;) {
      zst_.next_out = chunk;
      zst_.avail_out = sizeof(chunk);
      int rv = inflate(&zst_, Z_NO_FLUSH);
      if (rv == Z_NEED_DICT) {
        size_t len = 0;
        const uint8_t *dict = quilex_zlib_dictionary(version_, &len);
        if (inflateSetDictionary(&zst_, dict, static_cast<uInt>(len)) != Z_OK) return false;
        rv = Z_OK;
      }
      if (rv != Z_OK && rv != Z_BUF_ERROR) return false;
      out->insert(out->end(), chunk, chunk + (sizeof(chunk) - zst_.avail_out));
      if (zst_.avail_in == 0 && zst_.avail_out != 0) return true;
    }
  }

 private:
  uint16_t version_;
  z_stream zst_;
};

struct Deflater {
  quilex_zlib z;
  int init_rv;
  Deflater(int comp, uint16_t version) { init_rv = quilex_zlib_deflate_hd_init(&z, comp, version); }
  ~Deflater() {
    if (init_rv == 0) quilex_zlib_deflate_free(&z);
  }
  Bytes compress(const Bytes &in) {
    Bytes out(quilex_zlib_deflate_hd_bound(&z, in.size()));
    const ssize_t n = quilex_zlib_deflate_hd(&z, out.data(), out.size(), in.data(), in.size());
    EXPECT_GE(n, 0);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }
};

struct Inflater {
  quilex_zlib z;
  quilex_buffer buf;
  int init_rv;
  Inflater(uint16_t version, size_t chunk = 4096) {
    init_rv = quilex_zlib_inflate_hd_init(&z, version);
    quilex_buffer_init(&buf, chunk);
  }
  ~Inflater() {
    if (init_rv == 0) quilex_zlib_inflate_free(&z);
    quilex_buffer_free(&buf);
  }
  ssize_t feed(const uint8_t *in, size_t len) { return quilex_zlib_inflate_hd(&z, &buf, in, len); }
  ssize_t feed(const Bytes &in) { return feed(in.data(), in.size()); }
  Bytes contents() {
    Bytes out(quilex_buffer_length(&buf));
    quilex_buffer_serialize(&buf, out.data());
    return out;
  }
};

// --- The dictionaries -----------------------------------------------------

struct DictCase {
  uint16_t version;
  size_t length;
  uLong adler;
  const char *starts;
  const char *ends;
};

TEST(ZlibDictionary, LengthAndIdentifierMatchThePublishedDictionaries) {
  const DictCase cases[] = {
      {2, 907, 0xDFA251B2u, "optionsgetheadpostputdeletetrace", "statusversionurl"},
      {3, 1423, 0xE3C6A7C2u, "\0\0\0\x07options", "enq=0."},
  };
  for (const DictCase &c : cases) {
    SCOPED_TRACE(c.version);
    size_t len = 0;
    const uint8_t *dict = quilex_zlib_dictionary(c.version, &len);
    ASSERT_NE(nullptr, dict);
    EXPECT_EQ(c.length, len);
    EXPECT_EQ(c.adler, adler32(adler32(0, nullptr, 0), dict, static_cast<uInt>(len)));
    const std::string text(reinterpret_cast<const char *>(dict), len);
    const size_t starts_len = c.version == 3 ? 11 : std::strlen(c.starts);
    EXPECT_EQ(std::string(c.starts, starts_len), text.substr(0, starts_len));
    // SPDY/2's dictionary carries the terminating zero of its C string.
    const std::string ends = std::string(c.ends) + (c.version == 2 ? std::string(1, '\0') : "");
    EXPECT_EQ(ends, text.substr(len - ends.size()));
  }
}

TEST(ZlibDictionary, Spdy3NamesAreLengthPrefixed) {
  size_t len = 0;
  const uint8_t *dict = quilex_zlib_dictionary(3, &len);
  ASSERT_NE(nullptr, dict);
  // Walk the 65 length-prefixed names; the last one is "origin".
  size_t at = 0;
  std::string last;
  for (int i = 0; i < 65; ++i) {
    ASSERT_LE(at + 4, len);
    const size_t n = (size_t{dict[at]} << 24) | (size_t{dict[at + 1]} << 16) |
                     (size_t{dict[at + 2]} << 8) | dict[at + 3];
    ASSERT_LE(at + 4 + n, len);
    last.assign(reinterpret_cast<const char *>(dict + at + 4), n);
    at += 4 + n;
  }
  EXPECT_EQ("origin", last);
  EXPECT_EQ(std::string("100101201"), std::string(reinterpret_cast<const char *>(dict + at), 9));
}

TEST(ZlibDictionary, NoneForOtherVersions) {
  for (uint16_t version : {0, 1, 4, 0xffff}) {
    size_t len = 99;
    EXPECT_EQ(nullptr, quilex_zlib_dictionary(version, &len));
    EXPECT_EQ(0u, len);
  }
}

// --- Initialisation ---------------------------------------------------------

TEST(ZlibInit, OnlyFramingVersions2And3) {
  for (uint16_t version : {0, 1, 4, 0xffff}) {
    SCOPED_TRACE(version);
    quilex_zlib z;
    EXPECT_EQ(QUILEX_ERR_UNSUPPORTED_VERSION, quilex_zlib_deflate_hd_init(&z, 1, version));
    EXPECT_EQ(QUILEX_ERR_UNSUPPORTED_VERSION, quilex_zlib_deflate_hd_init(&z, 0, version));
    EXPECT_EQ(QUILEX_ERR_UNSUPPORTED_VERSION, quilex_zlib_inflate_hd_init(&z, version));
  }
  for (uint16_t version : {2, 3}) {
    quilex_zlib d;
    quilex_zlib i;
    ASSERT_EQ(0, quilex_zlib_deflate_hd_init(&d, 1, version));
    ASSERT_EQ(0, quilex_zlib_inflate_hd_init(&i, version));
    EXPECT_EQ(version, d.version);
    EXPECT_EQ(version, i.version);
    quilex_zlib_deflate_free(&d);
    quilex_zlib_inflate_free(&i);
  }
}

// --- The deflater -----------------------------------------------------------

TEST(ZlibDeflate, StreamHeaderNamesLevelWindowAndDictionary) {
  struct Case {
    uint16_t version;
    int comp;
    uint8_t head[6];
  };
  const Case cases[] = {
      {3, 1, {0x38, 0xEA, 0xE3, 0xC6, 0xA7, 0xC2}},
      {3, 0, {0x38, 0x30, 0xE3, 0xC6, 0xA7, 0xC2}},
      {2, 1, {0x38, 0xEA, 0xDF, 0xA2, 0x51, 0xB2}},
      {2, 0, {0x38, 0x30, 0xDF, 0xA2, 0x51, 0xB2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << " comp " << c.comp);
    Deflater d(c.comp, c.version);
    ASSERT_EQ(0, d.init_rv);
    const Bytes out = d.compress(to_bytes(sample_block(0)));
    ASSERT_GE(out.size(), 6u);
    EXPECT_EQ(Bytes(c.head, c.head + 6), Bytes(out.begin(), out.begin() + 6));
  }
}

TEST(ZlibDeflate, EveryBlockEndsWithSyncFlushAndDecodesInOrder) {
  for (uint16_t version : {2, 3}) {
    for (int comp : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "version " << version << " comp " << comp);
      Deflater d(comp, version);
      ASSERT_EQ(0, d.init_rv);
      PeerInflater peer(version);
      for (int i = 0; i < 20; ++i) {
        const Bytes block = to_bytes(sample_block(i));
        const Bytes out = d.compress(block);
        ASSERT_GE(out.size(), 4u);
        EXPECT_EQ((Bytes{0x00, 0x00, 0xFF, 0xFF}), Bytes(out.end() - 4, out.end()));
        Bytes decoded;
        ASSERT_TRUE(peer.decompress(out, &decoded));
        EXPECT_EQ(block, decoded);
        if (comp && i > 0) {
          // The history spans blocks: a repeated block costs a few bytes.
          EXPECT_LT(out.size(), block.size() / 2);
        }
      }
    }
  }
}

TEST(ZlibDeflate, EmptyBlockIsStillAFlushedBlock) {
  Deflater d(1, 3);
  ASSERT_EQ(0, d.init_rv);
  const Bytes first = d.compress(Bytes{});
  EXPECT_EQ((Bytes{0x38, 0xEA, 0xE3, 0xC6, 0xA7, 0xC2}), Bytes(first.begin(), first.begin() + 6));
  EXPECT_EQ((Bytes{0x00, 0x00, 0xFF, 0xFF}), Bytes(first.end() - 4, first.end()));
}

TEST(ZlibDeflate, BoundIsEnoughForAnyInput) {
  // Incompressible input is the worst case for both levels; level 0 cuts
  // stored blocks at 65535 bytes.
  std::mt19937 rng(12345);
  for (uint16_t version : {2, 3}) {
    for (int comp : {0, 1}) {
      Deflater d(comp, version);
      ASSERT_EQ(0, d.init_rv);
      PeerInflater peer(version);
      for (size_t size : {0, 1, 2, 100, 2048, 4096, 65535, 65536, 200000}) {
        SCOPED_TRACE(testing::Message() << "version " << version << " comp " << comp
                                        << " size " << size);
        Bytes in(size);
        for (uint8_t &b : in) b = static_cast<uint8_t>(rng());
        Bytes out(quilex_zlib_deflate_hd_bound(&d.z, size));
        const ssize_t n = quilex_zlib_deflate_hd(&d.z, out.data(), out.size(), in.data(), in.size());
        ASSERT_GT(n, 0);
        out.resize(static_cast<size_t>(n));
        Bytes decoded;
        ASSERT_TRUE(peer.decompress(out, &decoded));
        EXPECT_EQ(in, decoded);
      }
    }
  }
}

TEST(ZlibDeflate, BoundSaturatesInsteadOfWrapping) {
  Deflater d(1, 3);
  ASSERT_EQ(0, d.init_rv);
  EXPECT_EQ(SIZE_MAX, quilex_zlib_deflate_hd_bound(&d.z, SIZE_MAX));
  EXPECT_EQ(SIZE_MAX, quilex_zlib_deflate_hd_bound(&d.z, SIZE_MAX - 8));
}

TEST(ZlibDeflate, TooLittleRoomIsAnErrorNotATruncatedBlock) {
  Deflater d(0, 3);
  ASSERT_EQ(0, d.init_rv);
  const Bytes in = to_bytes(sample_block(3));
  Bytes out(in.size() / 2);
  EXPECT_EQ(QUILEX_ERR_ZLIB,
            quilex_zlib_deflate_hd(&d.z, out.data(), out.size(), in.data(), in.size()));
  // Half a block went into the history: the deflater is out of step with
  // any peer and refuses to produce more.
  Bytes room(quilex_zlib_deflate_hd_bound(&d.z, in.size()));
  EXPECT_EQ(QUILEX_ERR_ZLIB,
            quilex_zlib_deflate_hd(&d.z, room.data(), room.size(), in.data(), in.size()));
}

TEST(ZlibDeflate, NoRoomForTheStreamHeaderChangesNothing) {
  // Refused before zlib sees the block: the deflater stays usable.
  Deflater d(1, 2);
  ASSERT_EQ(0, d.init_rv);
  const Bytes block = to_bytes(sample_block(6));
  uint8_t tiny[5];
  EXPECT_EQ(QUILEX_ERR_ZLIB, quilex_zlib_deflate_hd(&d.z, tiny, sizeof(tiny), block.data(),
                                                    block.size()));
  PeerInflater peer(2);
  Bytes decoded;
  ASSERT_TRUE(peer.decompress(d.compress(block), &decoded));
  EXPECT_EQ(block, decoded);
}

TEST(ZlibDeflate, RollingTheStreamBackToACopyForgetsTheBlock) {
  // The frame codec keeps a deflateCopy of the stream before a block that
  // may turn out too large for a frame, and puts it back when it is: the
  // peer then never sees that block, and must be able to read the next one,
  // the stream header included when the refused block was the first.
  for (int first : {1, 0}) {
    SCOPED_TRACE(first ? "refused first block" : "refused later block");
    Deflater d(1, 3);
    ASSERT_EQ(0, d.init_rv);
    PeerInflater peer(3);
    if (!first) {
      Bytes decoded;
      const Bytes block = to_bytes(sample_block(0));
      ASSERT_TRUE(peer.decompress(d.compress(block), &decoded));
      EXPECT_EQ(block, decoded);
    }
    z_stream snapshot;
    std::memset(&snapshot, 0, sizeof(snapshot));
    ASSERT_EQ(Z_OK, deflateCopy(&snapshot, &d.z.zst));
    d.compress(to_bytes(sample_block(1)));  // never reaches the peer
    deflateEnd(&d.z.zst);
    ASSERT_EQ(Z_OK, deflateCopy(&d.z.zst, &snapshot));
    deflateEnd(&snapshot);
    const Bytes block = to_bytes(sample_block(2));
    Bytes decoded;
    ASSERT_TRUE(peer.decompress(d.compress(block), &decoded));
    EXPECT_EQ(block, decoded);
  }
}

TEST(ZlibDeflate, SameBytesAsAZlibWrappedStreamWithTheSameParameters) {
  // The deflater writes the zlib header itself in front of a raw stream;
  // the result must be indistinguishable from zlib's own framing.
  for (uint16_t version : {2, 3}) {
    for (int comp : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "version " << version << " comp " << comp);
      Deflater d(comp, version);
      ASSERT_EQ(0, d.init_rv);
      PeerDeflater reference(version, comp ? 9 : 0);
      for (int i = 0; i < 30; ++i) {
        const Bytes block = to_bytes(sample_block(i));
        ASSERT_EQ(reference.compress(block), d.compress(block)) << "block " << i;
      }
    }
  }
}

// --- The inflater ----------------------------------------------------------

TEST(ZlibInflate, DecodesAPeerStreamBlockAfterBlock) {
  for (uint16_t version : {2, 3}) {
    for (int level : {0, 9}) {
      SCOPED_TRACE(testing::Message() << "version " << version << " level " << level);
      PeerDeflater peer(version, level);
      Inflater inf(version);
      ASSERT_EQ(0, inf.init_rv);
      for (int i = 0; i < 10; ++i) {
        const Bytes block = to_bytes(sample_block(i));
        quilex_buffer_reset(&inf.buf);
        EXPECT_EQ(static_cast<ssize_t>(block.size()), inf.feed(peer.compress(block)));
        EXPECT_EQ(block, inf.contents());
      }
    }
  }
}

TEST(ZlibInflate, SameResultForEverySplitIntoTwoPiecesAndBytewise) {
  for (uint16_t version : {2, 3}) {
    PeerDeflater peer(version, 9);
    const Bytes first_block = to_bytes(sample_block(1));
    const Bytes second_block = to_bytes(sample_block(2));
    const Bytes first = peer.compress(first_block);
    const Bytes second = peer.compress(second_block);
    // Split the first block (which carries the stream header and asks for
    // the dictionary) and the second at every position.
    for (int which = 0; which < 2; ++which) {
      const Bytes &split = which == 0 ? first : second;
      const Bytes &expect = which == 0 ? first_block : second_block;
      for (size_t at = 0; at <= split.size(); ++at) {
        SCOPED_TRACE(testing::Message() << "version " << version << " block " << which
                                        << " split at " << at);
        Inflater inf(version, 64);
        ASSERT_EQ(0, inf.init_rv);
        if (which == 1) {
          ASSERT_EQ(static_cast<ssize_t>(first_block.size()), inf.feed(first));
          quilex_buffer_reset(&inf.buf);
        }
        const ssize_t a = inf.feed(split.data(), at);
        ASSERT_GE(a, 0);
        ASSERT_EQ(static_cast<ssize_t>(expect.size()),
                  inf.feed(split.data() + at, split.size() - at));
        EXPECT_EQ(expect, inf.contents());
      }
    }
    // One byte per call, with empty calls in between.
    Inflater inf(version, 16);
    ASSERT_EQ(0, inf.init_rv);
    ssize_t total = 0;
    for (uint8_t b : first) {
      total = inf.feed(&b, 1);
      ASSERT_GE(total, 0);
      ASSERT_EQ(total, inf.feed(nullptr, 0));
    }
    EXPECT_EQ(static_cast<ssize_t>(first_block.size()), total);
    EXPECT_EQ(first_block, inf.contents());
  }
}

TEST(ZlibInflate, ZeroBytesReturnTheCurrentTotal) {
  PeerDeflater peer(3, 9);
  Inflater inf(3);
  ASSERT_EQ(0, inf.init_rv);
  EXPECT_EQ(0, inf.feed(nullptr, 0));
  EXPECT_EQ(0u, quilex_buffer_length(&inf.buf));
  const Bytes block = to_bytes(sample_block(4));
  ASSERT_EQ(static_cast<ssize_t>(block.size()), inf.feed(peer.compress(block)));
  EXPECT_EQ(static_cast<ssize_t>(block.size()), inf.feed(nullptr, 0));
  EXPECT_EQ(block, inf.contents());
}

TEST(ZlibInflate, BlocksOfExactlyOneAndSeveralChunks) {
  constexpr size_t kChunk = 64;
  for (size_t size : {kChunk - 1, kChunk, kChunk + 1, 2 * kChunk, 5 * kChunk + 7}) {
    SCOPED_TRACE(size);
    PeerDeflater peer(3, 9);
    Inflater inf(3, kChunk);
    ASSERT_EQ(0, inf.init_rv);
    Bytes block(size);
    for (size_t i = 0; i < size; ++i) block[i] = static_cast<uint8_t>('a' + i % 23);
    EXPECT_EQ(static_cast<ssize_t>(size), inf.feed(peer.compress(block)));
    EXPECT_EQ(block, inf.contents());
    // The stream is still in step for the next block.
    quilex_buffer_reset(&inf.buf);
    const Bytes next = to_bytes(sample_block(5));
    EXPECT_EQ(static_cast<ssize_t>(next.size()), inf.feed(peer.compress(next)));
    EXPECT_EQ(next, inf.contents());
  }
}

TEST(ZlibInflate, AcceptsAnyWindowAndMemoryLevelThePeerChose) {
  struct Case {
    int window_bits;
    int mem_level;
    int level;
  };
  const Case cases[] = {{9, 1, 9}, {11, 1, 0}, {11, 1, 9}, {12, 8, 6}, {15, 8, 9}, {15, 9, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "window " << c.window_bits << " mem " << c.mem_level
                                    << " level " << c.level);
    PeerDeflater peer(3, c.level, c.window_bits, c.mem_level);
    Inflater inf(3, 256);
    ASSERT_EQ(0, inf.init_rv);
    std::string history;
    for (int i = 0; i < 30; ++i) {
      // Blocks that refer back across more than the smallest window.
      history += sample_block(i);
      if (history.size() > 6000) history.erase(0, 1000);
      const Bytes block = to_bytes(history);
      quilex_buffer_reset(&inf.buf);
      ASSERT_EQ(static_cast<ssize_t>(block.size()), inf.feed(peer.compress(block))) << i;
      ASSERT_EQ(block, inf.contents()) << i;
    }
  }
}

// zlib allocates the inflater's window lazily through the stream's
// allocator; this one records the largest request.
size_t largest_zalloc = 0;
voidpf recording_alloc(voidpf, uInt items, uInt size) {
  const size_t n = size_t{items} * size;
  if (n > largest_zalloc) largest_zalloc = n;
  return std::calloc(items, size);
}

TEST(ZlibInflate, WindowIsTheWholeDeflateWindowWhateverThePeerAnnounces) {
  // A peer announcing a 2 KiB window gets the same 32 KiB window as one
  // announcing 32 KiB: see FarBackReferenceDecodesTheSameHoweverSplit.
  for (int window_bits : {11, 15}) {
    SCOPED_TRACE(window_bits);
    PeerDeflater peer(3, 9, window_bits, 1);
    Inflater inf(3);
    ASSERT_EQ(0, inf.init_rv);
    largest_zalloc = 0;
    inf.z.zst.zalloc = recording_alloc;
    const Bytes block = to_bytes(sample_block(9));
    ASSERT_EQ(static_cast<ssize_t>(block.size()), inf.feed(peer.compress(block)));
    EXPECT_LE(largest_zalloc, 32768u + 1024u);
    EXPECT_GE(largest_zalloc, 32768u);
  }
}

// A stream whose header announces a 2 KiB window but whose blocks refer
// farther back (within deflate's 32 KiB), inside one block and across
// blocks.  zlib resolves such a reference from the output of the call in
// progress but not from an earlier call's, so with a window sized to the
// announcement the result would depend on how the bytes were split.
TEST(ZlibInflate, FarBackReferenceDecodesTheSameHoweverSplit) {
  PeerDeflater peer(3, 9, 15, 8);
  std::mt19937 rng(7);
  Bytes x(3000);
  for (uint8_t &c : x) c = static_cast<uint8_t>('a' + rng() % 26);
  Bytes first = x;
  first.insert(first.end(), x.begin(), x.end());  // 3000 bytes back, same block
  const Bytes second = x;                         // 3000 bytes back, last block
  Bytes wire = peer.compress(first);
  const Bytes wire2 = peer.compress(second);
  // Announce a 2 KiB window (CINFO 3) and fix the header check bits.
  ASSERT_EQ(0x78, wire[0]);
  wire[0] = 0x38;
  unsigned flg = wire[1] & 0xe0;
  flg += 31 - ((0x38u << 8) | flg) % 31;
  wire[1] = static_cast<uint8_t>(flg);

  Bytes whole_out;
  {
    Inflater inf(3);
    ASSERT_EQ(0, inf.init_rv);
    ASSERT_EQ(static_cast<ssize_t>(first.size()), inf.feed(wire));
    ASSERT_EQ(static_cast<ssize_t>(first.size() + second.size()), inf.feed(wire2));
    whole_out = inf.contents();
  }
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(expected, whole_out);
  for (size_t piece : {size_t{1}, size_t{7}, size_t{256}}) {
    SCOPED_TRACE(piece);
    Inflater inf(3, 512);
    ASSERT_EQ(0, inf.init_rv);
    ssize_t rv = 0;
    for (const Bytes *w : {static_cast<const Bytes *>(&wire), &wire2}) {
      for (size_t off = 0; off < w->size(); off += piece) {
        rv = inf.feed(w->data() + off, std::min(piece, w->size() - off));
        ASSERT_GE(rv, 0);
      }
    }
    EXPECT_EQ(expected, inf.contents());
  }
}

// The bounded loop stops once it has produced what the caller allows, and
// the next call resumes exactly there, input or not; with no buffer the
// output is produced and dropped, and the stream stays in step.
TEST(ZlibInflate, BoundedInflateStopsAndResumes) {
  PeerDeflater peer(3, 9);
  const Bytes block(20000, 'q');
  const Bytes wire = peer.compress(block);
  const Bytes next = to_bytes(sample_block(3));
  const Bytes wire2 = peer.compress(next);
  Inflater inf(3, 1024);
  ASSERT_EQ(0, inf.init_rv);
  size_t used = 0;
  ssize_t rv = quilex_zlib_inflate_hd_bounded(&inf.z, &inf.buf, wire.data(), wire.size(), 3000, &used);
  ASSERT_GE(rv, 3000);
  EXPECT_LE(rv, 3000 + 1024);
  size_t total = static_cast<size_t>(rv);
  // Drop the rest of the block.
  size_t off = used;
  for (int rounds = 0; total < block.size(); ++rounds) {
    ASSERT_LT(rounds, 100);
    rv = quilex_zlib_inflate_hd_bounded(&inf.z, nullptr, wire.data() + off, wire.size() - off, 4096, &used);
    ASSERT_GE(rv, 0);
    off += used;
    total += static_cast<size_t>(rv);
  }
  EXPECT_EQ(wire.size(), off);
  EXPECT_EQ(block.size(), total);
  // In step: the next block decodes.
  quilex_buffer_reset(&inf.buf);
  EXPECT_EQ(static_cast<ssize_t>(next.size()), inf.feed(wire2));
  EXPECT_EQ(next, inf.contents());
}

TEST(ZlibInflate, StreamWithoutPresetDictionaryIsDecoded) {
  // zlib itself accepts a stream that names no dictionary; so does the
  // inflater.
  PeerDeflater peer(0, 9);
  Inflater inf(2);
  ASSERT_EQ(0, inf.init_rv);
  const Bytes block = to_bytes(sample_block(8));
  EXPECT_EQ(static_cast<ssize_t>(block.size()), inf.feed(peer.compress(block)));
  EXPECT_EQ(block, inf.contents());
}

TEST(ZlibInflate, MalformedStreamHeaderIsRefused) {
  struct Case {
    const char *what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"method 7", {0x37, 0xF2, 0xE3, 0xC6, 0xA7, 0xC2}},
      {"window 2^16", {0x88, 0xF5, 0xE3, 0xC6, 0xA7, 0xC2}},
      {"check bits", {0x38, 0xEB, 0xE3, 0xC6, 0xA7, 0xC2}},
      {"unknown dictionary", {0x38, 0xEA, 0x00, 0x00, 0x00, 0x01}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Inflater inf(3);
    ASSERT_EQ(0, inf.init_rv);
    // Whole, and one byte at a time: the error comes as soon as the header
    // is complete enough to judge, and stays.
    EXPECT_EQ(QUILEX_ERR_ZLIB, inf.feed(c.bytes));
    Inflater bytewise(3);
    ASSERT_EQ(0, bytewise.init_rv);
    ssize_t rv = 0;
    for (uint8_t b : c.bytes) {
      rv = bytewise.feed(&b, 1);
      if (rv < 0) break;
    }
    EXPECT_EQ(QUILEX_ERR_ZLIB, rv);
    EXPECT_EQ(QUILEX_ERR_ZLIB, bytewise.feed(nullptr, 0));
  }
}

TEST(ZlibInflate, OtherVersionsDictionaryIsRefused) {
  for (uint16_t version : {2, 3}) {
    const uint16_t other = version == 2 ? 3 : 2;
    PeerDeflater peer(other, 9);
    Inflater inf(version);
    ASSERT_EQ(0, inf.init_rv);
    const Bytes compressed = peer.compress(to_bytes(sample_block(0)));
    EXPECT_EQ(QUILEX_ERR_ZLIB, inf.feed(compressed));
    // The inflater stays failed; it neither recovers nor spins.
    EXPECT_EQ(QUILEX_ERR_ZLIB, inf.feed(compressed));
  }
}

TEST(ZlibInflate, CorruptInputIsAZlibError) {
  PeerDeflater peer(3, 9);
  const Bytes good = peer.compress(to_bytes(sample_block(0)));
  Bytes bad_check = good;
  bad_check[1] ^= 0x01;  // header check bits no longer divide by 31
  Bytes bad_dict_id = good;
  bad_dict_id[5] ^= 0x01;  // announces a dictionary nobody has
  Bytes bad_block_type = Bytes(good.begin(), good.begin() + 6);
  bad_block_type.push_back(0x07);  // final block of the reserved type 3
  const std::vector<Bytes> cases = {bad_check, bad_dict_id, bad_block_type,
                                    Bytes{0xFF, 0xFF, 0xFF, 0xFF}};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Inflater inf(3);
    ASSERT_EQ(0, inf.init_rv);
    EXPECT_EQ(QUILEX_ERR_ZLIB, inf.feed(cases[i]));
  }
}

TEST(ZlibInflate, EndOfStreamIsAnError) {
  // A header stream lives as long as the connection; one that finishes is
  // not a SPDY header stream.
  PeerDeflater peer(3, 9);
  Inflater inf(3);
  ASSERT_EQ(0, inf.init_rv);
  EXPECT_EQ(QUILEX_ERR_ZLIB, inf.feed(peer.compress(to_bytes(sample_block(0)), Z_FINISH)));
}

// zlib allocates the window lazily, with the stream's allocator: an
// allocator that fails makes zlib report Z_MEM_ERROR from inside the
// inflater, which must end the call with an error, not retry forever.
voidpf failing_alloc(voidpf, uInt, uInt) { return Z_NULL; }

TEST(ZlibInflate, ZlibOutOfMemoryIsNoMemory) {
  PeerDeflater peer(3, 9);
  const Bytes compressed = peer.compress(to_bytes(sample_block(0)));
  // The window is first needed when the dictionary is installed.
  {
    Inflater inf(3);
    ASSERT_EQ(0, inf.init_rv);
    inf.z.zst.zalloc = failing_alloc;
    EXPECT_EQ(QUILEX_ERR_NO_MEMORY, inf.feed(compressed));
  }
  // Once zlib is out of memory it stays so: the next call fails the same way.
  {
    Inflater inf(3);
    ASSERT_EQ(0, inf.init_rv);
    inf.z.zst.zalloc = failing_alloc;
    EXPECT_EQ(QUILEX_ERR_NO_MEMORY, inf.feed(compressed.data(), 6));
    EXPECT_EQ(QUILEX_ERR_NO_MEMORY, inf.feed(compressed.data() + 6, compressed.size() - 6));
  }
  // A stream without a preset dictionary needs the window once inflate()
  // produces output.
  {
    PeerDeflater plain(0, 9);
    const Bytes block = to_bytes(sample_block(1));
    const Bytes plain_compressed = plain.compress(block);
    Inflater inf(3);
    ASSERT_EQ(0, inf.init_rv);
    inf.z.zst.zalloc = failing_alloc;
    EXPECT_EQ(QUILEX_ERR_NO_MEMORY, inf.feed(plain_compressed));
  }
}

// --- Allocation failures (through the test allocator) -------------------------

TEST(ZlibAlloc, InitFailsCleanlyAtEveryAllocation) {
  if (!quilex_test::fail_alloc_available()) GTEST_SKIP() << "no injection";
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    for (long n = 0;; ++n) {
      quilex_zlib z;
      int rv;
      {
        quilex_test::FailAllocScope fail(n);
        rv = which == 2 ? quilex_zlib_inflate_hd_init(&z, 3)
                        : quilex_zlib_deflate_hd_init(&z, which, 3);
        if (rv != 0) {
          EXPECT_EQ(0, fail.live_blocks()) << n;
        }
      }
      if (rv == 0) {
        if (which == 2) {
          quilex_zlib_inflate_free(&z);
        } else {
          quilex_zlib_deflate_free(&z);
        }
        break;
      }
      EXPECT_EQ(QUILEX_ERR_NO_MEMORY, rv) << n;
    }
  }
}

TEST(ZlibAlloc, InflateReportsEveryFailureAsNoMemory) {
  if (!quilex_test::fail_alloc_available()) GTEST_SKIP() << "no injection";
  // A block spanning several chunks: the window (when the dictionary goes
  // in) and every chunk are allocations that may fail.
  PeerDeflater peer(3, 9);
  Bytes block;
  for (int i = 0; i < 40; ++i) {
    const std::string s = sample_block(i);
    block.insert(block.end(), s.begin(), s.end());
  }
  const Bytes compressed = peer.compress(block);
  for (long n = 0;; ++n) {
    Inflater inf(3, 1024);
    ASSERT_EQ(0, inf.init_rv);
    ssize_t rv;
    {
      quilex_test::FailAllocScope fail(n);
      rv = inf.feed(compressed);
    }
    if (rv >= 0) {
      EXPECT_EQ(static_cast<ssize_t>(block.size()), rv);
      EXPECT_EQ(block, inf.contents());
      break;
    }
    EXPECT_EQ(QUILEX_ERR_NO_MEMORY, rv) << n;
    // Nothing half-written is counted: the buffer's length is whole chunks
    // of real output.
    EXPECT_LE(quilex_buffer_length(&inf.buf), block.size()) << n;
  }
}

}  // namespace
