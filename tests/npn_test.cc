// SPDX-License-Identifier: MIT
// NPN protocol selection: client preference, http/1.1 fallback, truncated
// entries.
#include <quilex/quilex.h>

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Builds an advertised list in the NPN wire format.
std::vector<unsigned char> npn_list(std::initializer_list<std::string> ids) {
  std::vector<unsigned char> out;
  for (const std::string &id : ids) {
    // The length takes one byte, so an identifier must not exceed 255 bytes. "spdy/2" becomes 6
    // followed by its six characters.
    out.push_back(static_cast<unsigned char>(id.size()));
    out.insert(out.end(), id.begin(), id.end());
  }
  return out;
}

struct Selection {
  int rv;
  std::string chosen;  // empty when nothing was written
  // Borrowed from the list given to select, so it may be dereferenced only while that list lives.
  const unsigned char *out;
};

// Runs the selection over the whole list and checks the output pair: either a range that lies
// inside the list, or a null pointer with the length untouched.
Selection select(const std::vector<unsigned char> &list) {
  unsigned char *out = nullptr;
  // A marker value that shows whether the call wrote a length.
  unsigned char outlen = 0xAB;
  int rv = quilex_select_next_protocol(&out, &outlen, list.data(),
                                       static_cast<unsigned int>(list.size()));
  Selection s{rv, {}, out};
  if (out != nullptr) {
    EXPECT_GE(out, list.data());
    EXPECT_LE(out + outlen, list.data() + list.size());
    s.chosen.assign(reinterpret_cast<const char *>(out), outlen);
  } else {
    EXPECT_EQ(0xAB, outlen) << "length written without a pointer";
  }
  return s;
}

TEST(NpnSelect, ClientPreferenceNotServerOrder) {
  // The result is 4, 3 or 2 for spdy/3.1, spdy/3 and spdy/2, 0 for the http/1.1 fallback and -1
  // for no match. Near misses such as "spdy/3.10" or "HTTP/1.1" must not match, and empty
  // identifiers are stepped over.
  struct Case {
    std::vector<unsigned char> list;
    int rv;
    std::string chosen;
  } cases[] = {
      {npn_list({"spdy/2", "spdy/3.1", "http/1.1"}), 4, "spdy/3.1"},
      {npn_list({"spdy/2", "spdy/3", "spdy/3.1"}), 4, "spdy/3.1"},
      {npn_list({"spdy/3", "spdy/2"}), 3, "spdy/3"},
      {npn_list({"spdy/2", "spdy/3"}), 3, "spdy/3"},
      {npn_list({"http/1.1", "spdy/3"}), 3, "spdy/3"},
      {npn_list({"http/1.1", "spdy/2"}), 2, "spdy/2"},
      {npn_list({"spdy/2", "http/1.1"}), 2, "spdy/2"},
      {npn_list({"http/1.1"}), 0, "http/1.1"},
      {npn_list({"h2", "http/1.1", "foo"}), 0, "http/1.1"},
      {npn_list({"foo"}), -1, ""},
      {npn_list({"spdy/3.2", "spdy/", "spdy/3.10", "HTTP/1.1", "spdy/1"}), -1,
       ""},
      {npn_list({"", "spdy/3", ""}), 3, "spdy/3"},
  };
  for (const Case &c : cases) {
    Selection s = select(c.list);
    EXPECT_EQ(c.rv, s.rv) << c.chosen;
    EXPECT_EQ(c.chosen, s.chosen);
  }
}

TEST(NpnSelect, PointsIntoTheServerList) {
  std::vector<unsigned char> list = npn_list({"spdy/2", "spdy/3.1", "http/1.1"});
  Selection s = select(list);
  EXPECT_EQ(4, s.rv);
  EXPECT_EQ(list.data() + 8, s.out);  // after 1+6 bytes of spdy/2 and 1 length
  EXPECT_EQ("spdy/3.1", s.chosen);
}

TEST(NpnSelect, FirstCopyOfARepeatedIdentifierWins) {
  std::vector<unsigned char> list = npn_list({"spdy/3", "spdy/3"});
  Selection s = select(list);
  EXPECT_EQ(3, s.rv);
  // The second copy would start at offset 8, so the pointer tells the two apart where the result
  // cannot.
  EXPECT_EQ(list.data() + 1, s.out);
}

TEST(NpnSelect, NothingAcceptableLeavesResultUnwritten) {
  EXPECT_EQ(-1, select({}).rv);
  // The temporary list is gone once select returns, so the pointer is only compared with null.
  EXPECT_EQ(nullptr, select({}).out);
  EXPECT_EQ(-1, select(npn_list({"abc"})).rv);
  EXPECT_EQ(nullptr, select(npn_list({"abc"})).out);
}

TEST(NpnSelect, TruncatedEntriesAreNotMatched) {
  // Length byte 6 followed by only "spdy".
  EXPECT_EQ(-1, select({6, 's', 'p', 'd', 'y'}).rv);
  // A complete spdy/2 before a truncated spdy/3.1: spdy/2 stands.
  std::vector<unsigned char> list = npn_list({"spdy/2"});
  std::vector<unsigned char> tail = npn_list({"spdy/3.1"});
  // Dropping the last byte leaves a length of 8 with only "spdy/3." behind it, which must not
  // count as spdy/3 either.
  list.insert(list.end(), tail.begin(), tail.end() - 1);
  Selection s = select(list);
  EXPECT_EQ(2, s.rv);
  EXPECT_EQ("spdy/2", s.chosen);
  // Every strict prefix of a good list chooses only from whole entries.
  std::vector<unsigned char> full = npn_list({"http/1.1", "spdy/3"});
  for (size_t n = 0; n < full.size(); ++n) {
    // A copy of exactly n bytes, so that a read past the end leaves the vector's contents instead
    // of finding the rest of the list.
    std::vector<unsigned char> cut(full.begin(), full.begin() + n);
    // The http/1.1 entry is complete from 9 bytes on, 1 for the length and 8 of text. The full
    // list has 16 bytes and n stops at 15, so spdy/3 is never whole and 3 is never the result.
    EXPECT_EQ(n >= 9 ? 0 : -1, select(cut).rv) << n;
  }
}

TEST(NpnSelect, ShorterInlenHidesTheRest) {
  // inlen, not the buffer, bounds the walk.
  std::vector<unsigned char> list = npn_list({"http/1.1", "spdy/3"});
  unsigned char *out = nullptr;
  unsigned char outlen = 0;
  // Nine bytes cover just the first entry; a walk that went on into the buffer would return 3 for
  // spdy/3.
  EXPECT_EQ(0, quilex_select_next_protocol(&out, &outlen, list.data(), 9));
  EXPECT_EQ(8, outlen);
}

TEST(NpnVersion, ExactIdentifiersOnly) {
  const unsigned char *spdy3 = reinterpret_cast<const unsigned char *>("spdy/3");
  const unsigned char *spdy31 =
      reinterpret_cast<const unsigned char *>("spdy/3.1");
  const unsigned char *spdy2 = reinterpret_cast<const unsigned char *>("spdy/2");
  EXPECT_EQ(3, quilex_npn_get_version(spdy3, 6));
  EXPECT_EQ(0, quilex_npn_get_version(spdy3, 5));
  EXPECT_EQ(4, quilex_npn_get_version(spdy31, 8));
  EXPECT_EQ(3, quilex_npn_get_version(spdy31, 6));  // its first six bytes
  // "spdy/3." is longer than one identifier and shorter than the other, so it matches neither.
  EXPECT_EQ(0, quilex_npn_get_version(spdy31, 7));
  EXPECT_EQ(2, quilex_npn_get_version(spdy2, 6));
  // Here 0 means that the identifier has no SPDY version, whereas from the selection call 0
  // reports http/1.1 as chosen.
  EXPECT_EQ(0, quilex_npn_get_version(
                   reinterpret_cast<const unsigned char *>("http/1.1"), 8));
  EXPECT_EQ(0, quilex_npn_get_version(nullptr, 6));
  EXPECT_EQ(0, quilex_npn_get_version(spdy3, 0));
}

TEST(NpnProtoList, PreferenceOrder) {
  size_t n = 0;
  const quilex_npn_proto *list = quilex_npn_get_proto_list(&n);
  // Must stop the test on a mismatch, since the loop indexes the two arrays of three below with n.
  ASSERT_EQ(3u, n);
  const char *names[] = {"spdy/3.1", "spdy/3", "spdy/2"};
  const uint16_t versions[] = {4, 3, 2};
  for (size_t i = 0; i < n; ++i) {
    // The string comparison needs a terminating NUL after each identifier, which len does not
    // count.
    EXPECT_STREQ(names[i], reinterpret_cast<const char *>(list[i].proto));
    EXPECT_EQ(strlen(names[i]), list[i].len);
    EXPECT_EQ(versions[i], list[i].version);
    // The table agrees with the version lookup.
    EXPECT_EQ(versions[i], quilex_npn_get_version(list[i].proto, list[i].len));
  }
}

}  // namespace
