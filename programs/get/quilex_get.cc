// SPDX-License-Identifier: MIT
// quilex-get: fetches one or more URLs over a single SPDY connection, all at
// once (up to the server's concurrent-stream limit), over TLS with NPN or
// ALPN, or plain TCP with a fixed protocol.
//
// Each completed request prints a status line on stderr, then a summary;
// a progress bar is drawn on stderr while downloading when it is a
// terminal.  The exit status is 0 when every request got a complete 2xx/3xx
// response, 1 when any failed (with the reason), 2 for a usage error.
#include "progs_conn.h"
#include "progs_tls.h"
#include "progs_trace.h"
#include "progs_util.h"

#include <quilex/quilex.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <getopt.h>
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
#include <memory>
#include <string>
#include <vector>

namespace {

struct Options {
  std::vector<std::string> urls;
  std::vector<std::string> outputs;  // -o, in URL order
  bool remote_name = false;          // -O
  std::string output_dir;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string data_file;
  bool compressed = false;
  bool verbose = false;
  bool silent = false;
  int progress = -1;  // -1: when stderr is a terminal
  bool tls = true;
  bool proto_given = false;
  progs::ProtoSet protos = progs::all_protos();
  progs::Negotiation negotiation = progs::Negotiation::kBoth;
  bool verify = true;
  std::string ca_file;
  int timeout = 60;
  size_t max_concurrent = 100;
  int retries = 3;
  std::string report;
  uint32_t window = 16u << 20;
  size_t limit_rate = 0;
};

struct Url {
  std::string scheme, host, port, path;
  std::string authority() const {
    bool v6 = host.find(':') != std::string::npos;
    std::string h = v6 ? "[" + host + "]" : host;
    bool default_port = (scheme == "https" && port == "443") ||
                        (scheme == "http" && port == "80");
    return default_port ? h : h + ":" + port;
  }
};

bool parse_url(const std::string &s, Url *u, std::string *err) {
  size_t p = s.find("://");
  if (p == std::string::npos) {
    *err = "not an absolute URL (http:// or https://)";
    return false;
  }
  u->scheme = s.substr(0, p);
  std::transform(u->scheme.begin(), u->scheme.end(), u->scheme.begin(), ::tolower);
  if (u->scheme != "http" && u->scheme != "https") {
    *err = "unsupported scheme " + u->scheme;
    return false;
  }
  std::string rest = s.substr(p + 3);
  size_t slash = rest.find_first_of("/?#");
  std::string auth = rest.substr(0, slash);
  // The path goes out exactly as written (no normalisation: a client must
  // not hide "..", the server has to cope with it).
  u->path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!u->path.empty() && u->path[0] != '/') u->path = "/" + u->path;
  size_t hash = u->path.find('#');
  if (hash != std::string::npos) u->path.resize(hash);
  if (auth.find('@') != std::string::npos) {
    *err = "user information in URLs is not supported";
    return false;
  }
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string::npos) {
      *err = "bad IPv6 address";
      return false;
    }
    u->host = auth.substr(1, close - 1);
    std::string after = auth.substr(close + 1);
    if (!after.empty() && after[0] == ':') u->port = after.substr(1);
    else if (!after.empty()) {
      *err = "bad authority";
      return false;
    }
  } else {
    size_t colon = auth.rfind(':');
    u->host = auth.substr(0, colon);
    if (colon != std::string::npos) u->port = auth.substr(colon + 1);
  }
  if (u->host.empty()) {
    *err = "no host";
    return false;
  }
  if (u->port.empty()) u->port = u->scheme == "https" ? "443" : "80";
  char *end = nullptr;
  long port = strtol(u->port.c_str(), &end, 10);
  if (*end != '\0' || port < 1 || port > 65535) {
    *err = "bad port " + u->port;
    return false;
  }
  return true;
}

struct Request {
  size_t index = 0;
  std::string url;
  Url parsed;
  std::string method;
  int32_t stream_id = 0;
  int attempts = 0;
  bool started = false;
  bool done = false;
  bool failed = false;
  bool reply = false;
  std::string error;
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> resp_headers;
  long long content_length = -1;
  uint64_t raw_bytes = 0;   // DATA payload received
  uint64_t body_bytes = 0;  // after decoding
  quilex_gzip *gz = nullptr;
  bool gz_maybe_done = false;
  EVP_MD_CTX *sha = nullptr;
  std::string digest;
  // Output.
  bool to_stdout = false;
  std::string out_path;
  FILE *out = nullptr;
  std::string held;  // stdout bytes waiting for earlier responses
  // Upload.
  int body_fd = -1;
  off_t body_size = 0, body_offset = 0;
  double start = 0, end = 0;

  ~Request() {
    if (gz != nullptr) quilex_gzip_inflate_del(gz);
    if (sha != nullptr) EVP_MD_CTX_free(sha);
    if (out != nullptr) fclose(out);
    if (body_fd >= 0) close(body_fd);
  }
};

class Client;

class ClientConn : public progs::Connection {
 public:
  ClientConn(Client *client, event_base *base, bufferevent *bev, SSL *ssl,
             int timeout)
      : Connection(base, bev, ssl, timeout, 0.5), client_(client) {}
  void begin() { on_transport_ready(); }
  Client *client_;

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
  void on_data(int32_t stream_id, const uint8_t *data, size_t len);
  void on_close(int32_t stream_id, uint32_t status);
  void on_not_sent(quilex_session *session, int type, quilex_frame *frame, int error);
  void transport_ready();
  void connection_closed();
  void heard_from_peer() {
    if (peer_heard_) return;
    peer_heard_ = true;
    submit_more();
  }

  const Options &opts() const { return opts_; }
  progs::Tracer &tracer() { return tracer_; }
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
  bool connect();
  static void begin_cb(evutil_socket_t, short, void *arg);
  void submit_more();
  void maybe_goaway();
  bool submit(Request &r);
  void finish(Request &r, const std::string &error);
  void emit(Request &r, const uint8_t *data, size_t len);
  void write_out(Request &r, const char *data, size_t len);
  void advance_stdout();
  void decode(Request &r, const uint8_t *data, size_t len);
  void status_line(Request &r);
  void progress(bool force);
  void clear_progress();
  void write_report();
  bool all_done() const { return finished_ == reqs_.size(); }

  Options opts_;
  progs::Tracer tracer_;
  event_base *base_ = nullptr;
  SSL_CTX *ctx_ = nullptr;
  ClientConn *conn_ = nullptr;
  std::vector<std::unique_ptr<Request>> reqs_;
  std::vector<Request *> waiting_;  // SYN_STREAMs queued, stream ID not known yet
  size_t next_ = 0;                 // next request to submit
  size_t active_ = 0;               // submitted, not finished
  size_t finished_ = 0;
  size_t stdout_head_ = 0;          // earliest unfinished stdout request
  bool goaway_sent_ = false;
  bool peer_heard_ = false;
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
  if (type == QUILEX_SYN_STREAM) {
    // A pushed stream: nothing here asked for it.
    quilex_submit_rst_stream(session, frame->syn_stream.stream_id, QUILEX_CANCEL);
  } else if (type == QUILEX_SYN_REPLY) {
    c->on_syn_reply(frame->syn_reply.stream_id, frame->syn_reply.nv);
  } else if (type == QUILEX_HEADERS) {
    c->on_headers(frame->headers.stream_id, frame->headers.nv);
  }
}

void cb_invalid_ctrl_recv(quilex_session *, int type, quilex_frame *frame,
                          uint32_t status, void *ud) {
  Client *c = client_of(ud);
  if (!c->opts().verbose) return;
  std::string note = std::string("refused, answered ") + progs::rst_status_name(status);
  c->tracer().control("recv", type, frame, note.c_str());
}

void cb_data_chunk(quilex_session *, uint8_t, int32_t stream_id,
                   const uint8_t *data, size_t len, void *ud) {
  client_of(ud)->heard_from_peer();
  client_of(ud)->on_data(stream_id, data, len);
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

void ClientConn::on_closed() {
  client_->connection_closed();
}

// ---- Client ------------------------------------------------------------

Client::~Client() {
  reqs_.clear();
  delete conn_;
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (base_ != nullptr) event_base_free(base_);
}

bool Client::prepare() {
  Url first;
  for (size_t i = 0; i < opts_.urls.size(); ++i) {
    auto r = std::make_unique<Request>();
    r->index = i;
    r->url = opts_.urls[i];
    std::string err;
    if (!parse_url(r->url, &r->parsed, &err)) {
      fprintf(stderr, "quilex-get: %s: %s\n", r->url.c_str(), err.c_str());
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
                : !opts_.data_file.empty() ? "POST" : "GET";
    if (!opts_.data_file.empty()) {
      r->body_fd = open(opts_.data_file.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st;
      if (r->body_fd < 0 || fstat(r->body_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "quilex-get: %s: %s\n", opts_.data_file.c_str(),
                r->body_fd < 0 ? strerror(errno) : "not a regular file");
        return false;
      }
      r->body_size = st.st_size;
    }
    if (i < opts_.outputs.size() && opts_.outputs[i] != "-") {
      r->out_path = opts_.outputs[i];
    } else if (i >= opts_.outputs.size() && opts_.remote_name) {
      std::string path = r->parsed.path.substr(0, r->parsed.path.find('?'));
      std::string base = path.substr(path.rfind('/') + 1);
      if (base.empty() || base == "." || base == "..") base = "index.html";
      std::optional<std::string> dec = progs::percent_decode(base);
      if (dec && dec->find('/') == std::string::npos && *dec != "." && *dec != "..") {
        base = *dec;
      }
      r->out_path = opts_.output_dir.empty() ? base : opts_.output_dir + "/" + base;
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
// The socket is left non-blocking for the event loop.  -1 with *err set.
static int connect_one(const addrinfo *ai, int timeout_ms, std::string *err) {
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
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  int rv = getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &res);
  if (rv != 0) {
    for (auto &r : reqs_) finish(*r, std::string("cannot resolve ") + u.host + ": " + gai_strerror(rv));
    return true;
  }
  int fd = -1;
  std::string err;
  for (addrinfo *ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    err.clear();
    fd = connect_one(ai, opts_.timeout > 0 ? opts_.timeout * 1000 : -1, &err);
  }
  freeaddrinfo(res);
  if (fd < 0) {
    for (auto &r : reqs_) {
      finish(*r, "cannot connect to " + u.authority() + ": " + err);
    }
    return true;
  }
  SSL *ssl = nullptr;
  bufferevent *bev;
  if (opts_.tls) {
    ctx_ = progs::make_client_ctx(opts_.verify, opts_.ca_file, opts_.negotiation, opts_.protos);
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
  conn_ = new ClientConn(this, base_, bev, ssl, opts_.timeout);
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
      conn_->close_now("the server negotiated no SPDY protocol (NPN or ALPN)");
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
  quilex_session *s = conn_->session();
  // This library has no flow control on SPDY/2 and so never acknowledges
  // DATA there; a server that keeps per-stream windows anyway would stop
  // sending after its initial window.  Announce the largest window.
  uint32_t window = version == QUILEX_PROTO_SPDY2 ? 0x7fffffffu : opts_.window;
  quilex_settings_entry iv[1];
  iv[0].settings_id = QUILEX_SETTINGS_INITIAL_WINDOW_SIZE;
  iv[0].flags = QUILEX_ID_FLAG_SETTINGS_NONE;
  iv[0].value = window;
  int rv = quilex_submit_settings(s, QUILEX_FLAG_SETTINGS_NONE, iv, 1);
  if (rv == 0 && version == QUILEX_PROTO_SPDY3_1 && window > 65536) {
    // The connection window starts at 64 KiB whatever SETTINGS say.
    rv = quilex_submit_window_update(s, 0, static_cast<int32_t>(window - 65536));
  }
  if (rv != 0) {
    conn_->close_now(std::string("cannot queue SETTINGS: ") + quilex_strerror(rv));
    return;
  }
  start_ = progs::now_seconds();
  submit_more();
  maybe_goaway();
  conn_->pump();
}

void Client::submit_more() {
  // Until the server has said anything (its SETTINGS come first), only one
  // stream is opened: its concurrent-stream limit is not known yet, and
  // streams over it would only be refused.
  size_t limit = peer_heard_ ? opts_.max_concurrent : 1;
  while (next_ < reqs_.size() && active_ < limit) {
    Request &r = *reqs_[next_++];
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
  if (r.body_fd >= 0) {
    h.add("content-length", std::to_string(static_cast<long long>(r.body_size)));
    h.add("content-type", "application/octet-stream");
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
  bool with_body = r.body_fd >= 0 && r.body_size > 0;
  r.body_offset = 0;
  r.started = true;
  r.stream_id = 0;
  r.attempts += 1;
  if (r.start == 0) r.start = progs::now_seconds();
  uint8_t pri = static_cast<uint8_t>(quilex_session_get_pri_lowest(s) / 2);
  int rv = quilex_submit_request(s, pri, h.nv(), with_body ? &prd : nullptr, &r);
  if (rv != 0) {
    r.started = false;
    finish(r, std::string("cannot submit the request: ") + quilex_strerror(rv));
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
  if (r == nullptr || r->body_fd < 0) return QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE;
  size_t want = static_cast<size_t>(r->body_size - r->body_offset);
  if (want > length) want = length;
  ssize_t n;
  do {
    n = pread(r->body_fd, buf, want, r->body_offset);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE;
  r->body_offset += n;
  if (n == 0 || r->body_offset >= r->body_size) *eof = 1;
  return n;
}

// The library hands out a header with several values as several pairs of
// one name, adjacent; they are kept NUL-joined, the way SPDY carries them.
static void add_headers(Request &r, char **nv) {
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

void Client::on_syn_reply(int32_t stream_id, char **nv) {
  Request *r = by_stream(stream_id);
  if (r == nullptr) return;
  r->reply = true;
  std::string_view status = progs::nv_find(nv, ":status").value_or("");
  r->status_line = std::string(status);
  r->status = atoi(r->status_line.c_str());
  add_headers(*r, nv);
  std::string_view cl = progs::nv_find(nv, "content-length").value_or("");
  if (!cl.empty()) {
    char *end = nullptr;
    std::string cls(cl);
    long long v = strtoll(cls.c_str(), &end, 10);
    if (end != cls.c_str() && *end == '\0' && v >= 0) r->content_length = v;
  }
  std::string_view ce = progs::nv_find(nv, "content-encoding").value_or("");
  if (opts_.compressed && (ce == "gzip" || ce == "deflate" || ce == "x-gzip")) {
    if (quilex_gzip_inflate_new(&r->gz) != 0) {
      r->gz = nullptr;
      r->error = "cannot create a gzip decoder";
    }
  }
  r->sha = EVP_MD_CTX_new();
  if (r->sha != nullptr) EVP_DigestInit_ex(r->sha, EVP_sha256(), nullptr);
  if (!r->to_stdout && r->out == nullptr && r->error.empty()) {
    r->out = fopen(r->out_path.c_str(), "wb");
    if (r->out == nullptr) r->error = r->out_path + ": " + strerror(errno);
  }
  if (!r->error.empty()) {
    quilex_submit_rst_stream(conn_->session(), stream_id, QUILEX_CANCEL);
  }
}

void Client::on_headers(int32_t stream_id, char **nv) {
  Request *r = by_stream(stream_id);
  if (r == nullptr) return;
  add_headers(*r, nv);
}

void Client::write_out(Request &r, const char *data, size_t len) {
  if (len == 0) return;
  if (r.to_stdout) {
    if (r.index != stdout_head_) {
      r.held.append(data, len);
      return;
    }
    if (fwrite(data, 1, len, stdout) != len && r.error.empty()) {
      r.error = std::string("writing to standard output: ") + strerror(errno);
    }
    return;
  }
  if (r.out != nullptr && fwrite(data, 1, len, r.out) != len && r.error.empty()) {
    r.error = r.out_path + ": " + strerror(errno);
  }
}

void Client::emit(Request &r, const uint8_t *data, size_t len) {
  r.body_bytes += len;
  if (r.sha != nullptr) EVP_DigestUpdate(r.sha, data, len);
  write_out(r, reinterpret_cast<const char *>(data), len);
}

// Decodes a gzip- or deflate-coded piece.  The decoder writes at most the
// room it is given, so it is called until it has taken the whole piece and
// stopped filling the buffer.
void Client::decode(Request &r, const uint8_t *data, size_t len) {
  if (r.gz_maybe_done && len > 0) {
    r.error = "data after the end of the compressed body";
    return;
  }
  uint8_t out[16384];
  bool full = false;
  while (len > 0 || full) {
    size_t outlen = sizeof out;
    size_t inlen = len;
    int rv = quilex_gzip_inflate(r.gz, out, &outlen, data, &inlen);
    if (outlen > 0) emit(r, out, outlen);
    if (rv != 0) {
      // The decoder refuses every call once its stream has ended, and it
      // does not say when that happened.  A refusal of a call without input
      // that only drained output is that end; anything else is a corrupt
      // body.
      if (len == 0 && full) {
        r.gz_maybe_done = true;
        return;
      }
      r.error = "corrupt compressed body";
      return;
    }
    data += inlen;
    len -= inlen;
    full = outlen == sizeof out;
    if (inlen == 0 && outlen == 0) {
      if (len > 0) r.error = "data after the end of the compressed body";
      return;
    }
  }
}

void Client::on_data(int32_t stream_id, const uint8_t *data, size_t len) {
  Request *r = by_stream(stream_id);
  if (r == nullptr || !r->error.empty()) return;
  r->raw_bytes += len;
  total_bytes_ += len;
  if (r->gz != nullptr) {
    decode(*r, data, len);
  } else {
    emit(*r, data, len);
  }
  if (!r->error.empty()) {
    quilex_submit_rst_stream(conn_->session(), stream_id, QUILEX_CANCEL);
  }
  progress(false);
}

void Client::on_close(int32_t stream_id, uint32_t status) {
  Request *r = by_stream(stream_id);
  if (r == nullptr) return;
  --active_;
  if (!r->error.empty()) {
    finish(*r, r->error);
  } else if (status == QUILEX_REFUSED_STREAM && !r->reply &&
             r->attempts <= opts_.retries) {
    // Refused before any processing (the server was at its stream limit, or
    // saw the request before our SETTINGS exchange settled): ask again.
    r->started = false;
    r->stream_id = 0;
    if (submit(*r)) ++active_;
  } else if (status != QUILEX_OK) {
    finish(*r, std::string("stream reset by the server: ") + progs::rst_status_name(status));
  } else if (!r->reply) {
    finish(*r, "the stream ended without a reply");
  } else if (r->method != "HEAD" && r->content_length >= 0 &&
             static_cast<uint64_t>(r->content_length) != r->raw_bytes) {
    finish(*r, (r->raw_bytes < static_cast<uint64_t>(r->content_length)
                    ? "incomplete body: " : "body longer than announced: ") +
                   std::to_string(r->raw_bytes) + " bytes, content-length " +
                   std::to_string(r->content_length));
  } else if (r->status >= 400 || r->status < 100) {
    finish(*r, "HTTP " + (r->status_line.empty() ? std::string("status missing")
                                                   : r->status_line));
  } else {
    finish(*r, "");
  }
  submit_more();
  maybe_goaway();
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
  finish(*r, std::string("request not sent: ") + quilex_strerror(error));
  submit_more();
  maybe_goaway();
}

void Client::maybe_goaway() {
  if (all_done() && !goaway_sent_ && conn_->session() != nullptr) {
    goaway_sent_ = true;
    quilex_submit_goaway(conn_->session(), QUILEX_GOAWAY_OK);
  }
}

void Client::finish(Request &r, const std::string &error) {
  if (r.done) return;
  r.done = true;
  r.end = progs::now_seconds();
  ++finished_;
  if (!error.empty()) {
    r.failed = true;
    r.error = error;
  }
  if (r.sha != nullptr) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    EVP_DigestFinal_ex(r.sha, md, &mdlen);
    r.digest = progs::hex(md, mdlen);
  }
  if (r.out != nullptr) {
    if (fclose(r.out) != 0 && !r.failed) {
      r.failed = true;
      r.error = r.out_path + ": " + strerror(errno);
    }
    r.out = nullptr;
  }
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
    if (!h.done) break;
    ++stdout_head_;
  }
  fflush(stdout);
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
  } else if (r.status != 0 && r.error.compare(0, 5, "HTTP ") == 0) {
    // An error status: the same line as a success, marked as failed.
    fprintf(stderr, "%-7s %s %s  %s  %.3f s  FAILED\n", r.status_line.c_str(),
            r.method.c_str(), r.url.c_str(), size.c_str(), secs);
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
  std::string why = conn_->close_reason();
  for (auto &r : reqs_) {
    if (r->done) continue;
    finish(*r, why.empty() ? std::string("connection closed") : "connection closed: " + why);
  }
  event_base_loopexit(base_, nullptr);
}

std::string json_escape(const std::string &s) {
  std::string out;
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", ch);
          out += buf;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out;
}

// One JSON object per line and request, for scripts and tests.
void Client::write_report() {
  if (opts_.report.empty()) return;
  FILE *f = fopen(opts_.report.c_str(), "w");
  if (f == nullptr) {
    perror(opts_.report.c_str());
    return;
  }
  for (const auto &r : reqs_) {
    fprintf(f, "{\"url\": \"%s\", \"method\": \"%s\", \"status\": %d, \"bytes\": %llu, "
               "\"raw_bytes\": %llu, \"sha256\": \"%s\", \"error\": %s%s%s, \"headers\": {",
            json_escape(r->url).c_str(), json_escape(r->method).c_str(), r->status,
            static_cast<unsigned long long>(r->body_bytes),
            static_cast<unsigned long long>(r->raw_bytes), r->digest.c_str(),
            r->failed ? "\"" : "", r->failed ? json_escape(r->error).c_str() : "null",
            r->failed ? "\"" : "");
    bool first = true;
    for (const auto &[n, v] : r->resp_headers) {
      fprintf(f, "%s\"%s\": \"%s\"", first ? "" : ", ", json_escape(n).c_str(),
              json_escape(v).c_str());
      first = false;
    }
    fprintf(f, "}}\n");
  }
  fclose(f);
}

int Client::run() {
  if (!prepare()) return 2;
  advance_stdout();  // skips leading requests that write to files
  // No bar by default when bodies are printed on the same terminal.
  bool body_on_tty = isatty(1) && std::any_of(reqs_.begin(), reqs_.end(),
                                              [](const auto &r) { return r->to_stdout; });
  show_progress_ = opts_.progress == 1 || (opts_.progress == -1 && !opts_.silent &&
                                           !opts_.verbose && isatty(2) && !body_on_tty);
  base_ = event_base_new();
  if (base_ == nullptr) {
    fprintf(stderr, "quilex-get: cannot create an event base\n");
    return 1;
  }
  start_ = progs::now_seconds();
  if (!connect()) return 1;
  if (conn_ != nullptr) event_base_dispatch(base_);
  clear_progress();
  fflush(stdout);
  size_t failed = 0;
  uint64_t bytes = 0;
  for (const auto &r : reqs_) {
    if (!r->done) finish(*r, "not completed");
    if (r->failed) ++failed;
    bytes += r->body_bytes;
  }
  write_report();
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
    fprintf(stderr, "quilex-get: %zu request%s, %zu ok, %zu failed; %s in %.3f s (%s/s) over %s\n",
            reqs_.size(), reqs_.size() == 1 ? "" : "s", reqs_.size() - failed, failed,
            progs::human_bytes(static_cast<double>(bytes)).c_str(), secs,
            progs::human_bytes(secs > 0 ? static_cast<double>(bytes) / secs : 0).c_str(),
            via.c_str());
  }
  return failed == 0 ? 0 : 1;
}

void usage(FILE *out) {
  fprintf(out,
          "Usage: quilex-get [options] URL...\n"
          "Fetches the URLs over one SPDY connection, all at once.  Every URL must\n"
          "name the same scheme, host and port.\n"
          "\n"
          "  -o, --output FILE       write the body of the next URL to FILE (repeat\n"
          "                          once per URL; \"-\" is standard output)\n"
          "  -O, --remote-name       write each body to a file named like the URL's\n"
          "                          last path segment\n"
          "      --output-dir DIR    directory for -O files\n"
          "                          (bodies without a file go to standard output,\n"
          "                          in URL order)\n"
          "  -X, --request METHOD    method (default GET, or POST with --data)\n"
          "  -I, --head              send HEAD requests\n"
          "  -H, --header 'N: V'     add a header; replaces a default one of that\n"
          "                          name (\":path: /x\" too); 'N:' removes it;\n"
          "                          repeated names give several values\n"
          "  -d, --data FILE         send FILE as the request body (POST; also\n"
          "                          --data-file)\n"
          "      --compressed        ask for gzip and decode it\n"
          "      --no-tls            plain TCP (also implied by http:// URLs)\n"
          "      --proto P           spdy/3.1, spdy/3 or spdy/2: without TLS, speak P\n"
          "                          (default spdy/3.1); with TLS, offer only P\n"
          "      --npn               negotiate through NPN only (TLS 1.2)\n"
          "      --alpn              negotiate through ALPN only\n"
          "  -k, --insecure          do not verify the server certificate\n"
          "      --cacert FILE       trust the certificates in FILE\n"
          "      --timeout SEC       give up after SEC seconds without traffic\n"
          "                          (default 60)\n"
          "      --max-concurrent N  requests in flight at once (default 100; the\n"
          "                          server's own limit also applies)\n"
          "      --window BYTES      receive window on SPDY/3 and 3.1 (default 16 MiB;\n"
          "                          SPDY/2 announces 2^31-1)\n"
          "      --limit-rate R      read at most R bytes per second (K and M\n"
          "                          suffixes allowed)\n"
          "      --report FILE       write one JSON line per request (status,\n"
          "                          bytes, sha256, headers, error) to FILE\n"
          "  -v, --verbose           trace every frame sent and received on stderr\n"
          "  -s, --silent            no status lines, summary or progress bar\n"
          "      --progress / --no-progress\n"
          "                          force the progress bar on or off (default: on\n"
          "                          when stderr is a terminal that bodies are\n"
          "                          not printed on)\n"
          "  -h, --help              this text\n"
          "\n"
          "Exit status: 0 when every request got a complete response with a status\n"
          "below 400, 1 when any failed, 2 for a usage error.\n");
}

}  // namespace

int main(int argc, char **argv) {
  enum {
    kOutputDir = 1000, kCompressed, kNoTls, kProto, kNpn, kAlpn, kCacert,
    kTimeout, kMaxConcurrent, kReport, kProgress, kNoProgress, kWindow,
    kLimitRate
  };
  static const option longopts[] = {
      {"output", required_argument, nullptr, 'o'},
      {"remote-name", no_argument, nullptr, 'O'},
      {"output-dir", required_argument, nullptr, kOutputDir},
      {"request", required_argument, nullptr, 'X'},
      {"head", no_argument, nullptr, 'I'},
      {"header", required_argument, nullptr, 'H'},
      {"data", required_argument, nullptr, 'd'},
      {"data-file", required_argument, nullptr, 'd'},
      {"compressed", no_argument, nullptr, kCompressed},
      {"no-tls", no_argument, nullptr, kNoTls},
      {"proto", required_argument, nullptr, kProto},
      {"npn", no_argument, nullptr, kNpn},
      {"alpn", no_argument, nullptr, kAlpn},
      {"insecure", no_argument, nullptr, 'k'},
      {"cacert", required_argument, nullptr, kCacert},
      {"timeout", required_argument, nullptr, kTimeout},
      {"max-concurrent", required_argument, nullptr, kMaxConcurrent},
      {"window", required_argument, nullptr, kWindow},
      {"limit-rate", required_argument, nullptr, kLimitRate},
      {"report", required_argument, nullptr, kReport},
      {"verbose", no_argument, nullptr, 'v'},
      {"silent", no_argument, nullptr, 's'},
      {"progress", no_argument, nullptr, kProgress},
      {"no-progress", no_argument, nullptr, kNoProgress},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  Options o;
  int ch;
  while ((ch = getopt_long(argc, argv, "o:OX:IH:d:kvsh", longopts, nullptr)) != -1) {
    switch (ch) {
      case 'o': o.outputs.push_back(optarg); break;
      case 'O': o.remote_name = true; break;
      case kOutputDir: o.output_dir = optarg; break;
      case 'X': o.method = optarg; break;
      case 'I': o.method = "HEAD"; break;
      case 'H': {
        std::string hv = optarg;
        // A leading ':' belongs to the name (":path: /x").
        size_t colon = hv.find(':', hv.empty() || hv[0] != ':' ? 0 : 1);
        if (colon == std::string::npos || colon == 0) {
          fprintf(stderr, "quilex-get: bad header (want 'Name: value'): %s\n", optarg);
          return 2;
        }
        std::string name = hv.substr(0, colon);
        std::string value = hv.substr(colon + 1);
        size_t b = value.find_first_not_of(" \t");
        value = b == std::string::npos ? std::string() : value.substr(b);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        o.headers.emplace_back(name, value);
        break;
      }
      case 'd': o.data_file = optarg; break;
      case kCompressed: o.compressed = true; break;
      case kNoTls: o.tls = false; break;
      case kProto: {
        uint16_t v = progs::parse_proto(optarg);
        if (v == 0) {
          fprintf(stderr, "quilex-get: unknown protocol %s (spdy/3.1, spdy/3, spdy/2)\n", optarg);
          return 2;
        }
        o.protos = {v};
        o.proto_given = true;
        break;
      }
      case kNpn: o.negotiation = progs::Negotiation::kNpnOnly; break;
      case kAlpn: o.negotiation = progs::Negotiation::kAlpnOnly; break;
      case 'k': o.verify = false; break;
      case kCacert: o.ca_file = optarg; break;
      case kTimeout: o.timeout = atoi(optarg); break;
      case kMaxConcurrent: {
        long n = atol(optarg);
        if (n < 1) {
          fprintf(stderr, "quilex-get: --max-concurrent wants a positive number\n");
          return 2;
        }
        o.max_concurrent = static_cast<size_t>(n);
        break;
      }
      case kWindow: {
        long long n = atoll(optarg);
        if (n < 65536 || n > 0x7fffffff) {
          fprintf(stderr, "quilex-get: bad window (65536 to 2147483647): %s\n", optarg);
          return 2;
        }
        o.window = static_cast<uint32_t>(n);
        break;
      }
      case kLimitRate: {
        char *end = nullptr;
        double v = strtod(optarg, &end);
        if (end != nullptr && (*end == 'k' || *end == 'K')) {
          v *= 1024;
          ++end;
        } else if (end != nullptr && (*end == 'm' || *end == 'M')) {
          v *= 1024 * 1024;
          ++end;
        }
        if (end == optarg || *end != '\0' || !(v >= 1024)) {
          fprintf(stderr, "quilex-get: bad rate (bytes per second, suffix K or M): %s\n", optarg);
          return 2;
        }
        o.limit_rate = static_cast<size_t>(v);
        break;
      }
      case kReport: o.report = optarg; break;
      case 'v': o.verbose = true; break;
      case 's': o.silent = true; break;
      case kProgress: o.progress = 1; break;
      case kNoProgress: o.progress = 0; break;
      case 'h': usage(stdout); return 0;
      default: usage(stderr); return 2;
    }
  }
  for (int i = optind; i < argc; ++i) o.urls.push_back(argv[i]);
  if (o.urls.empty()) {
    usage(stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int rc;
  {
    Client client(std::move(o));
    rc = client.run();
  }
  libevent_global_shutdown();
  return rc;
}
