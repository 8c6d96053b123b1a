// SPDX-License-Identifier: MIT
// Small helpers shared by quilex-server and quilex-get: names of protocol
// values, header-array access, path and URL handling, formatting.
#ifndef QUILEX_PROGS_UTIL_H
#define QUILEX_PROGS_UTIL_H

#include <quilex/quilex.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include <sys/socket.h>
#include <sys/time.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace progs {

// "spdy/3.1", "spdy/3", "spdy/2" for the session versions 4, 3 and 2.
const char *proto_name(uint16_t version);
// The session version of "spdy/3.1", "spdy/3" or "spdy/2" (also accepted:
// "3.1", "3", "2"); 0 for anything else.
uint16_t parse_proto(std::string_view name);

const char *frame_type_name(int type);
const char *rst_status_name(uint32_t status);
const char *goaway_status_name(uint32_t status);
const char *settings_id_name(int32_t id);

// The value of header `name` in a library header array (names are lower
// case there), or nullopt.  Several values are NUL-joined in one string; the
// view covers all of them.
std::optional<std::string_view> nv_find(char **nv, std::string_view name);

// Owns the strings of a header array handed to the submission calls.
class HeaderList {
 public:
  void add(std::string name, std::string value);
  // Room for n more headers.
  void reserve(size_t n) { headers_.reserve(headers_.size() + n); }
  // Replaces every header of that name (case-insensitively) or adds it.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  bool has(std::string_view name) const;
  // A NULL-terminated array valid until the list changes or dies.
  const char **nv();
  // The fields in order, as (name, value).
  const std::vector<std::pair<std::string, std::string>> &fields() const { return headers_; }

 private:
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<const char *> ptrs_;
};

// Decodes %XX escapes.  nullopt for a malformed escape or an escaped NUL.
std::optional<std::string> percent_decode(std::string_view s);

// Maps a request path (":path", possibly an absolute URL on SPDY/2, with an
// optional query) to a path relative to the served root made of plain
// segments.  nullopt when the request path can never name a file inside the
// root: it does not start with '/', holds a malformed escape or a NUL, or
// has a ".." segment (before or after decoding).
std::optional<std::string> request_path_to_relative(std::string_view path);

// The content type of a file name by its extension.
const char *content_type_for(std::string_view filename);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(time_t t);
// "12.3 MiB".
std::string human_bytes(double bytes);
// Seconds since an arbitrary fixed point, monotonic.
double now_seconds();
// A duration in seconds (at least 0) as a struct timeval for libevent.
struct timeval to_timeval(double seconds);

// "address:port" with both numeric ("192.0.2.1:443", "::1:443"), as the
// access log names a peer; "?:?" for an address that cannot be shown.
std::string numeric_endpoint(const sockaddr *addr, socklen_t len);

// Adds n to a counter that only one thread writes while others may read it:
// a relaxed load and store, no locked read-modify-write on the hot path.
inline void bump(std::atomic<uint64_t> &c, uint64_t n = 1) {
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Lower-case hex of bytes.
std::string hex(const unsigned char *data, size_t len);

}  // namespace progs

#endif  // QUILEX_PROGS_UTIL_H
