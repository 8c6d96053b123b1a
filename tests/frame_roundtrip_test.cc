// SPDX-License-Identifier: MIT
// Seeded random round trips: random header arrays in random stream frames
// and random control frames are packed, then unpacked (header blocks
// through the peer's inflater, fed in random pieces), and must come back as
// they went in, for SPDY/2 and SPDY/3.  The seed is printed; set
// QUILEX_TEST_SEED to replay a run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "frame_test_support.h"

namespace {

using namespace frame_test;
using std::string;

// The static local is filled by the lambda on the first call only, so all tests in one process
// share one seed. The variable is read as decimal; text that does not start with a number gives
// seed 0.
uint64_t test_seed() {
  static const uint64_t seed = [] {
    if (const char *env = getenv("QUILEX_TEST_SEED")) {
      return static_cast<uint64_t>(strtoull(env, nullptr, 10));
    }
    // random_device yields 32 bits per call, so two draws fill the high and low halves of the
    // 64-bit seed.
    return static_cast<uint64_t>(std::random_device{}()) << 32 |
           std::random_device{}();
  }();
  return seed;
}

// Googletest builds a fresh fixture object for each test and parameter, so every test starts its
// own generator in SetUp and can be replayed alone with a filter.
class RoundTrip : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    // Adding the version gives SPDY/2 and SPDY/3 different random streams. The seed printed is the
    // one before this addition, because that is the value QUILEX_TEST_SEED has to hold for a
    // replay.
    const uint64_t seed = test_seed() + GetParam();
    std::cout << "QUILEX_TEST_SEED=" << test_seed() << " (version "
              << GetParam() << ")\n";
    RecordProperty("seed", std::to_string(test_seed()));
    rng_.seed(seed);
  }

  // Keeps the low 32 bits of a 64-bit draw.
  uint32_t u32() { return static_cast<uint32_t>(rng_()); }
  size_t upto(size_t n) {  // uniform in [0, n]
    // Both ends are included, so upto(n) has n + 1 outcomes and an index into k items needs upto(k
    // - 1). The standard fixes the output of mt19937_64 but not the algorithm of this
    // distribution, so a seed may give another run under a different standard library.
    return std::uniform_int_distribution<size_t>(0, n)(rng_);
  }
  // upto(99) has 100 equally likely outcomes; chance(40) is true for 0 to 39.
  bool chance(int percent) { return upto(99) < static_cast<size_t>(percent); }

  // Names: bytes a receiver accepts (printable ASCII without upper case),
  // often one of a few common names so that runs of one name occur.
  string random_name() {
    static const char *common[] = {":host", ":method", ":path", ":scheme",
                                   ":version", "accept", "cookie", "via"};
    if (chance(40)) {
      // The 7 is the last index of common and must change along with the list.
      return common[upto(7)];
    }
    string s;
    // Gives 1 to 13 characters; a name must not be empty, since the parser rejects that.
    const size_t len = 1 + upto(12);
    for (size_t i = 0; i < len; ++i) {
      char c;
      // Upper case letters are drawn again rather than mapped to lower case, which keeps the
      // remaining characters equally likely.
      do {
        c = static_cast<char>(0x20 + upto(0x7e - 0x20));
      } while (c >= 'A' && c <= 'Z');
      s += c;
    }
    return s;
  }

  // Values: TAB, printable ASCII and 8-bit bytes; empty now and then.
  string random_value() {
    // These are on top of the empty strings that a drawn length of 0 gives below.
    if (chance(10)) {
      return "";
    }
    string s;
    const size_t len = upto(chance(5) ? 3000 : 40);
    for (size_t i = 0; i < len; ++i) {
      // Of the 101 outcomes, 0 gives a TAB, 1 to 79 printable ASCII and 80 to 100 a byte from 0x80
      // to 0xFF. NUL is never produced: it separates values inside a header block, so a value
      // holding one would come back split.
      const size_t k = upto(100);
      if (k == 0) {
        s += '\t';
      } else if (k < 80) {
        s += static_cast<char>(0x20 + upto(0x7e - 0x20));
      } else {
        s += static_cast<char>(0x80 + upto(0x7f));
      }
    }
    return s;
  }

  // May return no pairs at all, and may repeat a name, which is what makes the runs that packing
  // has to merge.
  Pairs random_pairs() {
    Pairs pairs;
    const size_t n = upto(chance(5) ? 60 : 12);
    for (size_t i = 0; i < n; ++i) {
      pairs.emplace_back(random_name(), random_value());
    }
    return pairs;
  }

  // Every helper draws from this one generator, so adding, removing or reordering a draw changes
  // all the data after it for a given seed.
  std::mt19937_64 rng_;
};

// What a receiver sees for a sorted array: one entry per run of a name,
// whose non-empty values come back as separate pairs (an all-empty run
// gives one empty value).  Compared as sorted lists, since the order of the
// values of one name is not promised.
Pairs expected_after_trip(const Pairs &sorted) {
  // Equal names must be adjacent in the input. For example (a, ""), (a, "x"), (b, "") gives (a,
  // "x"), (b, ""): the empty value of a vanishes beside "x", while b keeps one empty value.
  Pairs out;
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i;
    bool any = false;
    for (; j < sorted.size() && sorted[j].first == sorted[i].first; ++j) {
      if (!sorted[j].second.empty()) {
        out.push_back(sorted[j]);
        any = true;
      }
    }
    if (!any) {
      out.emplace_back(sorted[i].first, "");
    }
    // The scan compares entry i with itself first, so j is at least i + 1 and the loop moves
    // forward.
    i = j;
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each iteration sorts and packs one random array, inflates the block from the packed bytes,
// unpacks the frame from its fixed fields plus that block, and compares fields and pairs.
TEST_P(RoundTrip, HeaderFrames) {
  const uint16_t version = GetParam();
  // One compression context per direction for the whole run, as on a
  // connection: every block depends on the ones before it.
  Deflater deflater(version, static_cast<int>(upto(1)));
  Inflater inflater(version);
  Scratch s;
  // One capacity is drawn for the whole test; 64 and 7 are small so that inflated blocks regularly
  // outgrow them.
  const size_t capacity = std::vector<size_t>{4096, 64, 7}[upto(2)];
  quilex_buffer block;
  quilex_buffer_init(&block, capacity);
  for (int iter = 0; iter < 3000; ++iter) {
    SCOPED_TRACE(iter);
    Nv nv(random_pairs());
    quilex_frame_nv_sort(nv.nv());
    // Taken after the sort, because expected_after_trip relies on equal names being adjacent.
    const Pairs sorted = to_pairs(nv.nv());
    const uint16_t type = std::vector<uint16_t>{
        QUILEX_SYN_STREAM, QUILEX_SYN_REPLY, QUILEX_HEADERS}[upto(2)];
    // Stream ids have 31 bits; the mask clears the top bit, which also keeps the int32_t from
    // being negative.
    const auto stream_id = static_cast<int32_t>(u32() & 0x7fffffff);
    const auto flags = static_cast<uint8_t>(upto(3));
    ssize_t len = 0;
    // Declared outside the branches because the checks after unpacking need them again. Only the
    // one that matches type is initialised.
    quilex_syn_stream syn;
    quilex_syn_reply reply;
    quilex_headers headers;
    if (type == QUILEX_SYN_STREAM) {
      // The priority field has 3 bits in SPDY/3 (0 to 7) and 2 bits in SPDY/2 (0 to 3); a larger
      // value could not survive the trip.
      quilex_frame_syn_stream_init(&syn, version, flags, stream_id,
                                   static_cast<int32_t>(u32() & 0x7fffffff),
                                   static_cast<uint8_t>(upto(version == 3 ? 7 : 3)),
                                   nv.nv());
      // The init call takes no slot, so it is set here, before packing. SPDY/2 has no such field
      // and must give back 0.
      syn.slot = version == 3 ? static_cast<uint8_t>(upto(255)) : 0;
      len = quilex_frame_pack_syn_stream(&s.buf, &s.buflen, &s.nvbuf,
                                         &s.nvbuflen, &syn, deflater.get());
    } else if (type == QUILEX_SYN_REPLY) {
      quilex_frame_syn_reply_init(&reply, version, flags, stream_id, nv.nv());
      len = quilex_frame_pack_syn_reply(&s.buf, &s.buflen, &s.nvbuf,
                                        &s.nvbuflen, &reply, deflater.get());
    } else {
      quilex_frame_headers_init(&headers, version, flags, stream_id, nv.nv());
      len = quilex_frame_pack_headers(&s.buf, &s.buflen, &s.nvbuf, &s.nvbuflen,
                                      &headers, deflater.get());
    }
    const auto offset = static_cast<size_t>(
        quilex_frame_nv_offset(static_cast<quilex_frame_type>(type), version));
    // The cast keeps the comparison signed, so a negative error code fails here instead of turning
    // into a huge length. Even an empty array must produce some compressed bytes.
    ASSERT_GT(len, static_cast<ssize_t>(offset));

    // The receiver's side: the block arrives in random pieces.
    quilex_buffer_reset(&block);
    size_t pos = offset;
    while (pos < static_cast<size_t>(len)) {
      // Pieces are 1 to 65 bytes; the 1 guarantees progress and the min stops at the end of the
      // frame.
      const size_t n = std::min(static_cast<size_t>(len) - pos, 1 + upto(64));
      ASSERT_GE(quilex_zlib_inflate_hd(inflater.get(), &block, s.buf + pos, n),
                0);
      pos += n;
    }
    const uint8_t *hd = s.buf;
    const uint8_t *fixed = s.buf + 8;
    // offset counts from the start of the frame, so taking off the 8-byte head leaves the fields
    // between the head and the header block.
    const size_t fixedlen = offset - 8;
    char **got_nv = nullptr;
    if (type == QUILEX_SYN_STREAM) {
      quilex_syn_stream got;
      ASSERT_EQ(0, quilex_frame_unpack_syn_stream(&got, hd, 8, fixed, fixedlen,
                                                  &block));
      // The compressed size is not known when the frame is initialised, so this also checks that
      // packing stored the final length in syn.
      EXPECT_EQ(syn.hd.length, got.hd.length);
      EXPECT_EQ(syn.hd.flags, got.hd.flags);
      EXPECT_EQ(syn.stream_id, got.stream_id);
      EXPECT_EQ(syn.assoc_stream_id, got.assoc_stream_id);
      EXPECT_EQ(syn.pri, got.pri);
      EXPECT_EQ(syn.slot, got.slot);
      // The array outlives the local struct through got_nv and is released once, after the
      // comparison.
      got_nv = got.nv;
    } else if (type == QUILEX_SYN_REPLY) {
      quilex_syn_reply got;
      ASSERT_EQ(0, quilex_frame_unpack_syn_reply(&got, hd, 8, fixed, fixedlen,
                                                 &block));
      EXPECT_EQ(reply.hd.length, got.hd.length);
      EXPECT_EQ(flags, got.hd.flags);
      EXPECT_EQ(stream_id, got.stream_id);
      got_nv = got.nv;
    } else {
      quilex_headers got;
      ASSERT_EQ(0, quilex_frame_unpack_headers(&got, hd, 8, fixed, fixedlen,
                                               &block));
      EXPECT_EQ(headers.hd.length, got.hd.length);
      EXPECT_EQ(flags, got.hd.flags);
      EXPECT_EQ(stream_id, got.stream_id);
      got_nv = got.nv;
    }
    Pairs got = to_pairs(got_nv);
    // The parsed array is sorted by name.
    for (size_t i = 1; i < got.size(); ++i) {
      // This has to come before the sort below, which would hide a wrong order. Equal neighbours
      // are fine, since a name with several values appears once for each.
      EXPECT_LE(got[i - 1].first, got[i].first);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(expected_after_trip(sorted), got);
    quilex_frame_nv_del(got_nv);
    // EXPECT failures do not end the test, so stop here rather than repeat them in later
    // iterations. Breaking instead of returning still reaches the buffer's free.
    if (HasFailure()) {
      break;
    }
  }
  quilex_buffer_free(&block);
}

// Each iteration draws one of six frame kinds, with the credential frame as the default case, and
// compares the unpacked fields with the packed ones. The checks after the switch look at the raw
// head bytes, so that a mistake made alike in packing and unpacking still shows.
TEST_P(RoundTrip, ControlFrames) {
  const uint16_t version = GetParam();
  Scratch s;
  for (int iter = 0; iter < 3000; ++iter) {
    SCOPED_TRACE(iter);
    const size_t kind = upto(5);
    ssize_t len = 0;
    switch (kind) {
      case 0: {
        quilex_rst_stream in, out;
        quilex_frame_rst_stream_init(&in, version,
                                     static_cast<int32_t>(u32() & 0x7fffffff),
                                     u32());
        len = quilex_frame_pack_rst_stream(&s.buf, &s.buflen, &in);
        // 8 bytes of head, 4 of stream id and 4 of status code.
        ASSERT_EQ(16, len);
        ASSERT_EQ(0, quilex_frame_unpack_rst_stream(&out, s.buf, 8, s.buf + 8,
                                                    len - 8));
        EXPECT_EQ(in.hd.version, out.hd.version);
        EXPECT_EQ(in.hd.type, out.hd.type);
        EXPECT_EQ(in.hd.flags, out.hd.flags);
        EXPECT_EQ(in.hd.length, out.hd.length);
        EXPECT_EQ(in.stream_id, out.stream_id);
        EXPECT_EQ(in.status_code, out.status_code);
        break;
      }
      case 1: {
        quilex_window_update in, out;
        quilex_frame_window_update_init(
            &in, version, static_cast<int32_t>(u32() & 0x7fffffff),
            static_cast<int32_t>(u32() & 0x7fffffff));
        len = quilex_frame_pack_window_update(&s.buf, &s.buflen, &in);
        ASSERT_EQ(16, len);
        ASSERT_EQ(0, quilex_frame_unpack_window_update(&out, s.buf, 8,
                                                       s.buf + 8, len - 8));
        EXPECT_EQ(in.hd.type, out.hd.type);
        EXPECT_EQ(in.stream_id, out.stream_id);
        EXPECT_EQ(in.delta_window_size, out.delta_window_size);
        break;
      }
      case 2: {
        quilex_ping in, out;
        quilex_frame_ping_init(&in, version, u32());
        len = quilex_frame_pack_ping(&s.buf, &s.buflen, &in);
        ASSERT_EQ(12, len);
        ASSERT_EQ(0, quilex_frame_unpack_ping(&out, s.buf, 8, s.buf + 8, 4));
        EXPECT_EQ(in.unique_id, out.unique_id);
        EXPECT_EQ(in.hd.version, out.hd.version);
        break;
      }
      case 3: {
        quilex_goaway in, out;
        quilex_frame_goaway_init(&in, version,
                                 static_cast<int32_t>(u32() & 0x7fffffff),
                                 u32());
        len = quilex_frame_pack_goaway(&s.buf, &s.buflen, &in);
        // The SPDY/2 frame ends after the last good stream id; SPDY/3 adds a 4-byte status code.
        ASSERT_EQ(version == 2 ? 12 : 16, len);
        ASSERT_EQ(0,
                  quilex_frame_unpack_goaway(&out, s.buf, 8, s.buf + 8, len - 8));
        EXPECT_EQ(in.hd.length, out.hd.length);
        EXPECT_EQ(in.last_good_stream_id, out.last_good_stream_id);
        // In SPDY/2 the random code given to init is not on the wire, so this holds only if in and
        // out both end up with the same substitute value.
        EXPECT_EQ(in.status_code, out.status_code);
        break;
      }
      case 4: {
        const size_t niv = upto(chance(5) ? 300 : 10);
        // The array is handed to in and released by the settings free below, so it must come from
        // malloc. The extra element keeps the size above zero, as malloc(0) may return null.
        auto *iv = static_cast<quilex_settings_entry *>(
            malloc((niv + 1) * sizeof(quilex_settings_entry)));
        for (size_t i = 0; i < niv; ++i) {
          // The id is 24 bits because it shares a 32-bit word with the 8-bit flags.
          iv[i].settings_id = static_cast<int32_t>(u32() & 0xffffff);
          iv[i].flags = static_cast<uint8_t>(u32());
          iv[i].value = u32();
        }
        quilex_settings in, out;
        quilex_frame_settings_init(&in, version, static_cast<uint8_t>(upto(1)),
                                   iv, niv);
        len = quilex_frame_pack_settings(&s.buf, &s.buflen, &in);
        // 8 bytes of head, 4 for the entry count and 8 per entry: 3 entries make 36 bytes.
        ASSERT_EQ(static_cast<ssize_t>(12 + 8 * niv), len);
        ASSERT_EQ(0, quilex_frame_unpack_settings(&out, s.buf, 8, s.buf + 8,
                                                  len - 8));
        EXPECT_EQ(in.hd.flags, out.hd.flags);
        // Fatal on a mismatch, because the loop indexes out.iv up to niv.
        ASSERT_EQ(niv, out.niv);
        for (size_t i = 0; i < niv; ++i) {
          EXPECT_EQ(iv[i].settings_id, out.iv[i].settings_id);
          EXPECT_EQ(iv[i].flags, out.iv[i].flags);
          EXPECT_EQ(iv[i].value, out.iv[i].value);
        }
        quilex_frame_settings_free(&out);
        quilex_frame_settings_free(&in);
        break;
      }
      default: {
        auto random_blob = [&](size_t max) {
          quilex_blob b;
          b.length = upto(max);
          // As with the settings array, one spare byte avoids malloc(0) when the length is 0.
          b.data = static_cast<uint8_t *>(malloc(b.length + 1));
          for (size_t i = 0; i < b.length; ++i) {
            b.data[i] = static_cast<uint8_t>(u32());
          }
          return b;
        };
        quilex_blob proof = random_blob(80);
        const size_t ncerts = 1 + upto(4);
        auto *certs = static_cast<quilex_blob *>(malloc(ncerts * sizeof(quilex_blob)));
        for (size_t i = 0; i < ncerts; ++i) {
          // random_blob(0) forces an empty certificate in about one case in ten.
          certs[i] = random_blob(chance(10) ? 0 : 300);
        }
        quilex_credential in, out;
        quilex_frame_credential_init(&in, version, static_cast<uint16_t>(u32()),
                                     &proof, certs, ncerts);
        len = quilex_frame_pack_credential(&s.buf, &s.buflen, &in);
        ASSERT_EQ(in.hd.length + 8, len);
        ASSERT_EQ(0, quilex_frame_unpack_credential(&out, s.buf, 8, s.buf + 8,
                                                    len - 8));
        EXPECT_EQ(in.slot, out.slot);
        ASSERT_EQ(in.proof.length, out.proof.length);
        // memcmp must not be given a null pointer even for 0 bytes, so empty data is not compared.
        EXPECT_EQ(0, in.proof.length == 0 ? 0
                                          : memcmp(in.proof.data, out.proof.data,
                                                   in.proof.length));
        ASSERT_EQ(ncerts, out.ncerts);
        for (size_t i = 0; i < ncerts; ++i) {
          ASSERT_EQ(certs[i].length, out.certs[i].length);
          if (certs[i].length) {
            EXPECT_EQ(0, memcmp(certs[i].data, out.certs[i].data,
                                certs[i].length));
          }
        }
        quilex_frame_credential_free(&out);
        // Releases proof and certs too, which were handed over at init; the comparisons that read
        // certs must stay above this.
        quilex_frame_credential_free(&in);
        break;
      }
    }
    // Every frame's length field says what follows the head.
    EXPECT_EQ(static_cast<uint32_t>(len - 8),
              (uint32_t{s.buf[5]} << 16) | (uint32_t{s.buf[6]} << 8) | s.buf[7]);
    // The top bit marks a control frame and the other 15 bits of the first two bytes hold the
    // version, so versions below 256 leave the first byte at exactly 0x80.
    EXPECT_EQ(0x80, s.buf[0]);
    EXPECT_EQ(version, s.buf[1]);
    if (HasFailure()) {
      break;
    }
  }
}

// Random blocks of random bytes, parsed, against the content rules written
// out byte by byte: names of 0x20-0x7E without upper case, values of TAB,
// 0x20-0x7E and 0x80-0xFF split at single NULs, no name in two entries.
// Short strings at every offset exercise the parser's word-wise checks at
// the edges of the block; the chunk ends where the data ends, so a read
// past it is caught by the sanitizer build.
TEST_P(RoundTrip, RandomBlocksAgainstTheRules) {
  const size_t len_size = quilex_frame_get_len_size(GetParam());
  // The explicit length is needed because the literal starts with a NUL, where the constructor
  // would otherwise stop. The space after \xff is one of the 12 characters and also ends the
  // escape: directly before "Aa" the hex digits would run on.
  const string interesting = string("\0\t\x1f\x7f\x80\xff Aaz:~", 12);
  auto random_bytes = [&](size_t max) {
    string out;
    const size_t len = upto(max);
    for (size_t i = 0; i < len; ++i) {
      out += chance(30) ? interesting[upto(interesting.size() - 1)]
                        : static_cast<char>('a' + upto(25));
    }
    return out;
  };
  for (int iter = 0; iter < 20000; ++iter) {
    std::vector<Entry> entries;
    const size_t n = upto(4);
    for (size_t i = 0; i < n; ++i) {
      // Names of at most 3 bytes make duplicates and empty names frequent enough to exercise those
      // rules.
      entries.push_back({random_bytes(chance(50) ? 3 : 20),
                         random_bytes(chance(50) ? 3 : 30)});
    }
    // Only ever and-ed, so one broken rule anywhere settles the verdict for the whole block. No
    // entries at all counts as valid.
    bool valid = true;
    Pairs expect;
    for (const Entry &e : entries) {
      valid &= !e.name.empty();
      for (unsigned char c : e.name) {
        valid &= c >= 0x20 && c <= 0x7e && !(c >= 'A' && c <= 'Z');
      }
      size_t start = 0;
      // Runs one step past the end so that the last segment is closed too. "a\0b" gives "a" at k =
      // 1 and "b" at k = 3; "a\0" fails at k = 2, where the segment is empty. A wholly empty value
      // is allowed and gives one empty pair.
      for (size_t k = 0; k <= e.value.size(); ++k) {
        if (k == e.value.size() || e.value[k] == '\0') {
          if (k == start && !e.value.empty()) {
            valid = false;  // an empty segment
          }
          expect.emplace_back(e.name, e.value.substr(start, k - start));
          start = k + 1;
        } else {
          // Plain char may be signed, which would make bytes from 0x80 up negative and fail the
          // 0x20 test.
          const auto c = static_cast<unsigned char>(e.value[k]);
          valid &= c == 0x09 || (c >= 0x20 && c != 0x7f);
        }
      }
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      for (size_t j = i + 1; j < entries.size(); ++j) {
        // Every pair of entries is compared, since entries are in random order and duplicates need
        // not be adjacent.
        valid &= entries[i].name != entries[j].name;
      }
    }
    const Bytes wire = wire_block(entries, len_size);
    Block block(wire, chance(80) ? 0 : 1 + upto(9));
    // The delete at the end of the loop also runs for rejected blocks, so nv needs a defined value
    // from the start.
    char **nv = nullptr;
    const int rv = quilex_frame_unpack_nv(&nv, block.get(), len_size);
    ASSERT_EQ(valid ? 0 : QUILEX_ERR_INVALID_HEADER_BLOCK, rv)
        << "iteration " << iter << ": " << hex(wire);
    // For an invalid block expect is meaningless and only the return code counts.
    if (valid) {
      std::sort(expect.begin(), expect.end());
      Pairs got = to_pairs(nv);
      std::sort(got.begin(), got.end());
      ASSERT_EQ(expect, got) << "iteration " << iter << ": " << hex(wire);
    }
    quilex_frame_nv_del(nv);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, RoundTrip, ::testing::Values(2, 3),
                         [](const auto &param_info) {
                           // Gives test names ending in spdy2 and spdy3; googletest requires these
                           // suffixes to be unique and free of punctuation.
                           return "spdy" + std::to_string(param_info.param);
                         });

}  // namespace
