// SPDX-License-Identifier: MIT
// Name/value header blocks: counting, packing (with the merge of equal
// names), parsing with every structural and content rule, and the
// header-array helpers.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "frame_test_support.h"
#include "support/fail_alloc.h"

namespace {

using namespace frame_test;
using std::string;

constexpr size_t kLenSizes[] = {2, 4};

// ---------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------

struct ParseCase {
  const char *what;
  std::vector<Entry> entries;
  int rv;
  Pairs pairs;  // sorted; checked when rv is 0
};

// More pairs than a handful, arriving in descending name order, some
// entries with two values: the parsed array is sorted by name and keeps
// each entry's values in wire order.  With `duplicate`, one name comes
// back at the end of the block, far from its first entry.
ParseCase many_entries_out_of_order(bool duplicate) {
  const string nul(1, '\0');
  ParseCase c{duplicate ? "many entries, one name twice far apart"
                        : "many entries out of order",
              {},
              duplicate ? QUILEX_ERR_INVALID_HEADER_BLOCK : 0,
              {}};
  for (int i = 29; i >= 0; --i) {
    const string name = "h" + std::to_string(100 + i);
    if (i % 3 == 0) {
      c.entries.push_back({name, "b" + nul + "a"});
    } else {
      c.entries.push_back({name, "v"});
    }
  }
  for (int i = 0; i < 30; ++i) {
    const string name = "h" + std::to_string(100 + i);
    if (i % 3 == 0) {
      c.pairs.emplace_back(name, "b");
      c.pairs.emplace_back(name, "a");
    } else {
      c.pairs.emplace_back(name, "v");
    }
  }
  if (duplicate) {
    c.entries.push_back({"h117", "w"});
    c.pairs.clear();
  }
  return c;
}

std::vector<ParseCase> parse_cases() {
  const string nul(1, '\0');
  return {
      {"one pair", {{"a", "b"}}, 0, {{"a", "b"}}},
      {"no entries", {}, 0, {}},
      {"empty value", {{"a", ""}}, 0, {{"a", ""}}},
      {"two values", {{"a", "x" + nul + "y"}}, 0, {{"a", "x"}, {"a", "y"}}},
      {"three values", {{"a", "x" + nul + "y" + nul + "z"}}, 0,
       {{"a", "x"}, {"a", "y"}, {"a", "z"}}},
      {"sorted on the way out",
       {{"z", "1"}, {"a", "2"}, {"m", "3"}},
       0,
       {{"a", "2"}, {"m", "3"}, {"z", "1"}}},
      {"space in a name", {{"a b", "c"}}, 0, {{"a b", "c"}}},
      {"name punctuation", {{":path", "/"}, {"~!{}", "x"}}, 0,
       {{":path", "/"}, {"~!{}", "x"}}},
      {"tab and 8-bit bytes in values", {{"a", "\t\xc3\xa9\x80\xff"}}, 0,
       {{"a", "\t\xc3\xa9\x80\xff"}}},
      {"leading NUL", {{"a", nul + "y"}}, QUILEX_ERR_INVALID_HEADER_BLOCK, {}},
      {"trailing NUL", {{"a", "x" + nul}}, QUILEX_ERR_INVALID_HEADER_BLOCK, {}},
      {"two NULs in a row", {{"a", "x" + nul + nul + "y"}},
       QUILEX_ERR_INVALID_HEADER_BLOCK, {}},
      {"only a NUL", {{"a", nul}}, QUILEX_ERR_INVALID_HEADER_BLOCK, {}},
      {"upper-case name", {{"Host", "x"}}, QUILEX_ERR_INVALID_HEADER_BLOCK, {}},
      {"DEL in a name", {{"a\x7f", "x"}}, QUILEX_ERR_INVALID_HEADER_BLOCK, {}},
      {"control byte in a name", {{"a\n", "x"}},
       QUILEX_ERR_INVALID_HEADER_BLOCK, {}},
      {"8-bit byte in a name", {{"a\xc3", "x"}},
       QUILEX_ERR_INVALID_HEADER_BLOCK, {}},
      {"NUL in a name", {{"a" + nul + "b", "x"}},
       QUILEX_ERR_INVALID_HEADER_BLOCK, {}},
      {"empty name", {{"", "x"}}, QUILEX_ERR_INVALID_HEADER_BLOCK, {}},
      {"line feed in a value", {{"a", "x\ny"}}, QUILEX_ERR_INVALID_HEADER_BLOCK,
       {}},
      {"carriage return in a value", {{"a", "x\r"}},
       QUILEX_ERR_INVALID_HEADER_BLOCK, {}},
      {"DEL in a value", {{"a", "\x7f"}}, QUILEX_ERR_INVALID_HEADER_BLOCK, {}},
      {"0x01 in a value", {{"a", "\x01"}}, QUILEX_ERR_INVALID_HEADER_BLOCK, {}},
      {"0x1f in a value", {{"a", "\x1f"}}, QUILEX_ERR_INVALID_HEADER_BLOCK, {}},
      {"bad byte in a later segment", {{"a", "x" + nul + "\x7f"}},
       QUILEX_ERR_INVALID_HEADER_BLOCK, {}},
      {"same name in two entries", {{"a", "x"}, {"b", "z"}, {"a", "y"}},
       QUILEX_ERR_INVALID_HEADER_BLOCK, {}},
      {"same name, empty values", {{"a", ""}, {"a", ""}},
       QUILEX_ERR_INVALID_HEADER_BLOCK, {}},
      many_entries_out_of_order(false),
      many_entries_out_of_order(true),
  };
}

class ParseTest : public ::testing::TestWithParam<size_t> {};

// Every case, in a buffer whose single chunk ends where the data ends, and
// spread over chunks of 1, 3 and 7 bytes so integers and strings straddle
// chunk boundaries.
TEST_P(ParseTest, Table) {
  const size_t len_size = GetParam();
  for (const ParseCase &c : parse_cases()) {
    const Bytes wire = wire_block(c.entries, len_size);
    for (size_t capacity : {size_t{0}, size_t{1}, size_t{3}, size_t{7}}) {
      SCOPED_TRACE(string(c.what) + " capacity " + std::to_string(capacity));
      Block block(wire, capacity);
      char **nv = reinterpret_cast<char **>(1);
      const int rv = quilex_frame_unpack_nv(&nv, block.get(), len_size);
      EXPECT_EQ(c.rv, rv);
      ASSERT_NE(nullptr, nv) << "a content error still hands over the array";
      if (rv == 0) {
        EXPECT_EQ(c.pairs, to_pairs(nv));
      }
      quilex_frame_nv_del(nv);
    }
  }
}

// The values of one entry become pairs that share the copy of the name.
TEST_P(ParseTest, SegmentsShareTheName) {
  const size_t len_size = GetParam();
  Block block(wire_block({{"a", string("x\0y", 3)}}, len_size));
  char **nv = nullptr;
  ASSERT_EQ(0, quilex_frame_unpack_nv(&nv, block.get(), len_size));
  EXPECT_EQ(nv[0], nv[2]);
  EXPECT_STREQ("x", nv[1]);
  EXPECT_STREQ("y", nv[3]);
  EXPECT_EQ(nullptr, nv[4]);
  quilex_frame_nv_del(nv);
}

// A duplicate name is reported after sorting: the stored array is sorted.
TEST_P(ParseTest, DuplicateNameLeavesSortedArray) {
  const size_t len_size = GetParam();
  Block block(wire_block({{"b", "1"}, {"a", "2"}, {"b", "3"}}, len_size));
  char **nv = nullptr;
  ASSERT_EQ(QUILEX_ERR_INVALID_HEADER_BLOCK,
            quilex_frame_unpack_nv(&nv, block.get(), len_size));
  ASSERT_NE(nullptr, nv);
  const Pairs got = to_pairs(nv);
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ("a", got[0].first);
  EXPECT_EQ("b", got[1].first);
  EXPECT_EQ("b", got[2].first);
  quilex_frame_nv_del(nv);
}

// Every strict prefix of a well-formed block is structurally broken, and so
// is the block with one byte more.  Nothing is allocated for these.  The
// structure is judged first: a block that also breaks a content rule (an
// upper-case name, an empty value segment, a name in two entries) is still
// a structural error when cut or overlong, with no array handed over.
TEST_P(ParseTest, TruncatedAndOverlongBlocks) {
  const size_t len_size = GetParam();
  for (const std::vector<Entry> &entries : std::vector<std::vector<Entry>>{
           {{"accept", "text/html"}, {"b", string("x\0y", 3)}, {"c", ""}},
           {{"accept", "text/html"}, {"b", "y"}, {"c", ""}},
           {{"Accept", "text/html"}, {"b", "y"}},
           {{"a", string("\0x", 2)}, {"b", "y"}},
           {{"a", "x"}, {"a", "y"}}}) {
    const Bytes wire = wire_block(entries, len_size);
    for (size_t n = 0; n <= wire.size() + 1; ++n) {
      if (n == wire.size()) {
        continue;
      }
      Bytes cut(wire.begin(), wire.begin() + std::min(n, wire.size()));
      if (n > wire.size()) {
        cut.push_back('z');
      }
      for (size_t capacity : {size_t{0}, size_t{2}}) {
        SCOPED_TRACE(n);
        Block block(cut, capacity);
        char **nv = reinterpret_cast<char **>(1);
        EXPECT_EQ(QUILEX_ERR_INVALID_FRAME,
                  quilex_frame_unpack_nv(&nv, block.get(), len_size));
        EXPECT_EQ(nullptr, nv);
        size_t pairs = 0, bytes = 0;
        EXPECT_EQ(QUILEX_ERR_INVALID_FRAME,
                  quilex_frame_count_unpack_nv_space(&pairs, &bytes,
                                                     block.get(), len_size));
        // Without memory the structure is still what is reported.
        quilex_test::FailAllocScope fail(0);
        EXPECT_EQ(QUILEX_ERR_INVALID_FRAME,
                  quilex_frame_unpack_nv(&nv, block.get(), len_size));
        EXPECT_EQ(nullptr, nv);
      }
    }
  }
}

// Lengths a peer sends are checked against the bytes it sent, never trusted:
// huge counts and lengths end in a structural error, not a big allocation
// or a read past the data.
TEST_P(ParseTest, HugeCountsAndLengths) {
  const size_t len_size = GetParam();
  const uint32_t big = len_size == 2 ? 0xffff : 0xffffffff;
  std::vector<Bytes> wires;
  {
    Bytes w;
    put_len(w, big, len_size);  // count
    wires.push_back(w);
  }
  {
    Bytes w;
    put_len(w, 1, len_size);
    put_len(w, big, len_size);  // name length
    w.push_back('a');
    wires.push_back(w);
  }
  {
    Bytes w;
    put_len(w, 1, len_size);
    put_len(w, 1, len_size);
    w.push_back('a');
    put_len(w, big, len_size);  // value length
    w.push_back('b');
    wires.push_back(w);
  }
  {
    // The name length runs exactly one byte past the end.
    Bytes w;
    put_len(w, 1, len_size);
    put_len(w, 2, len_size);
    w.push_back('a');
    wires.push_back(w);
  }
  for (const Bytes &w : wires) {
    Block block(w);
    char **nv = nullptr;
    EXPECT_EQ(QUILEX_ERR_INVALID_FRAME,
              quilex_frame_unpack_nv(&nv, block.get(), len_size))
        << hex(w);
  }
}

// One odd byte at every position of names and values of every length up
// to 40: the byte checks work on whole words and must see each byte once,
// whatever its place.
TEST_P(ParseTest, OddByteAtEveryPosition) {
  const size_t len_size = GetParam();
  struct Odd {
    uint8_t byte;
    bool name_ok;
    bool value_ok;
  };
  const Odd odds[] = {{0x01, false, false}, {0x09, false, true},
                      {0x0a, false, false}, {0x1f, false, false},
                      {0x20, true, true},   {'A', false, true},
                      {'Z', false, true},   {'@', true, true},
                      {'[', true, true},    {0x7e, true, true},
                      {0x7f, false, false}, {0x80, false, true},
                      {0xff, false, true}};
  for (size_t len = 1; len <= 40; ++len) {
    for (size_t pos = 0; pos < len; ++pos) {
      for (const Odd &odd : odds) {
        for (bool in_name : {true, false}) {
          string field(len, 'x');
          field[pos] = static_cast<char>(odd.byte);
          // A short value after the field, so the field is not at the end.
          const Bytes wire =
              in_name ? wire_block({{field, "v"}, {"zz", "w"}}, len_size)
                      : wire_block({{"a", field}, {"zz", "w"}}, len_size);
          Block block(wire);
          char **nv = nullptr;
          const int rv = quilex_frame_unpack_nv(&nv, block.get(), len_size);
          const bool ok = in_name ? odd.name_ok : odd.value_ok;
          EXPECT_EQ(ok ? 0 : QUILEX_ERR_INVALID_HEADER_BLOCK, rv)
              << (in_name ? "name" : "value") << " of " << len << " with 0x"
              << std::hex << int{odd.byte} << std::dec << " at " << pos;
          quilex_frame_nv_del(nv);
          // The same field as the last bytes of the block.
          const Bytes tail = in_name ? wire_block({{field, ""}}, len_size)
                                     : wire_block({{"a", field}}, len_size);
          Block tail_block(tail);
          EXPECT_EQ(ok ? 0 : QUILEX_ERR_INVALID_HEADER_BLOCK,
                    quilex_frame_unpack_nv(&nv, tail_block.get(), len_size));
          quilex_frame_nv_del(nv);
        }
      }
    }
  }
}

TEST_P(ParseTest, CountSpace) {
  const size_t len_size = GetParam();
  Block block(wire_block({{"ab", string("x\0yz", 4)}, {"c", ""}}, len_size));
  size_t pairs = 0, bytes = 0;
  ASSERT_EQ(0, quilex_frame_count_unpack_nv_space(&pairs, &bytes, block.get(),
                                                  len_size));
  EXPECT_EQ(3u, pairs);
  // Strings: "ab\0" + "x\0yz\0" + "c\0" + "\0"; then 2 * 3 + 1 slots.
  EXPECT_EQ(3u + 5u + 2u + 1u + 7 * sizeof(char *), bytes);
}

INSTANTIATE_TEST_SUITE_P(LenSizes, ParseTest, ::testing::ValuesIn(kLenSizes));

TEST(ParseTest, EmptyBufferIsStructurallyBroken) {
  quilex_buffer buf;
  quilex_buffer_init(&buf, 4096);
  char **nv = nullptr;
  EXPECT_EQ(QUILEX_ERR_INVALID_FRAME, quilex_frame_unpack_nv(&nv, &buf, 4));
  EXPECT_EQ(QUILEX_ERR_INVALID_FRAME, quilex_frame_unpack_nv(&nv, &buf, 2));
  quilex_buffer_free(&buf);
}

// The same block read as SPDY/2 and SPDY/3 gives the same pair.
TEST(ParseTest, KnownBytes) {
  const Bytes v3 = {0, 0, 0, 1, 0, 0, 0, 1, 'a', 0, 0, 0, 1, 'b'};
  const Bytes v2 = {0, 1, 0, 1, 'a', 0, 1, 'b'};
  for (auto [wire, len_size] : {std::pair{v3, size_t{4}}, {v2, size_t{2}}}) {
    Block block(wire);
    char **nv = nullptr;
    ASSERT_EQ(0, quilex_frame_unpack_nv(&nv, block.get(), len_size));
    EXPECT_EQ((Pairs{{"a", "b"}}), to_pairs(nv));
    quilex_frame_nv_del(nv);
  }
}

// A block larger than one chunk of the session's 4096-byte buffer is read
// through the chunk reader; the result is the same.
TEST(ParseTest, BlockSpanningChunks) {
  std::vector<Entry> entries;
  Pairs expect;
  for (int i = 0; i < 200; ++i) {
    char name[16];
    snprintf(name, sizeof(name), "name%03d", i);
    entries.push_back({name, string(40, static_cast<char>('a' + i % 26))});
    expect.emplace_back(name, string(40, static_cast<char>('a' + i % 26)));
  }
  const Bytes wire = wire_block(entries, 4);
  ASSERT_GT(wire.size(), 4096u);
  Block block(wire, 4096);
  char **nv = nullptr;
  ASSERT_EQ(0, quilex_frame_unpack_nv(&nv, block.get(), 4));
  EXPECT_EQ(expect, to_pairs(nv));
  quilex_frame_nv_del(nv);
}

// ---------------------------------------------------------------------------
// Counting and packing
// ---------------------------------------------------------------------------

struct PackCase {
  const char *what;
  Pairs in;  // sorted
  std::vector<Entry> out;
};

std::vector<PackCase> pack_cases() {
  const string nul(1, '\0');
  return {
      {"empty", {}, {}},
      {"one", {{"ab", "c"}}, {{"ab", "c"}}},
      {"merge skipping an empty value",
       {{"a", "x"}, {"a", ""}, {"a", "y"}, {"b", "z"}},
       {{"a", "x" + nul + "y"}, {"b", "z"}}},
      {"empty value first", {{"a", ""}, {"a", "x"}, {"a", "y"}},
       {{"a", "x" + nul + "y"}}},
      {"all empty", {{"a", ""}, {"a", ""}}, {{"a", ""}}},
      {"prefix names stay apart", {{"a", "1"}, {"ab", "2"}},
       {{"a", "1"}, {"ab", "2"}}},
  };
}

class PackTest : public ::testing::TestWithParam<size_t> {};

TEST_P(PackTest, Table) {
  const size_t len_size = GetParam();
  for (const PackCase &c : pack_cases()) {
    SCOPED_TRACE(c.what);
    Nv nv(c.in);
    const Bytes expect = wire_block(c.out, len_size);
    EXPECT_EQ(expect.size(), quilex_frame_count_nv_space(nv.nv(), len_size));
    Bytes buf(expect.size() + 1, 0xee);
    EXPECT_EQ(static_cast<ssize_t>(expect.size()),
              quilex_frame_pack_nv(buf.data(), nv.nv(), len_size));
    EXPECT_EQ(hex(expect), hex(Bytes(buf.begin(), buf.end() - 1)));
    EXPECT_EQ(0xee, buf.back()) << "wrote past the counted length";
  }
}

INSTANTIATE_TEST_SUITE_P(LenSizes, PackTest, ::testing::ValuesIn(kLenSizes));

// Counts and lengths are 2 or 4 bytes wide.  Functions that report errors
// refuse any other width before touching a buffer or the deflater; the two
// that cannot report one stop on it, since a 4-byte field would be written
// into room counted for a narrower one.
TEST(PackTest, OnlyTwoAndFourByteWidths) {
  Nv nv({{"a", "b"}});
  const Bytes wire = wire_block({{"a", "b"}}, 4);
  for (size_t len_size : {size_t{0}, size_t{1}, size_t{3}, size_t{8}}) {
    SCOPED_TRACE(len_size);
    Deflater deflater(QUILEX_PROTO_SPDY3, 1);
    Scratch s;
    EXPECT_EQ(QUILEX_ERR_UNSUPPORTED_VERSION,
              quilex_frame_alloc_pack_nv(&s.buf, &s.buflen, &s.nvbuf,
                                         &s.nvbuflen, nv.nv(), 12, len_size,
                                         deflater.get()));
    EXPECT_EQ(nullptr, s.buf);
    EXPECT_EQ(nullptr, s.nvbuf);
    Block block(wire);
    size_t pairs = 7, bytes = 7;
    EXPECT_EQ(QUILEX_ERR_UNSUPPORTED_VERSION,
              quilex_frame_count_unpack_nv_space(&pairs, &bytes, block.get(),
                                                 len_size));
    EXPECT_EQ(7u, pairs);
    EXPECT_EQ(7u, bytes);
    char **out = nullptr;
    EXPECT_EQ(QUILEX_ERR_UNSUPPORTED_VERSION,
              quilex_frame_unpack_nv(&out, block.get(), len_size));
    EXPECT_EQ(nullptr, out);
    // The refused calls left the deflater as it was: the peer reads the
    // stream's first block.
    Inflater peer(QUILEX_PROTO_SPDY3);
    const ssize_t len = quilex_frame_alloc_pack_nv(
        &s.buf, &s.buflen, &s.nvbuf, &s.nvbuflen, nv.nv(), 12, 4,
        deflater.get());
    ASSERT_GT(len, 12);
    quilex_buffer got;
    quilex_buffer_init(&got, 4096);
    ASSERT_GE(quilex_zlib_inflate_hd(peer.get(), &got, s.buf + 12, len - 12),
              0);
    char **back = nullptr;
    EXPECT_EQ(0, quilex_frame_unpack_nv(&back, &got, 4));
    EXPECT_EQ((Pairs{{"a", "b"}}), to_pairs(back));
    quilex_frame_nv_del(back);
    quilex_buffer_free(&got);
  }
}

TEST(PackDeathTest, OtherWidthsAreAProgrammingError) {
  Nv nv({{"a", "b"}});
  uint8_t buf[64];
  EXPECT_DEATH(quilex_frame_count_nv_space(nv.nv(), 3),
               "len_size == 2 \\|\\| len_size == 4");
  EXPECT_DEATH(quilex_frame_pack_nv(buf, nv.nv(), 0),
               "len_size == 2 \\|\\| len_size == 4");
}

TEST(PackTest, CountKnownSizes) {
  Nv empty(Pairs{});
  EXPECT_EQ(2u, quilex_frame_count_nv_space(empty.nv(), 2));
  EXPECT_EQ(4u, quilex_frame_count_nv_space(empty.nv(), 4));
  Nv one(Pairs{{"ab", "c"}});
  EXPECT_EQ(15u, quilex_frame_count_nv_space(one.nv(), 4));
  EXPECT_EQ(9u, quilex_frame_count_nv_space(one.nv(), 2));
}

// Packs nv through a real deflater and returns the result.
ssize_t alloc_pack(Scratch &s, char **nv, size_t len_size, quilex_zlib *z) {
  return quilex_frame_alloc_pack_nv(&s.buf, &s.buflen, &s.nvbuf, &s.nvbuflen,
                                    nv, 12, len_size, z);
}

// Inflates a packed frame's block (from offset 12) into a fresh buffer and
// parses it.
Pairs inflate_and_parse(quilex_zlib *inflater, const Scratch &s, ssize_t len,
                        size_t len_size) {
  quilex_buffer out;
  quilex_buffer_init(&out, 4096);
  Pairs pairs;
  const ssize_t r =
      quilex_zlib_inflate_hd(inflater, &out, s.buf + 12, len - 12);
  EXPECT_GE(r, 0);
  char **nv = nullptr;
  if (r >= 0) {
    EXPECT_EQ(0, quilex_frame_unpack_nv(&nv, &out, len_size));
    pairs = to_pairs(nv);
    quilex_frame_nv_del(nv);
  }
  quilex_buffer_free(&out);
  return pairs;
}

// SPDY/2's 16-bit fields cannot carry a name, a joined value or a number of
// entries above 65,535.  Such an array is refused with FRAME_TOO_LARGE
// before the deflater sees it (the deflater stays in step with the peer);
// SPDY/3 carries the same arrays.
TEST(PackTest, Spdy2FieldLimits) {
  struct LimitCase {
    const char *what;
    Pairs fits;
    Pairs too_big;
  };
  Pairs many_fit, many_too_big;
  for (int i = 0; i < 65536; ++i) {
    // Same-width hex names: numeric order is byte order, so sorted.
    char name[8];
    snprintf(name, sizeof(name), "%05x", i);
    many_too_big.emplace_back(name, "");
    if (i < 65535) {
      many_fit.emplace_back(name, "");
    }
  }
  const LimitCase cases[] = {
      {"name", {{string(65535, 'n'), "v"}}, {{string(65536, 'n'), "v"}}},
      {"value", {{"a", string(65535, 'v')}}, {{"a", string(65536, 'v')}}},
      {"joined value",
       {{"a", string(30000, 'v')}, {"a", string(35534, 'w')}},
       {{"a", string(30000, 'v')}, {"a", string(35535, 'w')}}},
      {"entries", many_fit, many_too_big},
  };
  for (const LimitCase &c : cases) {
    SCOPED_TRACE(c.what);
    Deflater deflater(QUILEX_PROTO_SPDY2, 1);
    Inflater inflater(QUILEX_PROTO_SPDY2);
    Scratch s;
    Nv too_big(c.too_big);
    EXPECT_EQ(QUILEX_ERR_FRAME_TOO_LARGE,
              alloc_pack(s, too_big.nv(), 2, deflater.get()));
    // The refusal left the deflater untouched: the peer's fresh inflater
    // reads the next block.
    Nv fits(c.fits);
    const ssize_t len = alloc_pack(s, fits.nv(), 2, deflater.get());
    ASSERT_GT(len, 0);
    // (The joined value splits at its NUL again when parsed.)
    EXPECT_EQ(c.fits, inflate_and_parse(inflater.get(), s, len, 2));

    Deflater deflater3(QUILEX_PROTO_SPDY3, 1);
    EXPECT_GT(alloc_pack(s, too_big.nv(), 4, deflater3.get()), 0);
  }
}

// The boundary of the 24-bit length: a frame of exactly 0x1000007 bytes
// packs, one byte more is refused.  Client deflaters store blocks
// uncompressed, so the frame length grows with the value byte for byte.
TEST(PackTest, FrameTooLargeBoundary) {
  constexpr size_t kMax = 0x1000007;
  auto pack_len = [](size_t vallen, Scratch &s, quilex_zlib *z) {
    Nv nv({{"a", string(vallen, 'x')}});
    return alloc_pack(s, nv.nv(), 4, z);
  };
  // Find the value length whose frame is exactly kMax bytes.
  size_t vallen = kMax - 12 - 13 - 2048;
  ssize_t len = 0;
  for (int round = 0; round < 20; ++round) {
    Deflater z(QUILEX_PROTO_SPDY3, 0);
    Scratch s;
    len = pack_len(vallen, s, z.get());
    if (len == static_cast<ssize_t>(kMax)) {
      break;
    }
    ASSERT_GT(len, 0) << "overshot while searching";
    vallen += kMax - static_cast<size_t>(len);
  }
  ASSERT_EQ(static_cast<ssize_t>(kMax), len);
  {
    Deflater z(QUILEX_PROTO_SPDY3, 0);
    Scratch s;
    EXPECT_EQ(static_cast<ssize_t>(kMax), pack_len(vallen, s, z.get()));
  }
  // One byte more is refused, and the deflater is rolled back: the next
  // block is read by a peer that never saw the refused one.
  Deflater z(QUILEX_PROTO_SPDY3, 0);
  Inflater peer(QUILEX_PROTO_SPDY3);
  Scratch s;
  EXPECT_EQ(QUILEX_ERR_FRAME_TOO_LARGE, pack_len(vallen + 1, s, z.get()));
  Nv small({{":method", "GET"}, {":path", "/"}});
  const ssize_t small_len = alloc_pack(s, small.nv(), 4, z.get());
  ASSERT_GT(small_len, 0);
  EXPECT_EQ((Pairs{{":method", "GET"}, {":path", "/"}}),
            inflate_and_parse(peer.get(), s, small_len, 4));
}

// ---------------------------------------------------------------------------
// Array helpers
// ---------------------------------------------------------------------------

TEST(NvHelpers, CopyIsOneBlock) {
  Nv src({{"b", "2"}, {"a", ""}});
  char **copy = quilex_frame_nv_copy(src.cnv());
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ((Pairs{{"b", "2"}, {"a", ""}}), to_pairs(copy));
  // The strings live inside the block, after the slots.
  const auto *lo = reinterpret_cast<const char *>(copy + 5);
  for (int i = 0; i < 4; ++i) {
    EXPECT_GE(copy[i], lo);
    EXPECT_NE(src.nv()[i], copy[i]);
  }
  quilex_frame_nv_del(copy);

  Nv empty(Pairs{});
  char **e = quilex_frame_nv_copy(empty.cnv());
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(nullptr, e[0]);
  quilex_frame_nv_del(e);
  quilex_frame_nv_del(nullptr);
}

TEST(NvHelpers, NormCopyLowerCasesAndSorts) {
  Nv src({{"Zeta", "V"}, {"ACCEPT", "Text/HTML"}, {"accept", "a"}, {"b", "c"}});
  char **copy = quilex_frame_nv_norm_copy(src.cnv());
  ASSERT_NE(nullptr, copy);
  const Pairs got = to_pairs(copy);
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ("accept", got[0].first);
  EXPECT_EQ("accept", got[1].first);
  EXPECT_EQ((std::pair<string, string>{"b", "c"}), got[2]);
  EXPECT_EQ((std::pair<string, string>{"zeta", "V"}), got[3]);
  // Values keep their case.
  EXPECT_TRUE((got[0].second == "Text/HTML" && got[1].second == "a") ||
              (got[1].second == "Text/HTML" && got[0].second == "a"));
  // The application's array is untouched.
  EXPECT_STREQ("Zeta", src.nv()[0]);
  quilex_frame_nv_del(copy);
}

TEST(NvHelpers, SortManyPairs) {
  Pairs in;
  for (int i = 99; i >= 0; --i) {
    in.emplace_back("h" + std::to_string(i * 7919 % 100), std::to_string(i));
  }
  Nv nv(in);
  quilex_frame_nv_sort(nv.nv());
  const Pairs got = to_pairs(nv.nv());
  ASSERT_EQ(in.size(), got.size());
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_LE(got[i - 1].first, got[i].first);
  }
  // Names and values moved together.
  for (const auto &p : got) {
    const int i = std::stoi(p.second);
    EXPECT_EQ("h" + std::to_string(i * 7919 % 100), p.first);
  }
}

TEST(NvHelpers, NormCopyKeepsTheOrderOfOneNamesValues) {
  // Enough pairs to leave the small-array sort: interleaved names, and the
  // values of each name must come out in the order the application gave.
  Pairs in;
  for (int i = 0; i < 60; ++i) {
    in.emplace_back(i % 3 == 0 ? "Set-Cookie" : (i % 3 == 1 ? "via" : "b"),
                    std::to_string(i));
  }
  Nv src(in);
  char **copy = quilex_frame_nv_norm_copy(src.cnv());
  ASSERT_NE(nullptr, copy);
  const Pairs got = to_pairs(copy);
  ASSERT_EQ(in.size(), got.size());
  int last[3] = {-1, -1, -1};
  for (const auto &p : got) {
    const int i = std::stoi(p.second);
    EXPECT_GT(i, last[i % 3]) << p.first;
    last[i % 3] = i;
  }
  quilex_frame_nv_del(copy);
}

TEST(NvHelpers, Translate) {
  Nv nv({{":path", "/"}, {"accept", "*/*"}, {":host", "h"}, {":method", "GET"},
         {":scheme", "https"}, {":status", "200"}, {":version", "HTTP/1.1"}});
  quilex_frame_nv_3to2(nv.nv());
  EXPECT_EQ((Pairs{{"url", "/"}, {"accept", "*/*"}, {"host", "h"},
                   {"method", "GET"}, {"scheme", "https"}, {"status", "200"},
                   {"version", "HTTP/1.1"}}),
            to_pairs(nv.nv()));
  quilex_frame_nv_2to3(nv.nv());
  EXPECT_EQ((Pairs{{":path", "/"}, {"accept", "*/*"}, {":host", "h"},
                   {":method", "GET"}, {":scheme", "https"}, {":status", "200"},
                   {":version", "HTTP/1.1"}}),
            to_pairs(nv.nv()));
  Nv already({{":path", "/"}, {"urls", "x"}});
  quilex_frame_nv_2to3(already.nv());
  EXPECT_EQ((Pairs{{":path", "/"}, {"urls", "x"}}), to_pairs(already.nv()));
}

// What a SPDY/2 session does with header arrays: renaming a parsed block's
// names to SPDY/3 ones, and a frame record's names to SPDY/2 ones for the
// wire, leaves the renamed pairs exactly where renaming and sorting the
// whole array would put them, equal names (a value's segments, a peer's own
// ":path" beside its "url", an application's "host" beside ":host") in the
// same order, for arrays up to and past the size sorted by insertion.
TEST(NvHelpers, RenamingASortedArraySortsAsASort) {
  const char *pool[] = {"-x",      "0",       "9z",     ":",       ":host",  ":path",
                        ":q",      ":zz",     "accept", "host",    "host",   "method",
                        "scheme",  "status",  "url",    "url",     "version", "versions",
                        "hos",     "~",       ":host",  ":method", ":scheme", ":status",
                        ":version", ":path",  ":pat",   ":s",      "pa",     "u"};
  constexpr size_t kPool = sizeof(pool) / sizeof(pool[0]);
  uint32_t seed = 2323;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (bool to_spdy3 : {true, false}) {
    size_t renamed_cases = 0;
    for (size_t n = 0; n <= 24; ++n) {
      for (int round = 0; round < 60; ++round) {
        Pairs in;
        for (size_t i = 0; i < n; ++i) {
          in.emplace_back(pool[next() % kPool], std::to_string(i));
        }
        std::stable_sort(in.begin(), in.end(),
                         [](const auto &x, const auto &y) { return x.first < y.first; });
        Nv src(in);
        char **want = quilex_frame_nv_copy(src.cnv());
        char **got = quilex_frame_nv_copy(src.cnv());
        ASSERT_NE(nullptr, want);
        ASSERT_NE(nullptr, got);
        if (to_spdy3) {
          if (quilex_frame_nv_2to3(want) != 0) ++renamed_cases;
          quilex::internal::nv_2to3_sorted(got);
        } else {
          if (quilex_frame_nv_3to2(want) != 0) ++renamed_cases;
          quilex::internal::nv_3to2_sorted(got);
        }
        quilex_frame_nv_sort(want);
        EXPECT_EQ(to_pairs(want), to_pairs(got))
            << "to_spdy3=" << to_spdy3 << " n=" << n << " round=" << round;
        quilex_frame_nv_del(want);
        quilex_frame_nv_del(got);
      }
    }
    EXPECT_GT(renamed_cases, 1000u) << to_spdy3;
  }
}

TEST(NvHelpers, CheckNull) {
  const char *ok[] = {"Accept", "x", ":path", "/", "a b~", "", nullptr};
  EXPECT_EQ(1, quilex_frame_nv_check_null(ok));
  const char *none[] = {nullptr};
  EXPECT_EQ(1, quilex_frame_nv_check_null(none));
  EXPECT_EQ(0, quilex_frame_nv_check_null(nullptr));
  const char *empty_name[] = {"", "x", nullptr};
  EXPECT_EQ(0, quilex_frame_nv_check_null(empty_name));
  const char *null_value[] = {"a", "x", "b", nullptr, nullptr};
  EXPECT_EQ(0, quilex_frame_nv_check_null(null_value));
  const char *del[] = {"a\x7f", "x", nullptr};
  EXPECT_EQ(0, quilex_frame_nv_check_null(del));
  const char *lf[] = {"a\n", "x", nullptr};
  EXPECT_EQ(0, quilex_frame_nv_check_null(lf));
  const char *high[] = {"a\xc3", "x", nullptr};
  EXPECT_EQ(0, quilex_frame_nv_check_null(high));
  // Values are not inspected.
  const char *value_bytes[] = {"a", "\n\x7f", nullptr};
  EXPECT_EQ(1, quilex_frame_nv_check_null(value_bytes));
}

// The submission copy refuses exactly what quilex_frame_nv_check_null
// refuses: every byte value at every position of names from 1 to 20 bytes
// (so every word and tail path of the check sees it), and the array-level
// cases.  What it accepts comes back lower-cased.
TEST(NvHelpers, CheckedCopyAcceptsWhatCheckNullAccepts) {
  for (size_t len = 1; len <= 20; ++len) {
    for (size_t pos = 0; pos < len; ++pos) {
      for (int b = 1; b < 256; ++b) {
        string name(len, 'k');
        name[pos] = static_cast<char>(b);
        const char *nv[] = {"!!", "1", name.c_str(), "v", nullptr};
        char **copy = nullptr;
        const int rv = quilex_frame_nv_checked_copy(&copy, nv);
        if (quilex_frame_nv_check_null(nv) == 0) {
          ASSERT_EQ(QUILEX_ERR_INVALID_ARGUMENT, rv) << len << " " << pos << " " << b;
          ASSERT_EQ(nullptr, copy);
          continue;
        }
        ASSERT_EQ(0, rv) << len << " " << pos << " " << b;
        string lower = name;
        if (b >= 'A' && b <= 'Z') lower[pos] = static_cast<char>(b + 0x20);
        const Pairs got = to_pairs(copy);
        ASSERT_EQ(2u, got.size());
        const bool first = got[0].first == lower;
        EXPECT_EQ(lower, got[first ? 0 : 1].first) << len << " " << pos << " " << b;
        EXPECT_EQ("v", got[first ? 0 : 1].second);
        quilex_frame_nv_del(copy);
      }
    }
  }
  const char *empty_name[] = {"a", "1", "", "x", nullptr};
  const char *null_value[] = {"a", "x", "b", nullptr, nullptr};
  for (const char **nv : {static_cast<const char **>(nullptr), empty_name, null_value}) {
    char **copy = reinterpret_cast<char **>(1);
    quilex_test::FailAllocScope watch(1000);
    EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_frame_nv_checked_copy(&copy, nv));
    EXPECT_EQ(nullptr, copy);
    EXPECT_EQ(0, watch.attempts());
  }
  const char *none[] = {nullptr};
  char **copy = nullptr;
  ASSERT_EQ(0, quilex_frame_nv_checked_copy(&copy, none));
  EXPECT_EQ(nullptr, copy[0]);
  quilex_frame_nv_del(copy);
}

// Sorting by name in strcmp order, with the values of one name in the order
// given, for arrays of every size up to past the small-array sort: names
// that share 1 to 9 leading bytes, differ in case, or end where another
// goes on.  The submission copy and quilex_frame_nv_sort agree with a
// stable sort of the lower-cased pairs.
TEST(NvHelpers, SortsAsAStableStrcmpSort) {
  const char *pool[] = {"a",        "ab",        "abc",       "abcd",   "abcde",
                        "abcdefg",  "abcdefgh",  "abcdefghi", "abcdefgh0",
                        "ABCDEFGH", "abcdefgI",  ":host",     ":s",     ":status",
                        ":scheme",  "accept",    "Accept-Encoding",   "b",
                        "~",        "0",         "content-type", "content-length"};
  constexpr size_t kPool = sizeof(pool) / sizeof(pool[0]);
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (size_t n = 0; n <= 40; ++n) {
    for (int round = 0; round < 20; ++round) {
      Pairs in;
      for (size_t i = 0; i < n; ++i) {
        in.emplace_back(pool[next() % kPool], std::to_string(i));
      }
      Pairs want = in;
      for (auto &p : want) {
        for (char &c : p.first) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      }
      std::stable_sort(want.begin(), want.end(),
                       [](const auto &x, const auto &y) { return x.first < y.first; });
      Nv src(in);
      char **copy = nullptr;
      ASSERT_EQ(0, quilex_frame_nv_checked_copy(&copy, src.cnv()));
      EXPECT_EQ(want, to_pairs(copy)) << "n=" << n << " round=" << round;
      quilex_frame_nv_del(copy);

      Nv lowered(want);
      // quilex_frame_nv_sort of the same pairs shuffled back into the order
      // given: values keep that order too.
      Pairs given = in;
      for (auto &p : given) {
        for (char &c : p.first) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      }
      Nv again(given);
      char **one = quilex_frame_nv_copy(again.cnv());
      ASSERT_NE(nullptr, one);
      quilex_frame_nv_sort(one);
      EXPECT_EQ(want, to_pairs(one)) << "n=" << n << " round=" << round;
      quilex_frame_nv_del(one);
    }
  }
}

struct OriginCase {
  Pairs nv;
  int rv;
  const char *host = nullptr;
  uint16_t port = 0;
};

TEST(NvHelpers, SetOrigin) {
  const string long_host(256, 'h');
  const OriginCase cases[] = {
      {{{":host", "example:8080"}, {":scheme", "abc"}}, 0, "example", 8080},
      {{{":host", "example"}, {":scheme", "https"}}, 0, "example", 443},
      {{{":host", "example:8080abc"}, {":scheme", "x"}}, 0, "example", 8080},
      {{{":host", "example: +65535"}, {":scheme", "x"}}, 0, "example", 65535},
      {{{":host", "example:1"}, {":scheme", "x"}}, 0, "example", 1},
      {{{":host", "example:0"}, {":scheme", "x"}}, QUILEX_ERR_INVALID_ARGUMENT},
      {{{":host", "example:65536"}, {":scheme", "x"}},
       QUILEX_ERR_INVALID_ARGUMENT},
      {{{":host", "example:70000"}, {":scheme", "x"}},
       QUILEX_ERR_INVALID_ARGUMENT},
      {{{":host", "example:99999999999999999999999"}, {":scheme", "x"}},
       QUILEX_ERR_INVALID_ARGUMENT},
      {{{":host", "example:-1"}, {":scheme", "x"}}, QUILEX_ERR_INVALID_ARGUMENT},
      {{{":host", "example:"}, {":scheme", "x"}}, QUILEX_ERR_INVALID_ARGUMENT},
      {{{":host", "example:+"}, {":scheme", "x"}}, QUILEX_ERR_INVALID_ARGUMENT},
      // A passed-over pair lets a later one serve.
      {{{":host", "bad:0"}, {":host", "good:81"}, {":scheme", "x"}}, 0, "good",
       81},
      // The first usable pair wins.
      {{{":host", "one:1"}, {":host", "two:2"}, {":scheme", "x"}}, 0, "one", 1},
      {{{":host", "example"}}, QUILEX_ERR_INVALID_ARGUMENT},
      {{{":scheme", "https"}}, QUILEX_ERR_INVALID_ARGUMENT},
      {{}, QUILEX_ERR_INVALID_ARGUMENT},
      {{{":host", long_host}, {":scheme", "x"}}, QUILEX_ERR_INVALID_ARGUMENT},
      {{{":host", long_host + ":1"}, {":host", string(255, 'k')},
        {":scheme", "x"}},
       0, nullptr, 443},
      {{{":host", "h"}, {":scheme", string(256, 's')}},
       QUILEX_ERR_INVALID_ARGUMENT},
      {{{"host", "h"}, {"scheme", "x"}}, QUILEX_ERR_INVALID_ARGUMENT},
  };
  for (const OriginCase &c : cases) {
    Nv nv(c.nv);
    quilex_origin origin;
    memset(&origin, 0, sizeof(origin));
    const int rv = quilex_frame_nv_set_origin(nv.nv(), &origin);
    SCOPED_TRACE(c.nv.empty() ? string("(none)") : c.nv[0].second);
    EXPECT_EQ(c.rv, rv);
    if (rv == 0) {
      EXPECT_EQ(c.port, origin.port);
      if (c.host) {
        EXPECT_STREQ(c.host, origin.host);
      } else {
        EXPECT_EQ(string(255, 'k'), origin.host);
      }
    }
  }
  Nv nv({{":host", "example:8080"}, {":scheme", "abc"}});
  quilex_origin origin;
  ASSERT_EQ(0, quilex_frame_nv_set_origin(nv.nv(), &origin));
  EXPECT_STREQ("abc", origin.scheme);
  Nv long_scheme({{":scheme", string(255, 's')}, {":host", "h"}});
  ASSERT_EQ(0, quilex_frame_nv_set_origin(long_scheme.nv(), &origin));
  EXPECT_EQ(string(255, 's'), origin.scheme);
}

// ---------------------------------------------------------------------------
// Running out of memory
// ---------------------------------------------------------------------------

using quilex_test::FailAllocScope;

// Each allocation of a parse fails in turn: the result is NO_MEMORY with
// nothing left allocated, until the parse succeeds.
TEST(NvAlloc, ParseSweep) {
  for (size_t capacity : {size_t{0}, size_t{5}}) {
    Block block(wire_block({{"a", "b"}, {"c", string("d\0e", 3)}}, 4), capacity);
    for (long n = 0;; ++n) {
      char **nv = reinterpret_cast<char **>(1);
      int rv;
      long live;
      {
        FailAllocScope fail(n);
        rv = quilex_frame_unpack_nv(&nv, block.get(), 4);
        live = fail.live_blocks();
      }
      if (rv == 0) {
        EXPECT_EQ(1, live);
        quilex_frame_nv_del(nv);
        break;
      }
      EXPECT_EQ(QUILEX_ERR_NO_MEMORY, rv);
      EXPECT_EQ(nullptr, nv);
      EXPECT_EQ(0, live);
    }
  }
}

TEST(NvAlloc, Copies) {
  Nv src({{"B", "2"}, {"a", "1"}});
  for (auto copy_fn : {quilex_frame_nv_copy, quilex_frame_nv_norm_copy}) {
    char **copy;
    long live;
    {
      FailAllocScope fail(0);
      copy = copy_fn(src.cnv());
      live = fail.live_blocks();
    }
    EXPECT_EQ(nullptr, copy);
    EXPECT_EQ(0, live);
  }
  // Nothing of the source changed.
  EXPECT_EQ((Pairs{{"B", "2"}, {"a", "1"}}), to_pairs(src.nv()));
}

TEST(NvAlloc, CheckedCopy) {
  Nv src({{"B", "2"}, {"a", "1"}});
  char **copy = reinterpret_cast<char **>(1);
  long live;
  int rv;
  {
    FailAllocScope fail(0);
    rv = quilex_frame_nv_checked_copy(&copy, src.cnv());
    live = fail.live_blocks();
  }
  EXPECT_EQ(QUILEX_ERR_NO_MEMORY, rv);
  EXPECT_EQ(nullptr, copy);
  EXPECT_EQ(0, live);
  EXPECT_EQ((Pairs{{"B", "2"}, {"a", "1"}}), to_pairs(src.nv()));
}

// A failed pack leaves the deflater as it was: a later pack still reaches a
// peer that saw every earlier block.
TEST(NvAlloc, PackSweepKeepsTheDeflaterInStep) {
  for (uint16_t version : {2, 3}) {
    const size_t len_size = quilex_frame_get_len_size(version);
    Deflater deflater(version, 1);
    Inflater peer(version);
    Nv nv({{":method", "GET"}, {":path", string(5000, 'p')}});
    for (long n = 0;; ++n) {
      Scratch s;
      ssize_t rv;
      {
        FailAllocScope fail(n);
        rv = alloc_pack(s, nv.nv(), len_size, deflater.get());
      }
      if (rv > 0) {
        EXPECT_EQ((Pairs{{":method", "GET"}, {":path", string(5000, 'p')}}),
                  inflate_and_parse(peer.get(), s, rv, len_size));
        break;
      }
      EXPECT_EQ(QUILEX_ERR_NO_MEMORY, rv);
    }
  }
}

// The trial copy of the deflater is an allocation too; when it fails, the
// frame is refused and the deflater has not seen the block.
TEST(NvAlloc, FrameTooLargeTrialSweep) {
  Deflater deflater(QUILEX_PROTO_SPDY3, 0);
  Inflater peer(QUILEX_PROTO_SPDY3);
  Nv big({{"a", string(0x1000000, 'x')}});
  Nv small(Pairs{{"b", "c"}});
  Scratch s;
  for (long n = 0;; ++n) {
    ssize_t rv;
    {
      FailAllocScope fail(n);
      rv = alloc_pack(s, big.nv(), 4, deflater.get());
    }
    if (rv == QUILEX_ERR_FRAME_TOO_LARGE) {
      break;
    }
    ASSERT_EQ(QUILEX_ERR_NO_MEMORY, rv) << n;
  }
  const ssize_t len = alloc_pack(s, small.nv(), 4, deflater.get());
  ASSERT_GT(len, 0);
  EXPECT_EQ((Pairs{{"b", "c"}}), inflate_and_parse(peer.get(), s, len, 4));
}

}  // namespace
