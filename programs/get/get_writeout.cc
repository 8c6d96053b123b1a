// SPDX-License-Identifier: MIT
#include "get_writeout.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string_view>

namespace get {
namespace {

struct Values {
  long http_code;
  uint64_t size_download;
  double time_total, time_connect, time_appconnect, time_starttransfer;
  uint64_t speed_download;
  int num_connects;
  std::string url_effective;
  int exitcode;
  std::string errormsg;
};

Values values_of(const Request &r, double run_start) {
  Values v;
  v.http_code = r.reply ? r.status : 0;
  v.size_download = r.raw_bytes;
  double end = r.end > 0 ? r.end : run_start;
  v.time_total = end - run_start;
  auto since = [&](double t) { return t > 0 ? t - run_start : 0.0; };
  v.time_connect = since(r.t_connect);
  v.time_appconnect = since(r.t_appconnect);
  v.time_starttransfer = since(r.t_first_byte);
  v.speed_download =
      v.time_total > 0 ? static_cast<uint64_t>(static_cast<double>(r.raw_bytes) / v.time_total) : 0;
  v.num_connects = r.num_connects;
  v.url_effective = r.effective.empty() ? r.url : r.effective;
  v.exitcode = r.failed ? r.code : 0;
  v.errormsg = r.failed ? r.error : std::string();
  return v;
}

std::string seconds(double t) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.6f", t);
  return buf;
}

std::string text(const std::string &s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// curl's keys that quilex-get measures, in curl's (alphabetical) order and
// curl's number formats.
std::string json(const Values &v) {
  std::string j = "{\"errormsg\":" + (v.errormsg.empty() ? std::string("null") : text(v.errormsg));
  j += ",\"exitcode\":" + std::to_string(v.exitcode);
  j += ",\"http_code\":" + std::to_string(v.http_code);
  j += ",\"num_connects\":" + std::to_string(v.num_connects);
  j += ",\"size_download\":" + std::to_string(v.size_download);
  j += ",\"speed_download\":" + std::to_string(v.speed_download);
  j += ",\"time_appconnect\":" + seconds(v.time_appconnect);
  j += ",\"time_connect\":" + seconds(v.time_connect);
  j += ",\"time_starttransfer\":" + seconds(v.time_starttransfer);
  j += ",\"time_total\":" + seconds(v.time_total);
  j += ",\"url_effective\":" + text(v.url_effective) + "}";
  return j;
}

bool variable(std::string_view name, const Values &v, std::string *out) {
  if (name == "http_code" || name == "response_code") {
    char buf[16];
    snprintf(buf, sizeof buf, "%03ld", v.http_code);
    *out += buf;
  } else if (name == "size_download") {
    *out += std::to_string(v.size_download);
  } else if (name == "time_total") {
    *out += seconds(v.time_total);
  } else if (name == "time_connect") {
    *out += seconds(v.time_connect);
  } else if (name == "time_appconnect") {
    *out += seconds(v.time_appconnect);
  } else if (name == "time_starttransfer") {
    *out += seconds(v.time_starttransfer);
  } else if (name == "speed_download") {
    *out += std::to_string(v.speed_download);
  } else if (name == "num_connects") {
    *out += std::to_string(v.num_connects);
  } else if (name == "url_effective") {
    *out += v.url_effective;
  } else if (name == "exitcode") {
    *out += std::to_string(v.exitcode);
  } else if (name == "errormsg") {
    *out += v.errormsg;
  } else if (name == "json") {
    *out += json(v);
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string write_out(const std::string &format, const Request &r, double run_start) {
  static bool warned = false;
  Values v = values_of(r, run_start);
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
    } else if (c == '%' && format.compare(i, 2, "%{") == 0 &&
               format.find('}', i) != std::string::npos) {
      size_t close = format.find('}', i);
      std::string_view name(format.data() + i + 2, close - i - 2);
      if (!variable(name, v, &out) && !warned) {
        warned = true;
        fprintf(stderr, "quilex-get: unknown --write-out variable: '%.*s'\n",
                static_cast<int>(name.size()), name.data());
      }
      i = close;
    } else if (c == '\\' && i + 1 < format.size() &&
               (format[i + 1] == 'n' || format[i + 1] == 'r' || format[i + 1] == 't' ||
                format[i + 1] == '\\')) {
      char e = format[++i];
      out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : '\\';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace get
