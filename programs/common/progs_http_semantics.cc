// SPDX-License-Identifier: MIT
#include "progs_http_semantics.h"

#include <strings.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <random>

namespace progs {

namespace {

bool ows(char c) { return c == ' ' || c == '\t'; }

// Returns a view into the caller's buffer and copies nothing, so the text passed in must outlive
// the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && ows(s.back())) s.remove_suffix(1);
  return s;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads 1DIGIT+ at s[*i], saturating at UINT64_MAX.  false without digits.
bool read_number(std::string_view s, size_t *i, uint64_t *out) {
  size_t start = *i;
  uint64_t v = 0;
  while (*i < s.size() && digit(s[*i])) {
    uint64_t d = static_cast<uint64_t>(s[*i] - '0');
    // Clamps before the multiplication can wrap. Once v is UINT64_MAX the test holds for any
    // further digit, so an oversized number stays at the maximum while its remaining digits are
    // still consumed.
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    ++*i;
  }
  *out = v;
  return *i > start;
}

// Exactly n digits at s[*i].
bool read_fixed(std::string_view s, size_t *i, size_t n, int *out) {
  // The bound is checked before any digit is read, and *i and *out change only on success. A sign
  // or a space counts as a non-digit, so the value is never negative.
  if (*i + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[*i + k];
    if (!digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  *i += n;
  *out = v;
  return true;
}

bool expect(std::string_view s, size_t *i, std::string_view what) {
  // substr throws when *i is past the end, so callers must keep *i <= s.size(). The readers here
  // do, as they advance only over characters they have checked. Text that ends early simply
  // compares unequal.
  if (s.substr(*i, what.size()) != what) return false;
  *i += what.size();
  return true;
}

// The comparison is case-sensitive and the result is zero-based, as tm_mon needs: "Nov" gives 10.
int month_index(std::string_view s) {
  static const char *const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int m = 0; m < 12; ++m) {
    if (s == names[m]) return m;
  }
  return -1;
}

// On an unknown name *i has already moved and *out is -1, so a caller must give up on false, not
// try another form from the same position.
bool read_month(std::string_view s, size_t *i, int *out) {
  if (*i + 3 > s.size()) return false;
  *out = month_index(s.substr(*i, 3));
  *i += 3;
  return *out >= 0;
}

// "HH:MM:SS".
bool read_clock(std::string_view s, size_t *i, struct tm *tm) {
  return read_fixed(s, i, 2, &tm->tm_hour) && expect(s, i, ":") &&
         read_fixed(s, i, 2, &tm->tm_min) && expect(s, i, ":") &&
         read_fixed(s, i, 2, &tm->tm_sec);
}

bool day_name(std::string_view s, bool long_form) {
  static const char *const shorts[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char *const longs[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                      "Friday", "Saturday", "Sunday"};
  for (int d = 0; d < 7; ++d) {
    if (s == (long_form ? longs[d] : shorts[d])) return true;
  }
  return false;
}

// An opaque tag with its quotes at s[*i], after an optional W/.
bool read_etag(std::string_view s, size_t *i, std::string_view *tag) {
  size_t start = *i;
  if (s.substr(*i, 2) == "W/") *i += 2;
  if (*i >= s.size() || s[*i] != '"') return false;
  ++*i;
  // A backslash is not an escape here: the next quote ends the tag. A comma inside the quotes
  // belongs to the tag, which is why a list of tags is read tag by tag and not split at commas.
  while (*i < s.size() && s[*i] != '"') {
    auto c = static_cast<unsigned char>(s[*i]);
    if (c < 0x21 || c == 0x7f) return false;  // etagc: visible bytes and obs-text
    ++*i;
  }
  if (*i >= s.size()) return false;
  ++*i;
  *tag = s.substr(start, *i - start);
  return true;
}

bool weak(std::string_view tag) { return tag.substr(0, 2) == "W/"; }
// Keeps the quotes, so W/"a" and "a" both reduce to "a" with its quotes and can be compared
// directly.
std::string_view opaque(std::string_view tag) { return weak(tag) ? tag.substr(2) : tag; }

}  // namespace

std::string file_etag(const struct stat &st) {
  // Nanoseconds since the epoch fit 64 bits until the year 2554.
  uint64_t mtime = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                   static_cast<uint64_t>(st.st_mtim.tv_nsec);
  // "dev-ino-size-mtime" in hexadecimal, quoted (to_chars: this is made
  // for every file response, and snprintf costs ten times as much).
  const uint64_t parts[] = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                            static_cast<uint64_t>(st.st_size), mtime};
  // Room for the worst case: four parts of 16 hex digits, three dashes and two quotes make 69
  // bytes of the 70. to_chars therefore cannot run out of space, and its error code is not looked
  // at.
  char buf[4 * 17 + 2];
  char *p = buf;
  *p++ = '"';
  for (uint64_t part : parts) {
    if (p != buf + 1) *p++ = '-';
    p = std::to_chars(p, buf + sizeof buf, part, 16).ptr;
  }
  *p++ = '"';
  return std::string(buf, static_cast<size_t>(p - buf));
}

Validators file_validators(const struct stat &st) {
  Validators v;
  v.etag = file_etag(st);
  // Whole seconds only, which is all an HTTP date can express; the nanoseconds count in the tag
  // alone.
  v.last_modified = st.st_mtim.tv_sec;
  return v;
}

std::optional<time_t> parse_http_date(std::string_view s) {
  s = trim(s);
  struct tm tm = {};
  size_t i = 0;
  // The comma tells the formats apart: IMF-fixdate and RFC 850 have one after the day name,
  // asctime has none. The length of the day name then separates the first two.
  size_t comma = s.find(',');
  if (comma != std::string_view::npos) {
    std::string_view day = s.substr(0, comma);
    i = comma + 1;
    if (!expect(s, &i, " ")) return std::nullopt;
    if (day_name(day, false)) {
      // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
      if (!read_fixed(s, &i, 2, &tm.tm_mday) || !expect(s, &i, " ") ||
          !read_month(s, &i, &tm.tm_mon) || !expect(s, &i, " ") ||
          !read_fixed(s, &i, 4, &tm.tm_year) || !expect(s, &i, " ") || !read_clock(s, &i, &tm) ||
          !expect(s, &i, " GMT")) {
        return std::nullopt;
      }
      tm.tm_year -= 1900;
    } else if (day_name(day, true)) {
      // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year is
      // taken as the nearest one in the past century or this one.
      int yy = 0;
      if (!read_fixed(s, &i, 2, &tm.tm_mday) || !expect(s, &i, "-") ||
          !read_month(s, &i, &tm.tm_mon) || !expect(s, &i, "-") || !read_fixed(s, &i, 2, &yy) ||
          !expect(s, &i, " ") || !read_clock(s, &i, &tm) || !expect(s, &i, " GMT")) {
        return std::nullopt;
      }
      // tm_year counts from 1900, so the two digits cover 1970 to 2069: 94 stays 94 (1994), while
      // 25 becomes 125 (2025).
      tm.tm_year = yy < 70 ? yy + 100 : yy;
    } else {
      return std::nullopt;
    }
  } else {
    // asctime: "Sun Nov  6 08:49:37 1994".
    if (s.size() < 4 || !day_name(s.substr(0, 3), false)) return std::nullopt;
    i = 3;
    if (!expect(s, &i, " ") || !read_month(s, &i, &tm.tm_mon) || !expect(s, &i, " ")) {
      return std::nullopt;
    }
    // asctime pads a one-digit day with a space. The separator is already consumed, so a second
    // space here means one digit follows ("Nov  6"); otherwise two are required ("Nov 16").
    if (i < s.size() && s[i] == ' ') {
      ++i;
      if (!read_fixed(s, &i, 1, &tm.tm_mday)) return std::nullopt;
    } else if (!read_fixed(s, &i, 2, &tm.tm_mday)) {
      return std::nullopt;
    }
    if (!expect(s, &i, " ") || !read_clock(s, &i, &tm) || !expect(s, &i, " ") ||
        !read_fixed(s, &i, 4, &tm.tm_year)) {
      return std::nullopt;
    }
    tm.tm_year -= 1900;
  }
  // i must have reached the end, so trailing text makes the date invalid. Lower bounds are needed
  // only for the day, as the digit readers cannot give negative numbers. Second 60 is let through
  // for a leap second.
  if (i != s.size() || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  // timegm reads the fields as UTC; mktime would apply the local time zone and shift every
  // comparison with a file's time.
  return timegm(&tm);
}

bool etag_equal(std::string_view a, std::string_view b, EtagCompare how) {
  if (how == EtagCompare::kStrong && (weak(a) || weak(b))) return false;
  return opaque(a) == opaque(b);
}

bool etag_list_matches(std::string_view field, std::string_view etag, EtagCompare how) {
  field = trim(field);
  if (field == "*") return true;
  size_t i = 0;
  while (i < field.size()) {
    // Empty list elements (", ,") are allowed and mean nothing.
    if (field[i] == ',' || ows(field[i])) {
      ++i;
      continue;
    }
    std::string_view tag;
    if (!read_etag(field, &i, &tag)) return false;
    // Returns at the first match, so whatever follows it is not examined. With "a" x, "b" as the
    // field, the tag "a" matches, but "b" does not, because the stray x ends the scan first.
    if (etag_equal(tag, etag, how)) return true;
    while (i < field.size() && ows(field[i])) ++i;
    if (i < field.size() && field[i] != ',') return false;
  }
  return false;
}

RangeRequest parse_range(std::string_view field, uint64_t length) {
  RangeRequest out;
  size_t eq = field.find('=');
  if (eq == std::string_view::npos) return out;
  std::string_view unit = field.substr(0, eq);
  // The size test comes first so that strncasecmp stays inside the view, which need not end in
  // NUL. The unit is not trimmed: "bytes =0-1" counts as another unit.
  if (unit.size() != 5 || strncasecmp(unit.data(), "bytes", 5) != 0) return out;
  std::string_view set = field.substr(eq + 1);
  std::vector<ByteRange> ranges;
  size_t elements = 0;
  uint64_t total = 0;
  size_t pos = 0;
  // <= lets an empty set or a trailing comma give one last empty element, which is skipped below.
  // After the final element pos becomes size + 1, which ends the loop.
  while (pos <= set.size()) {
    size_t comma = set.find(',', pos);
    std::string_view spec =
        trim(set.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    pos = comma == std::string_view::npos ? set.size() + 1 : comma + 1;
    if (spec.empty()) continue;
    // Counts ranges that turn out to be unsatisfiable too, so the limit bounds the parsing work
    // and not just the answer. Empty elements are not counted.
    if (++elements > kMaxRanges) return RangeRequest();
    size_t i = 0;
    uint64_t first = 0, last = UINT64_MAX;
    if (spec[0] == '-') {
      // suffix-range: the last N bytes.
      i = 1;
      uint64_t n = 0;
      if (!read_number(spec, &i, &n) || i != spec.size()) return RangeRequest();
      // "-0", or any suffix of an empty representation, is well formed but selects nothing. It
      // still counts as an element, so alone it leads to 416 and not to an ignored field. Skipping
      // here also keeps length - 1 below from wrapping at zero.
      if (n == 0 || length == 0) continue;
      // With length 1000, "-200" gives 800-999, and "-5000" is cut to the whole, 0-999.
      first = n >= length ? 0 : length - n;
      last = length - 1;
    } else {
      if (!read_number(spec, &i, &first) || i >= spec.size() || spec[i] != '-') {
        return RangeRequest();
      }
      ++i;
      // Nothing after the dash leaves last at UINT64_MAX, which the clamp below turns into the
      // final byte: "500-" of 1000 bytes gives 500-999.
      if (i < spec.size() && (!read_number(spec, &i, &last) || i != spec.size())) {
        return RangeRequest();
      }
      // A reversed range such as "5-3" is a syntax error that voids the entire field, unlike a
      // range past the end, which is only dropped. This test must precede the clamp, since it
      // judges the numbers as sent.
      if (i != spec.size() || last < first) return RangeRequest();
      if (first >= length) continue;
      if (last >= length) last = length - 1;
    }
    ranges.push_back(ByteRange{first, last});
    total += last - first + 1;
  }
  if (elements == 0) return out;  // "bytes=" names no range: malformed
  if (ranges.empty()) {
    out.kind = RangeRequest::Kind::kUnsatisfiable;
    return out;
  }
  // Ranges are neither merged nor sorted. Of 1000 bytes, "0-599,400-999" adds up to 1200 and is
  // ignored, while "0-99,50-149" adds up to 200 and is served as asked, overlap included.
  if (ranges.size() > 1 && total > length) return out;
  out.kind = RangeRequest::Kind::kSatisfiable;
  out.ranges = std::move(ranges);
  return out;
}

Outcome evaluate_conditions(const Conditions &c, const Validators &v, uint64_t length) {
  Outcome out;
  // A failed precondition on the state the client expects: 412.
  if (c.if_match) {
    if (!etag_list_matches(*c.if_match, v.etag, EtagCompare::kStrong)) {
      out.status = 412;
      return out;
    }
  } else if (c.if_unmodified_since) {
    std::optional<time_t> t = parse_http_date(*c.if_unmodified_since);
    // A date that does not parse leaves t empty and the condition is ignored, whereas an If-Match
    // that does not parse matches nothing and gives 412.
    if (t && v.last_modified > *t) {
      out.status = 412;
      return out;
    }
  }
  // The client's copy is current: 304 (for a GET or HEAD, the only methods
  // these are asked for here).
  if (c.if_none_match) {
    // When If-None-Match is present but does not match, If-Modified-Since is not consulted, since
    // the tag is the more precise test.
    if (etag_list_matches(*c.if_none_match, v.etag, EtagCompare::kWeak)) {
      out.status = 304;
      return out;
    }
  } else if (c.if_modified_since) {
    std::optional<time_t> t = parse_http_date(*c.if_modified_since);
    if (t && v.last_modified <= *t) {
      out.status = 304;
      return out;
    }
  }
  if (!c.range) return out;
  if (c.if_range) {
    // Ranges of the representation the client holds, else the whole of the
    // current one.  A date must equal Last-Modified exactly; a weak tag
    // never matches.
    std::string_view ir = trim(*c.if_range);
    bool same;
    if (!ir.empty() && (ir.front() == '"' || ir.substr(0, 2) == "W/")) {
      same = etag_equal(ir, v.etag, EtagCompare::kStrong);
    } else {
      std::optional<time_t> t = parse_http_date(ir);
      same = t && *t == v.last_modified;
    }
    // A failed If-Range is no error: status stays 200 with no ranges, and the whole representation
    // is sent. Text that is neither a tag nor a date ends here as well.
    if (!same) return out;
  }
  RangeRequest r = parse_range(*c.range, length);
  // kIgnore falls through both branches and leaves the plain 200.
  if (r.kind == RangeRequest::Kind::kUnsatisfiable) {
    out.status = 416;
  } else if (r.kind == RangeRequest::Kind::kSatisfiable) {
    out.status = 206;
    out.ranges = std::move(r.ranges);
  }
  return out;
}

std::string content_range(const ByteRange &r, uint64_t length) {
  // Three 20-digit numbers with the fixed text take 68 characters, so the buffer never truncates.
  char buf[96];
  snprintf(buf, sizeof buf, "bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64, r.first, r.last, length);
  return buf;
}

std::string unsatisfied_range(uint64_t length) { return "bytes */" + std::to_string(length); }

Multipart multipart_byteranges(const std::vector<ByteRange> &ranges, uint64_t length,
                               std::string_view part_type, std::string_view boundary) {
  Multipart m;
  m.content_type = "multipart/byteranges; boundary=";
  m.content_type += boundary;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // The CRLF before a delimiter belongs to the delimiter, not to the preceding part's data, so
    // the first part goes without it. The caller must send each head, then exactly that range's
    // bytes, then the tail, or content_length will be wrong.
    std::string head = i == 0 ? "--" : "\r\n--";
    head += boundary;
    head += "\r\nContent-Type: ";
    head += part_type;
    head += "\r\nContent-Range: ";
    head += content_range(ranges[i], length);
    head += "\r\n\r\n";
    m.content_length += head.size() + ranges[i].size();
    m.part_heads.push_back(std::move(head));
  }
  m.tail = "\r\n--";
  m.tail += boundary;
  m.tail += "--\r\n";
  m.content_length += m.tail.size();
  return m;
}

std::string make_boundary() {
  // One generator per thread, seeded on first use, so calls need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[40];
  snprintf(buf, sizeof buf, "quilex-%016" PRIx64, static_cast<uint64_t>(rng()));
  return buf;
}

std::optional<std::string_view> target_authority(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() &&
        strncasecmp(target.data(), scheme.data(), scheme.size()) == 0) {
      std::string_view rest = target.substr(scheme.size());
      return rest.substr(0, rest.find_first_of("/?#"));
    }
  }
  return std::nullopt;
}

std::string origin_form(std::string_view target) {
  std::optional<std::string_view> authority = target_authority(target);
  if (!authority) return std::string(target);
  size_t at = static_cast<size_t>(authority->data() + authority->size() - target.data());
  std::string_view rest = target.substr(at);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string out;
  if (rest.empty() || rest.front() != '/') out = "/";
  out.append(rest);
  return out;
}

bool path_ends_with_slash(std::string_view target) {
  std::string path = origin_form(target);
  // '#' is searched for too, because origin_form cuts a fragment only from absolute targets and
  // returns others unchanged.
  size_t q = path.find_first_of("?#");
  std::string_view p = std::string_view(path).substr(0, q);
  return !p.empty() && p.back() == '/';
}

// Adds the slash without looking for one already there, so callers should ask path_ends_with_slash
// first: "/dir/" would become "/dir//".
std::string with_trailing_slash(std::string_view target) {
  std::string path = origin_form(target);
  size_t q = path.find_first_of("?#");
  if (q == std::string::npos) return path + "/";
  std::string out = path.substr(0, q) + "/";
  // Keeps the query and drops the fragment: "/dir?x=1#f" gives "/dir/?x=1". Without a '#', npos -
  // q is still larger than what remains, and substr stops at the end.
  if (path[q] == '?') out += path.substr(q, path.find('#', q) - q);
  return out;
}

}  // namespace progs
