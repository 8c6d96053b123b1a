// SPDX-License-Identifier: MIT
#include "get_headers.h"

#include <quilex/quilex.h>

#include <openssl/evp.h>

#include <algorithm>
#include <string_view>
#include <vector>

namespace get {

namespace {

// Builds a request's header list from the request and the options, and can write such a list as
// HTTP/1.1 text. Defaults go in first so that the user's headers, applied last, can replace or
// remove them. The HTTP/1.1 writer takes the finished list, so both forms start from the same
// headers.
std::string base64(const std::string &in) {
  // The extra byte is for the NUL that EVP_EncodeBlock appends: 5 input bytes need 9, and the
  // resize then leaves 8.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

}  // namespace

progs::HeaderList request_headers(const Request &r, const Options &o, const std::string &cookie,
                                  long long body_size) {
  progs::HeaderList h;
  h.add(":method", r.method);
  h.add(":path", r.parsed.path);
  h.add(":version", "HTTP/1.1");
  h.add(":host", r.parsed.authority());
  h.add(":scheme", r.parsed.scheme);
  if (!o.user_agent_given) {
    h.add("user-agent", std::string("quilex-get/") + quilex_version());
  } else if (!o.user_agent.empty()) {
    // A user agent given as empty sends no such header at all.
    h.add("user-agent", o.user_agent);
  }
  h.add("accept", "*/*");
  if (!o.referer.empty()) h.add("referer", o.referer);
  if (!cookie.empty()) h.add("cookie", cookie);
  if (!o.user.empty() && r.auth) {
    // Basic credentials need a colon, so "bob" becomes "bob:", an empty password.
    std::string cred = o.user.find(':') == std::string::npos ? o.user + ":" : o.user;
    h.add("authorization", "Basic " + base64(cred));
  }
  if (r.resume_offset > 0) h.add("range", "bytes=" + std::to_string(r.resume_offset) + "-");
  if (o.compressed) h.add("accept-encoding", "gzip, deflate");
  if (r.send_body) {
    h.add("content-length", std::to_string(body_size));
    h.add("content-type", "application/x-www-form-urlencoded");
  }
  // Several values of one name are sent NUL-joined in one header, as SPDY
  // carries them.
  std::vector<std::string> seen;
  for (const auto &[name, value] : o.headers) {
    bool again = std::find(seen.begin(), seen.end(), name) != seen.end();
    if (!again) {
      seen.push_back(name);
      // Only the first use of a name clears the default; removing again would lose values just
      // added. An empty value adds nothing, so it can drop a default.
      h.remove(name);
    }
    if (!value.empty()) h.add(name, value);
  }
  return h;
}

std::string http1_request_head(progs::HeaderList &h, std::string *method, std::string *path) {
  const char **nv = h.nv();
  std::string host, fields;
  for (size_t i = 0; nv[i] != nullptr && nv[i + 1] != nullptr; i += 2) {
    std::string_view name = nv[i], value = nv[i + 1];
    if (name == ":method") {
      *method = value;
    } else if (name == ":path") {
      *path = value;
    } else if (name == ":host") {
      host = value;
    } else if (!name.empty() && name[0] != ':') {
      // Other names starting with a colon, such as :scheme and :version, have no place among
      // HTTP/1.1 fields and are left out.
      fields += std::string(name) + ": " + std::string(value) + "\r\n";
    }
  }
  return *method + " " + *path + " HTTP/1.1\r\nhost: " + host + "\r\n" + fields + "\r\n";
}

}  // namespace get
