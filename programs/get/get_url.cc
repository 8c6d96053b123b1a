// SPDX-License-Identifier: MIT
#include "get_url.h"

#include "progs_util.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace get {
namespace {

// Bytes no URL may hold literally (RFC 3986 allows none of them anywhere);
// users type them all the same, so they are encoded rather than refused.
bool needs_escape(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || strchr("\"<>\\^`{|}", c) != nullptr;
}

bool is_hex(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }

// Legal bytes are copied and the rest percent-encoded. A '%' followed by two hex digits passes
// unchanged, so input that is already encoded is not encoded twice: "a b%2" becomes "a%20b%252",
// while "a%20b" stays as it is.
std::string escape_illegal(const std::string &s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A '%' that starts no escape stands for itself.
    bool lone_percent = c == '%' && (i + 2 >= s.size() || !is_hex(s[i + 1]) ||
                                     !is_hex(s[i + 2]));
    if (!needs_escape(c) && !lone_percent) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char one[2] = {static_cast<char>(c), '\0'};
    char enc[8];  // three bytes per input byte, plus the terminator
    // The flags keep a space as %20 rather than '+' and leave line breaks unnormalised. The
    // returned pointer is the terminator's position, hence the length.
    const char *end = uriEscapeExA(one, one + 1, enc, URI_FALSE, URI_FALSE);
    out.append(enc, static_cast<size_t>(end - enc));
  }
  return out;
}

// An absent component and an empty one both give an empty string; where the difference matters,
// parse_url tests the range's first pointer instead.
std::string text(const UriTextRangeA &r) {
  return r.first != nullptr ? std::string(r.first, r.afterLast) : std::string();
}

// Frees the parse result on each return path of parse_url. Its ranges point into the parsed
// string, which must outlive them unchanged.
struct UriOwner {
  UriUriA uri;
  ~UriOwner() { uriFreeUriMembersA(&uri); }
};

}  // namespace

std::string Url::authority() const {
  bool v6 = host.find(':') != std::string::npos;
  std::string h = v6 ? "[" + host + "]" : host;
  bool default_port = (scheme == "https" && port == "443") ||
                      (scheme == "http" && port == "80");
  return default_port ? h : h + ":" + port;
}

bool parse_url(const std::string &input, Url *u, std::string *err) {
  std::string s = escape_illegal(input);
  UriOwner owner;
  const char *error_pos = nullptr;
  if (uriParseSingleUriA(&owner.uri, s.c_str(), &error_pos) != URI_SUCCESS) {
    size_t at = error_pos != nullptr ? static_cast<size_t>(error_pos - s.c_str()) : 0;
    *err = "not a valid URL (at character " + std::to_string(at + 1) + ")";
    return false;
  }
  const UriUriA &uri = owner.uri;
  u->scheme = text(uri.scheme);
  std::transform(u->scheme.begin(), u->scheme.end(), u->scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // A relative reference parses successfully, so it is turned away here: "example.com/x" has no
  // scheme, and "localhost:8080" reads as scheme "localhost" without a host.
  if (u->scheme.empty() || uri.hostText.first == nullptr) {
    *err = "not an absolute URL (http:// or https://)";
    return false;
  }
  if (u->scheme != "http" && u->scheme != "https") {
    *err = "unsupported scheme " + u->scheme;
    return false;
  }
  if (uri.userInfo.first != nullptr) {
    *err = "user information in URLs is not supported";
    return false;
  }
  u->host = text(uri.hostText);
  if (u->host.empty()) {
    *err = "no host";
    return false;
  }
  if (uri.hostData.ipFuture.first != nullptr) {
    *err = "unsupported address " + u->host;
    return false;
  }
  u->port = text(uri.portText);
  if (u->port.empty()) u->port = u->scheme == "https" ? "443" : "80";
  // Length and digits are checked before atoi, so it never sees a value that could overflow:
  // "123456" fails on length, "65536" on range.
  if (u->port.size() > 5 || std::any_of(u->port.begin(), u->port.end(),
                                        [](char c) { return c < '0' || c > '9'; }) ||
      atoi(u->port.c_str()) < 1 || atoi(u->port.c_str()) > 65535) {
    *err = "bad port " + u->port;
    return false;
  }
  // The path and query as written: everything after the authority up to
  // the fragment.
  const char *after = uri.portText.afterLast != nullptr ? uri.portText.afterLast
                                                        : uri.hostText.afterLast;
  // hostText leaves out the brackets of an IPv6 literal, so without a port the pointer stands on
  // ']'.
  if (after < s.c_str() + s.size() && *after == ']') ++after;
  const char *end = uri.fragment.first != nullptr ? uri.fragment.first - 1
                                                  : s.c_str() + s.size();
  u->path.assign(after, end);
  if (u->path.empty() || u->path[0] != '/') u->path = "/" + u->path;
  return true;
}

bool resolve_url(const std::string &base, const std::string &location, std::string *out,
                 std::string *err) {
  std::string b = escape_illegal(base), l = escape_illegal(location);
  UriOwner base_uri, ref_uri, abs_uri;
  const char *error_pos = nullptr;
  if (uriParseSingleUriA(&base_uri.uri, b.c_str(), &error_pos) != URI_SUCCESS) {
    *err = "the URL redirected from cannot be parsed";
    return false;
  }
  if (uriParseSingleUriA(&ref_uri.uri, l.c_str(), &error_pos) != URI_SUCCESS) {
    *err = "the location \"" + location + "\" is not a valid URL";
    return false;
  }
  if (uriAddBaseUriA(&abs_uri.uri, &ref_uri.uri, &base_uri.uri) != URI_SUCCESS) {
    *err = "the location \"" + location + "\" cannot be resolved";
    return false;
  }
  int chars = 0;
  if (uriToStringCharsRequiredA(&abs_uri.uri, &chars) != URI_SUCCESS) {
    *err = "the location \"" + location + "\" cannot be resolved";
    return false;
  }
  std::string text(static_cast<size_t>(chars) + 1, '\0');
  if (uriToStringA(text.data(), &abs_uri.uri, chars + 1, nullptr) != URI_SUCCESS) {
    *err = "the location \"" + location + "\" cannot be resolved";
    return false;
  }
  text.resize(strlen(text.c_str()));
  *out = text;
  return true;
}

bool same_origin(const Url &a, const Url &b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string remote_name(const Url &url) {
  // The query goes first because it may hold a '/': "/a/b.txt?x=/y" gives "b.txt".
  std::string path = url.path.substr(0, url.path.find('?'));
  std::string base = path.substr(path.rfind('/') + 1);
  if (base.empty() || base == "." || base == "..") return "index.html";
  std::optional<std::string> dec = progs::percent_decode(base);
  // The decoded name is taken only if it is still one plain path segment: "%2e%2e" and "a%2Fb"
  // keep their encoded spelling, so neither can lead to another directory.
  if (dec && !dec->empty() && dec->find('/') == std::string::npos && *dec != "." &&
      *dec != "..") {
    base = *dec;
  }
  // This has to follow the decoding, which can bring control characters back: "a%0Ab" becomes
  // "a_b". Bytes from 0x80 up are kept.
  for (char &c : base) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) c = '_';
  }
  return base;
}

}  // namespace get
