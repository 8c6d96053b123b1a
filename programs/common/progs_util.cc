// SPDX-License-Identifier: MIT
#include "progs_util.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <strings.h>

namespace progs {

// Small conversions between protocol values, header arrays, request paths, times and sizes and the
// text that stands for them. The name lookups return static strings and fall back to a fixed word
// for values they don't know. HeaderList keeps the header strings and rebuilds a pointer array
// over them when nv() is called. Request paths go through request_path_to_relative, which strips
// URL parts, decodes with percent_decode and then checks each segment. The only state kept between
// calls outside HeaderList is the per-thread date text in http_date.
const char *proto_name(uint16_t version) {
  switch (version) {
    case QUILEX_PROTO_SPDY3_1: return "spdy/3.1";
    case QUILEX_PROTO_SPDY3: return "spdy/3";
    case QUILEX_PROTO_SPDY2: return "spdy/2";
    default: return "unknown";
  }
}

// Matching is exact and case-sensitive, so "SPDY/3" gives 0.
uint16_t parse_proto(std::string_view name) {
  if (name == "spdy/3.1" || name == "3.1") return QUILEX_PROTO_SPDY3_1;
  if (name == "spdy/3" || name == "3") return QUILEX_PROTO_SPDY3;
  if (name == "spdy/2" || name == "2") return QUILEX_PROTO_SPDY2;
  return 0;
}

const char *frame_type_name(int type) {
  // A null from the library is replaced here, so the result can go straight to a %s.
  const char *name = quilex_frame_type_name(type);
  return name ? name : "UNKNOWN";
}

const char *rst_status_name(uint32_t status) {
  // Indexed by the status value, so the order of the entries matters: 5 gives "CANCEL", and 12,
  // one past the end, gives "UNKNOWN".
  static const char *const names[] = {
      "OK",           "PROTOCOL_ERROR",     "INVALID_STREAM",
      "REFUSED_STREAM", "UNSUPPORTED_VERSION", "CANCEL",
      "INTERNAL_ERROR", "FLOW_CONTROL_ERROR", "STREAM_IN_USE",
      "STREAM_ALREADY_CLOSED", "INVALID_CREDENTIALS", "FRAME_TOO_LARGE"};
  return status < sizeof names / sizeof names[0] ? names[status] : "UNKNOWN";
}

const char *goaway_status_name(uint32_t status) {
  switch (status) {
    case QUILEX_GOAWAY_OK: return "OK";
    case QUILEX_GOAWAY_PROTOCOL_ERROR: return "PROTOCOL_ERROR";
    case QUILEX_GOAWAY_INTERNAL_ERROR: return "INTERNAL_ERROR";
    default: return "UNKNOWN";
  }
}

const char *settings_id_name(int32_t id) {
  switch (id) {
    case QUILEX_SETTINGS_UPLOAD_BANDWIDTH: return "UPLOAD_BANDWIDTH";
    case QUILEX_SETTINGS_DOWNLOAD_BANDWIDTH: return "DOWNLOAD_BANDWIDTH";
    case QUILEX_SETTINGS_ROUND_TRIP_TIME: return "ROUND_TRIP_TIME";
    case QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS: return "MAX_CONCURRENT_STREAMS";
    case QUILEX_SETTINGS_CURRENT_CWND: return "CURRENT_CWND";
    case QUILEX_SETTINGS_DOWNLOAD_RETRANS_RATE: return "DOWNLOAD_RETRANS_RATE";
    case QUILEX_SETTINGS_INITIAL_WINDOW_SIZE: return "INITIAL_WINDOW_SIZE";
    case QUILEX_SETTINGS_CLIENT_CERTIFICATE_VECTOR_SIZE:
      return "CLIENT_CERTIFICATE_VECTOR_SIZE";
    default: return "UNKNOWN";
  }
}

std::optional<std::string_view> nv_find(char **nv, std::string_view name) {
  if (nv == nullptr) return std::nullopt;
  // Names sit at even indexes with their values right after. Testing both pointers also stops at a
  // name that has no value. The first match wins, and the result points into nv rather than
  // copying.
  for (size_t i = 0; nv[i] != nullptr && nv[i + 1] != nullptr; i += 2) {
    if (name == nv[i]) return std::string_view(nv[i + 1]);
  }
  return std::nullopt;
}

void HeaderList::add(std::string name, std::string value) {
  headers_.emplace_back(std::move(name), std::move(value));
}

// The new field goes to the end of the list, not to the place of the one it replaces.
void HeaderList::set(std::string_view name, std::string value) {
  remove(name);
  add(std::string(name), std::move(value));
}

void HeaderList::remove(std::string_view name) {
  std::erase_if(headers_, [&](const auto &h) {
    // The sizes are compared first: strncasecmp over name.size() characters alone would also match
    // longer names that merely begin with name.
    return h.first.size() == name.size() &&
           strncasecmp(h.first.data(), name.data(), name.size()) == 0;
  });
}

bool HeaderList::has(std::string_view name) const {
  return std::any_of(headers_.begin(), headers_.end(), [&](const auto &h) {
    return h.first.size() == name.size() &&
           strncasecmp(h.first.data(), name.data(), name.size()) == 0;
  });
}

// Rebuilt on each call, because adding or removing a field can move the strings the old pointers
// refer to. Two fields give five entries: name, value, name, value, null.
const char **HeaderList::nv() {
  ptrs_.clear();
  ptrs_.reserve(headers_.size() * 2 + 1);
  for (const auto &h : headers_) {
    ptrs_.push_back(h.first.c_str());
    ptrs_.push_back(h.second.c_str());
  }
  ptrs_.push_back(nullptr);
  return ptrs_.data();
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      if (s[i] == '\0') return std::nullopt;
      out.push_back(s[i]);
      continue;
    }
    // Both digits must lie inside s: for "%41" at i = 0 the last index is 2, below the size of 3,
    // so it passes.
    if (i + 2 >= s.size()) return std::nullopt;  // "%" or "%a" at the end
    int hi = hex_digit(s[i + 1]);
    int lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char c = static_cast<char>(hi * 16 + lo);
    // A decoded NUL would cut the string short wherever it is later used as a C string.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
    // Skips the two digits; the loop's own increment steps past the '%'.
    i += 2;
  }
  return out;
}

std::optional<std::string> request_path_to_relative(std::string_view path) {
  // SPDY/2 clients may send the full URL in "url"; keep only its path.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (path.size() >= scheme.size() &&
        strncasecmp(path.data(), scheme.data(), scheme.size()) == 0) {
      path.remove_prefix(scheme.size());
      size_t slash = path.find('/');
      // A URL with only a host means the root, which is the empty string and not nullopt.
      if (slash == std::string_view::npos) return std::string();
      path.remove_prefix(slash);
      break;
    }
  }
  // Cut before decoding, so an escaped "%3f" stays part of the file name instead of starting a
  // query.
  size_t end = path.find_first_of("?#");
  if (end != std::string_view::npos) path = path.substr(0, end);
  if (path.empty() || path[0] != '/') return std::nullopt;

  // Decode first, then split: "%2e%2e" and "%2f" must be judged as what
  // they mean, not as what they look like.
  std::optional<std::string> decoded = percent_decode(path);
  if (!decoded) return std::nullopt;
  std::string rel;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view()
                                           : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    // ".." is refused outright, not resolved, so "/a/../b" fails even though it would stay inside
    // the root.
    if (seg == ".." || seg.find('\\') != std::string_view::npos) {
      return std::nullopt;
    }
    if (!rel.empty()) rel.push_back('/');
    rel.append(seg);
  }
  return rel;
}

const char *content_type_for(std::string_view filename) {
  static const struct {
    const char *ext;
    const char *type;
  } table[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".pdf", "application/pdf"},
      {".wasm", "application/wasm"},
      {".gz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".zip", "application/zip"},
      {".mp4", "video/mp4"},
      {".mp3", "audio/mpeg"},
      {".woff2", "font/woff2"},
  };
  // Only the last path component counts, so a dot in a directory name is not taken for an
  // extension.
  size_t slash = filename.rfind('/');
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  size_t dot = filename.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".gz" falls through to the default, while
  // "a.tar.gz" is looked up as ".gz".
  if (dot != std::string_view::npos && dot != 0) {
    std::string_view ext = filename.substr(dot);
    for (const auto &e : table) {
      if (ext.size() == strlen(e.ext) &&
          strncasecmp(ext.data(), e.ext, ext.size()) == 0) {
        return e.type;
      }
    }
  }
  return "application/octet-stream";
}

std::string http_date(time_t t) {
  // The same time comes again and again (a file's Last-Modified on every
  // request for it): its text is kept for the next call.
  thread_local time_t last = -1;
  // One buffer per thread, so threads need no lock; text must always be rewritten together with
  // last.
  thread_local char text[64];
  if (t != last) {
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = t;
  }
  return text;
}

std::string human_bytes(double bytes) {
  static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t u = 0;
  // Stops at the last unit, so larger values stay in TiB. 1536 is divided once and prints as "1.5
  // KiB".
  while (bytes >= 1024 && u + 1 < sizeof units / sizeof units[0]) {
    bytes /= 1024;
    ++u;
  }
  char buf[32];
  if (u == 0) {
    snprintf(buf, sizeof buf, "%.0f %s", bytes, units[u]);
  } else {
    snprintf(buf, sizeof buf, "%.1f %s", bytes, units[u]);
  }
  return buf;
}

double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct timeval to_timeval(double seconds) {
  // Written as a negation so that NaN, which fails every comparison, also becomes 0.
  if (!(seconds > 0)) seconds = 0;
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(seconds);
  // The fraction left after the whole seconds: 1.25 gives 1 second and 250000 microseconds.
  tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
  return tv;
}

std::string hex(const unsigned char *data, size_t len) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    // High four bits first, so 0x2f becomes "2f".
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

std::string numeric_endpoint(const sockaddr *addr, socklen_t len) {
  char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
  if (len > 0) {
    // The numeric flags avoid name lookups, which could block.
    getnameinfo(addr, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV);
  }
  return std::string(host) + ":" + serv;
}

}  // namespace progs
