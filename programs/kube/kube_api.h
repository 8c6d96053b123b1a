// SPDX-License-Identifier: MIT
// The HTTP side of a container streaming server: which endpoint a request
// names, the options of an exec or attach request, the protocol versions a
// streaming request offers, and the fixed read-only documents kubectl asks
// for before it opens a stream (server version, API discovery, one pod).
//
// A real deployment sits behind the cluster's API server, which answers
// discovery and pod reads itself and forwards only the streaming requests;
// the documents here exist so that kubectl can be pointed straight at this
// server (tests, demos).
#ifndef QUILEX_KUBE_API_H
#define QUILEX_KUBE_API_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kube {

// What a request target names.
enum class Endpoint {
  kNotFound,
  kVersion,       // GET /version
  kApi,           // GET /api
  kApis,          // GET /apis
  kApiV1,         // GET /api/v1
  kPod,           // GET /api/v1/namespaces/NS/pods/NAME
  kPodList,       // GET /api/v1/namespaces/NS/pods
  kExec,          // .../pods/NAME/exec
  kAttach,        // .../pods/NAME/attach
  kPortForward,   // .../pods/NAME/portforward
};

struct Target {
  Endpoint endpoint = Endpoint::kNotFound;
  std::string ns;
  std::string pod;
  // Query parameters, decoded, in order (names may repeat).
  std::vector<std::pair<std::string, std::string>> query;

  // Every value of a query parameter.
  std::vector<std::string> values(std::string_view name) const;
  // "true"/"1" for a flag parameter.
  bool flag(std::string_view name) const;
};

// Splits and decodes a request target ("/path?query").  nullopt for a
// malformed escape.
std::optional<Target> parse_target(std::string_view target);

// The channel protocols of exec and attach, best first.  Over SPDY v5 is v4
// (its addition, a close signal, exists for WebSockets only).
inline constexpr std::string_view kChannelV4 = "v4.channel.k8s.io";
inline constexpr std::string_view kChannelV3 = "v3.channel.k8s.io";
inline constexpr std::string_view kChannelV2 = "v2.channel.k8s.io";
inline constexpr std::string_view kPortForwardV1 = "portforward.k8s.io";

// Picks, from the values of every X-Stream-Protocol-Version header (each a
// comma-separated list), the best protocol this server speaks from
// `supported` (best first).  Empty when there is none in common.
std::string negotiate_protocol(const std::vector<std::string> &offered,
                               const std::vector<std::string_view> &supported);

// The identity of the one pod this server answers for.
struct PodInfo {
  std::string name = "foo";
  std::string ns = "default";
  std::string container = "c";
  std::string host_address;  // "127.0.0.1:PORT", for /api
};

// JSON documents.
std::string version_document();
std::string api_versions_document(const PodInfo &pod);
std::string api_group_list_document();
std::string api_resource_list_document();
std::string pod_document(const PodInfo &pod);
std::string pod_list_document(const PodInfo &pod);

// A metav1.Status document.  code: the HTTP status code it stands for (0 to
// leave it out); exit_code >= 0 adds the NonZeroExitCode cause kubectl
// turns into its own exit status.
std::string status_document(bool success, const std::string &message,
                            const std::string &reason, int code,
                            int exit_code = -1);

}  // namespace kube

#endif  // QUILEX_KUBE_API_H
