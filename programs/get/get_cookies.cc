// SPDX-License-Identifier: MIT
#include "get_cookies.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace get {
namespace {

// Keeps a list of cookies in memory, filled from a cookie file or from response fields and
// searched for those a request should carry. Loading and setting both build a Cookie and hand it
// to store, the one place that changes the list, so name, domain and path together stay unique.
// Building a header and saving only read the list, passing over what has expired at the given
// time. Domains are held in lower case without a leading dot, so hosts are lowered before
// comparison. An expiry of 0 means none, so 1 stands for already expired.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool domain_matches(const Cookie &c, const std::string &host) {
  if (host == c.domain) return true;
  return c.subdomains && host.size() > c.domain.size() &&
         host.compare(host.size() - c.domain.size(), c.domain.size(), c.domain) == 0 &&
         host[host.size() - c.domain.size() - 1] == '.';
}

// The prefix must end at a path segment: /foo matches /foo and /foo/bar, not /foobar. Cookie paths
// are never empty here, so back() is valid.
bool path_matches(const std::string &cookie_path, const std::string &path) {
  if (path.compare(0, cookie_path.size(), cookie_path) != 0) return false;
  return path.size() == cookie_path.size() || cookie_path.back() == '/' ||
         path[cookie_path.size()] == '/';
}

// The dates set-cookie uses: "Wed, 09 Jun 2021 10:18:14 GMT", with dashes in
// the older form.  -1 when it is none of them.
long long parse_date(std::string_view text) {
  std::string s(text);
  static const char *formats[] = {"%a, %d %b %Y %H:%M:%S", "%a, %d-%b-%Y %H:%M:%S",
                                  "%a, %d-%b-%y %H:%M:%S", "%a %b %d %H:%M:%S %Y"};
  for (const char *f : formats) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    const char *end = strptime(s.c_str(), f, &tm);
    // strptime may stop before the end of the text, so a trailing "GMT" is accepted unread; timegm
    // takes the fields as UTC whatever the local zone.
    if (end != nullptr) return static_cast<long long>(timegm(&tm));
  }
  return -1;
}

// Where secure cookies may be set and sent: https, and (as curl has it)
// the loopback host, which no one else can listen on.
bool secure_context(const Url &url) {
  return url.scheme == "https" || url.host == "localhost" || url.host == "127.0.0.1" ||
         url.host == "::1";
}

}  // namespace

// An expired cookie removes the entry with the same name, domain and path, and is itself never
// stored.
void CookieJar::store(Cookie c, time_t now) {
  auto same = [&](const Cookie &o) {
    return o.name == c.name && o.domain == c.domain && o.path == c.path;
  };
  auto it = std::find_if(cookies_.begin(), cookies_.end(), same);
  bool gone = c.expires != 0 && c.expires <= static_cast<long long>(now);  // a deletion
  if (it != cookies_.end()) {
    // A cookie set again keeps its place (curl keeps its creation time).
    if (gone) {
      cookies_.erase(it);
    } else {
      *it = std::move(c);
    }
    return;
  }
  if (!gone) cookies_.push_back(std::move(c));
}

bool CookieJar::load(const std::string &path) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) return errno == ENOENT;
  char buf[8192];
  time_t now = time(nullptr);
  std::vector<Cookie> loaded;
  while (fgets(buf, sizeof buf, f) != nullptr) {
    std::string_view line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    Cookie c;
    if (line.rfind("#HttpOnly_", 0) == 0) {
      c.http_only = true;
      line.remove_prefix(10);
    } else if (line.empty() || line[0] == '#') {
      continue;
    }
    std::vector<std::string_view> f7;
    size_t from = 0;
    // Only the first six tabs split the line; the rest becomes the value, which may therefore hold
    // tabs itself. Lines with fewer tabs are skipped.
    while (f7.size() < 6) {
      size_t tab = line.find('\t', from);
      if (tab == std::string_view::npos) break;
      f7.push_back(line.substr(from, tab - from));
      from = tab + 1;
    }
    if (f7.size() != 6) continue;
    f7.push_back(line.substr(from));
    std::string_view domain = f7[0];
    if (!domain.empty() && domain[0] == '.') domain.remove_prefix(1);
    c.domain = lower(domain);
    c.subdomains = f7[1] == "TRUE";
    c.path = f7[2].empty() ? "/" : std::string(f7[2]);
    c.secure = f7[3] == "TRUE";
    c.expires = atoll(std::string(f7[4]).c_str());
    c.name = std::string(f7[5]);
    c.value = std::string(f7[6]);
    loaded.push_back(std::move(c));
  }
  // The file lists the newest first; the jar keeps them oldest first.
  for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) store(std::move(*it), now);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

void CookieJar::set(const Url &url, std::string_view field, time_t now) {
  Cookie c;
  size_t semi = field.find(';');
  std::string_view pair = trim(field.substr(0, semi));
  size_t eq = pair.find('=');
  // A field without '=' or with nothing before it sets no cookie.
  if (eq == std::string_view::npos || eq == 0) return;
  c.name = std::string(trim(pair.substr(0, eq)));
  c.value = std::string(trim(pair.substr(eq + 1)));
  std::string host = lower(url.host);
  c.domain = host;
  std::string path = url.path.substr(0, url.path.find('?'));
  // Without a Path attribute: the request path's directory.
  size_t slash = path.rfind('/');
  // A request for /a/b gives /a, and one for /a gives /.
  c.path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  bool max_age = false;
  while (semi != std::string_view::npos) {
    field.remove_prefix(semi + 1);
    // The position is found anew in the shortened field; npos makes this attribute the last one.
    semi = field.find(';');
    std::string_view attr = trim(field.substr(0, semi));
    size_t aeq = attr.find('=');
    std::string key = lower(trim(attr.substr(0, aeq)));
    std::string_view val = aeq == std::string_view::npos ? std::string_view() : trim(attr.substr(aeq + 1));
    if (key == "domain" && !val.empty()) {
      if (val[0] == '.') val.remove_prefix(1);
      std::string d = lower(val);
      Cookie probe;
      probe.domain = d;
      probe.subdomains = true;
      if (!domain_matches(probe, host)) return;  // not the server's to set
      c.domain = d;
      c.subdomains = true;
    } else if (key == "path" && !val.empty() && val[0] == '/') {
      c.path = std::string(val);
    } else if (key == "secure") {
      c.secure = true;
    } else if (key == "httponly") {
      c.http_only = true;
    } else if (key == "max-age" && !val.empty()) {
      long long secs = atoll(std::string(val).c_str());
      // With now at 1000, max-age=60 gives 1060. Zero or less gives 1, which store treats as a
      // deletion, since 0 would mean no expiry.
      c.expires = secs <= 0 ? 1 : static_cast<long long>(now) + secs;
      // Makes max-age win in either order: it overwrites an earlier expires, and the flag blocks a
      // later one.
      max_age = true;
    } else if (key == "expires" && !max_age) {
      long long t = parse_date(val);
      // An unreadable date leaves the expiry as it was.
      if (t >= 0) c.expires = t == 0 ? 1 : t;
    }
  }
  // As curl: a secure cookie comes only from a secure context.
  if (c.secure && !secure_context(url)) return;
  store(std::move(c), now);
}

std::string CookieJar::header_for(const Url &url, time_t now) const {
  std::string host = lower(url.host);
  std::string path = url.path.substr(0, url.path.find('?'));
  std::vector<const Cookie *> match;
  for (const Cookie &c : cookies_) {
    if (c.expires != 0 && c.expires <= static_cast<long long>(now)) continue;
    if (c.secure && !secure_context(url)) continue;
    if (!domain_matches(c, host) || !path_matches(c.path, path)) continue;
    // The pointers stay valid because nothing changes the list during this call.
    match.push_back(&c);
  }
  // curl's order: longer paths first, then longer domains, then longer
  // names, then older cookies.
  std::stable_sort(match.begin(), match.end(), [](const Cookie *a, const Cookie *b) {
    // Cookies equal in all three lengths keep the jar's oldest-first order, which is why the sort
    // has to be stable.
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    if (a->domain.size() != b->domain.size()) return a->domain.size() > b->domain.size();
    return a->name.size() > b->name.size();
  });
  std::string out;
  for (const Cookie *c : match) {
    if (!out.empty()) out += "; ";
    out += c->name + "=" + c->value;
  }
  return out;
}

bool CookieJar::save(const std::string &path, time_t now) const {
  FILE *f = path == "-" ? stdout : fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  fputs("# Netscape HTTP Cookie File\n"
        "# https://curl.se/docs/http-cookies.html\n"
        "# This file was generated by libcurl! Edit at your own risk.\n\n", f);
  // Newest first, as curl writes them.
  for (auto it = cookies_.rbegin(); it != cookies_.rend(); ++it) {
    const Cookie &c = *it;
    if (c.expires != 0 && c.expires <= static_cast<long long>(now)) continue;
    // The dot written before a domain with subdomains is taken off again by load, so a saved file
    // reads back to the same domain.
    fprintf(f, "%s%s%s\t%s\t%s\t%s\t%lld\t%s\t%s\n", c.http_only ? "#HttpOnly_" : "",
            c.subdomains ? "." : "", c.domain.c_str(), c.subdomains ? "TRUE" : "FALSE",
            c.path.c_str(), c.secure ? "TRUE" : "FALSE", c.expires, c.name.c_str(),
            c.value.c_str());
  }
  bool ok = !ferror(f);
  // fclose comes first in the expression so that the file is closed even after a write error; it
  // can also report a failure when flushing the last data. stdout stays open.
  if (f != stdout) ok = fclose(f) == 0 && ok;
  return ok;
}

}  // namespace get
