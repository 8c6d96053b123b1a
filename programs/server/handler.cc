// SPDX-License-Identifier: MIT
#include "handler.h"

namespace qserver {

std::string_view Request::header(std::string_view lower_name) const {
  for (const auto &[name, value] : headers) {
    if (name == lower_name) return value;
  }
  return std::string_view();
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
    default: return "500 Internal Server Error";
  }
}

std::string status_line(int status) {
  std::string text = status_text(status);
  if (status == 500 || text.compare(0, 4, "500 ") != 0) return text;
  return std::to_string(status) + " ";
}

}  // namespace qserver
