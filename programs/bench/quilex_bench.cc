// SPDX-License-Identifier: MIT
// quilex-bench: a SPDY load generator.
//
// Opens C connections to a SPDY server (TLS with NPN/ALPN, or plain TCP with
// a fixed protocol), keeps up to M requests outstanding on each, and sends
// N GET requests in all, spread evenly over the connections.  When its
// share is done a connection sends GOAWAY and closes.  At the end it prints
// requests per second, bytes per second (DATA payload received) and the
// latency percentiles of the requests (from submission to the stream's
// close).  With --retry, requests the server refused (RST_STREAM
// REFUSED_STREAM, or left unanswered past its GOAWAY, as a server does
// when it drains for a restart) go again on a new connection.
//
//   quilex-bench -n 100000 -c 4 -m 100 --proto spdy/3.1 https://127.0.0.1:8443/index.html
//
// One thread and one libevent loop drive every connection, so the figures
// say what one client core can push; run several processes for more.
#include <arpa/inet.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <event2/event.h>
#include <openssl/ssl.h>

#include <quilex/quilex.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "progs_conn.h"
#include "progs_connect.h"
#include "progs_tls.h"
#include "progs_util.h"

namespace {

struct Options {
  size_t requests = 10000;
  size_t connections = 1;
  size_t streams = 100;
  bool tls = true;
  uint16_t proto = QUILEX_PROTO_SPDY3_1;
  bool proto_given = false;
  std::string host = "127.0.0.1";
  std::string port = "8443";
  std::string path = "/";
  int timeout = 30;
  bool retry = false;  // refused requests go again on a new connection
};

class Bench;

// One request in flight: its submission time, as the stream's user data.
struct Slot {
  double start = 0;
  // Stays false until a reply with status 200 arrives, so a stream that closes normally without a
  // reply counts as failed.
  bool ok_status = false;
};

class BenchConn : public progs::Connection {
 public:
  // Takes the connected socket and its SSL (the handshake still to come),
  // or nullptr for plain TCP.
  BenchConn(Bench *bench, event_base *base, int fd, SSL *ssl, int timeout, size_t quota)
      : Connection(base, fd, ssl, {}, timeout, 0.2), bench_(bench), quota_(quota) {}
  ~BenchConn() override {
    if (closer_ != nullptr) event_free(closer_);
  }
  void begin() { on_transport_ready(); }
  // Closes from the event loop: submit_more also runs inside the session's
  // stream-close callback, where the session must not be deleted.
  void close_soon(std::string reason);

  // Submits requests until M are outstanding or the share is used up; the
  // share used up and nothing outstanding: GOAWAY.
  void submit_more();
  void on_reply(int32_t stream_id, char **nv);
  void on_data(size_t len);
  void on_stream_closed(int32_t stream_id, uint32_t status);

  // The session's callbacks, as members of a quilex.hpp handler
  // (quilex::callbacks_for); on_send is progs::Connection's.
  void on_control_recv(quilex::SessionRef, int type, quilex_frame &frame) {
    if (type == QUILEX_SYN_REPLY) {
      on_reply(frame.syn_reply.stream_id, frame.syn_reply.nv);
    } else if (type == QUILEX_GOAWAY) {
      goaway_ = true;  // no new streams here
    }
  }
  void on_data_chunk_recv(quilex::SessionRef, uint8_t, int32_t, std::span<const uint8_t> data) {
    on_data(data.size());
  }
  void on_stream_close(quilex::SessionRef, int32_t stream_id, uint32_t status_code) {
    on_stream_closed(stream_id, status_code);
  }

  Bench *bench_;
  size_t quota_;
  size_t submitted_ = 0;
  size_t outstanding_ = 0;
  size_t done_ = 0;  // requests answered or failed for good
  bool goaway_ = false;
  // Every slot this connection made (a stream the session drops with the
  // connection never reports its close), and those free for reuse.
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot *> free_slots_;
  event *closer_ = nullptr;
  // A member because the closer_ callback reads it after close_soon has returned.
  std::string close_soon_reason_;

 protected:
  void on_transport_ready() override;
  void on_closed() override;
};

// A connection being made: the new socket, or why there is none, goes to
// the Bench.
struct Dial final : progs::Connect::Owner {
  Dial(Bench *b, event_base *base, size_t q) : bench(b), quota(q), connect(base, this) {}
  void on_connected(evutil_socket_t fd) override;
  void on_connect_failed(bool timed_out, const std::string &error) override;
  Bench *bench;
  size_t quota;
  progs::Connect connect;
};

class Bench {
 public:
  explicit Bench(Options o) : opts_(std::move(o)) {}
  ~Bench();
  int run();

  void record(double latency, bool ok, bool reset) {
    latencies_.push_back(latency);
    if (ok) {
      ++ok_;
    } else if (reset) {
      ++reset_;
    } else {
      ++failed_;
    }
  }
  void add_bytes(size_t n) { bytes_ += n; }
  void count_retry() { ++retried_; }
  void conn_closed(BenchConn *c);
  // The socket of a connection carrying quota requests, or why it failed.
  void connected(size_t quota, evutil_socket_t fd);
  void connect_failed(size_t quota, const std::string &why);
  const Options &opts() const { return opts_; }
  std::vector<const char *> &nv() { return nv_; }

 private:
  bool connect_all();
  // Starts a new connection carrying `quota` requests (it counts as open
  // from now); false after saying why.
  bool open_connection(size_t quota);
  // Requests of a connection that will never carry them.
  void lost(size_t quota);
  void report();

  Options opts_;
  event_base *base_ = nullptr;
  SSL_CTX *ctx_ = nullptr;
  std::vector<BenchConn *> conns_;
  // Kept to the end (a connect reports from inside its own callback).
  std::vector<std::unique_ptr<Dial>> dials_;
  std::vector<progs::Address> addrs_;
  size_t open_ = 0;
  std::vector<double> latencies_;
  size_t ok_ = 0, failed_ = 0, reset_ = 0, retried_ = 0, reconnects_ = 0;
  uint64_t bytes_ = 0;
  double start_ = 0, end_ = 0;
  std::string authority_;
  std::vector<std::string> strings_;
  // Null-terminated list of name and value pointers into strings_, shared by all requests;
  // strings_ must not change while it is in use.
  std::vector<const char *> nv_;
  std::vector<std::string> close_reasons_;
};

void BenchConn::submit_more() {
  quilex_session *s = session();
  if (s == nullptr || goaway_) return;
  while (outstanding_ < bench_->opts().streams && submitted_ < quota_) {
    Slot *slot;
    if (!free_slots_.empty()) {
      slot = free_slots_.back();
      free_slots_.pop_back();
    } else {
      slots_.push_back(std::make_unique<Slot>());
      slot = slots_.back().get();
    }
    slot->start = progs::now_seconds();
    slot->ok_status = false;
    const int rv = quilex_submit_request(s, 3, bench_->nv().data(), nullptr, slot);
    if (rv != 0) {
      free_slots_.push_back(slot);
      goaway_ = true;  // submit nothing more
      close_soon(std::string("cannot submit a request: ") + quilex_strerror(rv));
      return;
    }
    ++submitted_;
    ++outstanding_;
  }
  if (submitted_ == quota_ && outstanding_ == 0) {
    goaway_ = true;
    quilex_submit_goaway(s, QUILEX_GOAWAY_OK);
  }
}

// Activates an event that has no descriptor and no timeout, so close_now runs only after the
// current callback has unwound. The event is created once and reused; a second call before it
// fires just replaces the reason.
void BenchConn::close_soon(std::string reason) {
  close_soon_reason_ = std::move(reason);
  if (closer_ == nullptr) {
    closer_ = event_new(
        base_, -1, 0,
        [](evutil_socket_t, short, void *arg) {
          auto *c = static_cast<BenchConn *>(arg);
          c->close_now(c->close_soon_reason_);
        },
        this);
  }
  if (closer_ != nullptr) event_active(closer_, 0, 0);
}

void BenchConn::on_reply(int32_t stream_id, char **nv) {
  auto *slot = static_cast<Slot *>(quilex_session_get_stream_user_data(session(), stream_id));
  if (slot == nullptr) return;
  // The library shows SPDY/2 header names in their SPDY/3 form; a plain
  // "status" is accepted too.
  auto status = progs::nv_find(nv, ":status");
  if (!status) status = progs::nv_find(nv, "status");
  // Only the first three characters count: "200" and "200 OK" both pass, while a 204 or 304 reply
  // ends up as failed.
  slot->ok_status = status && status->substr(0, 3) == "200";
}

void BenchConn::on_data(size_t len) { bench_->add_bytes(len); }

void BenchConn::on_stream_closed(int32_t stream_id, uint32_t status) {
  auto *slot = static_cast<Slot *>(quilex_session_get_stream_user_data(session(), stream_id));
  if (slot == nullptr) return;  // a pushed stream
  free_slots_.emplace_back(slot);
  --outstanding_;
  if (status == QUILEX_REFUSED_STREAM && bench_->opts().retry) {
    // Never processed by the server: submitted again, here or (after the
    // server's GOAWAY) on the next connection.
    --submitted_;
    bench_->count_retry();
  } else {
    bench_->record(progs::now_seconds() - slot->start, status == 0 && slot->ok_status,
                   status != 0);
    ++done_;
  }
  submit_more();
}

void BenchConn::on_transport_ready() {
  uint16_t v = bench_->opts().proto;
  if (ssl() != nullptr) {
    const char *how = nullptr;
    v = progs::negotiated_version(ssl(), &how);
    if (v == 0) {
      close_now("the server negotiated no SPDY protocol");
      return;
    }
  }
  if (!start_session(v, false, quilex::callbacks_for<BenchConn, progs::Connection>())) return;
  // A large receive window, so the figures measure the server rather than
  // round trips for WINDOW_UPDATE.
  quilex_settings_entry iv[1];
  iv[0].settings_id = QUILEX_SETTINGS_INITIAL_WINDOW_SIZE;
  iv[0].flags = QUILEX_ID_FLAG_SETTINGS_NONE;
  iv[0].value = v == QUILEX_PROTO_SPDY2 ? 0x7fffffffu : 1u << 24;
  int rv = quilex_submit_settings(session(), QUILEX_FLAG_SETTINGS_NONE, iv, 1);
  if (rv == 0 && v == QUILEX_PROTO_SPDY3_1) {
    rv = quilex_submit_window_update(session(), 0, (1 << 24) - 65536);
  }
  if (rv != 0) {
    close_now(std::string("cannot queue SETTINGS: ") + quilex_strerror(rv));
    return;
  }
  submit_more();
  pump();
}

void BenchConn::on_closed() { bench_->conn_closed(this); }

// The order matters: the connections' closer events belong to base_, so they must be freed while
// the event base still exists.
Bench::~Bench() {
  for (BenchConn *c : conns_) delete c;
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (base_ != nullptr) event_base_free(base_);
}

void Bench::conn_closed(BenchConn *c) {
  size_t left = c->quota_ - c->done_;
  // Bounded, so a server that refuses everything ends the run.
  if (left > 0 && opts_.retry && reconnects_ < 100 * opts_.connections) {
    ++reconnects_;
    if (open_connection(left)) {
      --open_;
      return;
    }
  }
  if (left > 0) {
    close_reasons_.push_back(c->close_reason());
    failed_ += left;
  }
  if (--open_ == 0) {
    end_ = progs::now_seconds();
    event_base_loopexit(base_, nullptr);
  }
}

void Dial::on_connected(evutil_socket_t fd) { bench->connected(quota, fd); }

void Dial::on_connect_failed(bool, const std::string &error) {
  bench->connect_failed(quota, error);
}

bool Bench::connect_all() {
  std::string err;
  if (!progs::resolve(opts_.host, opts_.port, &addrs_, &err)) {
    std::fprintf(stderr, "quilex-bench: cannot resolve %s: %s\n", opts_.host.c_str(), err.c_str());
    return false;
  }
  if (opts_.tls) {
    progs::ProtoSet protos = opts_.proto_given ? progs::ProtoSet{opts_.proto} : progs::all_protos();
    ctx_ = progs::make_client_ctx(false, "", progs::Negotiation::kBoth, protos);
    if (ctx_ == nullptr) return false;
  }
  const size_t c = opts_.connections;
  for (size_t i = 0; i < c; ++i) {
    const size_t quota = opts_.requests / c + (i < opts_.requests % c ? 1 : 0);
    if (!open_connection(quota)) return false;
  }
  return true;
}

bool Bench::open_connection(size_t quota) {
  dials_.push_back(std::make_unique<Dial>(this, base_, quota));
  if (!dials_.back()->connect.start(addrs_, opts_.timeout)) {
    std::fprintf(stderr, "quilex-bench: cannot connect: out of memory\n");
    return false;
  }
  ++open_;
  return true;
}

void Bench::connect_failed(size_t quota, const std::string &why) {
  std::fprintf(stderr, "quilex-bench: cannot connect to %s: %s\n", authority_.c_str(),
               why.c_str());
  close_reasons_.push_back("cannot connect: " + why);
  lost(quota);
}

void Bench::lost(size_t quota) {
  failed_ += quota;
  if (--open_ == 0) {
    end_ = progs::now_seconds();
    event_base_loopexit(base_, nullptr);
  }
}

void Bench::connected(size_t quota, evutil_socket_t fd) {
  SSL *ssl = nullptr;
  if (opts_.tls) {
    ssl = SSL_new(ctx_);
    if (ssl == nullptr || !progs::prepare_client_ssl(ssl, opts_.host, false)) {
      std::fprintf(stderr, "quilex-bench: TLS: %s\n", progs::openssl_errors().c_str());
      if (ssl != nullptr) SSL_free(ssl);
      close(fd);
      lost(quota);
      return;
    }
    SSL_set_connect_state(ssl);
  }
  auto *conn = new BenchConn(this, base_, fd, ssl, opts_.timeout, quota);
  conns_.push_back(conn);
  // TLS starts when its handshake is done.
  if (ssl == nullptr) conn->begin();
}

// Picks the sample at the nearest index of an ascending list, without interpolation. With 10
// samples p50 gives 0.5 * 9 + 0.5 = 5, so sorted[5].
double percentile(const std::vector<double> &sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

void Bench::report() {
  const double secs = end_ > start_ ? end_ - start_ : 1e-9;
  std::vector<double> l = latencies_;
  std::sort(l.begin(), l.end());
  std::printf("target           %s (%s, %s)\n", authority_.c_str(),
              opts_.tls ? "TLS" : "plain TCP",
              opts_.tls && !opts_.proto_given ? "protocol by NPN/ALPN"
                                               : progs::proto_name(opts_.proto));
  std::printf("connections      %zu, up to %zu streams each\n", opts_.connections, opts_.streams);
  std::printf("requests         %zu done: %zu ok, %zu reset, %zu failed, in %.3f s\n",
              latencies_.size(), ok_, reset_, failed_, secs);
  if (opts_.retry) {
    std::printf("retried          %zu refused, %zu new connections\n", retried_, reconnects_);
  }
  std::printf("requests/s       %.0f\n", static_cast<double>(latencies_.size()) / secs);
  // On the system-wide monotonic clock, so that the runs of several
  // processes side by side can be put on one time line (requests of all of
  // them over the wall time of the whole batch).
  std::printf("span             %.6f %.6f\n", start_, end_ > start_ ? end_ : start_);
  std::printf("payload bytes    %llu\n", static_cast<unsigned long long>(bytes_));
  std::printf("throughput       %s/s (%s DATA payload)\n",
              progs::human_bytes(static_cast<double>(bytes_) / secs).c_str(),
              progs::human_bytes(static_cast<double>(bytes_)).c_str());
  std::printf("latency ms       min %.3f  p50 %.3f  p90 %.3f  p99 %.3f  max %.3f\n",
              l.empty() ? 0 : l.front() * 1e3, percentile(l, 50) * 1e3, percentile(l, 90) * 1e3,
              percentile(l, 99) * 1e3, l.empty() ? 0 : l.back() * 1e3);
  for (const std::string &r : close_reasons_) {
    std::printf("closed early     %s\n", r.c_str());
  }
}

int Bench::run() {
  authority_ = opts_.host + ":" + opts_.port;
  strings_ = {":method", "GET", ":path", opts_.path, ":version", "HTTP/1.1", ":host",
              authority_, ":scheme", opts_.tls ? "https" : "http", "user-agent",
              "quilex-bench", "accept", "*/*", "accept-encoding", "gzip, deflate"};
  // Runs only once strings_ is complete, since growing the vector could move the strings and leave
  // these pointers dangling.
  for (const std::string &s : strings_) nv_.push_back(s.c_str());
  nv_.push_back(nullptr);
  // Reserved up front so that growing the vector does not disturb the measured run.
  latencies_.reserve(opts_.requests);
  base_ = event_base_new();
  if (base_ == nullptr) {
    std::fprintf(stderr, "quilex-bench: cannot create the event loop\n");
    return 1;
  }
  // The clock starts before connecting, so connects and TLS handshakes are part of the elapsed
  // time and weigh on the rates of short runs.
  start_ = progs::now_seconds();
  if (!connect_all()) return 1;
  event_base_dispatch(base_);
  // end_ is still 0 if the loop stopped before all connections had reported their close.
  if (end_ == 0) end_ = progs::now_seconds();
  report();
  return ok_ == opts_.requests ? 0 : 1;
}

void usage(FILE *out) {
  std::fprintf(out,
               "Usage: quilex-bench [options] URL   (https://HOST:PORT/PATH or http://...)\n"
               "  -n, --requests N     requests in total (default 10000)\n"
               "  -c, --connections N  connections (default 1)\n"
               "  -m, --streams N      requests outstanding per connection (default 100)\n"
               "      --proto P        spdy/3.1, spdy/3 or spdy/2: with TLS the only one\n"
               "                       offered; with http:// the one spoken (default 3.1)\n"
               "      --timeout SEC    close a connection idle that long (default 30)\n"
               "      --retry          requests the server refuses (REFUSED_STREAM, or past\n"
               "                       its GOAWAY) go again on a new connection\n"
               "  -h, --help           this text\n");
}

bool parse_url(const std::string &url, Options *o) {
  std::string rest;
  if (url.rfind("https://", 0) == 0) {
    o->tls = true;
    rest = url.substr(8);
  } else if (url.rfind("http://", 0) == 0) {
    o->tls = false;
    rest = url.substr(7);
  } else {
    return false;
  }
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  o->path = slash == std::string::npos ? "/" : rest.substr(slash);
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    o->host = authority.substr(0, colon);
    o->port = authority.substr(colon + 1);
  } else {
    o->host = authority;
    o->port = o->tls ? "443" : "80";
  }
  if (o->host.size() > 2 && o->host.front() == '[' && o->host.back() == ']') {
    o->host = o->host.substr(1, o->host.size() - 2);
  }
  return !o->host.empty() && !o->port.empty();
}

// Ends the program with status 2 on bad input, so callers need no error check. Zero is refused
// too: connect_all divides by the connection count.
size_t parse_count(const char *s, const char *what) {
  char *end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v == 0) {
    std::fprintf(stderr, "quilex-bench: bad %s: %s\n", what, s);
    std::exit(2);
  }
  return static_cast<size_t>(v);
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  static const option longopts[] = {{"requests", required_argument, nullptr, 'n'},
                                    {"connections", required_argument, nullptr, 'c'},
                                    {"streams", required_argument, nullptr, 'm'},
                                    {"proto", required_argument, nullptr, 'P'},
                                    {"timeout", required_argument, nullptr, 'T'},
                                    {"retry", no_argument, nullptr, 'R'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  int ch;
  while ((ch = getopt_long(argc, argv, "n:c:m:h", longopts, nullptr)) != -1) {
    switch (ch) {
      case 'n': o.requests = parse_count(optarg, "request count"); break;
      case 'c': o.connections = parse_count(optarg, "connection count"); break;
      case 'm': o.streams = parse_count(optarg, "stream count"); break;
      case 'P':
        o.proto = progs::parse_proto(optarg);
        o.proto_given = true;
        if (o.proto == 0) {
          std::fprintf(stderr, "quilex-bench: unknown protocol %s\n", optarg);
          return 2;
        }
        break;
      case 'T': o.timeout = static_cast<int>(parse_count(optarg, "timeout")); break;
      case 'R': o.retry = true; break;
      case 'h': usage(stdout); return 0;
      default: usage(stderr); return 2;
    }
  }
  if (optind + 1 != argc || !parse_url(argv[optind], &o)) {
    usage(stderr);
    return 2;
  }
  if (o.connections > o.requests) o.connections = o.requests;
  signal(SIGPIPE, SIG_IGN);
  Bench bench(o);
  return bench.run();
}
