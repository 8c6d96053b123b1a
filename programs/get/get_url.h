// SPDX-License-Identifier: MIT
// URLs as quilex-get takes them: parsed by liburiparser after the bytes a
// URL may not hold (spaces, controls, non-ASCII, a few ASCII marks) are
// percent-encoded, and the file name -O derives from one.
#ifndef QUILEX_GET_URL_H
#define QUILEX_GET_URL_H

#include <string>

namespace get {

struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets for IPv6
  std::string port;    // always set (the scheme's default when absent)
  std::string path;    // "/..." with the query, without the fragment
  // "host:port", the port left out when it is the scheme's default.
  std::string authority() const;
};

// false with *err set for a URL that is not an absolute http(s) URL with a
// host, or that carries user information.  The path is sent as written
// (encoded where it must be, never normalised: a client must not hide "..";
// coping with it is the server's job).
bool parse_url(const std::string &text, Url *url, std::string *err);

// The absolute URL a Location names, relative to base (RFC 3986 section 5:
// "/x", "x", "../x", "//host/x", "?q" and absolute URLs).  false with *err
// set when either cannot be parsed.
bool resolve_url(const std::string &base, const std::string &location, std::string *out,
                 std::string *err);

// Whether two URLs name the same origin (scheme, host and port).
bool same_origin(const Url &a, const Url &b);

// The file name for -O: the last path segment, percent-decoded when that
// gives a plain name, "index.html" when there is none.  Control characters
// are replaced by '_' so that no name can hold a newline or an escape.
std::string remote_name(const Url &url);

}  // namespace get

#endif  // QUILEX_GET_URL_H
