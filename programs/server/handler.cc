// SPDX-License-Identifier: MIT
#include "handler.h"

namespace qserver {

// Names are compared exactly, so an argument with a capital letter finds nothing. The returned
// view points into headers and is valid only while those strings stay unchanged.
std::string_view Request::header(std::string_view lower_name) const {
  for (const auto &[name, value] : headers) {
    if (name == lower_name) return value;
  }
  // A header sent with an empty value also gives an empty view, so empty() cannot tell it from a
  // missing one.
  return std::string_view();
}

// nv is a flat array of name, value, name, value, ended by a null pointer; a last name without a
// value is ignored.
void read_spdy_request_headers(char **nv, Request &req) {
  int methods = 0, paths = 0, hosts = 0;
  std::string plain_host;
  size_t pairs = 0;
  for (char **p = nv; p != nullptr && p[0] != nullptr && p[1] != nullptr; p += 2) ++pairs;
  req.headers.reserve(pairs);  // one allocation, not one per doubling
  for (char **p = nv; p != nullptr && p[0] != nullptr && p[1] != nullptr; p += 2) {
    std::string_view name = p[0];
    if (name == ":method") {
      ++methods;
      req.method = p[1];
    } else if (name == ":path") {
      ++paths;
      req.path = p[1];
    } else if (name == ":host") {
      ++hosts;
      req.authority = p[1];
    } else if (name == ":scheme") {
      req.scheme = p[1];
    } else if (name == "host") {
      // A repeated host field overwrites the earlier one and is not counted in hosts, so it does
      // not make the request malformed.
      plain_host = p[1];  // the authority only when :host is missing
    } else if (name.empty() || name[0] != ':') {
      // Other names starting with ':' are dropped without marking the request malformed.
      req.headers.emplace_back(p[0], p[1]);
    }
  }
  // Tests the count, not the text: an empty :host still wins over a plain host field.
  if (hosts == 0) req.authority = std::move(plain_host);
  // Exactly one method and one path (and at most one host): a request with
  // none, or with several of either, has no one meaning.
  req.malformed = methods != 1 || paths != 1 || hosts > 1 || req.method.empty() ||
                  req.path.empty();
  // Otherwise the last of the several methods would remain in req.method.
  if (req.malformed && methods > 1) req.method.clear();
}

const char *status_text(int status) {
  switch (status) {
    case 100: return "100 Continue";
    case 200: return "200 OK";
    case 204: return "204 No Content";
    case 206: return "206 Partial Content";
    case 301: return "301 Moved Permanently";
    case 304: return "304 Not Modified";
    case 400: return "400 Bad Request";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 405: return "405 Method Not Allowed";
    case 408: return "408 Request Timeout";
    case 411: return "411 Length Required";
    case 412: return "412 Precondition Failed";
    case 413: return "413 Payload Too Large";
    case 416: return "416 Range Not Satisfiable";
    case 417: return "417 Expectation Failed";
    case 431: return "431 Request Header Fields Too Large";
    case 500: return "500 Internal Server Error";
    case 501: return "501 Not Implemented";
    case 502: return "502 Bad Gateway";
    case 503: return "503 Service Unavailable";
    case 504: return "504 Gateway Timeout";
    case 505: return "505 HTTP Version Not Supported";
    // status_line() recognises an unlisted status by this fallback text.
    default: return "500 Internal Server Error";
  }
}

std::string status_line(int status) {
  std::string text = status_text(status);
  // 404 returns its own text; 299 gets the 500 fallback, fails this test and becomes "299 ".
  if (status == 500 || text.compare(0, 4, "500 ") != 0) return text;
  return std::to_string(status) + " ";
}

}  // namespace qserver
