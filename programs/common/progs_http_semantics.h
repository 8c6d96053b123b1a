// SPDX-License-Identifier: MIT
// HTTP semantics that do not depend on the wire protocol: validators,
// conditional requests, byte ranges and redirects, decided once here for
// every front end (SPDY and HTTP/1.1) and for the programs that are clients.
//
// Everything is pure: functions take header values and a representation's
// validators and say what the answer is; sending it is the caller's job.
#ifndef QUILEX_PROGS_HTTP_SEMANTICS_H
#define QUILEX_PROGS_HTTP_SEMANTICS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace progs {

// What identifies one version of a representation.
struct Validators {
  std::string etag;        // an entity-tag with its quotes: "\"...\"" (or W/"...")
  time_t last_modified = 0;
};

// A strong entity-tag for a regular file, from its identity (device and
// inode) and version (size and modification time to the nanosecond): a
// rewritten or replaced file gets a new one, two variants of a resource
// (FILE and FILE.gz) never share one.
std::string file_etag(const struct stat &st);
Validators file_validators(const struct stat &st);

// Any of the three HTTP date formats (IMF-fixdate, the obsolete RFC 850
// and asctime forms), in GMT.  nullopt when the text is not a date.
std::optional<time_t> parse_http_date(std::string_view text);

// Entity-tag comparison.  Strong: both tags strong and their opaque parts
// equal.  Weak: the opaque parts equal, W/ ignored on either side.
enum class EtagCompare { kStrong, kWeak };
bool etag_equal(std::string_view a, std::string_view b, EtagCompare how);
// A field value of If-Match / If-None-Match ("*" or a list of tags) against
// the current tag.  "*" matches any existing representation.  A malformed
// list matches nothing that follows the malformed element.
bool etag_list_matches(std::string_view field, std::string_view etag, EtagCompare how);

// One byte range, both ends included.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t size() const { return last - first + 1; }
  bool operator==(const ByteRange &) const = default;
};

// What a Range field asks of a representation of `length` bytes.
struct RangeRequest {
  enum class Kind {
    kIgnore,         // absent, another unit, malformed, or refused: send it whole
    kSatisfiable,    // ranges holds what is sent (one or more)
    kUnsatisfiable,  // no range overlaps the representation: 416
  };
  Kind kind = Kind::kIgnore;
  std::vector<ByteRange> ranges;
};
// Ranges beyond this many, or several whose sizes add up to more than the
// representation, are not served as ranges (sending the whole is cheaper
// than an amplified multipart answer).
constexpr size_t kMaxRanges = 64;
RangeRequest parse_range(std::string_view field, uint64_t length);

// The request fields that make a GET or HEAD conditional; nullopt when
// absent.
struct Conditions {
  std::optional<std::string_view> if_match;
  std::optional<std::string_view> if_none_match;
  std::optional<std::string_view> if_modified_since;
  std::optional<std::string_view> if_unmodified_since;
  std::optional<std::string_view> if_range;
  std::optional<std::string_view> range;
};

// The answer to a GET or HEAD of an existing representation.
struct Outcome {
  int status = 200;  // 200, 206, 304, 412 or 416
  std::vector<ByteRange> ranges;  // 206: what is sent
};
// Preconditions in their order of precedence (If-Match, else
// If-Unmodified-Since; If-None-Match, else If-Modified-Since), then If-Range
// and Range.
Outcome evaluate_conditions(const Conditions &c, const Validators &v, uint64_t length);

// "bytes FIRST-LAST/LENGTH" and "bytes */LENGTH".
std::string content_range(const ByteRange &r, uint64_t length);
std::string unsatisfied_range(uint64_t length);

// A multipart/byteranges body: before each range its part head (the
// delimiter line and the part's fields), after the last one the closing
// delimiter.  content_length counts every byte of the body.
struct Multipart {
  std::string content_type;  // "multipart/byteranges; boundary=..."
  std::vector<std::string> part_heads;
  std::string tail;
  uint64_t content_length = 0;
};
Multipart multipart_byteranges(const std::vector<ByteRange> &ranges, uint64_t length,
                               std::string_view part_type, std::string_view boundary);
// A boundary that the parts' data cannot be mistaken for in practice.
std::string make_boundary();

// The origin form (path and query) of a request target that may be in
// absolute form ("http://host/p?q" -> "/p?q"; "http://host" -> "/").
std::string origin_form(std::string_view target);
// The authority of an absolute-form target, or nullopt for origin form.
std::optional<std::string_view> target_authority(std::string_view target);
// Where a directory named without its trailing slash redirects: the same
// origin-form target with the slash added before the query.
std::string with_trailing_slash(std::string_view target);
// Whether the path of a target (before its query) ends with '/'.
bool path_ends_with_slash(std::string_view target);

}  // namespace progs

#endif  // QUILEX_PROGS_HTTP_SEMANTICS_H
