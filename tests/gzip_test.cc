// SPDX-License-Identifier: MIT
// Gzip body decoder: gzip and zlib input, any input split, tiny output
// buffers, corrupt trailers, calls after the end.
#include "quilex_gzip.h"

#include "support/fail_alloc.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Compresses with real zlib: window bits 15 + 16 gives a gzip member, 15 a
// zlib-wrapped stream, -15 raw deflate.
Bytes compress(const std::string &plain, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(Z_OK, deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED,
                               window_bits, 8, Z_DEFAULT_STRATEGY));
  Bytes out(deflateBound(&zs, plain.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(Z_STREAM_END, deflate(&zs, Z_FINISH));
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string sample_body() {
  std::string s;
  std::mt19937 rng(4242);
  for (int i = 0; i < 3000; ++i) {
    s += "line " + std::to_string(i) + " ";
    s += static_cast<char>('a' + rng() % 26);  // some entropy
    s += '\n';
  }
  return s;
}

class Decoder {
 public:
  Decoder() { EXPECT_EQ(0, quilex_gzip_inflate_new(&d_)); }
  ~Decoder() { quilex_gzip_inflate_del(d_); }
  quilex_gzip *get() { return d_; }

  // Feeds input in pieces of at most in_step bytes with out_room bytes of
  // output per call, offering unconsumed input again; returns the first
  // error or 0, and appends output to *plain.
  int feed(const Bytes &in, size_t in_step, size_t out_room,
           std::string *plain) {
    size_t pos = 0;
    std::vector<uint8_t> out(out_room);
    while (pos < in.size()) {
      size_t inlen = std::min(in_step, in.size() - pos);
      size_t outlen = out_room;
      int rv = quilex_gzip_inflate(d_, out.data(), &outlen, in.data() + pos,
                                   &inlen);
      EXPECT_LE(outlen, out_room);
      plain->append(reinterpret_cast<char *>(out.data()), outlen);
      pos += inlen;
      if (rv != 0) return rv;
      if (d_->finished) break;
    }
    // Drain output still held inside zlib (small output buffers).
    for (int guard = 0; !d_->finished && guard < 1 << 22; ++guard) {
      size_t inlen = 0;
      size_t outlen = out_room;
      int rv = quilex_gzip_inflate(d_, out.data(), &outlen, nullptr, &inlen);
      plain->append(reinterpret_cast<char *>(out.data()), outlen);
      if (rv != 0) return rv;
      if (outlen == 0) break;
    }
    consumed_ = pos;
    return 0;
  }
  size_t consumed_ = 0;

 private:
  quilex_gzip *d_ = nullptr;
};

TEST(Gzip, WholeMemberWithAmpleOutput) {
  const std::string body = sample_body();
  const Bytes gz = compress(body, 15 + 16);
  Decoder d;
  Bytes out(body.size() + 100);
  size_t outlen = out.size();
  size_t inlen = gz.size();
  ASSERT_EQ(0, quilex_gzip_inflate(d.get(), out.data(), &outlen, gz.data(),
                                   &inlen));
  EXPECT_EQ(gz.size(), inlen);
  EXPECT_EQ(body.size(), outlen);
  EXPECT_EQ(body, std::string(out.begin(), out.begin() + outlen));
  EXPECT_EQ(1, d.get()->finished);

  // After the end every call fails, even one with nothing in it, and the
  // lengths say that nothing was consumed or written.
  for (size_t offered : {size_t{0}, gz.size()}) {
    outlen = 7;
    inlen = offered;
    EXPECT_EQ(QUILEX_ERR_GZIP,
              quilex_gzip_inflate(d.get(), out.data(), &outlen, gz.data(),
                                  &inlen));
    EXPECT_EQ(0u, outlen);
    EXPECT_EQ(0u, inlen);
  }
}

TEST(Gzip, GzipAndZlibWrappingAtEverySplit) {
  const std::string body = sample_body().substr(0, 5000);
  struct Case {
    const char *name;
    int window_bits;
  } cases[] = {{"gzip", 15 + 16}, {"zlib", 15}};
  for (const Case &c : cases) {
    const Bytes in = compress(body, c.window_bits);
    for (size_t step : {size_t{1}, size_t{2}, size_t{7}, size_t{100},
                        in.size()}) {
      Decoder d;
      std::string plain;
      ASSERT_EQ(0, d.feed(in, step, 4096, &plain)) << c.name << " " << step;
      EXPECT_EQ(body, plain) << c.name << " " << step;
      EXPECT_EQ(in.size(), d.consumed_);
      EXPECT_EQ(1, d.get()->finished);
    }
  }
}

TEST(Gzip, OneByteOutputBuffer) {
  const std::string body = "hello, hello, hello, SPDY world\n";
  const Bytes gz = compress(body, 15 + 16);
  Decoder d;
  std::string plain;
  ASSERT_EQ(0, d.feed(gz, gz.size(), 1, &plain));
  EXPECT_EQ(body, plain);
  EXPECT_EQ(1, d.get()->finished);
}

TEST(Gzip, EmptyCallsBeforeTheEndDoNothing) {
  const Bytes gz = compress("abc", 15 + 16);
  Decoder d;
  uint8_t out[16];
  size_t outlen = sizeof(out);
  size_t inlen = 0;
  EXPECT_EQ(0, quilex_gzip_inflate(d.get(), out, &outlen, nullptr, &inlen));
  EXPECT_EQ(0u, outlen);
  EXPECT_EQ(0u, inlen);
  // No output room: zlib may take the header but writes nothing; the rest
  // decodes when room is offered.
  outlen = 0;
  inlen = gz.size();
  EXPECT_EQ(0, quilex_gzip_inflate(d.get(), out, &outlen, gz.data(), &inlen));
  EXPECT_EQ(0u, outlen);
  EXPECT_LT(inlen, gz.size());
  std::string plain;
  ASSERT_EQ(0, d.feed(Bytes(gz.begin() + inlen, gz.end()), gz.size(),
                      sizeof(out), &plain));
  EXPECT_EQ("abc", plain);
}

TEST(Gzip, EmptyBody) {
  const Bytes gz = compress("", 15 + 16);
  Decoder d;
  std::string plain;
  ASSERT_EQ(0, d.feed(gz, 1, 8, &plain));
  EXPECT_EQ("", plain);
  EXPECT_EQ(1, d.get()->finished);
}

TEST(Gzip, CorruptInputFails) {
  const std::string body = sample_body().substr(0, 2000);
  const Bytes gz = compress(body, 15 + 16);
  struct Case {
    const char *name;
    Bytes in;
  };
  Bytes bad_crc = gz;
  bad_crc[gz.size() - 8] ^= 0x01;  // first byte of the CRC32 trailer
  Bytes bad_len = gz;
  bad_len[gz.size() - 1] ^= 0x01;  // ISIZE trailer
  Bytes bad_magic = gz;
  bad_magic[0] = 0x00;
  Bytes raw = compress(body, -15);  // raw deflate has no header: unsupported
  Bytes zlib_bad_adler = compress(body, 15);
  zlib_bad_adler.back() ^= 0x80;
  Case cases[] = {{"crc", bad_crc},
                  {"isize", bad_len},
                  {"magic", bad_magic},
                  {"raw", raw},
                  {"adler", zlib_bad_adler}};
  for (const Case &c : cases) {
    for (size_t step : {size_t{1}, c.in.size()}) {
      Decoder d;
      std::string plain;
      EXPECT_EQ(QUILEX_ERR_GZIP, d.feed(c.in, step, 512, &plain))
          << c.name << " " << step;
      EXPECT_EQ(0, d.get()->finished);
    }
  }
}

TEST(Gzip, CrcMismatchIsReportedAtTheTrailer) {
  const std::string body = "The quick brown fox jumps over the lazy dog";
  Bytes gz = compress(body, 15 + 16);
  gz[gz.size() - 5] ^= 0xFF;  // last CRC byte
  Decoder d;
  uint8_t out[256];
  size_t outlen = sizeof(out);
  size_t inlen = gz.size() - 8;  // everything but the trailer
  ASSERT_EQ(0, quilex_gzip_inflate(d.get(), out, &outlen, gz.data(), &inlen));
  EXPECT_EQ(body, std::string(out, out + outlen));
  size_t pos = inlen;
  outlen = sizeof(out);
  inlen = gz.size() - pos;
  EXPECT_EQ(QUILEX_ERR_GZIP, quilex_gzip_inflate(d.get(), out, &outlen,
                                                 gz.data() + pos, &inlen));
}

TEST(Gzip, PresetDictionaryIsRefused) {
  // A zlib stream that asks for a preset dictionary (FDICT set).
  z_stream zs{};
  ASSERT_EQ(Z_OK, deflateInit(&zs, Z_DEFAULT_COMPRESSION));
  const Bytef dict[] = "dictionary";
  ASSERT_EQ(Z_OK, deflateSetDictionary(&zs, dict, sizeof(dict)));
  const char text[] = "dictionary dictionary";
  Bytes out(256);
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text));
  zs.avail_in = sizeof(text);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  ASSERT_EQ(Z_STREAM_END, deflate(&zs, Z_FINISH));
  out.resize(zs.total_out);
  deflateEnd(&zs);

  Decoder d;
  std::string plain;
  EXPECT_EQ(QUILEX_ERR_GZIP, d.feed(out, out.size(), 64, &plain));
}

TEST(Gzip, BytesAfterTheEndAreLeftUnconsumed) {
  Bytes gz = compress("body", 15 + 16);
  const size_t member = gz.size();
  gz.push_back('X');
  Decoder d;
  uint8_t out[64];
  size_t outlen = sizeof(out);
  size_t inlen = gz.size();
  ASSERT_EQ(0, quilex_gzip_inflate(d.get(), out, &outlen, gz.data(), &inlen));
  EXPECT_EQ(member, inlen);
  EXPECT_EQ(1, d.get()->finished);
  EXPECT_EQ("body", std::string(out, out + outlen));
}

TEST(Gzip, LengthsBeyondZlibCountersAreReportedTruthfully) {
  if (sizeof(size_t) <= sizeof(uInt)) GTEST_SKIP() << "32-bit size_t";
  // zlib counts in 32 bits.  A length above that must not be truncated
  // (which would report bytes consumed that zlib never saw); the decoder
  // offers a part and reports exactly what was used.
  const std::string body = "truthful counts";
  Bytes gz = compress(body, 15 + 16);
  const size_t member = gz.size();
  gz.resize(member + 64, 0);  // padding in case zlib looks ahead
  Decoder d;
  uint8_t out[64];
  const size_t huge = size_t{1} << 32;
  size_t outlen = huge + sizeof(out);  // more room than uInt can say...
  size_t inlen = huge + member;
  // ...but the stream ends long before either limit is reached.
  ASSERT_EQ(0, quilex_gzip_inflate(d.get(), out, &outlen, gz.data(), &inlen));
  EXPECT_EQ(member, inlen);
  EXPECT_EQ(body.size(), outlen);
  EXPECT_EQ(1, d.get()->finished);
}

TEST(Gzip, EndOfBodyIsVisibleWhenOutputFillsTheBufferExactly) {
  // The decoded body is an exact multiple of the output room, so the call
  // that writes the last byte leaves no room unused.  A caller draining
  // "while the buffer came back full" would make one more call and get
  // QUILEX_ERR_GZIP for a perfectly good body; the finished query tells the
  // end apart.
  const std::string body(4 * 256, 'q');
  const Bytes gz = compress(body, 15 + 16);
  Decoder d;
  EXPECT_EQ(0, quilex_gzip_inflate_finished(d.get()));
  std::string plain;
  uint8_t out[256];
  size_t pos = 0;
  int calls = 0;
  while (!quilex_gzip_inflate_finished(d.get())) {
    ASSERT_LT(++calls, 1000);
    size_t outlen = sizeof(out);
    size_t inlen = gz.size() - pos;
    ASSERT_EQ(0, quilex_gzip_inflate(d.get(), out, &outlen, gz.data() + pos,
                                     &inlen));
    plain.append(reinterpret_cast<char *>(out), outlen);
    pos += inlen;
    if (quilex_gzip_inflate_finished(d.get())) {
      EXPECT_EQ(sizeof(out), outlen);  // the case in question
    }
  }
  EXPECT_EQ(body, plain);
  EXPECT_EQ(gz.size(), pos);
}

TEST(Gzip, DeleteNullIsHarmless) { quilex_gzip_inflate_del(nullptr); }

TEST(Gzip, DeleteMidStreamReleasesEverything) {
  const Bytes gz = compress(sample_body(), 15 + 16);
  quilex_gzip *d = nullptr;
  ASSERT_EQ(0, quilex_gzip_inflate_new(&d));
  uint8_t out[100];
  size_t outlen = sizeof(out);
  size_t inlen = gz.size() / 2;
  ASSERT_EQ(0, quilex_gzip_inflate(d, out, &outlen, gz.data(), &inlen));
  quilex_gzip_inflate_del(d);  // the leak checker proves zlib's state went
}

}  // namespace

namespace {

TEST(GzipAlloc, CreationFailsCleanlyAtEveryAllocation) {
  if (!quilex_test::fail_alloc_available()) GTEST_SKIP() << "no injection";
  for (long n = 0;; ++n) {
    quilex_gzip *d = reinterpret_cast<quilex_gzip *>(0x1);
    int rv;
    {
      quilex_test::FailAllocScope fail(n);
      rv = quilex_gzip_inflate_new(&d);
      if (rv != 0) {
        EXPECT_EQ(0, fail.live_blocks()) << n;
      }
    }
    if (rv == 0) {
      ASSERT_NE(nullptr, d);
      quilex_gzip_inflate_del(d);
      break;
    }
    // The record itself is NO_MEMORY; zlib's own state failing is GZIP.
    EXPECT_EQ(n == 0 ? QUILEX_ERR_NO_MEMORY : QUILEX_ERR_GZIP, rv) << n;
    EXPECT_EQ(nullptr, d);
  }
}

TEST(GzipAlloc, WindowAllocationFailureIsAGzipError) {
  if (!quilex_test::fail_alloc_available()) GTEST_SKIP() << "no injection";
  // zlib allocates its 32 KiB window on the first inflate that produces
  // output; refusing it must surface as an error, not a crash.
  const Bytes gz = compress(sample_body(), 15 + 16);
  Decoder d;
  std::vector<uint8_t> out(1 << 16);
  size_t outlen = out.size();
  size_t inlen = gz.size();
  int rv;
  {
    quilex_test::FailAllocScope fail(0);
    rv = quilex_gzip_inflate(d.get(), out.data(), &outlen, gz.data(), &inlen);
  }
  if (rv == 0) {
    // This zlib did not need the window within one call: nothing to test.
    EXPECT_EQ(1, d.get()->finished);
  } else {
    EXPECT_EQ(QUILEX_ERR_GZIP, rv);
  }
}

}  // namespace
