// SPDX-License-Identifier: MIT
// quilex-server's command line.
#ifndef QUILEX_SERVER_OPTIONS_H
#define QUILEX_SERVER_OPTIONS_H

#include "access_log.h"
#include "progs_tls.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qserver {

struct Options {
  std::string root;
  std::string address = "127.0.0.1";
  int port = 8443;
  bool tls = true;
  progs::ProtoSet protos = progs::all_protos();
  bool proto_given = false;
  // --cert/--key pairs in the order given; the first is the default, the
  // others are chosen by the name a client asks for.
  std::vector<std::string> certs, keys;
  std::string write_cert, port_file;
  double ticket_key_rotation = 3600;  // seconds per session-ticket key
  int timeout = 60;
  double grace = 5;
  uint64_t max_body = 256u << 20;     // one POST body
  uint64_t max_buffered = 1ull << 30;  // POST bytes held, whole server
  int workers = 0;                     // 0: one per CPU the process may use
  long long max_connections = 0;       // 0: derived from the descriptor limit
  double stats_interval = 0;           // 0: no --stats lines
  int frame_size = 16384;              // largest DATA payload per frame
  int gather = 65536;                  // bytes of frames per send call
  uint32_t window = 0;  // 0: start modest and grow as needed
  bool verbose = false;
  bool quiet = false;
  bool window_given = false;
  // Reverse proxy: every request goes to this HTTP/1.1 backend instead of
  // being served from a directory.
  std::string proxy;
  size_t backend_connections = 64;  // per worker
  double backend_timeout = 30;
  // Below the shortest keep-alive timeout common backends use (node's 5 s),
  // so that it is the proxy that closes an idle connection: a request never
  // meets one the backend is closing at that moment.
  double backend_idle_timeout = 4;
  bool push = true;
  // Every connection starts with a PROXY protocol header (v1 or v2) from a
  // TCP load balancer; connections without one are closed.
  bool proxy_protocol = false;
  // ADDRESS:PORT of the /metrics, /healthz and /readyz listener; empty: none.
  std::string metrics;
  std::string access_log;  // "" or "-": stdout
  LogFormat log_format = LogFormat::kQuilex;
};

// Fills opts from the command line.  Returns -1 to go on, or the exit
// status (0 after --help, 2 after a usage error, already reported).
int parse_options(int argc, char **argv, Options *opts);

}  // namespace qserver

#endif  // QUILEX_SERVER_OPTIONS_H
