// SPDX-License-Identifier: MIT
// quilex-kube-stream: the streaming endpoint a container runtime offers for
// `kubectl exec`, `attach` and `port-forward`, over SPDY on quilex.
#include "kube_child.h"
#include "kube_conn.h"
#include "progs_limits.h"
#include "progs_tls.h"

#include <event2/event.h>
#include <event2/listener.h>
#include <openssl/ssl.h>

#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

struct Options {
  std::string address = "127.0.0.1";
  int port = 10250;
  std::string port_file;
  bool tls = true;
  std::string cert, key, write_cert;
  std::string client_ca;
  long max_connections = 0;  // 0: derived from the descriptor limit
  kube::ServerConfig config;
};

class Server {
 public:
  explicit Server(Options opts)
      : opts_(std::move(opts)), pause_("quilex-kube-stream", false),
        evictor_("quilex-kube-stream", false) {}
  ~Server();
  int run();

 private:
  bool listen();
  static void accept_cb(evconnlistener *, evutil_socket_t fd, sockaddr *, int, void *arg);
  static void accept_error_cb(evconnlistener *, void *arg);
  // Closes the connections that made the least progress; false when none
  // could be closed.
  bool make_room(const char *why);
  static void signal_cb(evutil_socket_t, short, void *arg);
  static void free_cb(evutil_socket_t, short, void *arg);

  Options opts_;
  SSL_CTX *ctx_ = nullptr;
  event_base *base_ = nullptr;
  evconnlistener *listener_ = nullptr;
  event *sigint_ = nullptr, *sigterm_ = nullptr, *free_ev_ = nullptr;
  kube::Reaper *reaper_ = nullptr;
  std::set<kube::Connection *> conns_;
  std::vector<kube::Connection *> dead_;
  int64_t max_connections_ = 0;
  progs::AcceptPause pause_;
  progs::Evictor evictor_;
};

Server::~Server() {
  for (kube::Connection *c : conns_) delete c;
  for (kube::Connection *c : dead_) delete c;
  if (reaper_ != nullptr) {
    reaper_->kill_all();
    delete reaper_;
  }
  pause_.stop();
  if (listener_ != nullptr) evconnlistener_free(listener_);
  for (event *e : {sigint_, sigterm_, free_ev_}) {
    if (e != nullptr) event_free(e);
  }
  if (base_ != nullptr) event_base_free(base_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

bool Server::make_room(const char *why) {
  std::vector<progs::Evictable *> candidates(conns_.begin(), conns_.end());
  return evictor_.evict(std::move(candidates), progs::eviction_batch(max_connections_), why) > 0;
}

void Server::accept_cb(evconnlistener *, evutil_socket_t fd, sockaddr *, int, void *arg) {
  auto *s = static_cast<Server *>(arg);
  if (static_cast<int64_t>(s->conns_.size()) >= s->max_connections_) {
    std::string why = "connection limit " + std::to_string(s->max_connections_) + " reached";
    if (!s->make_room(why.c_str())) {
      // Every connection is serving a request: this one is turned away at
      // once rather than left waiting.
      evutil_closesocket(fd);
      return;
    }
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  SSL *ssl = nullptr;
  if (s->ctx_ != nullptr) {
    ssl = SSL_new(s->ctx_);
    if (ssl == nullptr) {
      evutil_closesocket(fd);
      return;
    }
    // The connection shakes hands first, under its HTTP deadline.
    SSL_set_accept_state(ssl);
  }
  auto *c = new kube::Connection(s->base_, fd, ssl, s->opts_.config, s->reaper_,
                                 [s](kube::Connection *done) {
                                   s->conns_.erase(done);
                                   s->dead_.push_back(done);
                                   event_active(s->free_ev_, 0, 0);
                                 });
  s->conns_.insert(c);
}

void Server::accept_error_cb(evconnlistener *, void *arg) {
  auto *s = static_cast<Server *>(arg);
  // Out of descriptors: pause, and close what made the least progress so
  // that the next accept finds one.
  if (s->pause_.failed(EVUTIL_SOCKET_ERROR())) s->make_room("out of descriptors");
}

void Server::free_cb(evutil_socket_t, short, void *arg) {
  auto *s = static_cast<Server *>(arg);
  std::vector<kube::Connection *> dead;
  // Working on a swapped-out list keeps the loop valid even if dead_ gains entries while the
  // deletions run; those wait for the next activation.
  dead.swap(s->dead_);
  for (kube::Connection *c : dead) delete c;
}

// libevent calls this from the event loop and not in signal context, so stdio is allowed here.
// loopexit lets the callbacks that are already active finish, then event_base_dispatch returns in
// run().
void Server::signal_cb(evutil_socket_t sig, short, void *arg) {
  auto *s = static_cast<Server *>(arg);
  fprintf(stderr, "quilex-kube-stream: %s, stopping\n", strsignal(static_cast<int>(sig)));
  event_base_loopexit(s->base_, nullptr);
}

bool Server::listen() {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo *res = nullptr;
  std::string port = std::to_string(opts_.port);
  int rv = getaddrinfo(opts_.address.c_str(), port.c_str(), &hints, &res);
  if (rv != 0) {
    fprintf(stderr, "quilex-kube-stream: %s: %s\n", opts_.address.c_str(), gai_strerror(rv));
    return false;
  }
  for (addrinfo *ai = res; ai != nullptr && listener_ == nullptr; ai = ai->ai_next) {
    listener_ = evconnlistener_new_bind(
        base_, accept_cb, this, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC,
        -1, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
  }
  freeaddrinfo(res);
  if (listener_ == nullptr) {
    fprintf(stderr, "quilex-kube-stream: cannot listen on %s:%d: %s\n", opts_.address.c_str(),
            opts_.port, strerror(errno));
    return false;
  }
  evconnlistener_set_error_cb(listener_, accept_error_cb);
  pause_.set_listener(listener_);
  sockaddr_storage ss;
  socklen_t sslen = sizeof ss;
  getsockname(evconnlistener_get_fd(listener_), reinterpret_cast<sockaddr *>(&ss), &sslen);
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  getnameinfo(reinterpret_cast<sockaddr *>(&ss), sslen, host, sizeof host, serv, sizeof serv,
              NI_NUMERICHOST | NI_NUMERICSERV);
  const bool v6 = ss.ss_family == AF_INET6;
  std::string hostport = std::string(v6 ? "[" : "") + host + (v6 ? "]" : "") + ":" + serv;
  opts_.config.pod.host_address = hostport;
  const kube::Access &access = opts_.config.access;
  std::string callers = "not checked";
  if (access.checks_callers()) {
    callers = access.checks_client_certificates() ? "client certificates" : "";
    if (access.token_count() > 0) {
      callers += (callers.empty() ? "" : " or ") + std::to_string(access.token_count()) +
                 (access.token_count() == 1 ? " token" : " tokens");
    }
  }
  fprintf(stderr,
          "quilex-kube-stream: listening on %s://%s/ (%s), pod %s/%s, exec %s, callers %s, "
          "port-forward to %s\n",
          opts_.tls ? "https" : "http", hostport.c_str(), opts_.tls ? "TLS" : "plain TCP",
          opts_.config.pod.ns.c_str(), opts_.config.pod.name.c_str(),
          opts_.config.allow_exec ? "allowed" : "disabled", callers.c_str(),
          access.restricts_ports() ? "--allow-ports" : "any port");
  if (!opts_.port_file.empty()) {
    // Written whole under another name, then renamed: a reader never sees
    // half a number.
    std::string tmp = opts_.port_file + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (f == nullptr || fprintf(f, "%s\n", serv) < 0 || fclose(f) != 0 ||
        rename(tmp.c_str(), opts_.port_file.c_str()) != 0) {
      perror(opts_.port_file.c_str());
      return false;
    }
  }
  return true;
}

int Server::run() {
  if (opts_.tls) {
    // No ALPN protocol is chosen (the list is empty): clients speak
    // HTTP/1.1, which carries the upgrade.
    ctx_ = progs::make_server_ctx(opts_.cert, opts_.key, opts_.write_cert, {});
    if (ctx_ == nullptr) return 1;
    if (!opts_.client_ca.empty() && !progs::verify_client_certificates(ctx_, opts_.client_ca)) {
      return 1;
    }
  }
  // Descriptors: one per connection, plus what its streams hold (a
  // command's pipes, a forwarded port's socket), so a fifth of the limit is
  // kept for those and for the listener and loop.
  int64_t fds = progs::raise_descriptor_limit();
  max_connections_ = opts_.max_connections > 0
                         ? opts_.max_connections
                         : progs::default_max_connections(fds, 16 + fds / 5);
  base_ = event_base_new();
  if (base_ == nullptr || !pause_.init(base_)) return 1;
  reaper_ = new kube::Reaper(base_);
  sigint_ = evsignal_new(base_, SIGINT, signal_cb, this);
  sigterm_ = evsignal_new(base_, SIGTERM, signal_cb, this);
  free_ev_ = event_new(base_, -1, 0, free_cb, this);
  if (!reaper_->ok() || sigint_ == nullptr || sigterm_ == nullptr || free_ev_ == nullptr) {
    fprintf(stderr, "quilex-kube-stream: cannot set up the event loop\n");
    return 1;
  }
  evsignal_add(sigint_, nullptr);
  evsignal_add(sigterm_, nullptr);
  if (!listen()) return 1;
  event_base_dispatch(base_);
  return 0;
}

void usage(FILE *out) {
  fprintf(out,
          "Usage: quilex-kube-stream [options]\n"
          "A container streaming endpoint: kubectl exec, attach and port-forward over\n"
          "SPDY/3.1 upgrades, for one pod.\n"
          "\n"
          "  -a, --address ADDR      address to listen on (default 127.0.0.1)\n"
          "  -p, --port PORT         port (default 10250; 0 picks a free one)\n"
          "      --port-file FILE    write the port in use to FILE\n"
          "      --no-tls            plain TCP instead of TLS\n"
          "      --cert FILE --key FILE  TLS certificate (default: a generated one)\n"
          "      --write-cert FILE   save the generated certificate (for a kubeconfig)\n"
          "      --allow-exec        run the commands of exec and attach (off: every\n"
          "                          exec gets a Failure status and nothing runs)\n"
          "      --client-ca FILE    accept callers whose TLS client certificate verifies\n"
          "                          against the CA certificates in FILE (user: its CN)\n"
          "      --token-file FILE   accept callers whose bearer token is in FILE, one\n"
          "                          TOKEN,USER a line\n"
          "      --allow-ports LIST  port-forward only to these ports (\"80,8000-8099\")\n"
          "      --attach-command C  what attach runs (default /bin/sh)\n"
          "      --pod NAME          the pod's name (default foo)\n"
          "      --namespace NS      its namespace (default default)\n"
          "      --container NAME    its container (default c)\n"
          "      --max-streams N     streams open at once per connection (default 256)\n"
          "      --max-buffer BYTES  bytes buffered per stream and direction (default 1 MiB)\n"
          "      --timeout SEC       idle limit of upgraded connections (default 14400)\n"
          "      --http-timeout SEC  limit for a TLS handshake or a request head, counted\n"
          "                          from the last whole request (default 60)\n"
          "      --max-connections N connections at once (default: from the descriptor\n"
          "                          limit); when full, those without a complete request\n"
          "                          are closed first, oldest first\n"
          "  -v, --verbose           log requests and streams on stderr\n"
          "  -h, --help\n"
          "\n"
          "With --client-ca or --token-file every request must name a caller (else 401\n"
          "Unauthorized); without, nothing is checked.  Commands run with this server's\n"
          "own privileges, so --allow-exec without either is refused on any address\n"
          "but a loopback one.\n");
}

// Accepts a decimal number that fills the whole string and lies in min..max, both included. "80x"
// fails because end stops at the x, "" because end never moves, and a value too large for long
// because errno becomes ERANGE. On failure *out keeps its old value.
bool parse_number(const char *s, long min, long max, long *out) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// Whether every address `address` stands for is a loopback one (127.0.0.0/8,
// ::1, or 127.x as an IPv4-mapped IPv6 address).  An address that does not
// resolve counts as loopback here: listening on it fails anyway, with the
// resolver's reason.
bool all_loopback(const std::string &address) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo *res = nullptr;
  if (getaddrinfo(address.c_str(), "0", &hints, &res) != 0) return true;
  bool all = true;
  for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto *sin = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
      all = all && (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
    } else if (ai->ai_family == AF_INET6) {
      const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(ai->ai_addr)->sin6_addr;
      all = all && (IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127));
    } else {
      all = false;
    }
  }
  freeaddrinfo(res);
  return all;
}

}  // namespace

int main(int argc, char **argv) {
  enum {
    kPortFile = 1000, kNoTls, kCert, kKey, kWriteCert, kAllowExec, kAttach, kPod, kNamespace,
    kContainer, kMaxStreams, kMaxBuffer, kTimeout, kClientCa, kTokenFile, kAllowPorts, kHttpTimeout,
    kMaxConnections
  };
  static const option longopts[] = {
      {"address", required_argument, nullptr, 'a'},
      {"port", required_argument, nullptr, 'p'},
      {"port-file", required_argument, nullptr, kPortFile},
      {"no-tls", no_argument, nullptr, kNoTls},
      {"cert", required_argument, nullptr, kCert},
      {"key", required_argument, nullptr, kKey},
      {"write-cert", required_argument, nullptr, kWriteCert},
      {"allow-exec", no_argument, nullptr, kAllowExec},
      {"client-ca", required_argument, nullptr, kClientCa},
      {"token-file", required_argument, nullptr, kTokenFile},
      {"allow-ports", required_argument, nullptr, kAllowPorts},
      {"attach-command", required_argument, nullptr, kAttach},
      {"pod", required_argument, nullptr, kPod},
      {"namespace", required_argument, nullptr, kNamespace},
      {"container", required_argument, nullptr, kContainer},
      {"max-streams", required_argument, nullptr, kMaxStreams},
      {"max-buffer", required_argument, nullptr, kMaxBuffer},
      {"timeout", required_argument, nullptr, kTimeout},
      {"http-timeout", required_argument, nullptr, kHttpTimeout},
      {"max-connections", required_argument, nullptr, kMaxConnections},
      {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  Options o;
  std::string token_file;
  int ch;
  long n;
  while ((ch = getopt_long(argc, argv, "a:p:vh", longopts, nullptr)) != -1) {
    switch (ch) {
      case 'a': o.address = optarg; break;
      case 'p':
        if (!parse_number(optarg, 0, 65535, &n)) {
          fprintf(stderr, "quilex-kube-stream: bad port %s\n", optarg);
          return 2;
        }
        o.port = static_cast<int>(n);
        break;
      case kPortFile: o.port_file = optarg; break;
      case kNoTls: o.tls = false; break;
      case kCert: o.cert = optarg; break;
      case kKey: o.key = optarg; break;
      case kWriteCert: o.write_cert = optarg; break;
      case kAllowExec: o.config.allow_exec = true; break;
      case kClientCa: o.client_ca = optarg; break;
      case kTokenFile: token_file = optarg; break;
      case kAllowPorts:
        if (!o.config.access.set_allowed_ports(optarg)) {
          fprintf(stderr, "quilex-kube-stream: bad --allow-ports %s (ports from 1 to 65535 "
                          "and ranges like 8000-8099, separated by commas)\n", optarg);
          return 2;
        }
        break;
      case kAttach: o.config.attach_command = {"/bin/sh", "-c", optarg}; break;
      case kPod: o.config.pod.name = optarg; break;
      case kNamespace: o.config.pod.ns = optarg; break;
      case kContainer: o.config.pod.container = optarg; break;
      case kMaxStreams:
        if (!parse_number(optarg, 2, 100000, &n)) {
          fprintf(stderr, "quilex-kube-stream: bad --max-streams %s\n", optarg);
          return 2;
        }
        o.config.max_streams = static_cast<size_t>(n);
        break;
      case kMaxBuffer:
        if (!parse_number(optarg, 4096, 1L << 30, &n)) {
          fprintf(stderr, "quilex-kube-stream: bad --max-buffer %s\n", optarg);
          return 2;
        }
        o.config.max_buffer = static_cast<size_t>(n);
        break;
      case kTimeout:
        if (!parse_number(optarg, 0, 1L << 30, &n)) {
          fprintf(stderr, "quilex-kube-stream: bad --timeout %s\n", optarg);
          return 2;
        }
        o.config.stream_timeout = static_cast<int>(n);
        break;
      case kHttpTimeout:
        if (!parse_number(optarg, 1, 1L << 30, &n)) {
          fprintf(stderr, "quilex-kube-stream: bad --http-timeout %s\n", optarg);
          return 2;
        }
        o.config.http_timeout = static_cast<int>(n);
        break;
      case kMaxConnections:
        if (!parse_number(optarg, 1, 1L << 30, &n)) {
          fprintf(stderr, "quilex-kube-stream: bad --max-connections %s\n", optarg);
          return 2;
        }
        o.max_connections = n;
        break;
      case 'v': o.config.verbose = true; break;
      case 'h': usage(stdout); return 0;
      default: usage(stderr); return 2;
    }
  }
  if (optind != argc || o.cert.empty() != o.key.empty()) {
    usage(stderr);
    return 2;
  }
  if (!o.client_ca.empty()) {
    if (!o.tls) {
      fprintf(stderr, "quilex-kube-stream: --client-ca needs TLS (it cannot go with --no-tls)\n");
      return 2;
    }
    o.config.access.trust_client_certificates();
  }
  if (!token_file.empty() && !o.config.access.load_tokens(token_file)) return 2;
  const bool loopback = all_loopback(o.address);
  if (!token_file.empty() && !o.tls && !loopback) {
    fprintf(stderr, "quilex-kube-stream: warning: without TLS, bearer tokens cross the network "
                    "in clear text\n");
  }
  if (o.config.allow_exec && !o.config.access.checks_callers() && !loopback) {
    fprintf(stderr,
            "quilex-kube-stream: --allow-exec on %s, which is not a loopback address, needs "
            "--client-ca or --token-file: anyone reaching the port could run commands\n",
            o.address.c_str());
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  Server server(std::move(o));
  return server.run();
}
