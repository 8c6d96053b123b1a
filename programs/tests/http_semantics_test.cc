// SPDX-License-Identifier: MIT
// progs' HTTP semantics: dates, entity-tag lists, Range fields, the order
// of preconditions, multipart bodies and redirect targets, each as a table.
#include "progs_http_semantics.h"
#include "progs_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using progs::ByteRange;
using progs::RangeRequest;

// Feeds progs' HTTP helpers literal request text and compares the results, with no server or
// socket involved. Dates, entity-tag lists and Range fields are first parsed each on their own;
// evaluate_conditions then takes the same kinds of text together and must settle on one status
// and, for 206, the ranges to send. The multipart and target tests cover the text of the reply:
// part framing, lengths and redirect locations. The table loops use EXPECT_ checks labelled with
// the input, so one wrong row is named and the rows after it still run.
TEST(HttpDate, ThreeFormatsAndGarbage) {
  const time_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char *text;
    // An optional keeps failure apart from the time 0: the 1970 row must give 0 as a valid date,
    // while the empty string must give nullopt.
    std::optional<time_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t},
      {"  Sun, 06 Nov 1994 08:49:37 GMT ", t},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t},
      {"Sun Nov  6 08:49:37 1994", t},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMTx", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
      {"\"abc\"", std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(progs::parse_http_date(c.text), c.want) << c.text;
  }
  // What http_date writes reads back.
  EXPECT_EQ(progs::parse_http_date(progs::http_date(1700000000)), 1700000000);
}

TEST(Etag, ListsStrongAndWeak) {
  struct Case {
    const char *field;
    const char *etag;
    // Strong and weak answers are listed separately because a W/ prefix on either side spoils only
    // the strong comparison: W/"a" against "a" is false strong and true weak. A malformed member
    // also stops the search, so in the row with junk after "b" the later "a" is not found under
    // either comparison.
    bool strong, weak;
  } cases[] = {
      {"\"a\"", "\"a\"", true, true},
      {"W/\"a\"", "\"a\"", false, true},
      {"\"a\"", "W/\"a\"", false, true},
      {"\"b\", \"a\"", "\"a\"", true, true},
      {"\"b\",\"a\"", "\"a\"", true, true},
      {" , \"b\" ,, \"a\" ", "\"a\"", true, true},
      {"*", "\"a\"", true, true},
      {" * ", "\"a\"", true, true},
      {"\"b\"", "\"a\"", false, false},
      {"\"a", "\"a\"", false, false},
      {"a", "\"a\"", false, false},
      {"\"b\" junk, \"a\"", "\"a\"", false, false},
      {"", "\"a\"", false, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(progs::etag_list_matches(c.field, c.etag, progs::EtagCompare::kStrong), c.strong)
        << c.field;
    EXPECT_EQ(progs::etag_list_matches(c.field, c.etag, progs::EtagCompare::kWeak), c.weak)
        << c.field;
  }
}

// Changes one of five stat fields at a time and expects a new tag each time, so a tag that left
// out any of them would still equal e and fail. The new value 9 differs from all the starting
// values, 1 to 5.
TEST(Etag, FromFileIdentityAndVersion) {
  struct stat a = {};
  a.st_dev = 1;
  a.st_ino = 2;
  a.st_size = 3;
  a.st_mtim.tv_sec = 4;
  a.st_mtim.tv_nsec = 5;
  std::string e = progs::file_etag(a);
  EXPECT_EQ(e.front(), '"');
  EXPECT_EQ(e.back(), '"');
  for (int field = 0; field < 5; ++field) {
    // Each round starts again from a. If the changes piled up, a field missing from the tag would
    // be hidden by the one changed before it.
    struct stat b = a;
    switch (field) {
      case 0: b.st_dev = 9; break;
      case 1: b.st_ino = 9; break;
      case 2: b.st_size = 9; break;
      case 3: b.st_mtim.tv_sec = 9; break;
      // The nanoseconds count as well, so two versions of a file written within the same second
      // and with the same size still get different tags.
      default: b.st_mtim.tv_nsec = 9; break;
    }
    EXPECT_NE(progs::file_etag(b), e) << field;
  }
}

TEST(Range, Table) {
  using K = RangeRequest::Kind;
  struct Case {
    const char *field;
    // Size of the whole representation. An end past it is cut to the last byte, so 990-2000 of
    // 1000 becomes 990 to 999, and with length 0 even "bytes=0-" has no byte to give.
    uint64_t length;
    K kind;
    // Both ends are inclusive: 0-0 is one byte, and the suffix form -10 of 1000 is 990 to 999. The
    // list is empty for kUnsatisfiable and kIgnore.
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"bytes=0-99", 1000, K::kSatisfiable, {{0, 99}}},
      {"BYTES=0-99", 1000, K::kSatisfiable, {{0, 99}}},
      {"bytes=0-0", 1000, K::kSatisfiable, {{0, 0}}},
      {"bytes=990-2000", 1000, K::kSatisfiable, {{990, 999}}},
      {"bytes=500-", 1000, K::kSatisfiable, {{500, 999}}},
      {"bytes=-10", 1000, K::kSatisfiable, {{990, 999}}},
      {"bytes=-5000", 1000, K::kSatisfiable, {{0, 999}}},
      {"bytes=0-9,20-29", 1000, K::kSatisfiable, {{0, 9}, {20, 29}}},
      {"bytes= 0-9 , 20-29 ", 1000, K::kSatisfiable, {{0, 9}, {20, 29}}},
      {"bytes=0-9,,20-29", 1000, K::kSatisfiable, {{0, 9}, {20, 29}}},
      // Unsatisfiable ranges among satisfiable ones are left out.
      {"bytes=0-9,5000-6000", 1000, K::kSatisfiable, {{0, 9}}},
      {"bytes=0-99999999999999999999999", 1000, K::kSatisfiable, {{0, 999}}},
      {"bytes=1000-", 1000, K::kUnsatisfiable, {}},
      {"bytes=1000-2000", 1000, K::kUnsatisfiable, {}},
      {"bytes=-0", 1000, K::kUnsatisfiable, {}},
      {"bytes=0-", 0, K::kUnsatisfiable, {}},
      {"bytes=-5", 0, K::kUnsatisfiable, {}},
      {"bytes=99999999999999999999999-", 1000, K::kUnsatisfiable, {}},
      // Not a byte range the server can use: the whole representation.
      {"bytes=9-0", 1000, K::kIgnore, {}},
      {"bytes=a-b", 1000, K::kIgnore, {}},
      {"bytes=0-9x", 1000, K::kIgnore, {}},
      {"bytes=--5", 1000, K::kIgnore, {}},
      {"bytes=", 1000, K::kIgnore, {}},
      {"bytes=,", 1000, K::kIgnore, {}},
      {"bytes 0-9", 1000, K::kIgnore, {}},
      {"items=0-9", 1000, K::kIgnore, {}},
      {"bytes=0-9,bad", 1000, K::kIgnore, {}},
      // Several ranges adding up to more than the whole: refused as ranges.
      {"bytes=0-999,0-999", 1000, K::kIgnore, {}},
  };
  for (const Case &c : cases) {
    RangeRequest r = progs::parse_range(c.field, c.length);
    EXPECT_EQ(r.kind, c.kind) << c.field;
    EXPECT_EQ(r.ranges, c.ranges) << c.field;
  }
  // With the first 0-0, the loop's kMaxRanges additions make one range more than the limit. They
  // are single bytes at 2, 4, 6 and so on, so they neither overlap nor touch, and the number of
  // ranges is what has to bring about kIgnore.
  std::string many = "bytes=0-0";
  for (size_t i = 1; i <= progs::kMaxRanges; ++i) {
    many += "," + std::to_string(i * 2) + "-" + std::to_string(i * 2);
  }
  EXPECT_EQ(progs::parse_range(many, 1000).kind, RangeRequest::Kind::kIgnore);
}

TEST(Conditions, PrecedenceTable) {
  progs::Validators v;
  v.etag = "\"cur\"";
  // The same instant as the date in same below; before and after lie exactly one day to either
  // side of it.
  v.last_modified = 784111777;
  const char *before = "Sat, 05 Nov 1994 08:49:37 GMT";
  const char *same = "Sun, 06 Nov 1994 08:49:37 GMT";
  const char *after = "Mon, 07 Nov 1994 08:49:37 GMT";
  using O = std::optional<std::string_view>;
  // Stands for a field the request did not send, which is different from one sent with a useless
  // value such as "never".
  const O none;
  struct Case {
    const char *what;
    // The order matters: rows are filled by position and all six have the same type, so two
    // swapped columns would still compile and quietly test something else.
    O if_match, if_none_match, if_modified_since, if_unmodified_since, if_range, range;
    int status;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"plain", none, none, none, none, none, none, 200, {}},
      {"inm match", none, O("\"cur\""), none, none, none, none, 304, {}},
      {"inm weak match", none, O("W/\"cur\""), none, none, none, none, 304, {}},
      {"inm star", none, O("*"), none, none, none, none, 304, {}},
      {"inm list", none, O("\"x\", \"cur\""), none, none, none, none, 304, {}},
      {"inm other", none, O("\"old\""), none, none, none, none, 200, {}},
      // If-None-Match decides alone: If-Modified-Since is then not looked at.
      {"inm other ims same", none, O("\"old\""), O(same), none, none, none, 200, {}},
      {"ims same", none, none, O(same), none, none, none, 304, {}},
      {"ims after", none, none, O(after), none, none, none, 304, {}},
      {"ims before", none, none, O(before), none, none, none, 200, {}},
      {"ims garbage", none, none, O("never"), none, none, none, 200, {}},
      {"im match", O("\"cur\""), none, none, none, none, none, 200, {}},
      {"im star", O("*"), none, none, none, none, none, 200, {}},
      {"im other", O("\"old\""), none, none, none, none, none, 412, {}},
      {"im weak", O("W/\"cur\""), none, none, none, none, none, 412, {}},
      {"ius before", none, none, none, O(before), none, none, 412, {}},
      {"ius same", none, none, none, O(same), none, none, 200, {}},
      // If-Match decides alone: If-Unmodified-Since is then not looked at.
      {"im match ius before", O("\"cur\""), none, none, O(before), none, none, 200, {}},
      {"im fails before inm", O("\"old\""), O("\"cur\""), none, none, none, none, 412, {}},
      {"range", none, none, none, none, none, O("bytes=0-9"), 206, {{0, 9}}},
      {"range 416", none, none, none, none, none, O("bytes=100-"), 416, {}},
      {"range inm match", none, O("\"cur\""), none, none, none, O("bytes=0-9"), 304, {}},
      {"if-range tag", none, none, none, none, O("\"cur\""), O("bytes=0-9"), 206, {{0, 9}}},
      {"if-range old tag", none, none, none, none, O("\"old\""), O("bytes=0-9"), 200, {}},
      {"if-range weak tag", none, none, none, none, O("W/\"cur\""), O("bytes=0-9"), 200, {}},
      {"if-range date", none, none, none, none, O(same), O("bytes=0-9"), 206, {{0, 9}}},
      {"if-range later date", none, none, none, none, O(after), O("bytes=0-9"), 200, {}},
      {"if-range garbage", none, none, none, none, O("x"), O("bytes=0-9"), 200, {}},
      {"if-range no range", none, none, none, none, O("\"old\""), none, 200, {}},
  };
  for (const Case &c : cases) {
    progs::Conditions cond{c.if_match, c.if_none_match, c.if_modified_since,
                           c.if_unmodified_since, c.if_range, c.range};
    // With a length of 100 the last byte is 99, so "bytes=100-" gives 416 while "bytes=0-9" gives
    // 206. A failed If-Range is no error: it drops the range and the answer is 200. Its date has
    // to equal last_modified, so even a later date gives 200, unlike If-Modified-Since, where a
    // later date still gives 304.
    progs::Outcome o = progs::evaluate_conditions(cond, v, 100);
    EXPECT_EQ(o.status, c.status) << c.what;
    EXPECT_EQ(o.ranges, c.ranges) << c.what;
  }
}

TEST(Multipart, LengthCountsEveryByte) {
  std::vector<ByteRange> ranges = {{0, 9}, {20, 29}};
  // A fixed boundary is passed in so that the heads and the tail can be compared byte for byte.
  progs::Multipart m = progs::multipart_byteranges(ranges, 100, "text/plain", "BND");
  EXPECT_EQ(m.content_type, "multipart/byteranges; boundary=BND");
  // Stops the test here on a wrong count, because the next checks index both heads.
  ASSERT_EQ(m.part_heads.size(), 2u);
  EXPECT_EQ(m.part_heads[0],
            "--BND\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-9/100\r\n\r\n");
  // The leading CRLF ends the data of the part before it, which is why the first head has none. It
  // belongs to the framing and counts towards content_length.
  EXPECT_EQ(m.part_heads[1],
            "\r\n--BND\r\nContent-Type: text/plain\r\nContent-Range: bytes 20-29/100\r\n\r\n");
  EXPECT_EQ(m.tail, "\r\n--BND--\r\n");
  // The 20 is the data itself, two inclusive ranges of ten bytes each; the heads and the tail hold
  // only the framing around it.
  EXPECT_EQ(m.content_length, m.part_heads[0].size() + m.part_heads[1].size() + m.tail.size() + 20);
  EXPECT_NE(progs::make_boundary(), progs::make_boundary());
  EXPECT_EQ(progs::unsatisfied_range(42), "bytes */42");
}

TEST(Targets, OriginFormAndSlashRedirect) {
  struct Case {
    const char *target, *origin, *slashed;
    bool ends_with_slash;
  } cases[] = {
      {"/dir", "/dir", "/dir/", false},
      {"/dir?a=1&b", "/dir?a=1&b", "/dir/?a=1&b", false},
      {"/dir/", "/dir/", "/dir//", true},
      {"/dir/?q", "/dir/?q", "/dir//?q", true},
      {"/dir#frag", "/dir#frag", "/dir/", false},
      {"http://a.example/dir?q", "/dir?q", "/dir/?q", false},
      {"HTTPS://a.example:8443/x/y", "/x/y", "/x/y/", false},
      {"http://a.example", "/", "//", true},
      {"http://a.example?q", "/?q", "//?q", true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(progs::origin_form(c.target), c.origin) << c.target;
    EXPECT_EQ(progs::path_ends_with_slash(c.target), c.ends_with_slash) << c.target;
    // The slash is only asked for where the path lacks one. It goes before the query, so
    // "/dir?a=1&b" becomes "/dir/?a=1&b", and a fragment is dropped.
    if (!c.ends_with_slash) {
      EXPECT_EQ(progs::with_trailing_slash(c.target), c.slashed) << c.target;
    }
  }
  EXPECT_EQ(progs::target_authority("http://a.example:80/x"), "a.example:80");
  EXPECT_EQ(progs::target_authority("/x"), std::nullopt);
}

}  // namespace
