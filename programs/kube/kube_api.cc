// SPDX-License-Identifier: MIT
#include "kube_api.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace kube {
namespace {

using nlohmann::json;

// Parses request targets and builds JSON replies for a small Kubernetes-style API that describes
// one pod. parse_target splits a raw target into path and query, decodes the pieces and picks an
// endpoint; values and flag then read the decoded query pairs. negotiate_protocol picks a protocol
// name from the ones a client offers. The document functions build a JSON value and pass it
// through dump, which prints it compactly and replaces invalid UTF-8 instead of throwing. The
// functions share no mutable state, so they can be called in any order.
std::string dump(const json &j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Returns -1 for a non-hex character, which form_decode relies on to reject a bad escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component: %XX escapes and '+' for a space.
std::optional<std::string> form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must exist: "%4" has size 2, so at i = 0 the test 2 >= 2 fails the decode,
      // while "%41" passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For example, "%2B" gives 2 * 16 + 11 = 43, a literal '+', which is not turned into a space
      // because the result isn't scanned again.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Keeps empty parts and returns at least one part, so "/api/v1" becomes "", "api", "v1". The parts
// are views into s and are valid only as long as its storage is.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

json pod_json(const PodInfo &pod) {
  return {
      {"kind", "Pod"},
      {"apiVersion", "v1"},
      {"metadata",
       {{"name", pod.name},
        {"namespace", pod.ns},
        {"uid", "00000000-0000-0000-0000-000000000001"},
        {"resourceVersion", "1"},
        {"creationTimestamp", "2024-01-01T00:00:00Z"}}},
      {"spec", {{"containers", json::array({{{"name", pod.container}, {"image", "quilex"}}})}}},
      {"status",
       {{"phase", "Running"},
        {"conditions", json::array({{{"type", "Ready"}, {"status", "True"}}})},
        {"containerStatuses",
         json::array({{{"name", pod.container},
                       {"ready", true},
                       {"restartCount", 0},
                       {"image", "quilex"},
                       {"imageID", ""},
                       {"state", {{"running", {{"startedAt", "2024-01-01T00:00:00Z"}}}}}}})}}},
  };
}

}  // namespace

// Returns every value of a repeated key in request order, or an empty vector if the key is absent.
std::vector<std::string> Target::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto &[k, v] : query) {
    if (k == name) out.push_back(v);
  }
  return out;
}

// The first occurrence decides, so "tty=false&tty=true" is false. Matching is case-sensitive, and
// a missing key or one without a value counts as false.
bool Target::flag(std::string_view name) const {
  for (const auto &[k, v] : query) {
    if (k == name) return v == "true" || v == "1";
  }
  return false;
}

// Returns nullopt only for a malformed escape in the query, namespace or pod name. A path that
// matches nothing still returns a Target, with endpoint left at its initial value, and an unknown
// word after the pod name does so with ns and pod filled in.
std::optional<Target> parse_target(std::string_view target) {
  Target t;
  std::string_view path = target, query;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  if (!query.empty()) {
    // Splitting comes before decoding so that an escaped "%26" or "%3D" stays inside its key or
    // value.
    for (std::string_view pair : split(query, '&')) {
      if (pair.empty()) continue;
      size_t eq = pair.find('=');
      // Only the first '=' separates, so "a=b=c" gives "a" and "b=c". With no '=', eq is npos and
      // the whole pair becomes the key with an empty value.
      auto k = form_decode(pair.substr(0, eq));
      auto v = form_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
      if (!k || !v) return std::nullopt;
      t.query.emplace_back(std::move(*k), std::move(*v));
    }
  }
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/version") {
    t.endpoint = Endpoint::kVersion;
  } else if (path == "/api") {
    t.endpoint = Endpoint::kApi;
  } else if (path == "/apis") {
    t.endpoint = Endpoint::kApis;
  } else if (path == "/api/v1") {
    t.endpoint = Endpoint::kApiV1;
  } else {
    // /api/v1/namespaces/NS/pods[/NAME[/SUB]]
    std::vector<std::string_view> seg = split(path, '/');
    // The leading slash makes seg[0] empty, so a pod list path has 6 segments, a pod path 7 and a
    // subresource path 8. The size check must stay first because it guards the indexing.
    if (seg.size() >= 6 && seg[0].empty() && seg[1] == "api" && seg[2] == "v1" &&
        seg[3] == "namespaces" && seg[5] == "pods" && seg.size() <= 8) {
      // Decoded after the split, so an escaped slash can't add a segment.
      auto ns = form_decode(seg[4]);
      if (!ns) return std::nullopt;
      t.ns = *ns;
      if (seg.size() == 6) {
        t.endpoint = Endpoint::kPodList;
      } else {
        auto pod = form_decode(seg[6]);
        if (!pod) return std::nullopt;
        t.pod = *pod;
        if (seg.size() == 7) {
          t.endpoint = Endpoint::kPod;
        } else if (seg[7] == "exec") {
          t.endpoint = Endpoint::kExec;
        } else if (seg[7] == "attach") {
          t.endpoint = Endpoint::kAttach;
        } else if (seg[7] == "portforward") {
          t.endpoint = Endpoint::kPortForward;
        }
      }
    }
  }
  return t;
}

// The order of supported sets the preference, not the client's: offered "a, b" with supported {b,
// a} gives "b". Names must match exactly, and no match gives an empty string.
std::string negotiate_protocol(const std::vector<std::string> &offered,
                               const std::vector<std::string_view> &supported) {
  // These views point into the strings of offered, which outlive them; the result is copied out as
  // a string.
  std::vector<std::string_view> theirs;
  for (const std::string &header : offered) {
    for (std::string_view p : split(header, ',')) {
      p = trim(p);
      if (!p.empty()) theirs.push_back(p);
    }
  }
  for (std::string_view ours : supported) {
    if (std::find(theirs.begin(), theirs.end(), ours) != theirs.end()) return std::string(ours);
  }
  return "";
}

std::string version_document() {
  return dump({{"major", "1"},
               {"minor", "32"},
               {"gitVersion", "v1.32.0-quilex"},
               {"gitCommit", "0000000000000000000000000000000000000000"},
               {"gitTreeState", "clean"},
               {"buildDate", "2024-01-01T00:00:00Z"},
               {"goVersion", "none"},
               {"compiler", "quilex"},
               {"platform", "linux/amd64"}});
}

std::string api_versions_document(const PodInfo &pod) {
  return dump({{"kind", "APIVersions"},
               {"versions", json::array({"v1"})},
               {"serverAddressByClientCIDRs",
                json::array({{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", pod.host_address}}})}});
}

// The groups array is empty because the only version served, v1, is announced by
// api_versions_document instead.
std::string api_group_list_document() {
  return dump({{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", json::array()}});
}

std::string api_resource_list_document() {
  auto resource = [](const char *name, const char *singular, const char *kind, json verbs) {
    return json{{"name", name},     {"singularName", singular}, {"namespaced", true},
                {"kind", kind},     {"verbs", std::move(verbs)}};
  };
  json pods = resource("pods", "pod", "Pod", json::array({"get", "list"}));
  // Set before pods is copied into the array below; only this resource has a short name.
  pods["shortNames"] = json::array({"po"});
  return dump({{"kind", "APIResourceList"},
               {"apiVersion", "v1"},
               {"groupVersion", "v1"},
               {"resources",
                json::array({pods,
                             resource("pods/attach", "", "PodAttachOptions",
                                      json::array({"create", "get"})),
                             resource("pods/exec", "", "PodExecOptions",
                                      json::array({"create", "get"})),
                             resource("pods/portforward", "", "PodPortForwardOptions",
                                      json::array({"create", "get"}))})}});
}

std::string pod_document(const PodInfo &pod) { return dump(pod_json(pod)); }

std::string pod_list_document(const PodInfo &pod) {
  return dump({{"kind", "PodList"},
               {"apiVersion", "v1"},
               {"metadata", {{"resourceVersion", "1"}}},
               {"items", json::array({pod_json(pod)})}});
}

// Optional fields are left out, not sent empty: an empty message or reason, a code of 0 and a
// negative exit_code each drop their field.
std::string status_document(bool success, const std::string &message,
                            const std::string &reason, int code, int exit_code) {
  json j = {{"kind", "Status"},
            {"apiVersion", "v1"},
            {"metadata", json::object()},
            {"status", success ? "Success" : "Failure"}};
  if (!message.empty()) j["message"] = message;
  if (!reason.empty()) j["reason"] = reason;
  if (code != 0) j["code"] = code;
  // Zero is a real exit code and is reported. An exit_code of 3 adds one cause with reason
  // "ExitCode" and the message "3", as a string.
  if (exit_code >= 0) {
    j["details"] = {
        {"causes", json::array({{{"reason", "ExitCode"}, {"message", std::to_string(exit_code)}}})}};
  }
  return dump(j);
}

}  // namespace kube
