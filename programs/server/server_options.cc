// SPDX-License-Identifier: MIT
#include "server_options.h"

#include "progs_util.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace qserver {
namespace {

void usage(FILE *out) {
  fprintf(out,
          "Usage: quilex-server [options] DIR   (or --root DIR)\n"
          "Serves the files under DIR over SPDY/3.1, SPDY/3 and SPDY/2.\n"
          "\n"
          "  -a, --address ADDR      address to listen on (default 127.0.0.1)\n"
          "  -p, --port PORT         port (default 8443; 0 picks a free one)\n"
          "      --port-file FILE    write the port in use to FILE\n"
          "      --cert FILE         certificate chain (PEM); with --key\n"
          "      --key FILE          private key (PEM)\n"
          "                          without both, a throwaway self-signed\n"
          "                          certificate for localhost is generated\n"
          "      --write-cert FILE   save the generated certificate (for clients)\n"
          "      --no-tls            plain TCP; the protocol is --proto's\n"
          "      --proto P           spdy/3.1, spdy/3 or spdy/2; with TLS, offer\n"
          "                          only P (default all three); without TLS,\n"
          "                          speak P (default spdy/3.1)\n"
          "      --timeout SEC       close connections idle that long (default 60)\n"
          "      --grace SEC         on SIGINT/SIGTERM, time given to streams in\n"
          "                          progress (default 5)\n"
          "      --max-body BYTES    largest POST body (default 256 MiB; a larger\n"
          "                          content-length is answered 413)\n"
          "      --max-buffered BYTES  POST body bytes held at once, whole server\n"
          "                          (default 1 GiB; past it, streams are reset)\n"
          "      --workers N         event loops, one thread each (default: one per\n"
          "                          CPU the process may run on)\n"
          "      --max-connections N  connections at once (default: from the\n"
          "                          descriptor limit, raised to its hard value)\n"
          "      --stats SEC         a line of figures on stderr every SEC seconds\n"
          "      --window BYTES      receive window announced on SPDY/3 and 3.1\n"
          "                          (default 16 MiB; SPDY/2 announces 2^31-1)\n"
          "  -v, --verbose           trace every frame on stderr\n"
          "  -q, --quiet             no access log\n"
          "  -h, --help              this text\n"
          "\n"
          "GET and HEAD serve files (FILE.gz is sent instead of FILE when the\n"
          "client accepts gzip); POST echoes the request body; any other method\n"
          "is answered 405.  Paths outside DIR are answered 404.\n");
}

bool parse_number(const char *s, long long min, long long max, long long *out) {
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int parse_options(int argc, char **argv, Options *opts) {
  enum {
    kPortFile = 1000, kCert, kKey, kWriteCert, kNoTls, kProto, kTimeout,
    kGrace, kMaxBody, kWindow, kRoot, kWorkers, kMaxConnections, kStats,
    kMaxBuffered
  };
  static const option longopts[] = {
      {"address", required_argument, nullptr, 'a'},
      {"port", required_argument, nullptr, 'p'},
      {"port-file", required_argument, nullptr, kPortFile},
      {"cert", required_argument, nullptr, kCert},
      {"key", required_argument, nullptr, kKey},
      {"write-cert", required_argument, nullptr, kWriteCert},
      {"no-tls", no_argument, nullptr, kNoTls},
      {"proto", required_argument, nullptr, kProto},
      {"timeout", required_argument, nullptr, kTimeout},
      {"grace", required_argument, nullptr, kGrace},
      {"max-body", required_argument, nullptr, kMaxBody},
      {"window", required_argument, nullptr, kWindow},
      {"root", required_argument, nullptr, kRoot},
      {"workers", required_argument, nullptr, kWorkers},
      {"max-connections", required_argument, nullptr, kMaxConnections},
      {"max-buffered", required_argument, nullptr, kMaxBuffered},
      {"stats", required_argument, nullptr, kStats},
      {"verbose", no_argument, nullptr, 'v'},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  int ch;
  long long n;
  while ((ch = getopt_long(argc, argv, "a:p:vqh", longopts, nullptr)) != -1) {
    switch (ch) {
      case 'a': opts->address = optarg; break;
      case 'p':
        if (!parse_number(optarg, 0, 65535, &n)) {
          fprintf(stderr, "quilex-server: bad port: %s\n", optarg);
          return 2;
        }
        opts->port = static_cast<int>(n);
        break;
      case kPortFile: opts->port_file = optarg; break;
      case kCert: opts->cert = optarg; break;
      case kKey: opts->key = optarg; break;
      case kWriteCert: opts->write_cert = optarg; break;
      case kNoTls: opts->tls = false; break;
      case kProto: {
        uint16_t v = progs::parse_proto(optarg);
        if (v == 0) {
          fprintf(stderr, "quilex-server: unknown protocol %s (spdy/3.1, spdy/3, spdy/2)\n", optarg);
          return 2;
        }
        opts->protos = {v};
        opts->proto_given = true;
        break;
      }
      case kTimeout:
        if (!parse_number(optarg, 0, 86400, &n)) {
          fprintf(stderr, "quilex-server: bad timeout: %s\n", optarg);
          return 2;
        }
        opts->timeout = static_cast<int>(n);
        break;
      case kGrace: {
        char *end = nullptr;
        double g = strtod(optarg, &end);
        if (end == optarg || *end != '\0' || !(g >= 0 && g <= 3600)) {
          fprintf(stderr, "quilex-server: bad grace time: %s\n", optarg);
          return 2;
        }
        opts->grace = g;
        break;
      }
      case kMaxBody:
        if (!parse_number(optarg, 0, LLONG_MAX / 2, &n)) {
          fprintf(stderr, "quilex-server: bad size: %s\n", optarg);
          return 2;
        }
        opts->max_body = static_cast<size_t>(n);
        break;
      case kWindow:
        if (!parse_number(optarg, 65536, 0x7fffffff, &n)) {
          fprintf(stderr, "quilex-server: bad window (65536 to 2147483647): %s\n", optarg);
          return 2;
        }
        opts->window = static_cast<uint32_t>(n);
        break;
      case kRoot: opts->root = optarg; break;
      case kWorkers:
        if (!parse_number(optarg, 1, 1024, &n)) {
          fprintf(stderr, "quilex-server: bad worker count (1 to 1024): %s\n", optarg);
          return 2;
        }
        opts->workers = static_cast<int>(n);
        break;
      case kMaxConnections:
        if (!parse_number(optarg, 1, 100000000, &n)) {
          fprintf(stderr, "quilex-server: bad connection limit: %s\n", optarg);
          return 2;
        }
        opts->max_connections = n;
        break;
      case kMaxBuffered:
        if (!parse_number(optarg, 0, LLONG_MAX / 2, &n)) {
          fprintf(stderr, "quilex-server: bad size: %s\n", optarg);
          return 2;
        }
        opts->max_buffered = static_cast<uint64_t>(n);
        break;
      case kStats: {
        char *end = nullptr;
        double g = strtod(optarg, &end);
        if (end == optarg || *end != '\0' || !(g > 0 && g <= 86400)) {
          fprintf(stderr, "quilex-server: bad stats interval: %s\n", optarg);
          return 2;
        }
        opts->stats_interval = g;
        break;
      }
      case 'v': opts->verbose = true; break;
      case 'q': opts->quiet = true; break;
      case 'h': usage(stdout); return 0;
      default: usage(stderr); return 2;
    }
  }
  if (optind + 1 == argc && opts->root.empty()) {
    opts->root = argv[optind];
  } else if (optind != argc || opts->root.empty()) {
    usage(stderr);
    return 2;
  }
  if (!opts->tls && !opts->proto_given) opts->protos = {QUILEX_PROTO_SPDY3_1};
  return -1;
}

}  // namespace qserver
