// SPDX-License-Identifier: MIT
// Fuzz target: how quilex-server maps a peer's request path to a file.
//
// The path comes from a hostile peer (":path", or "url" with a whole URL on
// SPDY/2).  Whatever it holds, an accepted path must name something inside
// the served root: a relative path of plain segments, none of them empty,
// "." or "..", no backslash, no NUL, and never an absolute path.  Also
// checked: percent decoding never yields a NUL and never grows the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_target.h"
#include "progs_util.h"

namespace {

void check(bool ok) {
  if (!ok) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view in(reinterpret_cast<const char *>(data), size);

  std::optional<std::string> decoded = progs::percent_decode(in);
  if (decoded) {
    check(decoded->size() <= in.size());
    check(decoded->find('\0') == std::string::npos);
  }

  std::optional<std::string> rel = progs::request_path_to_relative(in);
  if (rel) {
    const std::string &r = *rel;
    check(r.empty() || r[0] != '/');
    check(r.find('\0') == std::string::npos);
    check(r.find('\\') == std::string::npos);
    size_t start = 0;
    while (start <= r.size() && !r.empty()) {
      size_t slash = r.find('/', start);
      std::string_view seg(r.data() + start,
                           (slash == std::string::npos ? r.size() : slash) - start);
      check(!seg.empty() && seg != "." && seg != "..");
      if (slash == std::string::npos) {
        break;
      }
      start = slash + 1;
    }
  }
  return 0;
}
