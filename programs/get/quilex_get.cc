// SPDX-License-Identifier: MIT
// quilex-get: fetches one or more URLs over a single SPDY connection, all at
// once (up to the server's concurrent-stream limit), over TLS with NPN or
// ALPN, or plain TCP with a fixed protocol.
//
// Each completed request prints a status line on stderr, then a summary;
// a progress bar is drawn on stderr while downloading when it is a
// terminal.  Exit statuses follow curl's (get_options.h has the table).
#include "get_options.h"
#include "get_request.h"
#include "get_url.h"
#include "progs_conn.h"
#include "progs_tls.h"
#include "progs_trace.h"
#include "progs_util.h"
#include "progs_window.h"

#include <quilex/quilex.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace get {

Body::~Body() {
  if (fd >= 0) close(fd);
}

Request::~Request() {
  if (gz != nullptr) quilex_gzip_inflate_del(gz);
  if (sha != nullptr) EVP_MD_CTX_free(sha);
  if (out != nullptr) fclose(out);
}

namespace {

// The stdio buffer of an output file, and of standard output when it is
// not a terminal.
constexpr size_t kOutputBuffer = 256 * 1024;

class Client;

class ClientConn : public progs::Connection {
 public:
  ClientConn(Client *client, event_base *base, bufferevent *bev, SSL *ssl,
             int timeout, uint32_t window)
      : Connection(base, bev, ssl, timeout, 0.5), client_(client), windows_(window) {}
  void begin() { on_transport_ready(); }
  Client *client_;
  progs::ReceiveWindows windows_;

 protected:
  void on_transport_ready() override;
  void on_closed() override;
};

class Client {
 public:
  explicit Client(Options o) : opts_(std::move(o)), tracer_(stderr) {}
  ~Client();
  int run();

  // Session events.
  void on_syn_reply(int32_t stream_id, char **nv);
  void on_headers(int32_t stream_id, char **nv);
  void on_data(int32_t stream_id, uint8_t flags, const uint8_t *data, size_t len);
  void on_close(int32_t stream_id, uint32_t status);
  void on_rst(int32_t stream_id, uint32_t status, bool sent);
  void on_goaway(const quilex_goaway &g);
  void on_goaway_sent(const quilex_goaway &g);
  void on_parse_error(int type, int error);
  void on_refused_frame(int type, const quilex_frame *frame, uint32_t status);
  void on_not_sent(quilex_session *session, int type, quilex_frame *frame, int error);
  void transport_ready();
  void connection_closed();
  void interrupted();
  void pushed(int32_t stream_id) { last_push_id_ = std::max(last_push_id_, stream_id); }
  void heard_from_peer() {
    if (peer_heard_) return;
    peer_heard_ = true;
    submit_more();
  }

  const Options &opts() const { return opts_; }
  progs::Tracer &tracer() { return tracer_; }
  progs::ReceiveWindows *windows() { return conn_ != nullptr ? &conn_->windows_ : nullptr; }
  // The request of a stream: the stream's user data, set at submission.
  Request *by_stream(int32_t stream_id) {
    if (conn_ == nullptr || conn_->session() == nullptr) return nullptr;
    auto *r = static_cast<Request *>(
        quilex_session_get_stream_user_data(conn_->session(), stream_id));
    return r != nullptr && r->started && !r->done ? r : nullptr;
  }
  ssize_t read_upload(int32_t stream_id, uint8_t *buf, size_t length, int *eof);
  void assign_stream(quilex_session *session, const quilex_syn_stream &syn);

 private:
  bool prepare();
  bool load_body();
  bool connect();
  static void begin_cb(evutil_socket_t, short, void *arg);
  static void reconnect_cb(evutil_socket_t, short, void *arg);
  static void signal_cb(evutil_socket_t, short, void *arg);
  void submit_more();
  void maybe_close();
  bool submit(Request &r);
  void fail(Request &r, int code, const std::string &error,
            uint32_t rst_status = QUILEX_CANCEL);
  void finish(Request &r, int code, const std::string &error);
  void close_output(Request &r, bool complete);
  bool open_output(Request &r);
  void emit(Request &r, const uint8_t *data, size_t len);
  void write_out(Request &r, const char *data, size_t len);
  void acknowledge(Request &r, size_t n);
  void advance_stdout();
  void decode(Request &r, const uint8_t *data, size_t len);
  std::string header_text(const Request &r) const;
  std::string reset_reason(const Request &r, uint32_t status) const;
  void status_line(Request &r);
  void progress(bool force);
  void clear_progress();
  bool write_report();
  bool all_done() const { return finished_ == reqs_.size(); }

  Options opts_;
  progs::Tracer tracer_;
  event_base *base_ = nullptr;
  SSL_CTX *ctx_ = nullptr;
  ClientConn *conn_ = nullptr;
  ClientConn *old_conn_ = nullptr;  // closed, deleted from the loop
  event *sigint_ = nullptr;
  event *sigterm_ = nullptr;
  Body body_;
  FILE *report_ = nullptr;
  FILE *dump_ = nullptr;  // -D
  std::vector<std::unique_ptr<Request>> reqs_;
  std::deque<Request *> pending_;   // to submit, in order
  std::vector<Request *> waiting_;  // SYN_STREAMs queued, stream ID not known yet
  size_t active_ = 0;               // submitted, not finished
  size_t finished_ = 0;
  size_t stdout_head_ = 0;          // earliest unfinished stdout request
  bool goaway_sent_ = false;
  bool goaway_received_ = false;
  uint32_t goaway_status_ = QUILEX_GOAWAY_OK;  // of the server's GOAWAY
  // What ended the session, for the requests it takes down with it.
  std::string session_error_;
  std::string peer_fault_;     // a frame of the server's that fails the session
  int32_t last_push_id_ = 0;  // highest stream ID the server opened
  bool peer_heard_ = false;
  bool interrupted_ = false;
  int connections_ = 0;
  double start_ = 0;
  double last_draw_ = 0;
  bool bar_shown_ = false;
  bool show_progress_ = false;
  const char *negotiated_via_ = "plain TCP";
  std::string tls_version_;
  uint64_t total_bytes_ = 0;
};

Client *client_of(void *user_data) {
  auto *c = static_cast<ClientConn *>(static_cast<progs::Connection *>(user_data));
  return c->client_;
}

// ---- Session callbacks -------------------------------------------------

void cb_ctrl_recv(quilex_session *session, int type, quilex_frame *frame, void *ud) {
  Client *c = client_of(ud);
  if (c->opts().verbose) c->tracer().control("recv", type, frame);
  c->heard_from_peer();
  switch (type) {
    case QUILEX_SYN_STREAM:
      // A pushed stream: nothing here asked for it.
      c->pushed(frame->syn_stream.stream_id);
      quilex_submit_rst_stream(session, frame->syn_stream.stream_id, QUILEX_CANCEL);
      break;
    case QUILEX_SYN_REPLY: c->on_syn_reply(frame->syn_reply.stream_id, frame->syn_reply.nv); break;
    case QUILEX_HEADERS: c->on_headers(frame->headers.stream_id, frame->headers.nv); break;
    case QUILEX_RST_STREAM:
      c->on_rst(frame->rst_stream.stream_id, frame->rst_stream.status_code, false);
      break;
    case QUILEX_GOAWAY: c->on_goaway(frame->goaway); break;
    case QUILEX_PING:
      if (c->windows() != nullptr) {
        c->windows()->ping_received(frame->ping.unique_id, progs::now_seconds());
      }
      break;
    default: break;
  }
}

void cb_invalid_ctrl_recv(quilex_session *, int type, quilex_frame *frame,
                          uint32_t status, void *ud) {
  Client *c = client_of(ud);
  if (c->opts().verbose) {
    std::string note = std::string("refused, answered ") + progs::rst_status_name(status);
    c->tracer().control("recv", type, frame, note.c_str());
  }
  c->on_refused_frame(type, frame, status);
}

void cb_data_chunk(quilex_session *, uint8_t flags, int32_t stream_id,
                   const uint8_t *data, size_t len, void *ud) {
  client_of(ud)->heard_from_peer();
  client_of(ud)->on_data(stream_id, flags, data, len);
}

void cb_data_recv(quilex_session *, uint8_t flags, int32_t stream_id,
                  int32_t length, void *ud) {
  Client *c = client_of(ud);
  if (c->opts().verbose) c->tracer().data("recv", flags, stream_id, length);
}

void cb_before_ctrl_send(quilex_session *session, int type, quilex_frame *frame,
                         void *ud) {
  // The stream ID of a request is known only now.
  if (type == QUILEX_SYN_STREAM) client_of(ud)->assign_stream(session, frame->syn_stream);
}

void cb_ctrl_send(quilex_session *, int type, quilex_frame *frame, void *ud) {
  Client *c = client_of(ud);
  if (c->opts().verbose) c->tracer().control("send", type, frame);
  if (type == QUILEX_RST_STREAM) {
    c->on_rst(frame->rst_stream.stream_id, frame->rst_stream.status_code, true);
  } else if (type == QUILEX_GOAWAY) {
    c->on_goaway_sent(frame->goaway);
  } else if (type == QUILEX_PING && c->windows() != nullptr) {
    c->windows()->ping_sent(frame->ping.unique_id, progs::now_seconds());
  }
}

void cb_ctrl_not_send(quilex_session *session, int type, quilex_frame *frame,
                      int error, void *ud) {
  Client *c = client_of(ud);
  if (c->opts().verbose) {
    std::string note = std::string("not sent: ") + quilex_strerror(error);
    c->tracer().control("send", type, frame, note.c_str());
  }
  c->on_not_sent(session, type, frame, error);
}

void cb_data_send(quilex_session *, uint8_t flags, int32_t stream_id,
                  int32_t length, void *ud) {
  Client *c = client_of(ud);
  if (c->opts().verbose) c->tracer().data("send", flags, stream_id, length);
}

void cb_stream_close(quilex_session *, int32_t stream_id, uint32_t status, void *ud) {
  client_of(ud)->on_close(stream_id, status);
}

void cb_parse_error(quilex_session *, int type, const uint8_t *head,
                    size_t headlen, const uint8_t *, size_t payloadlen,
                    int error, void *ud) {
  Client *c = client_of(ud);
  c->on_parse_error(type, error);
  if (!c->opts().verbose) return;
  std::string note = std::string(progs::frame_type_name(type)) +
                     " could not be parsed: " + quilex_strerror(error);
  c->tracer().raw_control("recv", head, headlen, payloadlen, note.c_str());
}

void cb_unknown_ctrl(quilex_session *, const uint8_t *head, size_t headlen,
                     const uint8_t *, size_t payloadlen, void *ud) {
  Client *c = client_of(ud);
  if (c->opts().verbose) {
    c->tracer().raw_control("recv", head, headlen, payloadlen, "unknown type, ignored");
  }
}

ssize_t cb_upload_read(quilex_session *, int32_t stream_id, uint8_t *buf,
                       size_t length, int *eof, quilex_data_source *, void *ud) {
  return client_of(ud)->read_upload(stream_id, buf, length, eof);
}

quilex_session_callbacks make_callbacks() {
  quilex_session_callbacks cb;
  memset(&cb, 0, sizeof cb);
  cb.send_callback = progs::Connection::send_callback;
  cb.on_control_recv_callback = cb_ctrl_recv;
  cb.on_invalid_control_recv_callback = cb_invalid_ctrl_recv;
  cb.on_data_chunk_recv_callback = cb_data_chunk;
  cb.on_data_recv_callback = cb_data_recv;
  cb.before_control_send_callback = cb_before_ctrl_send;
  cb.on_control_send_callback = cb_ctrl_send;
  cb.on_control_not_send_callback = cb_ctrl_not_send;
  cb.on_data_send_callback = cb_data_send;
  cb.on_stream_close_callback = cb_stream_close;
  cb.on_control_parse_error_callback = cb_parse_error;
  cb.on_unknown_control_recv_callback = cb_unknown_ctrl;
  return cb;
}

// ---- Connection --------------------------------------------------------

void ClientConn::on_transport_ready() { client_->transport_ready(); }

void ClientConn::on_closed() { client_->connection_closed(); }

// ---- Client ------------------------------------------------------------

Client::~Client() {
  reqs_.clear();
  delete conn_;
  delete old_conn_;
  if (report_ != nullptr) fclose(report_);
  if (dump_ != nullptr && dump_ != stdout) fclose(dump_);
  if (sigint_ != nullptr) event_free(sigint_);
  if (sigterm_ != nullptr) event_free(sigterm_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (base_ != nullptr) event_base_free(base_);
}

// curl's -d: literal data, @FILE, - or @- for standard input; several are
// joined with '&'.  A single regular file is sent from the file itself.
bool Client::load_body() {
  if (opts_.data.empty()) return true;
  body_.present = true;
  if (opts_.data.size() == 1 && opts_.data[0].kind == DataPart::kFile) {
    const std::string &path = opts_.data[0].text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      body_.fd = fd;
      body_.size = st.st_size;
      return true;
    }
    if (fd < 0) {
      fprintf(stderr, "quilex-get: -d @%s: %s\n", path.c_str(), strerror(errno));
      return false;
    }
    close(fd);  // a pipe or device: read it whole below
  }
  for (size_t i = 0; i < opts_.data.size(); ++i) {
    const DataPart &d = opts_.data[i];
    if (i > 0) body_.bytes.push_back('&');
    if (d.kind == DataPart::kLiteral) {
      body_.bytes += d.text;
      continue;
    }
    int fd = d.kind == DataPart::kStdin ? 0 : open(d.text.c_str(), O_RDONLY | O_CLOEXEC);
    const char *name = d.kind == DataPart::kStdin ? "standard input" : d.text.c_str();
    if (fd < 0) {
      fprintf(stderr, "quilex-get: -d @%s: %s\n", name, strerror(errno));
      return false;
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        fprintf(stderr, "quilex-get: reading %s: %s\n", name, strerror(errno));
        if (fd != 0) close(fd);
        return false;
      }
      body_.bytes.append(buf, static_cast<size_t>(n));
    }
    if (fd != 0) close(fd);
  }
  body_.size = static_cast<off_t>(body_.bytes.size());
  return true;
}

bool Client::prepare() {
  Url first;
  for (size_t i = 0; i < opts_.targets.size(); ++i) {
    const Target &t = opts_.targets[i];
    auto r = std::make_unique<Request>();
    r->index = i;
    r->url = t.url;
    std::string err;
    if (!parse_url(r->url, &r->parsed, &err)) {
      fprintf(stderr, "quilex-get: %s: %s (try 'quilex-get --help')\n", r->url.c_str(),
              err.c_str());
      return false;
    }
    if (i == 0) {
      first = r->parsed;
    } else if (r->parsed.scheme != first.scheme || r->parsed.host != first.host ||
               r->parsed.port != first.port) {
      fprintf(stderr,
              "quilex-get: %s: every URL must name the same scheme, host and "
              "port (one connection carries them all)\n",
              r->url.c_str());
      return false;
    }
    r->method = !opts_.method.empty() ? opts_.method
                : opts_.head          ? "HEAD"
                : !opts_.data.empty() ? "POST"
                                      : "GET";
    if (!t.output.empty() && t.output != "-") {
      r->out_path = t.output;
    } else if (t.output.empty() && opts_.remote_name) {
      std::string base = remote_name(r->parsed);
      r->out_path = opts_.output_dir.empty() ? base : opts_.output_dir + "/" + base;
      r->remote_named = true;
    } else {
      r->to_stdout = true;
    }
    reqs_.push_back(std::move(r));
  }
  if (first.scheme == "http") opts_.tls = false;
  if (!opts_.tls && !opts_.proto_given) opts_.protos = {QUILEX_PROTO_SPDY3_1};
  return true;
}

// Connects to one address, waiting at most timeout_ms (negative: no limit).
// The socket is left non-blocking for the event loop.  -1 with *err set;
// *timed_out tells a timeout from a refusal.
int connect_one(const addrinfo *ai, int timeout_ms, std::string *err, bool *timed_out) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                  ai->ai_protocol);
  if (fd < 0) {
    *err = strerror(errno);
    return -1;
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      *err = strerror(errno);
      close(fd);
      return -1;
    }
    pollfd p;
    p.fd = fd;
    p.events = POLLOUT;
    p.revents = 0;
    int n;
    do {
      n = poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (n == 0) {
      *err = "timed out";
      *timed_out = true;
    } else if (n < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) {
      *err = strerror(errno);
    } else if (soerr != 0) {
      *err = strerror(soerr);
    }
    if (n <= 0 || soerr != 0 || !err->empty()) {
      close(fd);
      return -1;
    }
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void Client::begin_cb(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<Client *>(arg);
  if (c->conn_ != nullptr && !c->conn_->closed()) c->conn_->begin();
}

// Resolves the host and connects to its addresses in turn (a name such as
// localhost may give ::1 before 127.0.0.1 while the server listens on one of
// them only).  false when the run cannot go on; a connection that fails is
// reported per request.
bool Client::connect() {
  const Url &u = reqs_.front()->parsed;
  ++connections_;
  peer_heard_ = false;
  goaway_sent_ = false;
  goaway_received_ = false;
  goaway_status_ = QUILEX_GOAWAY_OK;
  session_error_.clear();
  peer_fault_.clear();
  last_push_id_ = 0;
  waiting_.clear();
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  int rv = getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &res);
  if (rv != 0) {
    for (Request *r : pending_) {
      finish(*r, kExitResolve, "cannot resolve " + u.host + ": " + gai_strerror(rv));
    }
    pending_.clear();
    return true;
  }
  int fd = -1;
  std::string err;
  bool timed_out = false;
  for (addrinfo *ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    err.clear();
    fd = connect_one(ai, opts_.timeout > 0 ? opts_.timeout * 1000 : -1, &err, &timed_out);
  }
  freeaddrinfo(res);
  if (fd < 0) {
    for (Request *r : pending_) {
      finish(*r, timed_out ? kExitTimeout : kExitConnect,
             "cannot connect to " + u.authority() + ": " + err);
    }
    pending_.clear();
    return true;
  }
  SSL *ssl = nullptr;
  bufferevent *bev;
  if (opts_.tls) {
    if (ctx_ == nullptr) {
      ctx_ = progs::make_client_ctx(opts_.verify, opts_.ca_file, opts_.negotiation, opts_.protos);
    }
    if (ctx_ == nullptr) {
      close(fd);
      return false;
    }
    ssl = SSL_new(ctx_);
    if (ssl == nullptr || !progs::prepare_client_ssl(ssl, u.host, opts_.verify)) {
      fprintf(stderr, "quilex-get: TLS: %s\n", progs::openssl_errors().c_str());
      if (ssl != nullptr) SSL_free(ssl);
      close(fd);
      return false;
    }
    bev = bufferevent_openssl_socket_new(base_, fd, ssl, BUFFEREVENT_SSL_CONNECTING,
                                         BEV_OPT_CLOSE_ON_FREE);
  } else {
    bev = bufferevent_socket_new(base_, fd, BEV_OPT_CLOSE_ON_FREE);
  }
  if (bev == nullptr) {
    if (ssl != nullptr) SSL_free(ssl);
    close(fd);
    fprintf(stderr, "quilex-get: cannot create a connection\n");
    return false;
  }
  conn_ = new ClientConn(this, base_, bev, ssl, opts_.timeout, opts_.window);
  if (opts_.verbose) {
    conn_->windows_.on_grow = [this](int32_t id, uint32_t from, uint32_t to) {
      if (id == 0) {
        tracer_.note("connection receive window %u -> %u", from, to);
      } else {
        tracer_.note("stream %d receive window %u -> %u", id, from, to);
      }
    };
  }
  if (opts_.limit_rate > 0) conn_->limit_read_rate(opts_.limit_rate);
  if (ssl == nullptr) {
    // Already connected: start from inside the loop.  (TLS starts when its
    // handshake is done.)
    struct timeval now = {0, 0};
    event_base_once(base_, -1, EV_TIMEOUT, begin_cb, this, &now);
  }
  return true;
}

void Client::transport_ready() {
  uint16_t version;
  SSL *ssl = conn_->ssl();
  if (ssl != nullptr) {
    const char *how = nullptr;
    version = progs::negotiated_version(ssl, &how);
    tls_version_ = SSL_get_version(ssl);
    negotiated_via_ = how;
    if (version == 0) {
      conn_->close_now("the server negotiated no SPDY protocol (NPN or ALPN)",
                       progs::CloseCause::kTlsHandshake);
      return;
    }
    if (opts_.verbose) {
      tracer_.note("TLS %s, %s negotiated via %s", tls_version_.c_str(),
                   progs::proto_name(version), how);
    }
  } else {
    version = opts_.protos.front();
    if (opts_.verbose) tracer_.note("plain TCP, speaking %s", progs::proto_name(version));
  }
  if (!conn_->start_session(version, false, make_callbacks())) return;
  int rv = conn_->windows_.start(conn_->session(), version, false, progs::now_seconds());
  if (rv != 0) {
    conn_->close_now(std::string("cannot queue SETTINGS: ") + quilex_strerror(rv),
                     progs::CloseCause::kSession);
    return;
  }
  if (connections_ == 1) start_ = progs::now_seconds();
  submit_more();
  maybe_close();
  conn_->pump();
}

void Client::submit_more() {
  if (conn_ == nullptr || conn_->session() == nullptr || goaway_received_) return;
  // Until the server has said anything (its SETTINGS come first), only one
  // stream is opened: its concurrent-stream limit is not known yet, and
  // streams over it would only be refused.
  size_t limit = peer_heard_ ? opts_.max_concurrent : 1;
  while (!pending_.empty() && active_ < limit) {
    Request &r = *pending_.front();
    // SPDY/2 has no flow control to hold a later body back with, so a
    // body for standard output waits until the earlier ones are done.
    if (conn_->version() == QUILEX_PROTO_SPDY2 && r.to_stdout && r.index > stdout_head_) break;
    pending_.pop_front();
    if (submit(r)) ++active_;
  }
}

bool Client::submit(Request &r) {
  quilex_session *s = conn_->session();
  progs::HeaderList h;
  h.add(":method", r.method);
  h.add(":path", r.parsed.path);
  h.add(":version", "HTTP/1.1");
  h.add(":host", r.parsed.authority());
  h.add(":scheme", r.parsed.scheme);
  h.add("user-agent", std::string("quilex-get/") + quilex_version());
  h.add("accept", "*/*");
  if (opts_.compressed) h.add("accept-encoding", "gzip, deflate");
  if (body_.present) {
    h.add("content-length", std::to_string(static_cast<long long>(body_.size)));
    h.add("content-type", "application/x-www-form-urlencoded");
  }
  // A header given once replaces the default of that name; given again, it
  // adds values (sent NUL-joined in one header, as SPDY carries them).
  std::vector<std::string> seen;
  for (const auto &[name, value] : opts_.headers) {
    bool again = std::find(seen.begin(), seen.end(), name) != seen.end();
    if (!again) {
      seen.push_back(name);
      h.remove(name);
    }
    if (!value.empty()) h.add(name, value);
  }
  quilex_data_provider prd;
  prd.source.ptr = &r;
  prd.read_callback = cb_upload_read;
  bool with_body = body_.present && body_.size > 0;
  r.body_offset = 0;
  r.started = true;
  r.closed = false;
  r.stream_id = 0;
  r.attempts += 1;
  r.rst_sent = r.rst_received = 0;
  r.rst_why.clear();
  if (r.start == 0) r.start = progs::now_seconds();
  uint8_t pri = static_cast<uint8_t>(quilex_session_get_pri_lowest(s) / 2);
  int rv = quilex_submit_request(s, pri, h.nv(), with_body ? &prd : nullptr, &r);
  if (rv != 0) {
    r.started = false;
    finish(r, kExitFailed, std::string("cannot submit the request: ") + quilex_strerror(rv));
    return false;
  }
  waiting_.push_back(&r);
  return true;
}

void Client::assign_stream(quilex_session *session, const quilex_syn_stream &syn) {
  // The stream exists (with our request as its user data) from the moment
  // its SYN_STREAM is packed; only now is its ID known.
  auto *r = static_cast<Request *>(quilex_session_get_stream_user_data(session, syn.stream_id));
  if (r == nullptr) return;
  r->stream_id = syn.stream_id;
  auto it = std::find(waiting_.begin(), waiting_.end(), r);
  if (it != waiting_.end()) waiting_.erase(it);
}

ssize_t Client::read_upload(int32_t stream_id, uint8_t *buf, size_t length, int *eof) {
  Request *r = by_stream(stream_id);
  if (r == nullptr || !body_.present) return QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE;
  size_t want = static_cast<size_t>(body_.size - r->body_offset);
  if (want > length) want = length;
  ssize_t n;
  if (body_.fd >= 0) {
    do {
      n = pread(body_.fd, buf, want, r->body_offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE;
  } else {
    memcpy(buf, body_.bytes.data() + r->body_offset, want);
    n = static_cast<ssize_t>(want);
  }
  r->body_offset += n;
  if (n == 0 || r->body_offset >= body_.size) *eof = 1;
  return n;
}

// A content-length: one or more decimal digits and nothing else, within
// 63 bits.
bool parse_content_length(std::string_view text, long long *out) {
  if (text.empty() || text.size() > 18) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// The library hands out a header with several values as several pairs of
// one name, adjacent; they are kept NUL-joined, the way SPDY carries them.
void add_headers(Request &r, char **nv) {
  for (size_t i = 0; nv != nullptr && nv[i] != nullptr && nv[i + 1] != nullptr; i += 2) {
    auto it = std::find_if(r.resp_headers.begin(), r.resp_headers.end(),
                           [&](const auto &h) { return h.first == nv[i]; });
    if (it == r.resp_headers.end()) {
      r.resp_headers.emplace_back(nv[i], nv[i + 1]);
    } else {
      it->second.push_back('\0');
      it->second.append(nv[i + 1]);
    }
  }
}

// The reply's headers as HTTP/1.1 writes them, for -i, -I and -D.
std::string Client::header_text(const Request &r) const {
  std::string out = (r.version.empty() ? std::string("HTTP/1.1") : r.version) + " " +
                    r.status_line + "\r\n";
  for (const auto &[name, value] : r.resp_headers) {
    if (!name.empty() && name[0] == ':') continue;
    size_t from = 0;
    while (true) {  // one line per value
      size_t nul = value.find('\0', from);
      out += name + ": " + value.substr(from, nul - from) + "\r\n";
      if (nul == std::string::npos) break;
      from = nul + 1;
    }
  }
  out += "\r\n";
  return out;
}

bool Client::open_output(Request &r) {
  if (r.to_stdout || r.out != nullptr) return true;
  // A download is written under FILE.part and renamed when complete, so an
  // interrupted or failed one never stands under its final name.  Paths
  // that are not plain files (/dev/null, a pipe) are written directly.
  struct stat st;
  bool plain = stat(r.out_path.c_str(), &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode);
  r.part_path = plain ? r.out_path + ".part" : std::string();
  const std::string &path = plain ? r.part_path : r.out_path;
  r.out = fopen(path.c_str(), "wb");
  if (r.out == nullptr) {
    fail(r, kExitWrite, path + ": " + strerror(errno));
    return false;
  }
  // DATA arrives in pieces of a frame or less: gathered, they go out in
  // few large writes instead of one per 4 or 8 KiB.
  r.out_buffer.reset(new (std::nothrow) char[kOutputBuffer]);
  if (r.out_buffer != nullptr) setvbuf(r.out, r.out_buffer.get(), _IOFBF, kOutputBuffer);
  return true;
}

void Client::on_syn_reply(int32_t stream_id, char **nv) {
  Request *r = by_stream(stream_id);
  if (r == nullptr) return;
  r->reply = true;
  std::string_view status = progs::nv_find(nv, ":status").value_or("");
  r->status_line = std::string(status);
  r->status = atoi(r->status_line.c_str());
  r->version = std::string(progs::nv_find(nv, ":version").value_or(""));
  add_headers(*r, nv);
  // A length the body is measured by must be exactly one decimal number:
  // "-5", "+5", " 5", "5x" or two values are not guesses to make, since a
  // wrong one cuts a body short or runs past it unnoticed.
  std::string lengths;
  size_t nlengths = 0;
  for (size_t i = 0; nv != nullptr && nv[i] != nullptr && nv[i + 1] != nullptr; i += 2) {
    if (strcmp(nv[i], "content-length") != 0) continue;
    if (nlengths++ > 0) lengths += ", ";
    lengths += nv[i + 1];
  }
  if (nlengths > 0 && (nlengths > 1 || !parse_content_length(lengths, &r->content_length))) {
    fail(*r, kExitWeirdReply,
         "quilex-get reset the stream (PROTOCOL_ERROR): the server sent content-length \"" +
             lengths + "\", not one plain non-negative decimal",
         QUILEX_PROTOCOL_ERROR);
    return;
  }
  if (r->content_length >= 0 && windows() != nullptr) {
    windows()->expect(r->stream_id, static_cast<uint64_t>(r->content_length));
  }
  std::string_view ce = progs::nv_find(nv, "content-encoding").value_or("");
  if (opts_.compressed && r->method != "HEAD" &&
      (ce == "gzip" || ce == "deflate" || ce == "x-gzip")) {
    if (quilex_gzip_inflate_new(&r->gz) != 0) {
      r->gz = nullptr;
      fail(*r, kExitFailed, "cannot create a gzip decoder");
      return;
    }
  }
  // The digest costs more than the rest of the transfer; only --report
  // shows it.
  if (report_ != nullptr) {
    r->sha = EVP_MD_CTX_new();
    if (r->sha != nullptr) EVP_DigestInit_ex(r->sha, EVP_sha256(), nullptr);
  }
  // An error page is not what -O was asked to save under the URL's name.
  r->discard = r->remote_named && (r->status >= 400 || r->status < 100);
  if (!r->discard && !open_output(*r)) return;
  if (opts_.include_headers || opts_.head) {
    std::string text = header_text(*r);
    write_out(*r, text.data(), text.size());
  }
  if (dump_ != nullptr) {
    std::string text = header_text(*r);
    if (fwrite(text.data(), 1, text.size(), dump_) != text.size() || fflush(dump_) != 0) {
      fail(*r, kExitWrite, opts_.dump_headers + ": " + strerror(errno));
    }
  }
}

void Client::on_headers(int32_t stream_id, char **nv) {
  Request *r = by_stream(stream_id);
  if (r == nullptr) return;
  add_headers(*r, nv);
}

// Marks a running request as failed and cancels its stream; it finishes
// when the stream closes.
void Client::fail(Request &r, int code, const std::string &error, uint32_t rst_status) {
  if (!r.error.empty()) return;
  r.error = error;
  r.error_code = code;
  if (r.stream_id != 0 && conn_ != nullptr && conn_->session() != nullptr) {
    r.rst_why = error;
    quilex_submit_rst_stream(conn_->session(), r.stream_id, rst_status);
  }
}

void Client::write_out(Request &r, const char *data, size_t len) {
  if (len == 0 || r.discard) return;
  if (r.to_stdout) {
    if (r.index != stdout_head_) {
      r.held.append(data, len);
      return;
    }
    if (fwrite(data, 1, len, stdout) != len) {
      fail(r, kExitWrite, std::string("writing to standard output: ") + strerror(errno));
    }
    return;
  }
  if (r.out != nullptr) {
    if (fwrite(data, 1, len, r.out) != len) {
      fail(r, kExitWrite, r.out_path + ": " + strerror(errno));
    }
    r.written += len;
  }
}

void Client::emit(Request &r, const uint8_t *data, size_t len) {
  r.body_bytes += len;
  if (r.sha != nullptr) EVP_DigestUpdate(r.sha, data, len);
  if (opts_.head) return;
  write_out(r, reinterpret_cast<const char *>(data), len);
}

// Tells the stream's receive window that n bytes are used, so the server
// may send more.
void Client::acknowledge(Request &r, size_t n) {
  if (r.closed || n == 0 || r.stream_id == 0 || windows() == nullptr) return;
  int rv = windows()->consumed(r.stream_id, n, progs::now_seconds());
  if (rv < QUILEX_ERR_FATAL) {
    conn_->close_now(std::string("session error: ") + quilex_strerror(rv),
                     progs::CloseCause::kSession);
  }
}

// Decodes a gzip- or deflate-coded piece.  The decoder writes at most the
// room it is given, so it is called until it has taken the whole piece and
// stopped filling the buffer.  The body is good only if its compressed
// stream ends exactly where the body does: bytes after the end are refused
// here, a stream that has not ended when the body does, in on_close.
void Client::decode(Request &r, const uint8_t *data, size_t len) {
  uint8_t out[65536];
  while (len > 0 || r.gz_drain) {
    if (quilex_gzip_inflate_finished(r.gz)) {
      if (len > 0) {
        fail(r, kExitBadEncoding,
             "bad content encoding: " + std::to_string(len) +
                 " bytes after the end of the compressed body");
      }
      return;
    }
    size_t outlen = sizeof out;
    size_t inlen = len;
    int rv = quilex_gzip_inflate(r.gz, out, &outlen, data, &inlen);
    if (outlen > 0) emit(r, out, outlen);
    if (rv != 0) {
      fail(r, kExitBadEncoding, "bad content encoding: the compressed body is corrupt");
      return;
    }
    data += inlen;
    len -= inlen;
    // A full buffer may leave output inside the decoder.
    r.gz_drain = outlen == sizeof out;
    if (inlen == 0 && outlen == 0) break;
  }
  if (len > 0) {
    fail(r, kExitBadEncoding,
         quilex_gzip_inflate_finished(r.gz)
             ? "bad content encoding: " + std::to_string(len) +
                   " bytes after the end of the compressed body"
             : std::string("bad content encoding: the decoder stopped taking input"));
  }
}

void Client::on_data(int32_t stream_id, uint8_t flags, const uint8_t *data, size_t len) {
  // Every byte counts against the connection window, whatever its stream.
  if (windows() != nullptr) {
    int rv = windows()->received(progs::now_seconds());
    if (rv < QUILEX_ERR_FATAL) {
      conn_->close_now(std::string("session error: ") + quilex_strerror(rv),
                       progs::CloseCause::kSession);
      return;
    }
  }
  Request *r = by_stream(stream_id);
  if (r == nullptr || !r->error.empty()) return;
  r->raw_bytes += len;
  total_bytes_ += len;
  size_t held_before = r->held.size();
  if (r->gz != nullptr) {
    decode(*r, data, len);
  } else {
    emit(*r, data, len);
  }
  // A body held back for standard output is acknowledged when it is
  // written: its stream window, not memory, makes the server wait.  After
  // the stream's FIN nothing needs acknowledging.
  if ((flags & QUILEX_FLAG_FIN) == 0) {
    if (r->held.size() > held_before) {
      r->unacked += len;
    } else {
      acknowledge(*r, len);
    }
  }
  progress(false);
}

void Client::on_rst(int32_t stream_id, uint32_t status, bool sent) {
  Request *r = by_stream(stream_id);
  if (r == nullptr) return;
  (sent ? r->rst_sent : r->rst_received) = status;
}

// The library answered a frame of the server's with RST_STREAM: remember
// why, to say so when the stream closes.
void Client::on_refused_frame(int type, const quilex_frame *frame, uint32_t status) {
  // Two refusals take the whole session down: a WINDOW_UPDATE that
  // overflows the connection window, and a SYN_STREAM whose ID is not a
  // server's or not above the last one.
  if (type == QUILEX_WINDOW_UPDATE && frame->window_update.stream_id == 0) {
    peer_fault_ = "the server's WINDOW_UPDATE took the connection window past 2^31-1";
  } else if (type == QUILEX_SYN_STREAM) {
    int32_t sid = frame->syn_stream.stream_id;
    if (sid == 0 || sid % 2 == 1 || sid < last_push_id_) {
      peer_fault_ = "the server opened stream " + std::to_string(sid) +
                    ", not a new even stream ID";
    }
  }
  int32_t id = 0;
  if (type == QUILEX_SYN_REPLY) id = frame->syn_reply.stream_id;
  if (type == QUILEX_HEADERS) id = frame->headers.stream_id;
  if (type == QUILEX_SYN_STREAM) id = frame->syn_stream.stream_id;
  Request *r = id != 0 ? by_stream(id) : nullptr;
  if (r == nullptr) return;
  r->rst_why = std::string("the server's ") + progs::frame_type_name(type) + " was refused (" +
               progs::rst_status_name(status) + ")";
}

// Who reset a stream and why, in one phrase.
std::string Client::reset_reason(const Request &r, uint32_t status) const {
  const char *name = progs::rst_status_name(status);
  if (r.rst_received != 0 && r.rst_sent == 0) {
    return std::string("the server reset the stream (") + name + ")";
  }
  if (r.rst_sent != 0) {
    std::string why;
    switch (r.rst_sent) {
      case QUILEX_PROTOCOL_ERROR: why = "the server broke the protocol on it"; break;
      case QUILEX_FRAME_TOO_LARGE: why = "a header block from the server was too large"; break;
      case QUILEX_STREAM_IN_USE: why = "the server answered it twice"; break;
      case QUILEX_FLOW_CONTROL_ERROR: why = "the server sent past its receive window"; break;
      case QUILEX_INVALID_STREAM: why = "the server sent on a stream it may not use"; break;
      default: break;
    }
    if (!r.rst_why.empty()) why = r.rst_why;
    return std::string("quilex-get reset the stream (") + name + ")" +
           (why.empty() ? "" : ": " + why);
  }
  return std::string("the stream was closed (") + name + ")";
}

void Client::on_close(int32_t stream_id, uint32_t status) {
  Request *r = by_stream(stream_id);
  if (r == nullptr) return;
  r->closed = true;
  if (windows() != nullptr) windows()->stream_closed(stream_id);
  --active_;
  if (!r->error.empty()) {
    finish(*r, r->error_code, r->error);
  } else if (status == QUILEX_REFUSED_STREAM && !r->reply && r->rst_received == 0 &&
             r->rst_sent == 0 && goaway_received_ && !r->goaway_retried) {
    // Closed by the server's GOAWAY before it processed the request: it is
    // safe to ask again, once, on a new connection.
    r->goaway_retried = true;
    r->started = false;
    r->stream_id = 0;
    if (opts_.verbose) {
      tracer_.note("%s %s: refused by the server's GOAWAY, will retry on a new connection",
                   r->method.c_str(), r->url.c_str());
    }
    pending_.push_back(r);
  } else if (status == QUILEX_REFUSED_STREAM && !r->reply && r->rst_received != 0 &&
             r->attempts <= opts_.retries) {
    // Refused before any processing (the server was at its stream limit, or
    // saw the request before our SETTINGS exchange settled): ask again.
    r->started = false;
    r->stream_id = 0;
    if (opts_.verbose) {
      tracer_.note("%s %s: refused by the server, asking again", r->method.c_str(),
                   r->url.c_str());
    }
    pending_.push_front(r);
  } else if (status == QUILEX_REFUSED_STREAM && !r->reply && r->rst_received == 0 &&
             r->rst_sent == 0 && goaway_received_) {
    finish(*r, kExitRecv, "refused by the server's GOAWAY again");
  } else if (status != QUILEX_OK) {
    finish(*r, kExitRecv, reset_reason(*r, status));
  } else if (!r->reply) {
    finish(*r, kExitRecv, "the stream ended without a reply");
  } else if (r->method != "HEAD" && r->content_length >= 0 &&
             static_cast<uint64_t>(r->content_length) != r->raw_bytes) {
    bool short_body = r->raw_bytes < static_cast<uint64_t>(r->content_length);
    finish(*r, short_body ? kExitPartial : kExitRecv,
           (short_body ? "incomplete body: " : "body longer than announced: ") +
               std::to_string(r->raw_bytes) + " bytes, content-length " +
               std::to_string(r->content_length));
  } else if (r->gz != nullptr && r->raw_bytes > 0 && !quilex_gzip_inflate_finished(r->gz)) {
    finish(*r, kExitBadEncoding,
           "bad content encoding: the body ended before its compressed stream did (" +
               std::to_string(r->raw_bytes) + " compressed bytes)");
  } else if (r->status >= 400 || r->status < 100) {
    finish(*r, kExitHttpError,
           "HTTP " + (r->status_line.empty() ? std::string("status missing") : r->status_line));
  } else {
    finish(*r, kExitOk, "");
  }
  submit_more();
  maybe_close();
}

void Client::on_goaway(const quilex_goaway &g) {
  goaway_received_ = true;
  goaway_status_ = g.status_code;
  if (opts_.verbose) {
    tracer_.note("the server is going away; streams above %d will not be processed",
                 g.last_good_stream_id);
  }
}

void Client::on_parse_error(int type, int error) {
  peer_fault_ = std::string("a ") + progs::frame_type_name(type) +
                " from the server could not be parsed (" + quilex_strerror(error) + ")";
}

// A GOAWAY quilex-get did not submit itself is the session failing on a
// protocol error of the server's: say which, for every request it ends.
void Client::on_goaway_sent(const quilex_goaway &g) {
  if (goaway_sent_) return;
  goaway_sent_ = true;
  std::string why = peer_fault_;
  quilex_session *s = conn_ != nullptr ? conn_->session() : nullptr;
  if (why.empty() && s != nullptr && conn_->version() == QUILEX_PROTO_SPDY3_1 &&
      windows() != nullptr &&
      static_cast<uint64_t>(std::max(0, quilex_session_get_recv_data_length(s))) >=
          windows()->connection_window()) {
    why = "the server sent past the connection window";
  }
  if (why.empty()) why = "the server broke the protocol";
  uint32_t status = conn_ != nullptr && conn_->version() == QUILEX_PROTO_SPDY2
                        ? uint32_t{QUILEX_GOAWAY_PROTOCOL_ERROR}
                        : g.status_code;
  session_error_ = std::string("quilex-get ended the session (") +
                   progs::goaway_status_name(status) + "): " + why;
  if (opts_.verbose) tracer_.note("%s", session_error_.c_str());
}

void Client::on_not_sent(quilex_session *, int type, quilex_frame *, int error) {
  if (type != QUILEX_SYN_STREAM || waiting_.empty()) return;
  // A request that could not be sent (e.g. the server said GOAWAY first)
  // never got a stream, hence no user data.  Requests share one priority, so
  // their SYN_STREAMs are taken in submission order: the oldest waiting one
  // is this one.
  Request *r = waiting_.front();
  waiting_.erase(waiting_.begin());
  --active_;
  if (error == QUILEX_ERR_SYN_STREAM_NOT_ALLOWED && goaway_received_ && !r->goaway_retried) {
    r->goaway_retried = true;
    r->started = false;
    if (opts_.verbose) {
      tracer_.note("%s %s: not sent before the server's GOAWAY, will retry on a new connection",
                   r->method.c_str(), r->url.c_str());
    }
    pending_.push_back(r);
  } else {
    finish(*r, kExitRecv, std::string("request not sent: ") + quilex_strerror(error));
  }
  submit_more();
  maybe_close();
}

// Ends the connection when it has nothing more to carry: every request is
// done, or the server said GOAWAY and no stream is left on it.
void Client::maybe_close() {
  if (conn_ == nullptr || conn_->session() == nullptr || goaway_sent_) return;
  if (all_done() || (goaway_received_ && active_ == 0)) {
    goaway_sent_ = true;
    quilex_submit_goaway(conn_->session(), QUILEX_GOAWAY_OK);
    if (!all_done()) conn_->close_after_flush("");
  }
}

void Client::close_output(Request &r, bool complete) {
  if (r.out == nullptr) return;
  bool ok = fclose(r.out) == 0;
  r.out = nullptr;
  if (!ok && !r.failed) {
    r.failed = true;
    r.code = kExitWrite;
    r.error = r.out_path + ": " + strerror(errno);
    complete = false;
  }
  if (r.part_path.empty()) return;
  if (complete) {
    if (rename(r.part_path.c_str(), r.out_path.c_str()) != 0 && !r.failed) {
      r.failed = true;
      r.code = kExitWrite;
      r.error = r.out_path + ": " + strerror(errno);
    }
  } else if (r.written == 0) {
    unlink(r.part_path.c_str());
  } else {
    r.error += " (partial body kept in " + r.part_path + ")";
  }
}

void Client::finish(Request &r, int code, const std::string &error) {
  if (r.done) return;
  r.done = true;
  r.end = progs::now_seconds();
  ++finished_;
  if (!error.empty()) {
    r.failed = true;
    r.error = error;
    r.code = code == 0 ? kExitFailed : code;
  }
  if (r.sha != nullptr) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    EVP_DigestFinal_ex(r.sha, md, &mdlen);
    r.digest = progs::hex(md, mdlen);
  }
  // An error status still delivered its whole body, which -o keeps (as
  // curl does); anything else that failed is not a complete download.
  close_output(r, !r.failed || r.code == kExitHttpError);
  if (r.to_stdout) advance_stdout();
  status_line(r);
}

void Client::advance_stdout() {
  while (stdout_head_ < reqs_.size()) {
    Request &h = *reqs_[stdout_head_];
    if (!h.to_stdout) {
      ++stdout_head_;
      continue;
    }
    if (!h.held.empty()) {
      fwrite(h.held.data(), 1, h.held.size(), stdout);
      h.held.clear();
      h.held.shrink_to_fit();
    }
    if (h.unacked > 0) {
      size_t n = static_cast<size_t>(h.unacked);
      h.unacked = 0;
      acknowledge(h, n);
    }
    if (!h.done) break;
    ++stdout_head_;
  }
  fflush(stdout);
  // On SPDY/2 a later stdout request may have been waiting for this one.
  submit_more();
}

void Client::status_line(Request &r) {
  if (opts_.silent) return;
  clear_progress();
  double secs = r.end - r.start;
  std::string size = progs::human_bytes(static_cast<double>(r.body_bytes));
  if (r.gz != nullptr) {
    size += " (" + progs::human_bytes(static_cast<double>(r.raw_bytes)) + " compressed)";
  }
  if (!r.failed) {
    fprintf(stderr, "%-7s %s %s  %s  %.3f s\n", r.status_line.c_str(), r.method.c_str(),
            r.url.c_str(), size.c_str(), secs);
  } else if (r.code == kExitHttpError) {
    // An error status: the same line as a success, marked as failed.
    fprintf(stderr, "%-7s %s %s  %s  %.3f s  FAILED%s\n", r.status_line.c_str(),
            r.method.c_str(), r.url.c_str(), size.c_str(), secs,
            r.discard ? " (not saved)" : "");
  } else {
    fprintf(stderr, "FAILED  %s %s: %s\n", r.method.c_str(), r.url.c_str(), r.error.c_str());
  }
  progress(true);
}

void Client::clear_progress() {
  if (bar_shown_) {
    fputs("\r\033[K", stderr);
    bar_shown_ = false;
  }
}

void Client::progress(bool force) {
  if (!show_progress_ || all_done()) return;
  double now = progs::now_seconds();
  if (!force && now - last_draw_ < 0.1) return;
  last_draw_ = now;
  uint64_t got = 0, total = 0;
  bool known = true;
  for (const auto &r : reqs_) {
    got += r->raw_bytes;
    if (r->reply && r->content_length >= 0) {
      total += static_cast<uint64_t>(r->content_length);
    } else if (!r->done) {
      known = false;
    }
  }
  double rate = now > start_ ? static_cast<double>(got) / (now - start_) : 0;
  char line[256];
  if (known && total > 0) {
    double frac = std::min(1.0, static_cast<double>(got) / static_cast<double>(total));
    const int width = 30;
    int fill = static_cast<int>(frac * width);
    std::string bar(static_cast<size_t>(fill), '=');
    if (fill < width) bar += '>';
    bar.resize(width, ' ');
    snprintf(line, sizeof line, "[%s] %3d%%  %s / %s  %zu/%zu done  %s/s", bar.c_str(),
             static_cast<int>(frac * 100), progs::human_bytes(static_cast<double>(got)).c_str(),
             progs::human_bytes(static_cast<double>(total)).c_str(), finished_, reqs_.size(),
             progs::human_bytes(rate).c_str());
  } else {
    snprintf(line, sizeof line, "%s  %zu/%zu done  %s/s",
             progs::human_bytes(static_cast<double>(got)).c_str(), finished_, reqs_.size(),
             progs::human_bytes(rate).c_str());
  }
  fprintf(stderr, "\r%s\033[K", line);
  fflush(stderr);
  bar_shown_ = true;
}

void Client::connection_closed() {
  progs::CloseCause cause = conn_->close_cause();
  const std::string &why = conn_->close_reason();
  int code = kExitRecv;
  std::string text;
  switch (cause) {
    case progs::CloseCause::kTimeout: code = kExitTimeout; text = why; break;
    case progs::CloseCause::kTlsHandshake: code = kExitTls; text = why; break;
    case progs::CloseCause::kTlsCertificate:
      code = kExitCertificate;
      text = why + " (use --cacert FILE to trust its issuer, or -k/--insecure to skip the check)";
      break;
    case progs::CloseCause::kPeerClosed:
      text = goaway_received_ && goaway_status_ != QUILEX_GOAWAY_OK
                 ? std::string("the server ended the session (") +
                       progs::goaway_status_name(goaway_status_) + ") and closed the connection"
                 : std::string("the server closed the connection");
      break;
    case progs::CloseCause::kDone:
      text = why.empty() ? "quilex-get closed the connection" : why;
      if (interrupted_) code = kExitInterrupted;
      break;
    case progs::CloseCause::kSession:
      text = "quilex-get ended the session: " + (why.empty() ? std::string("session error") : why);
      break;
    default: text = why.empty() ? "connection failed" : why; break;
  }
  if (!session_error_.empty() && !interrupted_) text = session_error_;
  for (auto &r : reqs_) {
    if (r->done || !r->started) continue;
    finish(*r, code, text);
  }
  // Requests the server's GOAWAY turned away go out on a new connection,
  // started from the loop (this runs inside the old connection's teardown).
  bool retry = !interrupted_ && !pending_.empty() &&
               std::any_of(pending_.begin(), pending_.end(),
                           [](const Request *r) { return r->goaway_retried; });
  if (retry) {
    struct timeval now = {0, 0};
    event_base_once(base_, -1, EV_TIMEOUT, reconnect_cb, this, &now);
    return;
  }
  for (Request *r : pending_) finish(*r, code, text.empty() ? "not sent" : text);
  pending_.clear();
  event_base_loopexit(base_, nullptr);
}

void Client::reconnect_cb(evutil_socket_t, short, void *arg) {
  auto *c = static_cast<Client *>(arg);
  delete c->old_conn_;
  c->old_conn_ = c->conn_;
  c->conn_ = nullptr;
  if (c->opts_.verbose) c->tracer_.note("opening a new connection for %zu request(s)", c->pending_.size());
  if (!c->connect() || c->conn_ == nullptr) event_base_loopexit(c->base_, nullptr);
}

// Ctrl-C: every unfinished request ends as interrupted (a partial download
// stays FILE.part), the progress line is completed, and the run ends with
// its summary.
void Client::interrupted() {
  if (interrupted_) return;
  interrupted_ = true;
  if (bar_shown_) {
    progress(true);
    fputc('\n', stderr);
    bar_shown_ = false;
  }
  show_progress_ = false;
  for (auto &r : reqs_) {
    if (!r->done) finish(*r, kExitInterrupted, "interrupted");
  }
  pending_.clear();
  if (conn_ != nullptr && !conn_->closed()) {
    conn_->close_now("interrupted");
  } else {
    event_base_loopexit(base_, nullptr);
  }
}

void Client::signal_cb(evutil_socket_t, short, void *arg) {
  static_cast<Client *>(arg)->interrupted();
}

// One JSON object per line and request, for scripts and tests.  Bytes that
// are not UTF-8 (a URL or header may hold any) are replaced, so that every
// line stays valid JSON.
bool Client::write_report() {
  if (report_ == nullptr) return true;
  bool ok = true;
  for (const auto &r : reqs_) {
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
    for (const auto &[n, v] : r->resp_headers) h[n] = v;
    j["headers"] = h;
    std::string line =
        j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    if (fwrite(line.data(), 1, line.size(), report_) != line.size()) ok = false;
  }
  if (fclose(report_) != 0) ok = false;
  report_ = nullptr;
  if (!ok) fprintf(stderr, "quilex-get: %s: %s\n", opts_.report.c_str(), strerror(errno));
  return ok;
}

int Client::run() {
  if (!prepare()) return kExitUsage;
  if (!load_body()) return kExitRead;
  // Files named on the command line are opened before any traffic, so that
  // a typo does not cost a whole transfer.
  if (!opts_.report.empty()) {
    report_ = fopen(opts_.report.c_str(), "w");
    if (report_ == nullptr) {
      fprintf(stderr, "quilex-get: %s: %s\n", opts_.report.c_str(), strerror(errno));
      return kExitWrite;
    }
  }
  if (!opts_.dump_headers.empty()) {
    dump_ = opts_.dump_headers == "-" ? stdout : fopen(opts_.dump_headers.c_str(), "w");
    if (dump_ == nullptr) {
      fprintf(stderr, "quilex-get: %s: %s\n", opts_.dump_headers.c_str(), strerror(errno));
      return kExitWrite;
    }
  }
  for (auto &r : reqs_) pending_.push_back(r.get());
  if (!isatty(1)) {
    static char stdout_buffer[kOutputBuffer];
    setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
  }
  advance_stdout();  // skips leading requests that write to files
  // No bar by default when bodies are printed on the same terminal.
  bool body_on_tty = isatty(1) && std::any_of(reqs_.begin(), reqs_.end(),
                                              [](const auto &r) { return r->to_stdout; });
  show_progress_ = opts_.progress == 1 || (opts_.progress == -1 && !opts_.silent &&
                                           !opts_.verbose && isatty(2) && !body_on_tty);
  base_ = event_base_new();
  if (base_ == nullptr) {
    fprintf(stderr, "quilex-get: cannot create an event base\n");
    return kExitFailed;
  }
  sigint_ = evsignal_new(base_, SIGINT, signal_cb, this);
  sigterm_ = evsignal_new(base_, SIGTERM, signal_cb, this);
  if (sigint_ != nullptr) evsignal_add(sigint_, nullptr);
  if (sigterm_ != nullptr) evsignal_add(sigterm_, nullptr);
  start_ = progs::now_seconds();
  if (!connect()) return kExitFailed;
  if (conn_ != nullptr) event_base_dispatch(base_);
  clear_progress();
  fflush(stdout);
  size_t failed = 0;
  uint64_t bytes = 0;
  int rc = kExitOk;
  for (const auto &r : reqs_) {
    if (!r->done) finish(*r, kExitFailed, "not completed");
    if (r->failed) {
      ++failed;
      if (rc == kExitOk) rc = r->code;
    }
    bytes += r->body_bytes;
  }
  if (!write_report() && rc == kExitOk) rc = kExitWrite;
  if (dump_ != nullptr && dump_ != stdout && fclose(dump_) != 0 && rc == kExitOk) rc = kExitWrite;
  dump_ = nullptr;
  if (!opts_.silent) {
    double secs = progs::now_seconds() - start_;
    std::string via = conn_ != nullptr && conn_->version() != 0
                          ? std::string(progs::proto_name(conn_->version()))
                          : std::string("no session");
    if (opts_.tls && !tls_version_.empty()) {
      via += " (" + tls_version_ + ", " + negotiated_via_ + ")";
    } else if (!opts_.tls) {
      via += " (plain TCP)";
    }
    if (connections_ > 1) via += ", " + std::to_string(connections_) + " connections";
    fprintf(stderr,
            "quilex-get: %s%zu request%s, %zu ok, %zu failed; %s in %.3f s (%s/s) over %s\n",
            interrupted_ ? "interrupted; " : "", reqs_.size(), reqs_.size() == 1 ? "" : "s",
            reqs_.size() - failed, failed, progs::human_bytes(static_cast<double>(bytes)).c_str(),
            secs, progs::human_bytes(secs > 0 ? static_cast<double>(bytes) / secs : 0).c_str(),
            via.c_str());
  }
  return rc;
}

}  // namespace
}  // namespace get

int main(int argc, char **argv) {
  get::Options o;
  int rc = get::parse_options(argc, argv, &o);
  if (rc >= 0) return rc;
  signal(SIGPIPE, SIG_IGN);
  {
    get::Client client(std::move(o));
    rc = client.run();
  }
  libevent_global_shutdown();
  return rc;
}
