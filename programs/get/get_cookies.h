// SPDX-License-Identifier: MIT
// Cookies (-b, -c), as curl's cookie engine keeps them: set-cookie from the
// responses, a cookie file in curl's Netscape format read and written, and
// the cookie header for each request (domain, path, secure and expiry
// matched).
#ifndef QUILEX_GET_COOKIES_H
#define QUILEX_GET_COOKIES_H

#include "get_url.h"

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace get {

struct Cookie {
  std::string domain;       // lower case, without a leading dot
  bool subdomains = false;  // the domain's subdomains match too
  std::string path = "/";
  bool secure = false;      // only over https
  long long expires = 0;    // seconds since 1970; 0: until the run ends
  std::string name, value;
  bool http_only = false;
};

class CookieJar {
 public:
  // Reads a cookie file: lines of domain, include-subdomains flag, path,
  // secure flag, expiry, name and value, tab-separated; "#HttpOnly_" before
  // the domain marks an HttpOnly cookie, other lines starting with '#' are
  // comments.  A missing file is no error (curl reads none either).
  // false when the file cannot be read.
  bool load(const std::string &path);
  // A set-cookie field of a response to url.
  void set(const Url &url, std::string_view field, time_t now);
  // The cookie field for a request to url: "name=value; ..." or empty.
  std::string header_for(const Url &url, time_t now) const;
  // Writes every cookie that has not expired as curl does (its header,
  // then one line each).  false with errno set on failure.
  bool save(const std::string &path, time_t now) const;
  const std::vector<Cookie> &cookies() const { return cookies_; }

 private:
  void store(Cookie c, time_t now);
  std::vector<Cookie> cookies_;  // oldest first
};

}  // namespace get

#endif  // QUILEX_GET_COOKIES_H
