// SPDX-License-Identifier: MIT
#include "server_options.h"

#include "progs_cli.h"
#include "progs_util.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace qserver {
namespace {

// Takes the stream from the caller, and --help passes stdout. The options and defaults described
// here are plain text, not derived from the parser, so a change to longopts, to a range in
// parse_options or to a default has to be made here as well.
void usage(FILE *out) {
  // The whole text is one literal joined from adjacent strings and is used as the format itself,
  // with no arguments after it. A literal percent sign added to it would have to be written twice,
  // or fprintf would look for an argument that was not passed.
  fprintf(out,
          "Usage: quilex-server [options] DIR   (or --root DIR)\n"
          "       quilex-server [options] --proxy http://HOST:PORT\n"
          "Serves the files under DIR over SPDY/3.1, SPDY/3 and SPDY/2, or\n"
          "forwards every request to an HTTP/1.1 backend.\n"
          "\n"
          "  -a, --address ADDR      address to listen on (default 127.0.0.1)\n"
          "  -p, --port PORT         port (default 8443; 0 picks a free one)\n"
          "      --port-file FILE    write the port in use to FILE\n"
          "      --cert FILE         certificate chain (PEM); with --key.  Given\n"
          "                          again (with its --key), another certificate,\n"
          "                          chosen by the name a client asks for (SNI);\n"
          "                          the first is the default.  SIGHUP reads them\n"
          "                          again for new connections\n"
          "      --key FILE          private key (PEM)\n"
          "      --ticket-key-rotation SEC\n"
          "                          a new session-ticket key every SEC seconds\n"
          "                          (default 3600); a ticket resumes a session\n"
          "                          for two periods\n"
          "                          without both, a throwaway self-signed\n"
          "                          certificate for localhost is generated\n"
          "      --write-cert FILE   save the generated certificate (for clients)\n"
          "      --no-tls            plain TCP; the SPDY version is --proto's, or\n"
          "                          read from the client's first frames: framing\n"
          "                          version 2 is spdy/2; version 3 is spdy/3.1 when\n"
          "                          they widen the connection window (a WINDOW_UPDATE\n"
          "                          for stream 0) before or with the first request,\n"
          "                          else spdy/3\n"
          "      --proto P           spdy/3.1, spdy/3 or spdy/2; with TLS, offer\n"
          "                          only P (default all three); without TLS,\n"
          "                          speak P whatever the client's frames say\n"
          "                          (default: read from them, see --no-tls)\n"
          "      --timeout SEC       close connections idle that long (default 60)\n"
          "      --grace SEC         on SIGINT/SIGTERM, time given to streams in\n"
          "                          progress (default 5)\n"
          "      --max-body BYTES    largest request body, also with --proxy\n"
          "                          (default 256 MiB; a larger content-length is\n"
          "                          answered 413, a longer streamed body is cut off)\n"
          "      --max-buffered BYTES  POST body bytes held at once, whole server\n"
          "                          (default 1 GiB; past it, streams are reset)\n"
          "      --workers N         event loops, one thread each (default: one per\n"
          "                          CPU the process may run on)\n"
          "      --max-connections N  connections at once (default: from the\n"
          "                          descriptor limit, raised to its hard value)\n"
          "      --stats SEC         a line of figures on stderr every SEC seconds\n"
          "      --frame-size BYTES  largest DATA payload per SPDY frame (1 to 65536,\n"
          "                          default 16384)\n"
          "      --gather BYTES      SPDY frames handed to the transport together, up\n"
          "                          to about BYTES (default 65536; 0: one by one)\n"
          "      --window BYTES      fixed receive window on SPDY/3 and 3.1 (default:\n"
          "                          1 MiB per stream and 4 MiB for the connection,\n"
          "                          grown while the window limits an upload;\n"
          "                          SPDY/2 announces 2^31-1)\n"
          "      --proxy URL         reverse proxy to the HTTP/1.1 backend URL\n"
          "                          (http://HOST:PORT) instead of serving files\n"
          "      --backend-connections N\n"
          "                          most keep-alive connections to the backend\n"
          "                          per worker (default 64)\n"
          "      --backend-timeout SEC\n"
          "                          answer 504 when the backend has not sent a\n"
          "                          response head within SEC (default 30)\n"
          "      --backend-idle-timeout SEC\n"
          "                          close a kept-alive backend connection unused\n"
          "                          for SEC (default 4)\n"
          "      --no-push           do not push what the backend names in Link\n"
          "                          rel=preload or X-Associated-Content\n"
          "      --metrics ADDR:PORT  serve /metrics (Prometheus text format),\n"
          "                          /healthz and /readyz on a listener of their own\n"
          "      --proxy-protocol    every connection starts with a PROXY protocol\n"
          "                          header (v1 or v2, as HAProxy's send-proxy and\n"
          "                          send-proxy-v2 write); the client it names is\n"
          "                          logged and forwarded; connections without\n"
          "                          one are closed\n"
          "  -v, --verbose           trace every frame on stderr\n"
          "  -q, --quiet             no access log\n"
          "      --access-log FILE   access log lines to FILE (default: stdout);\n"
          "                          SIGUSR1 reopens it, after logrotate renamed it\n"
          "      --log-format F      quilex (default), combined, or json (one\n"
          "                          object per line)\n"
          "  -V, --version           versions of the program and its libraries\n"
          "  -h, --help              this text\n"
          "\n"
          "GET and HEAD serve files (FILE.gz is sent instead of FILE when the\n"
          "client accepts gzip); POST echoes the request body; any other method\n"
          "is answered 405.  Paths outside DIR are answered 404.  Sizes (BYTES)\n"
          "take the suffixes K, M and G (times 1024, 1024^2, 1024^3).\n");
}

// Handed to each usage error and to the version output, so those messages carry the same name. The
// usage text spells the name out separately.
constexpr const char *kProgram = "quilex-server";

// The shared check of a whole-number option; false after the usage error.
bool number(const char *option, long long min, long long max, long long *out,
            progs::Suffixes suffixes = progs::Suffixes::kNone) {
  // The parsed value goes through an int64_t because that type and long long can be distinct types
  // of the same width, as on 64-bit Linux where int64_t is long. A pointer to one is then not
  // accepted for the other.
  int64_t v = 0;
  // Reads getopt's global optarg, so it must be called while the option in question is still the
  // current one. On failure *out keeps its old value and the caller must not use it. The option
  // name is passed in by hand because getopt_long's return value is only a code.
  if (!progs::number_option(kProgram, option, optarg, min, max, &v, suffixes)) return false;
  *out = v;
  return true;
}

// A decimal number of seconds within [min, max]; false after the usage
// error.
bool seconds(const char *option, double min, double max, double *out) {
  // strtod leaves end at the first character it did not use, which is how trailing text is told
  // from a complete number.
  char *end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a value left by an
  // earlier call would make a good number look bad.
  errno = 0;
  double g = strtod(optarg, &end);
  // Four cases fail: out of double's range (errno), no number at all (end did not move), text
  // after the number ("5s" stops at the s), and a value outside the limits. The range test is
  // written as a negated "inside" because strtod accepts "nan", and every comparison with NaN is
  // false: g < min || g > max would let it through.
  if (errno != 0 || end == optarg || *end != '\0' || !(g >= min && g <= max)) {
    progs::usage_error(kProgram, "%s wants a number of seconds from %g to %g, not '%s'",
                       option, min, max, optarg);
    // The result of usage_error is dropped here, so callers turn false into exit status 2
    // themselves.
    return false;
  }
  *out = g;
  return true;
}

}  // namespace

// Fills *opts from the command line in two steps: the loop stores each option as it comes, then
// the checks after it look at combinations. Returns -1 when the program should go on, otherwise
// the status to exit with: 0 after --version or --help, 2 for a bad numeric value. Fields set
// before an error stay set, so *opts is only meaningful after -1.
int parse_options(int argc, char **argv, Options *opts) {
  // Codes for options that have a long form only. They start at 1000 to stay clear of the
  // character codes that the short options, '?' and ':' use in the same switch.
  enum {
    kPortFile = 1000, kCert, kKey, kWriteCert, kNoTls, kProto, kTimeout,
    kGrace, kMaxBody, kWindow, kRoot, kWorkers, kMaxConnections, kStats,
    kProxy, kBackendConns, kBackendTimeout, kBackendIdle, kNoPush,
    kMaxBuffered, kFrame, kGather, kProxyProtocol, kMetrics, kAccessLog, kLogFormat, kTicketRotation
  };
  // With a null flag pointer, getopt_long returns the last column, so a long option and its short
  // form share one case. Unambiguous prefixes are accepted too: --verb means --verbose, while
  // --ver fits --version as well and is refused. A new name can therefore make a prefix that used
  // to work ambiguous. An exact name wins, so --proxy is not confused with --proxy-protocol. The
  // all-zero entry ends the table.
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
      {"proxy", required_argument, nullptr, kProxy},
      {"backend-connections", required_argument, nullptr, kBackendConns},
      {"backend-timeout", required_argument, nullptr, kBackendTimeout},
      {"backend-idle-timeout", required_argument, nullptr, kBackendIdle},
      {"no-push", no_argument, nullptr, kNoPush},
      {"workers", required_argument, nullptr, kWorkers},
      {"max-connections", required_argument, nullptr, kMaxConnections},
      {"max-buffered", required_argument, nullptr, kMaxBuffered},
      {"stats", required_argument, nullptr, kStats},
      {"frame-size", required_argument, nullptr, kFrame},
      {"gather", required_argument, nullptr, kGather},
      {"proxy-protocol", no_argument, nullptr, kProxyProtocol},
      {"metrics", required_argument, nullptr, kMetrics},
      {"access-log", required_argument, nullptr, kAccessLog},
      {"ticket-key-rotation", required_argument, nullptr, kTicketRotation},
      {"log-format", required_argument, nullptr, kLogFormat},
      {"verbose", no_argument, nullptr, 'v'},
      {"quiet", no_argument, nullptr, 'q'},
      {"version", no_argument, nullptr, 'V'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  int ch;
  // Scratch for the numeric cases, set only when number() returns true. Each case returns on false
  // before reading it.
  long long n;
  // Stops getopt from printing its own messages; bad_option reports the problem instead.
  opterr = 0;
  // The leading colon makes a missing argument come back as ':' rather than '?', so the two errors
  // can be told apart. Non-option arguments are moved behind the options, so the directory may
  // stand before or after them, and optind ends up at the first one.
  while ((ch = getopt_long(argc, argv, ":a:p:vqVh", longopts, nullptr)) != -1) {
    switch (ch) {
      case 'a': opts->address = optarg; break;
      case 'p':
        // The upper limit is the largest TCP port, so the cast to int below cannot lose anything.
        // Zero is let through as a request for a free port.
        if (!number("--port", 0, 65535, &n)) return 2;
        opts->port = static_cast<int>(n);
        break;
      case kPortFile: opts->port_file = optarg; break;
      // Certificates and keys are collected in two lists in command line order, so the first
      // --cert stays first, which makes it the default. Their sizes are compared once the loop is
      // done.
      case kCert: opts->certs.push_back(optarg); break;
      case kKey: opts->keys.push_back(optarg); break;
      case kTicketRotation:
        // From one second to 30 days (2592000 seconds). seconds() writes straight into the field,
        // and only after the value has passed.
        if (!seconds("--ticket-key-rotation", 1, 86400 * 30, &opts->ticket_key_rotation)) {
          return 2;
        }
        break;
      case kWriteCert: opts->write_cert = optarg; break;
      case kNoTls: opts->tls = false; break;
      // The braces give v its own scope; without them the later case labels would jump over its
      // initialisation, which C++ does not allow.
      case kProto: {
        uint16_t v = progs::parse_proto(optarg);
        // parse_proto gives 0 for a name it does not know.
        if (v == 0) {
          return progs::usage_error(kProgram, "unknown protocol %s (spdy/3.1, spdy/3, spdy/2)",
                                    optarg);
        }
        // Replaces the whole list rather than adding to it, so with several --proto options the
        // last one counts. proto_given records that the choice was explicit, which the list alone
        // would not show.
        opts->protos = {v};
        opts->proto_given = true;
        break;
      }
      case kTimeout:
        if (!number("--timeout", 0, 86400, &n)) return 2;
        opts->timeout = static_cast<int>(n);
        break;
      case kGrace:
        if (!seconds("--grace", 0, 3600, &opts->grace)) return 2;
        break;
      case kMaxBody:
        // Sizes with Suffixes::kBytes may be written with a unit: 256M is 256 * 1024 * 1024 =
        // 268435456. The limit of half of LLONG_MAX leaves room to add to the value later without
        // overflowing a signed 64-bit number.
        if (!number("--max-body", 0, LLONG_MAX / 2, &n, progs::Suffixes::kBytes)) return 2;
        opts->max_body = static_cast<size_t>(n);
        break;
      case kWindow:
        // The upper limit is 2^31-1, the largest window SPDY flow control allows. Hence 2G, which
        // is 2147483648, is one too many and is refused.
        if (!number("--window", 65536, 0x7fffffff, &n, progs::Suffixes::kBytes)) return 2;
        opts->window = static_cast<uint32_t>(n);
        // Tells an explicit --window from the default, so that the proxy mode below does not
        // override what the user asked for.
        opts->window_given = true;
        break;
      case kProxy: opts->proxy = optarg; break;
      case kBackendConns:
        if (!number("--backend-connections", 1, 100000, &n)) return 2;
        opts->backend_connections = static_cast<size_t>(n);
        break;
      case kBackendTimeout:
        // The lower limit of a millisecond keeps zero out, unlike --grace, where zero is accepted.
        if (!seconds("--backend-timeout", 0.001, 86400, &opts->backend_timeout)) return 2;
        break;
      case kBackendIdle:
        if (!seconds("--backend-idle-timeout", 0.001, 86400, &opts->backend_idle_timeout)) {
          return 2;
        }
        break;
      case kNoPush: opts->push = false; break;
      case kRoot: opts->root = optarg; break;
      case kWorkers:
        if (!number("--workers", 1, 1024, &n)) return 2;
        opts->workers = static_cast<int>(n);
        break;
      case kMaxConnections:
        if (!number("--max-connections", 1, 100000000, &n)) return 2;
        // No cast here, unlike the neighbouring cases that narrow n to the type of their field.
        opts->max_connections = n;
        break;
      case kMaxBuffered:
        if (!number("--max-buffered", 0, LLONG_MAX / 2, &n, progs::Suffixes::kBytes)) return 2;
        opts->max_buffered = static_cast<uint64_t>(n);
        break;
      case kStats:
        if (!seconds("--stats", 0.001, 86400, &opts->stats_interval)) return 2;
        break;
      case kFrame:
        if (!number("--frame-size", 1, 65536, &n)) return 2;
        opts->frame_size = static_cast<int>(n);
        break;
      case kGather:
        // At most 1 << 24, or 16777216, which fits an int. Zero is a valid setting and turns
        // gathering off.
        if (!number("--gather", 0, 1 << 24, &n)) return 2;
        opts->gather = static_cast<int>(n);
        break;
      case 'v': opts->verbose = true; break;
      case 'q': opts->quiet = true; break;
      case kProxyProtocol: opts->proxy_protocol = true; break;
      case kMetrics: opts->metrics = optarg; break;
      case kAccessLog: opts->access_log = optarg; break;
      case kLogFormat: {
        // The result is empty for an unknown name, so it must be tested before it is dereferenced.
        auto f = parse_log_format(optarg);
        if (!f) {
          return progs::usage_error(kProgram, "--log-format: quilex, combined or json");
        }
        opts->log_format = *f;
        break;
      }
      // Returns at once, as --help does: options further along are not looked at and the checks
      // after the loop do not run, so no directory is needed. A bad option earlier on the line
      // still wins.
      case 'V': progs::print_version(stdout, kProgram); return 0;
      case 'h': usage(stdout); return 0;
      // Receives ':' for a missing argument and '?' for an unknown or ambiguous option.
      default: return progs::bad_option(kProgram, argv, ch);
    }
  }
  // These checks wait until the loop has ended because they depend on the whole command line. The
  // smaller proxy window, 256u << 10 = 262144 bytes, is likewise chosen here, so --window works
  // the same before or after --proxy.
  if (!opts->proxy.empty()) {
    // optind equals argc when no argument is left over. In proxy mode a directory is refused in
    // either form, as an argument or through --root.
    if (optind != argc || !opts->root.empty()) {
      return progs::usage_error(kProgram, "--proxy serves no directory");
    }
    // The receive window bounds what one upload can make the proxy hold
    // while the backend is slower than the client.
    if (!opts->window_given) opts->window = 256u << 10;
  } else if (optind + 1 == argc && opts->root.empty()) {
    // Exactly one argument is left and --root was not given, so it is the directory. For
    // "quilex-server -p 80 www", argc is 4 and optind ends at 3.
    opts->root = argv[optind];
  } else if (optind != argc) {
    // Reached with two or more arguments, or with an argument in addition to --root. For
    // "quilex-server a b", argc is 3 and optind is 1, so the message counts 2.
    return progs::usage_error(kProgram, "one directory to serve, not %d arguments",
                              argc - optind);
  } else if (opts->root.empty()) {
    return progs::usage_error(kProgram, "no directory to serve");
  }
  // Only the counts are compared; whether a key fits its certificate is not checked here. Two
  // --cert and one --key fail, while none of either passes, since a certificate can be generated.
  if (opts->certs.size() != opts->keys.size()) {
    return progs::usage_error(kProgram, "--cert and --key go together, one --key per --cert");
  }
  // Not an exit status: it tells the caller that the options are complete and the server can
  // start.
  return -1;
}

}  // namespace qserver
