// SPDX-License-Identifier: MIT
#include "metrics.h"

#include "progs_util.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace qserver {

namespace {

// Sums of every worker's figures at one moment.
struct Totals {
  StatsSnapshot base;
  uint64_t tls_handshakes = 0, tls_resumed = 0, goaways_sent = 0, goaways_received = 0, refused_streams = 0;
  uint64_t by_class[static_cast<int>(ProtoIndex::kCount)][kStatusClasses] = {};
  // Indexed by protocol, then bucket. The one slot past kLatencyBuckets holds the requests slower
  // than the last bound.
  uint64_t latency[static_cast<int>(ProtoIndex::kCount)][kLatencyBuckets + 1] = {};
  uint64_t latency_us[static_cast<int>(ProtoIndex::kCount)] = {};
  // Set once a worker turns out to have a backend pool; render_metrics leaves the backend families
  // out while it is false.
  bool proxy = false;
  uint64_t backend_opened = 0;
  uint64_t backend_failures[proxy::kBackendFailureKinds] = {};
};

// Relaxed is enough because each counter stands alone: a load gives a whole value, but two
// counters read one after the other may belong to slightly different moments.
uint64_t read(const std::atomic<uint64_t> &c) { return c.load(std::memory_order_relaxed); }

// Runs on the metrics thread while the workers go on counting. It walks shared.workers without a
// lock, which holds because serve() fills that list before it starts the MetricsServer and
// destroys the server before the workers.
Totals collect(const Shared &shared) {
  Totals t;
  for (const Worker *w : shared.workers) {
    const WorkerStats &s = w->stats();
    t.base.add(s.snapshot());
    t.tls_handshakes += read(s.tls_handshakes);
    t.tls_resumed += read(s.tls_resumed);
    t.goaways_sent += read(s.goaways_sent);
    t.goaways_received += read(s.goaways_received);
    t.refused_streams += read(s.refused_streams);
    if (const proxy::BackendPool *pool = w->pool()) {
      t.proxy = true;
      const proxy::BackendCounters &bc = pool->counters();
      t.backend_opened += read(bc.connections);
      for (int k = 0; k < proxy::kBackendFailureKinds; ++k) {
        t.backend_failures[k] += read(bc.failures[k]);
      }
    }
    for (int p = 0; p < static_cast<int>(ProtoIndex::kCount); ++p) {
      const RequestCounters &rc = s.by_proto[p];
      for (int c = 0; c < kStatusClasses; ++c) t.by_class[p][c] += read(rc.by_class[c]);
      for (size_t b = 0; b <= kLatencyBuckets; ++b) t.latency[p][b] += read(rc.latency[b]);
      t.latency_us[p] += read(rc.latency_us_sum);
    }
  }
  return t;
}

// Builds the exposition text by appending. A family's HELP and TYPE lines have to come before its
// samples, so callers call family() first and then sample() for that name; one() does both for a
// family with a single unlabelled value.
class Text {
 public:
  void family(const char *name, const char *type, const char *help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // name{labels} value; labels already formatted ("" for none).
  void sample(const char *name, const std::string &labels, uint64_t v) {
    line(name, labels, std::to_string(v));
  }
  // Six decimals keep the full microsecond resolution of the duration sums: 1234567 us arrives
  // here as 1.234567. The argument's type picks the overload, so counts stay exact integers.
  void sample(const char *name, const std::string &labels, double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.6f", v);
    line(name, labels, buf);
  }
  void one(const char *name, const char *type, const char *help, uint64_t v) {
    family(name, type, help);
    sample(name, "", v);
  }
  // Moves the text out, so it is the last call on the object.
  std::string take() { return std::move(out_); }

 private:
  void line(const char *name, const std::string &labels, std::string_view value) {
    out_ += name;
    if (!labels.empty()) out_ += "{" + labels + "}";
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }

  std::string out_;
};

// The value goes in unescaped, so it must not contain a quote, a backslash or a newline.
std::string label(const char *name, const char *value) {
  return std::string(name) + "=\"" + value + "\"";
}

}  // namespace

// Collects once, then formats from that copy alone, so figures that appear under two names agree
// within one scrape.
std::string render_metrics(const Shared &shared) {
  Totals t = collect(shared);
  Text x;
  x.one("quilex_connections_open", "gauge", "Connections open now.", t.base.conns_open);
  x.one("quilex_connections_accepted_total", "counter", "Connections accepted.",
        t.base.accepted);
  // Derived, not counted: 100 accepted with 7 still open gives 93 closed.
  x.one("quilex_connections_closed_total", "counter", "Connections closed, for any reason.",
        t.base.accepted - t.base.conns_open);
  x.one("quilex_connections_max", "gauge", "Connections served at once at most.",
        static_cast<uint64_t>(shared.max_connections));
  x.family("quilex_errors_total", "counter",
           "Failures by kind (closing a connection or resetting a stream).");
  // Kinds that never occurred are written too, with 0, so their series exist from the first
  // scrape.
  for (int i = 0; i < static_cast<int>(ErrorKind::kCount); ++i) {
    x.sample("quilex_errors_total", label("kind", error_kind_name(static_cast<ErrorKind>(i))),
             t.base.errors[i]);
  }
  x.one("quilex_streams_open", "gauge", "Requests in progress (SPDY streams and HTTP/1.1).",
        t.base.streams_open);
  x.one("quilex_received_bytes_total", "counter", "Bytes read from clients.", t.base.bytes_in);
  x.one("quilex_sent_bytes_total", "counter", "Bytes written to clients.", t.base.bytes_out);
  x.one("quilex_tls_handshakes_total", "counter", "TLS handshakes completed.", t.tls_handshakes);
  x.one("quilex_tls_resumed_handshakes_total", "counter",
        "TLS handshakes that resumed a session from a ticket.", t.tls_resumed);
  // The same number as the kTls sample of quilex_errors_total above, under a name of its own;
  // adding the two would count each failure twice.
  x.one("quilex_tls_handshake_failures_total", "counter", "TLS handshakes that failed.",
        t.base.errors[static_cast<int>(ErrorKind::kTls)]);
  x.one("quilex_goaways_sent_total", "counter", "SPDY GOAWAY frames sent.", t.goaways_sent);
  x.one("quilex_goaways_received_total", "counter", "SPDY GOAWAY frames received.",
        t.goaways_received);
  x.one("quilex_refused_streams_total", "counter",
        "SPDY streams refused (RST_STREAM REFUSED_STREAM sent).", t.refused_streams);

  constexpr int kProtos = static_cast<int>(ProtoIndex::kCount);
  x.family("quilex_requests_total", "counter",
           "Requests finished, by protocol and status class (none: reset before a response).");
  for (int p = 0; p < kProtos; ++p) {
    for (int c = 0; c < kStatusClasses; ++c) {
      x.sample("quilex_requests_total",
               label("proto", kProtoLabels[p]) + "," + label("code", kStatusClassLabels[c]),
               t.by_class[p][c]);
    }
  }
  x.family("quilex_request_duration_seconds", "histogram",
           "Time from a request's head to its end, by protocol.");
  for (int p = 0; p < kProtos; ++p) {
    std::string proto = label("proto", kProtoLabels[p]);
    // Slots count only their own requests, while the format wants each bucket to include all the
    // faster ones. Slots of 3, 5, 0 and 1 come out as 3, 8, 8 and 9.
    uint64_t cumulative = 0;
    for (size_t b = 0; b < kLatencyBuckets; ++b) {
      cumulative += t.latency[p][b];
      char le[32];
      snprintf(le, sizeof le, "%g", kLatencyBounds[b]);
      x.sample("quilex_request_duration_seconds_bucket", proto + "," + label("le", le),
               cumulative);
    }
    // The overflow slot completes the total. The +Inf bucket and _count must be equal in a
    // histogram, and they are because both print this variable.
    cumulative += t.latency[p][kLatencyBuckets];
    x.sample("quilex_request_duration_seconds_bucket", proto + "," + label("le", "+Inf"),
             cumulative);
    // Summed in microseconds, reported in seconds: 2500000 becomes 2.500000.
    x.sample("quilex_request_duration_seconds_sum", proto,
             static_cast<double>(t.latency_us[p]) / 1e6);
    x.sample("quilex_request_duration_seconds_count", proto, cumulative);
  }
  if (t.proxy) {
    x.one("quilex_backend_connections_total", "counter",
          "Connections opened to the proxy's backend.", t.backend_opened);
    x.family("quilex_backend_errors_total", "counter",
             "Proxied requests the backend failed, by kind.");
    for (int k = 0; k < proxy::kBackendFailureKinds; ++k) {
      x.sample("quilex_backend_errors_total",
               label("kind", proxy::backend_failure_name(static_cast<proxy::BackendFailure>(k))),
               t.backend_failures[k]);
    }
  }
  x.one("quilex_ready", "gauge", "1 while new connections are accepted, 0 once draining.",
        shared.draining.load(std::memory_order_relaxed) ? 0 : 1);
  return x.take();
}

// The object belongs to m from the moment it exists, so each early return after that lets the
// destructor free whatever was made so far. The thread starts last, when nothing can fail the
// setup any more.
std::unique_ptr<MetricsServer> MetricsServer::start(const Shared *shared,
                                                    const std::string &addr_port,
                                                    std::string *error) {
  // The last colon separates the port, so an IPv6 address keeps its own: "[::1]:9100" splits at
  // index 5. A missing colon, an empty host and an empty port are refused.
  size_t colon = addr_port.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == addr_port.size()) {
    *error = "expected ADDRESS:PORT";
    return nullptr;
  }
  std::string host = addr_port.substr(0, colon);
  // The brackets only set the address apart from the port; the bind call gets "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  char *end = nullptr;
  long port = strtol(addr_port.c_str() + colon + 1, &end, 10);
  // Text after the digits ("80x") leaves end short of the terminator. A number too big for long
  // comes back as LONG_MAX and fails the range check.
  if (*end != '\0' || port < 0 || port > 65535) {
    *error = "bad port";
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot call it.
  std::unique_ptr<MetricsServer> m(new MetricsServer(shared));
  m->base_ = event_base_new();
  if (m->base_ == nullptr || pipe2(m->stop_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = "out of resources";
    return nullptr;
  }
  m->http_ = evhttp_new(m->base_);
  // The pipe is how another thread ends the loop: the destructor writes to it, and stop_cb then
  // runs on the loop's own thread. Without EV_PERSIST it fires once, which is enough.
  m->stop_ev_ = event_new(m->base_, m->stop_pipe_[0], EV_READ, stop_cb, m.get());
  if (m->http_ == nullptr || m->stop_ev_ == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  event_add(m->stop_ev_, nullptr);
  evhttp_set_allowed_methods(m->http_, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD);
  evhttp_set_timeout(m->http_, 10);
  evhttp_set_gencb(m->http_, request_cb, m.get());
  evhttp_bound_socket *sock =
      evhttp_bind_socket_with_handle(m->http_, host.c_str(), static_cast<uint16_t>(port));
  if (sock == nullptr) {
    *error = std::string("cannot listen: ") + strerror(errno);
    return nullptr;
  }
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  // Asks the kernel for the port actually bound, which matters when 0 was given; port() returns it
  // and serve() logs it.
  getsockname(evhttp_bound_socket_get_fd(sock), reinterpret_cast<sockaddr *>(&ss), &len);
  m->port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                            : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  event_base *base = m->base_;
  m->thread_ = std::thread([base] { event_base_dispatch(base); });
  return m;
}

// Also runs on a half-built object, hence the checks. The thread has to be joined before anything
// is freed, since its loop uses all of it, and the base goes after the event and the HTTP server
// registered in it.
MetricsServer::~MetricsServer() {
  if (thread_.joinable()) {
    char b = 0;
    if (write(stop_pipe_[1], &b, 1) != 1) {
      // The pipe is empty and open: a one-byte write cannot fail.
    }
    thread_.join();
  }
  if (stop_ev_ != nullptr) event_free(stop_ev_);
  if (http_ != nullptr) evhttp_free(http_);
  if (base_ != nullptr) event_base_free(base_);
  for (int fd : stop_pipe_) {
    if (fd >= 0) close(fd);
  }
}

void MetricsServer::stop_cb(int, short, void *arg) {
  // Lets the current callback finish, then makes event_base_dispatch return, which ends the
  // thread. The byte stays unread in the pipe.
  event_base_loopbreak(static_cast<MetricsServer *>(arg)->base_);
}

// Runs on the metrics thread, so a slow rendering delays other scrapes but not the workers. Only
// the path is compared: "/metrics?x=1" is still /metrics.
void MetricsServer::request_cb(evhttp_request *req, void *arg) {
  auto *m = static_cast<MetricsServer *>(arg);
  const evhttp_uri *uri = evhttp_request_get_evhttp_uri(req);
  const char *path = uri != nullptr ? evhttp_uri_get_path(uri) : nullptr;
  std::string_view p = path != nullptr ? path : "";
  evbuffer *out = evbuffer_new();
  if (out == nullptr) {
    evhttp_send_error(req, 500, nullptr);
    return;
  }
  evkeyvalq *headers = evhttp_request_get_output_headers(req);
  int status = 200;
  const char *reason = "OK";
  if (p == "/metrics") {
    std::string text = render_metrics(*m->shared_);
    // Copies the bytes, so text may go at the end of this block.
    evbuffer_add(out, text.data(), text.size());
    evhttp_add_header(headers, "Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  } else if (p == "/healthz") {
    // Looks at no worker: the answer shows that the process and this thread's loop run, and stays
    // 200 during a drain.
    evbuffer_add_printf(out, "ok\n");
    evhttp_add_header(headers, "Content-Type", "text/plain; charset=utf-8");
  } else if (p == "/readyz") {
    // serve() sets this flag before it asks the workers to stop.
    if (m->shared_->draining.load(std::memory_order_relaxed)) {
      status = 503;
      reason = "Service Unavailable";
      evbuffer_add_printf(out, "draining\n");
    } else {
      evbuffer_add_printf(out, "ready\n");
    }
    evhttp_add_header(headers, "Content-Type", "text/plain; charset=utf-8");
  } else {
    status = 404;
    reason = "Not Found";
    evbuffer_add_printf(out, "not found\n");
  }
  // Takes the contents out of the buffer but not the buffer itself, which is still freed here.
  evhttp_send_reply(req, status, reason, out);
  evbuffer_free(out);
}

}  // namespace qserver
