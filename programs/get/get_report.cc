// SPDX-License-Identifier: MIT
#include "get_report.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>

namespace get {

// Builds one ordered_json object per request, so keys come out in the order set here, and writes
// each as its own line. A failed write does not stop the loop, it only turns the result false.
bool write_report(FILE *report, const std::string &path, const Requests &reqs) {
  bool ok = true;
  for (const auto &r : reqs) {
    nlohmann::ordered_json j;
    j["url"] = r->url;
    j["method"] = r->method;
    j["status"] = r->status;
    j["bytes"] = r->body_bytes;
    j["raw_bytes"] = r->raw_bytes;
    j["sha256"] = r->digest;
    j["error"] = r->failed ? nlohmann::ordered_json(r->error) : nlohmann::ordered_json(nullptr);
    j["exit_code"] = r->failed ? r->code : 0;
    j["attempts"] = r->attempts;
    nlohmann::ordered_json h = nlohmann::ordered_json::object();
    // A field name that occurs twice keeps one key, with the later value.
    for (const auto &[n, v] : r->resp_headers) h[n] = v;
    j["headers"] = h;
    std::string line =
        j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    if (fwrite(line.data(), 1, line.size(), report) != line.size()) ok = false;
  }
  // Buffered lines may reach the file only now, so a full disk can first show here.
  if (fclose(report) != 0) ok = false;
  if (!ok) fprintf(stderr, "quilex-get: %s: %s\n", path.c_str(), strerror(errno));
  return ok;
}

}  // namespace get
