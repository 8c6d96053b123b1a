// SPDX-License-Identifier: MIT
#include "proxy_headers.h"

#include "progs_http1.h"

#include <http_parser.h>

#include <algorithm>
#include <charconv>
#include <strings.h>

namespace proxy {

namespace {

// The names are stored in lower case, but lookups go through name_equal(), so a header matches in
// whatever case the peer sent it. A name added here must also have its length accepted by
// hop_by_hop_length().
constexpr std::string_view kHopByHop[] = {
    "connection", "keep-alive", "proxy-connection", "transfer-encoding",
    "upgrade",    "te",         "trailer",
};
// A cheap filter for HopByHop::contains(): "te" has 2 characters, "upgrade" and "trailer" 7,
// "connection" and "keep-alive" 10, "proxy-connection" 16 and "transfer-encoding" 17. A name of
// another length cannot be in the fixed table, so the string comparisons are skipped for it.
constexpr bool hop_by_hop_length(size_t n) {
  return n == 2 || n == 7 || n == 10 || n == 16 || n == 17;
}
constexpr bool hop_by_hop_lengths_listed() {
  for (std::string_view h : kHopByHop) {
    if (!hop_by_hop_length(h.size())) return false;
  }
  return true;
}
// Ties the table to the length filter at build time. Without it, a new name of, say, 8 characters
// would compile and yet be forwarded, because contains() would not look at the table for it.
static_assert(hop_by_hop_lengths_listed(), "HopByHop::contains skips this name's length");

// ASCII only (the C library's tolower asks the locale, per byte).
std::string lower(std::string_view s) {
  std::string out(s);
  for (char &ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

// Strips spaces and tabs only, the whitespace HTTP allows around a field value. The result is a
// view into the caller's string, so it must not outlive that string.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

using progs::is_token;

// A value that cannot end its header line early: CR or LF in it would let
// a client write headers (or a second request) of its own choosing.
bool is_field_value(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Characters a request-target may hold on the request line.
bool is_target(std::string_view s) {
  if (s.empty()) return false;
  // The loop variable is unsigned so that bytes from 0x80 up compare as large values and pass. As
  // a signed char they would be negative and fall under the 0x20 test. Space is refused because it
  // would split the request line into more than three parts.
  for (unsigned char ch : s) {
    if (ch <= 0x20 || ch == 0x7f) return false;
  }
  return true;
}

// Reduces an absolute http(s) URL to origin-form; an origin-form target
// (or "*") is returned as it is.  nullopt for anything else.
std::optional<std::string> origin_form(std::string_view target) {
  // This check runs first, so both the targets returned unchanged and the pieces later cut out of
  // a URL are free of spaces and control bytes.
  if (!is_target(target)) return std::nullopt;
  if (target.front() == '/' || target == "*") return std::string(target);
  http_parser_url u;
  http_parser_url_init(&u);
  if (http_parser_parse_url(target.data(), target.size(), 0, &u) != 0 ||
      !(u.field_set & (1 << UF_SCHEMA))) {
    return std::nullopt;
  }
  std::string scheme = lower(target.substr(u.field_data[UF_SCHEMA].off,
                                           u.field_data[UF_SCHEMA].len));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string out = "/";
  if (u.field_set & (1 << UF_PATH)) {
    out = std::string(target.substr(u.field_data[UF_PATH].off, u.field_data[UF_PATH].len));
  }
  if (u.field_set & (1 << UF_QUERY)) {
    out += '?';
    out += target.substr(u.field_data[UF_QUERY].off, u.field_data[UF_QUERY].len);
  }
  return out;
}

bool parse_length(std::string_view s, uint64_t *out) {
  s = trim(s);
  if (s.empty()) return false;
  // from_chars takes no sign and reports overflow through ec, so "-1", "+5" and a number above 64
  // bits are refused. The end check refuses trailing text: "12a" parses as 12 but stops one
  // character early.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Always returns false, so a bool function can report and leave in one statement. Functions that
// return an optional call it for the message and then return nullopt themselves. A null error
// pointer is allowed.
bool fail(std::string *error, const char *why) {
  if (error != nullptr) *error = why;
  return false;
}

// Headers this proxy writes itself, or that mean something only between
// the client and this proxy.
bool replaced_by_proxy(std::string_view lname) {
  return lname == "host" || lname == "content-length" || lname == "expect" ||
         lname == "x-forwarded-for" || lname == "x-forwarded-proto";
}

// Copies the end-to-end headers of a front end request and settles its
// body framing; shared by both front ends.
bool finish_request(BackendRequest &req, const FieldList &headers, bool has_body,
                    bool chunked, std::string *error) {
  // Built before the loop because a Connection header may come after the fields it names. It has
  // to see the whole list before the first field is judged.
  HopByHop hop(headers);
  req.headers.reserve(headers.size());
  std::optional<uint64_t> length;
  for (const auto &[name, value] : headers) {
    // Names and values are checked before any filtering, so even a field that would be dropped
    // makes the request fail when it is malformed. backend_request_head() relies on this, as it
    // writes the fields out unescaped.
    if (!is_token(name)) return fail(error, "bad header name");
    if (!is_field_value(value)) return fail(error, "bad header value");
    std::string lname = lower(name);
    if (lname == "content-length") {
      uint64_t n;
      if (!parse_length(value, &n)) return fail(error, "bad content-length");
      // Repeated lengths are accepted when they agree as numbers, so "5" and "05" pass while "5"
      // and "6" fail. Either way the field itself is not copied: the head builder writes a single
      // one from content_length.
      if (length && *length != n) return fail(error, "conflicting content-length");
      length = n;
      continue;
    }
    // Handled ahead of the hop-by-hop test, so a client cannot have the earlier proxies' addresses
    // removed by naming this field in Connection. The name is stored in lower case because
    // backend_request_head() looks for it with an exact comparison.
    if (lname == "x-forwarded-for") {
      req.headers.emplace_back(std::move(lname), std::string(trim(value)));
      continue;
    }
    if (hop.contains(lname) || replaced_by_proxy(lname)) continue;
    req.headers.emplace_back(name, value);
  }
  // The front end's has_body decides first, so a length declared without a body is ignored. A
  // known length is kept only if no transfer coding was present. With both, or with neither, the
  // body goes out chunked, and the backend never sees two framings that could disagree.
  if (!has_body) {
    req.framing = BodyFraming::kNone;
  } else if (length && !chunked) {
    req.framing = BodyFraming::kContentLength;
    req.content_length = *length;
  } else {
    req.framing = BodyFraming::kChunked;
  }
  return true;
}

}  // namespace

bool name_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Collects the extra names listed in every Connection header: "keep-alive, X-Foo" adds only X-Foo,
// as keep-alive is in the fixed table already. The stored names are views into the header values,
// so the list must stay alive and those values unchanged while this object is in use.
HopByHop::HopByHop(const FieldList &headers) {
  for (const auto &[name, value] : headers) {
    if (!name_equal(name, "connection")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view token = trim(rest.substr(0, comma));
      bool listed = std::any_of(std::begin(kHopByHop), std::end(kHopByHop),
                                [&](std::string_view h) { return name_equal(h, token); });
      if (!token.empty() && !listed) named_.push_back(token);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
}

bool HopByHop::contains(std::string_view name) const {
  // Most names have a length no fixed one has.
  if (hop_by_hop_length(name.size())) {
    for (std::string_view h : kHopByHop) {
      if (name_equal(h, name)) return true;
    }
  }
  for (std::string_view h : named_) {
    if (name_equal(h, name)) return true;
  }
  return false;
}

std::optional<BackendRequest> request_from_http1(std::string_view method,
                                                 std::string_view target,
                                                 const FieldList &headers,
                                                 bool has_body,
                                                 std::string *error) {
  return request_from_front(method, target, std::string_view(), headers, has_body, error);
}

// Checks run from the request line to the host to the fields, and the first problem found is the
// one reported. On success the method, target, host and copied headers can be written to the
// backend as they are.
std::optional<BackendRequest> request_from_front(std::string_view method,
                                                 std::string_view target,
                                                 std::string_view authority,
                                                 const FieldList &headers,
                                                 bool has_body,
                                                 std::string *error) {
  BackendRequest req;
  req.method = method;
  if (!is_token(req.method)) {
    fail(error, "bad method");
    return std::nullopt;
  }
  std::optional<std::string> t = origin_form(target);
  // "*" addresses the server as a whole and is valid only with OPTIONS; with GET, for instance, it
  // is refused.
  if (!t || (*t == "*" && req.method != "OPTIONS")) {
    fail(error, "bad request target");
    return std::nullopt;
  }
  req.target = std::move(*t);
  bool chunked = false;
  // Counts every source of a host: the separate authority and each Host header. Two are refused
  // even when they are equal, so there is no question of which one the backend should believe.
  // None is accepted, and host then stays empty for backend_request_head() to fill from its
  // default.
  int hosts = 0;
  if (!authority.empty()) {
    ++hosts;
    req.host = trim(authority);
  }
  for (const auto &[name, value] : headers) {
    if (name_equal(name, "host")) {
      ++hosts;
      req.host = trim(value);
    } else if (name_equal(name, "transfer-encoding")) {
      chunked = true;  // the front end parser has removed the coding already
    }
  }
  // Leading and trailing blanks are already trimmed, so a space found here lies inside the value,
  // as in "a b".
  if (hosts > 1 || !is_field_value(req.host) || req.host.find(' ') != std::string::npos) {
    fail(error, "bad host");
    return std::nullopt;
  }
  req.head = req.method == "HEAD";
  if (!finish_request(req, headers, has_body, chunked, error)) return std::nullopt;
  return req;
}

// Writes the request line, Host, the copied fields, the forwarding fields and the framing, then
// the blank line. Nothing is escaped or checked here, so req must come from request_from_front()
// or request_from_http1().
std::string backend_request_head(const BackendRequest &req, const ForwardedFor &fwd,
                                 std::string_view default_host) {
  std::string out;
  out.reserve(256);
  out += req.method;
  out += ' ';
  out += req.target;
  out += " HTTP/1.1\r\nHost: ";
  out += req.host.empty() ? default_host : std::string_view(req.host);
  out += "\r\n";
  bool forwarded = false;  // the request came through proxies already
  for (const auto &[name, value] : req.headers) {
    if (name == "x-forwarded-for") {
      // Existing X-Forwarded-For fields are held back here and joined into one line below. With
      // fields "A", an empty one and "B" from client C, the backend gets "A, B, C"; the empty
      // value is skipped so that it leaves no stray comma.
      forwarded = forwarded || !value.empty();
      continue;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  // The earlier proxies' addresses in order, then the client's.
  out += "X-Forwarded-For: ";
  if (forwarded) {
    for (const auto &[name, value] : req.headers) {
      if (name != "x-forwarded-for" || value.empty()) continue;
      out += value;
      out += ", ";
    }
  }
  out += fwd.client_address;
  out += "\r\nX-Forwarded-Proto: ";
  out += fwd.proto;
  out += "\r\n";
  switch (req.framing) {
    case BodyFraming::kNone:
      // A body-less request with a method that normally carries one says so,
      // so the backend does not wait for a body or refuse with 411.
      if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
        out += "Content-Length: 0\r\n";
      }
      break;
    case BodyFraming::kContentLength:
      // The only framing line in the head, since finish_request() removed the client's own
      // Content-Length and Transfer-Encoding.
      out += "Content-Length: " + std::to_string(req.content_length) + "\r\n";
      break;
    case BodyFraming::kChunked:
      out += "Transfer-Encoding: chunked\r\n";
      break;
  }
  out += "\r\n";
  return out;
}

// Returns nullptr for a head that can be passed on, otherwise a static string without spaces. The
// proxy handler keeps the pointer and puts the text into its log note as one word.
const char *response_head_problem(const BackendResponseHead &head) {
  if (!progs::is_field_text(head.reason)) return "control-byte-in-reason";
  for (const auto &[name, value] : head.headers) {
    if (!is_token(name)) return "bad-header-name";
    if (!progs::is_field_text(value)) return "control-byte-in-header";
  }
  return nullptr;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

FieldList spdy_response_headers(const BackendResponseHead &head) {
  FieldList out;
  out.reserve(head.headers.size() + 2);
  std::string status = std::to_string(head.status);
  // The backend's own reason wins over the standard one. If both are empty, as for status 299
  // without a reason, the field holds just the number with no trailing space.
  std::string_view reason = head.reason.empty() ? reason_phrase(head.status)
                                                : std::string_view(head.reason);
  if (!reason.empty()) {
    status += ' ';
    status += reason;
  }
  out.emplace_back(":status", std::move(status));
  out.emplace_back(":version", "HTTP/" + std::to_string(head.http_major) + "." +
                                   std::to_string(head.http_minor));
  HopByHop hop(head.headers);
  for (const auto &[name, value] : head.headers) {
    if (hop.contains(name) || name_equal(name, "x-associated-content")) continue;
    // SPDY requires header names in lower case, while an HTTP/1.1 backend may send any case.
    out.emplace_back(lower(name), std::string(trim(value)));
  }
  return out;
}

// Moves the fields out instead of copying them, so head.headers is no longer usable afterwards,
// though head.status still is. push_paths() has to run before this, because it reads Link and
// X-Associated-Content from the same list.
void take_response_fields(BackendResponseHead &head, progs::HeaderList *out) {
  // Room for the fields and the few a front end adds (status, date...).
  out->reserve(head.headers.size() + 4);
  HopByHop hop(head.headers);
  for (auto &[name, value] : head.headers) {
    // The hop object holds views into the Connection values. Those stay valid during the moves
    // because "connection" is itself in the fixed table, so that field is skipped here and its
    // value is not moved away.
    if (hop.contains(name) || name_equal(name, "x-associated-content")) continue;
    out->add(std::move(name), std::move(value));
  }
}

namespace {

// Splits a header value at commas that are not inside <...> or "...".
std::vector<std::string_view> split_list(std::string_view v) {
  std::vector<std::string_view> parts;
  bool quoted = false, bracket = false;
  size_t start = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    char ch = v[i];
    if (quoted) {
      // A backslash inside quotes also skips the next character, so an escaped quote does not end
      // the string and a comma after it does not split the value.
      if (ch == '\\') ++i;
      else if (ch == '"') quoted = false;
    } else if (bracket) {
      if (ch == '>') bracket = false;
    } else if (ch == '"') {
      quoted = true;
    } else if (ch == '<') {
      bracket = true;
    } else if (ch == ',') {
      parts.push_back(trim(v.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The last part has no comma after it and is added here. An empty value therefore gives one
  // empty part, and an unclosed quote or bracket makes the rest of the value a single part;
  // callers must cope with both.
  parts.push_back(trim(v.substr(start)));
  return parts;
}

std::string_view unquote(std::string_view s) {
  s = trim(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

// Resolves a URI reference to a path on the request's origin, or nullopt
// when it names another origin (or is not a usable reference at all).
std::optional<std::string> same_origin_path(std::string_view ref, std::string_view scheme,
                                            std::string_view authority,
                                            std::string_view request_path) {
  if (ref.empty() || !is_target(ref)) return std::nullopt;
  // Must come before the test for a leading slash, or "//other/x" would pass as a local path
  // although it names another host.
  if (ref.starts_with("//")) return std::nullopt;  // network-path reference
  if (ref.front() == '/') return std::string(ref);
  size_t colon = ref.find(':');
  size_t slash = ref.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    // An absolute URL: same scheme and authority, or not ours to push.
    http_parser_url u;
    http_parser_url_init(&u);
    if (http_parser_parse_url(ref.data(), ref.size(), 0, &u) != 0 ||
        !(u.field_set & (1 << UF_SCHEMA)) || !(u.field_set & (1 << UF_HOST))) {
      return std::nullopt;
    }
    std::string_view s = ref.substr(u.field_data[UF_SCHEMA].off, u.field_data[UF_SCHEMA].len);
    size_t host_start = u.field_data[UF_HOST].off;
    size_t host_end = (u.field_set & (1 << UF_PORT))
                          ? u.field_data[UF_PORT].off + u.field_data[UF_PORT].len
                          : host_start + u.field_data[UF_HOST].len;
    // A bracketed IPv6 host: the brackets belong to the authority.
    if (host_start > 0 && ref[host_start - 1] == '[') {
      --host_start;
      if (!(u.field_set & (1 << UF_PORT))) ++host_end;
    }
    std::string_view a = ref.substr(host_start, host_end - host_start);
    // The authority is compared as text, ignoring case, so "h:80" does not match "h" even under
    // http. Such a reference is simply not offered for push.
    if (!name_equal(s, scheme) || !name_equal(a, authority)) return std::nullopt;
    std::string out = "/";
    if (u.field_set & (1 << UF_PATH)) {
      out = std::string(ref.substr(u.field_data[UF_PATH].off, u.field_data[UF_PATH].len));
    }
    if (u.field_set & (1 << UF_QUERY)) {
      out += '?';
      out += ref.substr(u.field_data[UF_QUERY].off, u.field_data[UF_QUERY].len);
    }
    return out;
  }
  // A relative path: beside the request's own path.
  std::string_view base = request_path.substr(0, request_path.find('?'));
  // The query was cut off first, so a slash inside it is not taken for a directory. For the
  // request "/a/b.html?x=/y", the reference "c.css" gives "/a/c.css". A request path without a
  // slash, such as "*", falls back to "/".
  size_t last = base.rfind('/');
  std::string out(last == std::string_view::npos ? std::string_view("/") : base.substr(0, last + 1));
  out += ref;
  return out;
}

// Whether a Link value's parameters hold rel=preload and not nopush.
bool link_wants_push(std::string_view params) {
  bool preload = false;
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    size_t eq = p.find('=');
    std::string_view key = trim(p.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? std::string_view()
                                                          : unquote(p.substr(eq + 1));
    // Ends the search at once, so nopush wins whether it stands before or after rel=preload.
    if (name_equal(key, "nopush")) return false;
    if (!name_equal(key, "rel")) continue;
    // rel holds a space-separated list of relation types.
    while (!value.empty()) {
      size_t sp = value.find(' ');
      // Compares whole words, so rel="preload stylesheet" matches but rel="preloaded" does not.
      if (name_equal(value.substr(0, sp), "preload")) preload = true;
      value = sp == std::string_view::npos ? std::string_view() : value.substr(sp + 1);
    }
  }
  return preload;
}

}  // namespace

// Gathers the paths in header order. Each is resolved by same_origin_path(), and those on another
// origin or unusable are left out without failing the response.
std::vector<std::string> push_paths(const FieldList &headers, std::string_view scheme,
                                    std::string_view authority,
                                    std::string_view request_path) {
  std::vector<std::string> out;
  auto add = [&](std::optional<std::string> p) {
    // Drops a repeated path, and the request's own path, so that a page naming itself does not
    // cause itself to be pushed.
    if (p && *p != request_path && std::find(out.begin(), out.end(), *p) == out.end()) {
      out.push_back(std::move(*p));
    }
  };
  for (const auto &[name, value] : headers) {
    if (name_equal(name, "link")) {
      for (std::string_view link : split_list(value)) {
        if (link.empty() || link.front() != '<') continue;
        size_t close = link.find('>');
        if (close == std::string_view::npos) continue;
        if (!link_wants_push(link.substr(close + 1))) continue;
        // The URL lies between the brackets: in "</a.css>; rel=preload" the closing one is at
        // index 7, so 6 characters are taken from index 1, giving "/a.css".
        add(same_origin_path(trim(link.substr(1, close - 1)), scheme, authority, request_path));
      }
    } else if (name_equal(name, "x-associated-content")) {
      // "URL" or "URL":priority, comma-separated; the quotes may be left out.
      for (std::string_view item : split_list(value)) {
        std::string_view url = item;
        if (!url.empty() && url.front() == '"') {
          // Takes only what stands between the quotes, so in "/a.js":3 the priority falls away. An
          // item whose quote is never closed is skipped.
          size_t endq = url.find('"', 1);
          if (endq == std::string_view::npos) continue;
          url = url.substr(1, endq - 1);
        } else {
          // Unquoted: a trailing ":digits" is a priority, not part of the URL.
          size_t colon = url.rfind(':');
          // The digits are cut only when a slash comes before the colon: "/a.js:3" becomes
          // "/a.js", while "name:80" is left whole. A colon with nothing after it is not taken as
          // a priority either.
          if (colon != std::string_view::npos && colon + 1 < url.size() &&
              std::all_of(url.begin() + static_cast<std::ptrdiff_t>(colon) + 1, url.end(),
                          [](char ch) { return ch >= '0' && ch <= '9'; }) &&
              url.substr(0, colon).find('/') != std::string_view::npos) {
            url = url.substr(0, colon);
          }
        }
        add(same_origin_path(trim(url), scheme, authority, request_path));
      }
    }
  }
  return out;
}

}  // namespace proxy
