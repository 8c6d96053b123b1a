// SPDX-License-Identifier: MIT
// quilex-server: serves the files of a directory over SPDY/2, SPDY/3 and
// SPDY/3.1, over TLS (protocol chosen through NPN or ALPN) or plain TCP.
//
//   GET, HEAD   a regular file under the root (a directory gives its
//               index.html); content-type by extension, content-length,
//               last-modified.  When the client accepts gzip and FILE.gz
//               exists beside FILE, that is sent with content-encoding gzip.
//   POST        any path: the request body is echoed back, with the request's
//               content-type, and its SHA-256 in x-quilex-body-sha256.
//   otherwise   405.  Anything that does not name a file inside the root
//               (including "..", "%2e%2e", symlinks leading out) is 404.
//
// One access log line per request goes to stdout; diagnostics to stderr.
#include "progs_conn.h"
#include "progs_tls.h"
#include "progs_trace.h"
#include "progs_util.h"

#include <quilex/quilex.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/bufferevent_ssl.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using progs::HeaderList;

// Turns libevent connections into SPDY sessions and answers each request from a file, an echoed
// body or a short error text, all driven by the one event loop that Server::run() starts. An
// accepted socket becomes a ServerConn, which opens its session when the transport is ready. From
// then on the session callbacks do the work: a SYN_STREAM creates a Request, DATA fills its body,
// on_request picks the response, body_read_cb supplies the bytes as the session asks for them, and
// on_stream_close logs and frees it. A closed connection is parked and deleted later by the reaper
// event, because the close may come from inside the connection's own code.
struct Options {
  std::string root;
  std::string address = "127.0.0.1";
  int port = 8443;
  bool tls = true;
  progs::ProtoSet protos = progs::all_protos();
  // Lets main() tell an explicit --proto from the default set, which matters without TLS, where
  // nothing is negotiated and one version has to be picked.
  bool proto_given = false;
  std::string cert, key, write_cert, port_file;
  int timeout = 60;
  double grace = 5;
  size_t max_body = 256u << 20;
  uint32_t window = 16u << 20;
  bool verbose = false;
  bool quiet = false;
};

class Server;

// One request on one stream.
struct Request {
  // Also the key in requests_; callbacks find the request through this ID and not through a stored
  // pointer.
  int32_t stream_id = 0;
  std::string method, path;
  bool accept_gzip = false;
  std::string content_type;  // of a POST body
  std::string body;          // POST body, echoed back
  bool body_too_large = false;
  // Kept per request so that exactly this share is taken off body_bytes_ when the stream closes or
  // its body is dropped.
  size_t counted = 0;  // body bytes counted in the connection's total
  int status = 0;  // 0 until a response is submitted
  // Decides where body_read_cb reads: the file while this is 0 or more, otherwise the body string.
  int fd = -1;     // file being sent
  // The size is taken when the file is opened and matches the content-length sent; a file that
  // grows later is still cut off there.
  off_t offset = 0, size = 0;
  size_t echo_offset = 0;
  uint64_t bytes_sent = 0;
  double start = 0;

  // The request owns the descriptor, so dropping it from requests_ closes the file, even when a
  // stream is reset halfway. A copy would close the same descriptor twice; requests are therefore
  // held by unique_ptr.
  ~Request() {
    if (fd >= 0) close(fd);
  }
};

// One client connection and the requests open on it. The free callback functions below reach into
// its members, so these are public. Server keeps the raw pointer and deletes the object, first
// through conns_ and, once closed, through dead_.
class ServerConn : public progs::Connection {
 public:
  ServerConn(Server *server, event_base *base, bufferevent *bev, SSL *ssl,
             std::string peer);
  // Entry point for plain TCP, which has no handshake to wait for; accept_cb calls it right after
  // the connection is registered.
  void begin() { on_transport_ready(); }
  void shut_down();

  Server *server_;
  std::string peer_;
  // Must stay declared after peer_: members are initialised in declaration order and the
  // constructor builds the tracer from peer_.
  progs::Tracer tracer_;
  // An entry lives from the SYN_STREAM until on_stream_close, or until on_closed clears what is
  // left.
  std::map<int32_t, std::unique_ptr<Request>> requests_;
  // POST bytes held by all requests of the connection: one limit for them
  // all, so that 100 streams cannot each hold the largest body.
  size_t body_bytes_ = 0;

 protected:
  void on_transport_ready() override;
  void on_closed() override;
};

// Owns the listener, the TLS context, the event base with its events, and the connections.
// Shutdown has two stages: the first signal stops accepting and lets open streams finish within
// the grace time; a second signal, or the timer running out, closes what remains.
class Server {
 public:
  explicit Server(Options opts) : opts_(std::move(opts)) {}
  ~Server();
  int run();
  void connection_closed(ServerConn *c);

  const Options &opts() const { return opts_; }
  const std::string &root_real() const { return root_real_; }
  bool shutting_down() const { return shutting_down_; }
  void access_log(const ServerConn &c, const Request &r, uint32_t rst_status);

 private:
  static void accept_cb(evconnlistener *, evutil_socket_t fd, sockaddr *addr,
                        int len, void *arg);
  static void accept_error_cb(evconnlistener *, void *arg);
  static void resume_accept_cb(evutil_socket_t, short, void *arg);
  static void signal_cb(evutil_socket_t sig, short, void *arg);
  static void grace_cb(evutil_socket_t, short, void *arg);
  static void reap_cb(evutil_socket_t, short, void *arg);
  bool listen();
  void begin_shutdown(int sig);

  Options opts_;
  // The root after realpath, with no symlinks or trailing slash left. The containment checks
  // compare strings against it, so it has to be in the same canonical form as the paths they test.
  std::string root_real_;
  event_base *base_ = nullptr;
  evconnlistener *listener_ = nullptr;
  SSL_CTX *ctx_ = nullptr;
  std::set<ServerConn *> conns_;
  // Closed connections waiting for reap_cb. A pointer is in conns_ or here, not in both.
  std::vector<ServerConn *> dead_;
  // Has no descriptor and no timeout; it runs when connection_closed activates it by hand.
  event *reaper_ = nullptr;
  event *sigint_ = nullptr;
  event *sigterm_ = nullptr;
  event *grace_timer_ = nullptr;
  event *accept_timer_ = nullptr;
  // Set once and not cleared; it makes a second signal stop the server at once and lets the last
  // connection to close end the loop.
  bool shutting_down_ = false;
};

ServerConn *conn_of(void *user_data) {
  // Goes through Connection first because the session's user data is a Connection pointer; a
  // direct cast from void * would skip any offset between the base and the derived object.
  return static_cast<ServerConn *>(static_cast<progs::Connection *>(user_data));
}

// Returns null for a stream with no entry, for example one already closed, so each caller has to
// check.
Request *find_request(ServerConn *c, int32_t stream_id) {
  auto it = c->requests_.find(stream_id);
  return it == c->requests_.end() ? nullptr : it->second.get();
}

// ---- Responses ---------------------------------------------------------

const char *status_text(int status) {
  switch (status) {
    case 200: return "200 OK";
    case 400: return "400 Bad Request";
    case 404: return "404 Not Found";
    case 405: return "405 Method Not Allowed";
    case 413: return "413 Payload Too Large";
    case 500: return "500 Internal Server Error";
    default: return "500 Internal Server Error";
  }
}

void base_headers(HeaderList &h, int status) {
  h.add(":status", status_text(status));
  h.add(":version", "HTTP/1.1");
  h.add("server", std::string("quilex/") + quilex_version());
  h.add("date", progs::http_date(time(nullptr)));
}

// Body bytes come from the file or the echo buffer of the stream's request.
// The request is looked up by stream, so a stream that is gone can never
// reach freed memory.
ssize_t body_read_cb(quilex_session *, int32_t stream_id, uint8_t *buf,
                     size_t length, int *eof, quilex_data_source *,
                     void *user_data) {
  // The response body is pulled piece by piece. With a 10000-byte file and a length of 4096, three
  // calls return 4096, 4096 and 1808 bytes, and the third sets *eof because the offset has reached
  // the size.
  Request *r = find_request(conn_of(user_data), stream_id);
  if (r == nullptr) return QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (r->fd >= 0) {
    size_t want = static_cast<size_t>(r->size - r->offset);
    if (want > length) want = length;
    ssize_t n;
    do {
      // pread takes the position from r->offset, so progress is kept in the request and not in the
      // descriptor. A signal may interrupt the call before any data is read; that is no error, and
      // the read is repeated.
      n = pread(r->fd, buf, want, r->offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE;
    r->offset += n;
    // A file that shrank while being sent ends early; the client sees the
    // short body against content-length.
    if (n == 0 || r->offset >= r->size) *eof = 1;
    return n;
  }
  // No descriptor means the body is in memory: an echoed upload or an error text. The string must
  // not change between calls, since echo_offset is a position in it.
  size_t left = r->body.size() - r->echo_offset;
  size_t n = left < length ? left : length;
  memcpy(buf, r->body.data() + r->echo_offset, n);
  r->echo_offset += n;
  if (r->echo_offset == r->body.size()) *eof = 1;
  return static_cast<ssize_t>(n);
}

// Hands the headers and, if with_body is set, the body source to the session. Without a body the
// provider is null and the response is headers alone, which is how HEAD and empty bodies are
// answered.
void submit(ServerConn *c, Request *r, HeaderList &h, bool with_body) {
  quilex_data_provider prd;
  prd.source.ptr = r;
  prd.read_callback = body_read_cb;
  int rv = quilex_submit_response(c->session(), r->stream_id, h.nv(),
                                  with_body ? &prd : nullptr);
  if (rv != 0) {
    fprintf(stderr, "quilex-server: %s: cannot submit response: %s\n",
            c->peer_.c_str(), quilex_strerror(rv));
    // The client would otherwise wait for a reply that was not queued, so the stream is ended with
    // an error status.
    quilex_submit_rst_stream(c->session(), r->stream_id, QUILEX_INTERNAL_ERROR);
  }
}

// Reuses the request's body string as the response text and rewinds echo_offset, so body_read_cb
// can send it like an echo. This needs r->fd to be still -1, or the file would be read instead;
// serve_file stores its descriptor only after its last error exit. For 404 the text is "404 Not
// Found" and a newline, hence a content-length of 14.
void respond_error(ServerConn *c, Request *r, int status) {
  r->status = status;
  HeaderList h;
  base_headers(h, status);
  r->body = std::string(status_text(status)) + "\n";
  r->echo_offset = 0;
  h.add("content-type", "text/plain; charset=utf-8");
  h.add("content-length", std::to_string(r->body.size()));
  if (status == 405) h.add("allow", "GET, HEAD, POST");
  submit(c, r, h, r->method != "HEAD");
}

// Resolves a relative path under the root to a real path that is still
// inside it (symlinks followed); empty when it leaves the root or does not
// exist.
std::string resolve_inside(const std::string &root_real, const std::string &rel) {
  // An empty rel names the root itself; joining it would only add a trailing slash.
  std::string full = rel.empty() ? root_real : root_real + "/" + rel;
  // With a null buffer realpath allocates the result, which must be freed here. It fails for a
  // path that does not exist, so a missing file and one outside the root look the same to the
  // caller.
  char *real = realpath(full.c_str(), nullptr);
  if (real == nullptr) return std::string();
  std::string out(real);
  free(real);
  if (out == root_real) return out;
  // Under "/" every absolute path is inside. The test below would reject them, because it expects
  // another slash after the root's own.
  if (root_real == "/") return out;
  // A matching prefix is not enough: with the root /srv/www, the path /srv/www2/x also starts with
  // it, but has '2' and not '/' at index 8, so it is refused.
  if (out.size() > root_real.size() &&
      out.compare(0, root_real.size(), root_real) == 0 &&
      out[root_real.size()] == '/') {
    return out;
  }
  return std::string();
}

// A directory on the way may have been swapped for a symlink between the
// check and the open: ask the kernel where the open file really is.
bool still_inside(const std::string &root_real, int fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX + 1];
  ssize_t n = readlink(link, target, PATH_MAX);
  if (n < 0) return true;  // no /proc: the realpath check stands alone
  // readlink does not end the string with a null byte, so the length comes from its return value.
  std::string where(target, static_cast<size_t>(n));
  return root_real == "/" ||
         (where.size() > root_real.size() && where.compare(0, root_real.size(), root_real) == 0 &&
          where[root_real.size()] == '/');
}

// Opens a regular file inside the root; -1 when there is none.
int open_inside(const std::string &root_real, const std::string &rel,
                struct stat *st, std::string *real_out) {
  // Resolves the name, turns a directory into its index.html, opens the result and then checks
  // what was really opened. On success the caller owns the descriptor, and st describes that open
  // file; on failure *real_out is left as it was.
  std::string real = resolve_inside(root_real, rel);
  if (real.empty()) return -1;
  if (stat(real.c_str(), st) != 0) return -1;
  if (S_ISDIR(st->st_mode)) {
    // The index file goes through the same resolution again, since it may itself be a symlink that
    // leads out of the root. For the root directory rel is empty and the name has no leading
    // slash.
    real = resolve_inside(root_real, rel.empty() ? "index.html" : rel + "/index.html");
    if (real.empty()) return -1;
  }
  // The path was already resolved, so a symlink as its last part means it changed since, and
  // O_NOFOLLOW makes the open fail. O_NONBLOCK keeps a FIFO from blocking the whole event loop
  // here, before the S_ISREG test can turn it away.
  int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  // fstat overwrites the earlier stat result, so the size and time sent to the client belong to
  // the descriptor and not to whatever the path named a moment before.
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || !still_inside(root_real, fd)) {
    close(fd);
    return -1;
  }
  *real_out = real;
  return fd;
}

// Answers GET and HEAD. The file is opened for HEAD too, because the headers come from it; only
// the body is left out.
void serve_file(ServerConn *c, Request *r) {
  const Server &s = *c->server_;
  // No value means the request path cannot be mapped to a relative one, which is answered like a
  // missing file.
  std::optional<std::string> rel = progs::request_path_to_relative(r->path);
  if (!rel) {
    respond_error(c, r, 404);
    return;
  }
  struct stat st;
  std::string real;
  int fd = open_inside(s.root_real(), *rel, &st, &real);
  if (fd < 0) {
    respond_error(c, r, 404);
    return;
  }
  // Taken from the plain file's name before any .gz is chosen: the type describes the content, and
  // content-encoding tells of the compression.
  std::string content_type = progs::content_type_for(real);
  bool gzipped = false;
  if (r->accept_gzip) {
    struct stat gst;
    std::string greal;
    // Built from the resolved path, so a directory request looks for index.html.gz. The root and
    // its slash are cut off: with the root /srv/www, /srv/www/a/b.css becomes a/b.css.gz. The root
    // "/" already ends in its slash, so nothing extra is skipped.
    std::string grel = real.substr(s.root_real().size() + (s.root_real() == "/" ? 0 : 1)) + ".gz";
    int gfd = open_inside(s.root_real(), grel, &gst, &greal);
    if (gfd >= 0) {
      // The compressed file replaces the plain one completely; the descriptor and the stat data
      // must change together, or content-length would not match the bytes sent.
      close(fd);
      fd = gfd;
      st = gst;
      gzipped = true;
    }
  }
  // From here the request owns the descriptor and its destructor closes it.
  r->fd = fd;
  r->size = st.st_size;
  r->offset = 0;
  r->status = 200;
  HeaderList h;
  base_headers(h, 200);
  h.add("content-type", content_type);
  h.add("content-length", std::to_string(static_cast<long long>(st.st_size)));
  h.add("last-modified", progs::http_date(st.st_mtime));
  if (gzipped) h.add("content-encoding", "gzip");
  if (r->accept_gzip) h.add("vary", "accept-encoding");
  // An empty file is sent as headers alone, so body_read_cb is not set up for zero bytes.
  submit(c, r, h, r->method == "GET" && st.st_size > 0);
}

// Answers POST from the body that on_data_chunk collected. The digest and content-length cover
// r->body as it is now, so this must run once the upload is complete. The body stays in memory,
// and counted against the connection's limit, until the stream closes.
void serve_echo(ServerConn *c, Request *r) {
  if (r->body_too_large) {
    r->body.clear();
    respond_error(c, r, 413);
    return;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  EVP_Digest(r->body.data(), r->body.size(), md, &mdlen, EVP_sha256(), nullptr);
  r->status = 200;
  r->echo_offset = 0;
  HeaderList h;
  base_headers(h, 200);
  h.add("content-type",
        r->content_type.empty() ? "application/octet-stream" : r->content_type);
  h.add("content-length", std::to_string(r->body.size()));
  h.add("x-quilex-body-sha256", progs::hex(md, mdlen));
  submit(c, r, h, !r->body.empty());
}

// ---- Session callbacks -------------------------------------------------

void on_ctrl_recv(quilex_session *, int type, quilex_frame *frame, void *ud) {
  ServerConn *c = conn_of(ud);
  if (c->server_->opts().verbose) c->tracer_.control("recv", type, frame);
  // Other control frames are just traced. A SYN_STREAM opens a request, and the later callbacks
  // ignore streams that have no entry.
  if (type != QUILEX_SYN_STREAM) return;
  const quilex_syn_stream &syn = frame->syn_stream;
  auto r = std::make_unique<Request>();
  r->stream_id = syn.stream_id;
  r->start = progs::now_seconds();
  // A missing header is stored as an empty string; on_request answers an empty method with 400.
  r->method = std::string(progs::nv_find(syn.nv, ":method").value_or(""));
  r->path = std::string(progs::nv_find(syn.nv, ":path").value_or(""));
  r->content_type =
      std::string(progs::nv_find(syn.nv, "content-type").value_or(""));
  std::string_view ae = progs::nv_find(syn.nv, "accept-encoding").value_or("");
  r->accept_gzip = ae.find("gzip") != std::string_view::npos;
  c->requests_[syn.stream_id] = std::move(r);
}

void on_invalid_ctrl_recv(quilex_session *, int type, quilex_frame *frame,
                          uint32_t status, void *ud) {
  ServerConn *c = conn_of(ud);
  if (!c->server_->opts().verbose) return;
  std::string note = std::string("refused, answered ") + progs::rst_status_name(status);
  c->tracer_.control("recv", type, frame, note.c_str());
}

void on_data_chunk(quilex_session *, uint8_t, int32_t stream_id,
                   const uint8_t *data, size_t len, void *ud) {
  ServerConn *c = conn_of(ud);
  Request *r = find_request(c, stream_id);
  // After an upload has gone over the limit its further chunks are dropped here, and serve_echo
  // answers 413 when the request is complete.
  if (r == nullptr || r->body_too_large) return;
  // The limit covers the connection's streams together. With a limit of 100, one stream holding 60
  // and another holding 30, a 20-byte chunk for the second makes 110: the second gives up its 30,
  // the total falls to 60, and the first can go on.
  if (c->body_bytes_ + len > c->server_->opts().max_body) {
    r->body_too_large = true;
    c->body_bytes_ -= r->counted;
    r->counted = 0;
    r->body.clear();
    // clear() alone would normally keep the allocated memory, while the total says it has been
    // given back.
    r->body.shrink_to_fit();
    return;
  }
  r->body.append(reinterpret_cast<const char *>(data), len);
  r->counted += len;
  c->body_bytes_ += len;
}

void on_data_recv(quilex_session *, uint8_t flags, int32_t stream_id,
                  int32_t length, void *ud) {
  ServerConn *c = conn_of(ud);
  if (c->server_->opts().verbose) c->tracer_.data("recv", flags, stream_id, length);
}

void on_request(quilex_session *, int32_t stream_id, void *ud) {
  ServerConn *c = conn_of(ud);
  Request *r = find_request(c, stream_id);
  // A status other than 0 means a response was already chosen, so a stream is not answered twice.
  if (r == nullptr || r->status != 0) return;
  if (r->method == "GET" || r->method == "HEAD") {
    serve_file(c, r);
  } else if (r->method == "POST") {
    serve_echo(c, r);
  } else if (r->method.empty() || r->path.empty()) {
    respond_error(c, r, 400);
  } else {
    respond_error(c, r, 405);
  }
}

void on_ctrl_send(quilex_session *, int type, quilex_frame *frame, void *ud) {
  ServerConn *c = conn_of(ud);
  if (c->server_->opts().verbose) c->tracer_.control("send", type, frame);
}

void on_ctrl_not_send(quilex_session *, int type, quilex_frame *frame,
                      int error, void *ud) {
  ServerConn *c = conn_of(ud);
  if (c->server_->opts().verbose) {
    std::string note = std::string("not sent: ") + quilex_strerror(error);
    c->tracer_.control("send", type, frame, note.c_str());
  }
}

void on_data_send(quilex_session *, uint8_t flags, int32_t stream_id,
                  int32_t length, void *ud) {
  ServerConn *c = conn_of(ud);
  if (c->server_->opts().verbose) c->tracer_.data("send", flags, stream_id, length);
  Request *r = find_request(c, stream_id);
  // Counts payload as DATA frames go out, not as body_read_cb produces it, so the log shows what
  // was handed to the transport even if the stream is cut short.
  if (r != nullptr && length > 0) r->bytes_sent += static_cast<uint64_t>(length);
}

void on_stream_close(quilex_session *, int32_t stream_id, uint32_t status,
                     void *ud) {
  ServerConn *c = conn_of(ud);
  auto it = c->requests_.find(stream_id);
  if (it == c->requests_.end()) return;
  // Logging comes first because erasing the entry frees the request. Its share of body_bytes_ is
  // returned before that too, or the connection would slowly use up its limit.
  c->server_->access_log(*c, *it->second, status);
  c->body_bytes_ -= it->second->counted;
  c->requests_.erase(it);
}

void on_parse_error(quilex_session *, int type, const uint8_t *head,
                    size_t headlen, const uint8_t *, size_t payloadlen,
                    int error, void *ud) {
  ServerConn *c = conn_of(ud);
  if (!c->server_->opts().verbose) return;
  std::string note = std::string(progs::frame_type_name(type)) +
                     " could not be parsed: " + quilex_strerror(error);
  c->tracer_.raw_control("recv", head, headlen, payloadlen, note.c_str());
}

void on_unknown_ctrl(quilex_session *, const uint8_t *head, size_t headlen,
                     const uint8_t *, size_t payloadlen, void *ud) {
  ServerConn *c = conn_of(ud);
  if (c->server_->opts().verbose) {
    c->tracer_.raw_control("recv", head, headlen, payloadlen, "unknown type, ignored");
  }
}

quilex_session_callbacks make_callbacks() {
  quilex_session_callbacks cb;
  // Callbacks that are not set below stay null.
  memset(&cb, 0, sizeof cb);
  cb.send_callback = progs::Connection::send_callback;
  cb.on_control_recv_callback = on_ctrl_recv;
  cb.on_invalid_control_recv_callback = on_invalid_ctrl_recv;
  cb.on_data_chunk_recv_callback = on_data_chunk;
  cb.on_data_recv_callback = on_data_recv;
  cb.on_control_send_callback = on_ctrl_send;
  cb.on_control_not_send_callback = on_ctrl_not_send;
  cb.on_data_send_callback = on_data_send;
  cb.on_stream_close_callback = on_stream_close;
  cb.on_request_recv_callback = on_request;
  cb.on_control_parse_error_callback = on_parse_error;
  cb.on_unknown_control_recv_callback = on_unknown_ctrl;
  return cb;
}

// ---- Connections -------------------------------------------------------

ServerConn::ServerConn(Server *server, event_base *base, bufferevent *bev,
                       SSL *ssl, std::string peer)
    : Connection(base, bev, ssl, server->opts().timeout, 2.0),
      server_(server),
      peer_(std::move(peer)),
      tracer_(stderr, peer_) {}

// Starts the session and queues the first frames. It runs after the TLS handshake, or directly
// from begin() on plain TCP. SETTINGS is queued before any response, so the client learns the
// stream limit and window early.
void ServerConn::on_transport_ready() {
  uint16_t version;
  if (ssl() != nullptr) {
    const char *how = nullptr;
    version = progs::negotiated_version(ssl(), &how);
    if (version == 0) {
      close_now("the client negotiated no SPDY protocol (NPN or ALPN)");
      return;
    }
    if (server_->opts().verbose) {
      tracer_.note("TLS %s, %s negotiated via %s", SSL_get_version(ssl()),
                   progs::proto_name(version), how);
    }
  } else {
    // Plain TCP has no negotiation; main() has reduced the set to one version by now.
    version = server_->opts().protos.front();
  }
  if (!start_session(version, true, make_callbacks())) return;
  // Header blocks of requests are small; a peer must not make the session
  // buffer 16 MiB control frames per connection.
  int max_ctrl = 1 << 20;
  quilex_session_set_option(session(), QUILEX_OPT_MAX_RECV_CTRL_FRAME_BUFFER, &max_ctrl,
                            sizeof max_ctrl);
  // SPDY/2 has no flow control in this library, so it never sends
  // WINDOW_UPDATE; peers that still keep per-stream send windows would stall
  // an upload after their initial window.  A very large announced window
  // keeps them going.  On SPDY/3 and 3.1 a big window simply lets uploads run
  // at full speed (acknowledgements follow at half of it).
  uint32_t window = version == QUILEX_PROTO_SPDY2 ? 0x7fffffffu : server_->opts().window;
  quilex_settings_entry iv[2];
  iv[0].settings_id = QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS;
  iv[0].flags = QUILEX_ID_FLAG_SETTINGS_NONE;
  // At most 100 streams may be open at once from the client's side.
  iv[0].value = 100;
  iv[1].settings_id = QUILEX_SETTINGS_INITIAL_WINDOW_SIZE;
  iv[1].flags = QUILEX_ID_FLAG_SETTINGS_NONE;
  iv[1].value = window;
  int rv = quilex_submit_settings(session(), QUILEX_FLAG_SETTINGS_NONE, iv, 2);
  // With the default window of 16777216 the update is 16711680. At exactly 65536 there is nothing
  // to add, and an update of 0 would not be valid, so none is sent.
  if (rv == 0 && version == QUILEX_PROTO_SPDY3_1 && window > 65536) {
    // The connection window starts at 64 KiB whatever SETTINGS say; widen
    // it to match the stream window.
    rv = quilex_submit_window_update(session(), 0, static_cast<int32_t>(window - 65536));
  }
  if (rv != 0) {
    close_now(std::string("cannot queue SETTINGS: ") + quilex_strerror(rv));
    return;
  }
  // A session that starts during shutdown tells the client straight away not to open more streams.
  if (server_->shutting_down()) quilex_submit_goaway(session(), QUILEX_GOAWAY_OK);
  pump();
}

// Asks for an orderly end: GOAWAY stops new streams while those in progress carry on. A connection
// still in its handshake has no session to say this on, so it is simply closed.
void ServerConn::shut_down() {
  if (closed()) return;
  if (session() == nullptr) {
    close_now("server shutting down");
    return;
  }
  quilex_submit_goaway(session(), QUILEX_GOAWAY_OK);
  pump();
}

void ServerConn::on_closed() {
  // Streams still open when the connection ends are logged as reset.
  for (auto &[id, r] : requests_) server_->access_log(*this, *r, QUILEX_CANCEL);
  requests_.clear();
  body_bytes_ = 0;
  const std::string &why = close_reason();
  // An ordinary close by the peer is reported only in verbose mode; other reasons are shown unless
  // --quiet was given.
  if (server_->opts().verbose || (!why.empty() && why != "connection closed by peer" &&
                                  !server_->opts().quiet)) {
    fprintf(stderr, "quilex-server: %s: connection closed%s%s\n", peer_.c_str(),
            why.empty() ? "" : ": ", why.c_str());
  }
  // Comes last, since it passes the object on for deletion. The object itself stays valid until
  // the reaper runs.
  server_->connection_closed(this);
}

// ---- Server ------------------------------------------------------------

Server::~Server() {
  // Connections go first: they use base_ and SSL objects made from ctx_, both freed further down.
  // Events and the listener likewise have to be freed before their base.
  for (ServerConn *c : conns_) delete c;
  for (ServerConn *c : dead_) delete c;
  if (listener_ != nullptr) evconnlistener_free(listener_);
  for (event *e : {reaper_, sigint_, sigterm_, grace_timer_, accept_timer_}) {
    if (e != nullptr) event_free(e);
  }
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (base_ != nullptr) event_base_free(base_);
}

void Server::access_log(const ServerConn &c, const Request &r, uint32_t rst_status) {
  if (opts_.quiet) return;
  char when[32];
  time_t t = time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // A request that ended before any response was chosen is logged with "-" as its status.
  std::string status = r.status != 0 ? std::to_string(r.status) : std::string("-");
  std::string extra;
  if (rst_status != 0) extra = std::string(" reset=") + progs::rst_status_name(rst_status);
  printf("%s %s %s \"%s %s\" %s %llu %.3fs%s\n", when, c.peer_.c_str(),
         progs::proto_name(c.version()), r.method.c_str(), r.path.c_str(),
         status.c_str(), static_cast<unsigned long long>(r.bytes_sent),
         progs::now_seconds() - r.start, extra.c_str());
  // stdout is fully buffered when it is a pipe or a file, and without the flush a line could
  // appear much later than its request.
  fflush(stdout);
}

void Server::connection_closed(ServerConn *c) {
  conns_.erase(c);
  dead_.push_back(c);  // deleted from the event loop, never from inside its own call
  // Activating the event by hand makes the loop call reap_cb after the current callback has
  // returned.
  event_active(reaper_, 0, 0);
  // During shutdown the last connection to close ends the loop early instead of waiting for the
  // grace timer.
  if (shutting_down_ && conns_.empty()) event_base_loopexit(base_, nullptr);
}

void Server::reap_cb(evutil_socket_t, short, void *arg) {
  auto *s = static_cast<Server *>(arg);
  std::vector<ServerConn *> dead;
  // Takes the list over before deleting, so anything added to dead_ meanwhile goes into a fresh
  // vector and does not disturb the loop.
  dead.swap(s->dead_);
  for (ServerConn *c : dead) delete c;
}

void Server::accept_cb(evconnlistener *, evutil_socket_t fd, sockaddr *addr,
                       int len, void *arg) {
  auto *s = static_cast<Server *>(arg);
  // Stays "?" in the logs if the address cannot be turned into text.
  char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
  getnameinfo(addr, static_cast<socklen_t>(len), host, sizeof host, serv,
              sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV);
  std::string peer = std::string(host) + ":" + serv;
  int one = 1;
  // Small frames should go out at once and not wait for earlier data to be acknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bufferevent *bev;
  SSL *ssl = nullptr;
  if (s->ctx_ != nullptr) {
    ssl = SSL_new(s->ctx_);
    if (ssl == nullptr) {
      evutil_closesocket(fd);
      return;
    }
    bev = bufferevent_openssl_socket_new(s->base_, fd, ssl,
                                         BUFFEREVENT_SSL_ACCEPTING,
                                         BEV_OPT_CLOSE_ON_FREE);
  } else {
    bev = bufferevent_socket_new(s->base_, fd, BEV_OPT_CLOSE_ON_FREE);
  }
  if (bev == nullptr) {
    if (ssl != nullptr) SSL_free(ssl);
    evutil_closesocket(fd);
    return;
  }
  auto *c = new ServerConn(s, s->base_, bev, ssl, peer);
  // Registered before begin(), because starting the session can already close the connection, and
  // connection_closed expects to find it in conns_.
  s->conns_.insert(c);
  if (s->opts_.verbose) fprintf(stderr, "quilex-server: %s: connected\n", peer.c_str());
  if (ssl == nullptr) c->begin();  // TLS begins when the handshake is done
}

void Server::accept_error_cb(evconnlistener *listener, void *arg) {
  auto *s = static_cast<Server *>(arg);
  int err = EVUTIL_SOCKET_ERROR();
  fprintf(stderr, "quilex-server: accept: %s; pausing for a second\n",
          evutil_socket_error_to_string(err));
  // Out of descriptors, most likely: the listening socket stays readable, so
  // stop accepting for a while instead of spinning.
  evconnlistener_disable(listener);
  struct timeval tv = {1, 0};
  evtimer_add(s->accept_timer_, &tv);
}

void Server::resume_accept_cb(evutil_socket_t, short, void *arg) {
  auto *s = static_cast<Server *>(arg);
  // The listener may have been freed by a shutdown during the pause, in which case there is
  // nothing to resume.
  if (s->listener_ != nullptr) evconnlistener_enable(s->listener_);
}

void Server::signal_cb(evutil_socket_t sig, short, void *arg) {
  // libevent delivers signals as ordinary events in the loop, so the shutdown code may allocate
  // and print, which a real signal handler could not.
  static_cast<Server *>(arg)->begin_shutdown(static_cast<int>(sig));
}

void Server::grace_cb(evutil_socket_t, short, void *arg) {
  auto *s = static_cast<Server *>(arg);
  // Works on a copy because closing a connection erases it from conns_, which would invalidate the
  // iterator of a loop over the set itself.
  std::vector<ServerConn *> conns(s->conns_.begin(), s->conns_.end());
  for (ServerConn *c : conns) c->close_now("server shut down");
  event_base_loopexit(s->base_, nullptr);
}

void Server::begin_shutdown(int sig) {
  // A second signal skips the rest of the grace time by running the timer's handler directly.
  if (shutting_down_) {
    if (!opts_.quiet) fprintf(stderr, "quilex-server: stopping now\n");
    grace_cb(-1, 0, this);
    return;
  }
  shutting_down_ = true;
  if (!opts_.quiet) {
    fprintf(stderr, "quilex-server: %s received, finishing %zu connection(s)\n",
            strsignal(sig), conns_.size());
  }
  if (listener_ != nullptr) {
    evconnlistener_free(listener_);
    // resume_accept_cb and the destructor test for null, so the freed listener is not touched
    // again.
    listener_ = nullptr;
  }
  std::vector<ServerConn *> conns(conns_.begin(), conns_.end());
  for (ServerConn *c : conns) c->shut_down();
  // Idle or unfinished connections may all have closed during the loop above, and then there is no
  // reason to wait.
  if (conns_.empty()) {
    event_base_loopexit(base_, nullptr);
    return;
  }
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(opts_.grace);
  // The fraction goes into microseconds: a grace of 2.5 gives 2 seconds and 500000 microseconds.
  tv.tv_usec = static_cast<suseconds_t>((opts_.grace - static_cast<double>(tv.tv_sec)) * 1e6);
  evtimer_add(grace_timer_, &tv);
}

bool Server::listen() {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo *res = nullptr;
  std::string port = std::to_string(opts_.port);
  int rv = getaddrinfo(opts_.address.c_str(), port.c_str(), &hints, &res);
  if (rv != 0) {
    fprintf(stderr, "quilex-server: %s: %s\n", opts_.address.c_str(), gai_strerror(rv));
    return false;
  }
  // Tries the resolved addresses in order and keeps the first that can be bound; a name with
  // several addresses is thus served on one of them.
  for (addrinfo *ai = res; ai != nullptr && listener_ == nullptr; ai = ai->ai_next) {
    listener_ = evconnlistener_new_bind(
        base_, accept_cb, this,
        LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_EXEC, -1,
        ai->ai_addr, static_cast<int>(ai->ai_addrlen));
  }
  freeaddrinfo(res);
  if (listener_ == nullptr) {
    fprintf(stderr, "quilex-server: cannot listen on %s:%d: %s\n",
            opts_.address.c_str(), opts_.port, strerror(errno));
    return false;
  }
  evconnlistener_set_error_cb(listener_, accept_error_cb);
  sockaddr_storage ss;
  socklen_t sslen = sizeof ss;
  // Port 0 lets the kernel choose, so the real port is read back from the socket, and that value
  // is printed and written to the port file.
  getsockname(evconnlistener_get_fd(listener_), reinterpret_cast<sockaddr *>(&ss), &sslen);
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  getnameinfo(reinterpret_cast<sockaddr *>(&ss), sslen, host, sizeof host, serv,
              sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV);
  std::string protos;
  for (uint16_t v : opts_.protos) {
    if (!protos.empty()) protos += ", ";
    protos += progs::proto_name(v);
  }
  bool v6 = ss.ss_family == AF_INET6;
  fprintf(stderr, "quilex-server: listening on %s://%s%s%s:%s/ (%s%s), serving %s\n",
          opts_.tls ? "https" : "http", v6 ? "[" : "", host, v6 ? "]" : "", serv,
          opts_.tls ? "TLS, NPN and ALPN: " : "plain TCP: ", protos.c_str(),
          root_real_.c_str());
  if (!opts_.port_file.empty()) {
    // Written whole under another name, then renamed, so a reader never sees
    // half a number.
    std::string tmp = opts_.port_file + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    // fprintf only fills a buffer in most cases, so a full disk may show up at fclose; its result
    // is checked before the rename makes the file visible.
    if (f == nullptr || fprintf(f, "%s\n", serv) < 0 || fclose(f) != 0 ||
        rename(tmp.c_str(), opts_.port_file.c_str()) != 0) {
      perror(opts_.port_file.c_str());
      return false;
    }
  }
  return true;
}

// Sets everything up, runs the loop until shutdown and returns the exit status. The early returns
// free nothing themselves: what was created is in members, and the destructor releases those that
// are not null.
int Server::run() {
  char *real = realpath(opts_.root.c_str(), nullptr);
  struct stat st;
  if (real == nullptr || stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "quilex-server: %s: not a directory\n", opts_.root.c_str());
    free(real);
    return 1;
  }
  root_real_ = real;
  free(real);
  if (opts_.tls) {
    ctx_ = progs::make_server_ctx(opts_.cert, opts_.key, opts_.write_cert, opts_.protos);
    if (ctx_ == nullptr) return 1;
  }
  base_ = event_base_new();
  if (base_ == nullptr) {
    fprintf(stderr, "quilex-server: cannot create an event base\n");
    return 1;
  }
  reaper_ = event_new(base_, -1, 0, reap_cb, this);
  sigint_ = evsignal_new(base_, SIGINT, signal_cb, this);
  sigterm_ = evsignal_new(base_, SIGTERM, signal_cb, this);
  grace_timer_ = evtimer_new(base_, grace_cb, this);
  accept_timer_ = evtimer_new(base_, resume_accept_cb, this);
  if (reaper_ == nullptr || sigint_ == nullptr || sigterm_ == nullptr ||
      grace_timer_ == nullptr || accept_timer_ == nullptr) {
    fprintf(stderr, "quilex-server: out of memory\n");
    return 1;
  }
  evsignal_add(sigint_, nullptr);
  evsignal_add(sigterm_, nullptr);
  if (!listen()) return 1;
  // Blocks here until event_base_loopexit is called by the shutdown code.
  event_base_dispatch(base_);
  if (!opts_.quiet) fprintf(stderr, "quilex-server: stopped\n");
  return 0;
}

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
          "      --max-body BYTES    most POST body bytes held per connection\n"
          "                          (default 256 MiB; more is answered 413)\n"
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

// Accepts a whole decimal number from min to max and leaves *out alone otherwise. errno is cleared
// first because strtoll sets it only on overflow; end == s catches text with no digits, and the
// check of *end rejects input such as "80x".
bool parse_number(const char *s, long long min, long long max, long long *out) {
  char *end = nullptr;
  errno = 0;
  long long v = strtoll(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  enum {
    // Starts above the range of characters, so long-only options cannot collide with letters such
    // as 'p' in the switch.
    kPortFile = 1000, kCert, kKey, kWriteCert, kNoTls, kProto, kTimeout,
    kGrace, kMaxBody, kWindow, kRoot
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
      {"verbose", no_argument, nullptr, 'v'},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  Options o;
  int ch;
  long long n;
  while ((ch = getopt_long(argc, argv, "a:p:vqh", longopts, nullptr)) != -1) {
    switch (ch) {
      case 'a': o.address = optarg; break;
      case 'p':
        if (!parse_number(optarg, 0, 65535, &n)) {
          fprintf(stderr, "quilex-server: bad port: %s\n", optarg);
          return 2;
        }
        o.port = static_cast<int>(n);
        break;
      case kPortFile: o.port_file = optarg; break;
      case kCert: o.cert = optarg; break;
      case kKey: o.key = optarg; break;
      case kWriteCert: o.write_cert = optarg; break;
      case kNoTls: o.tls = false; break;
      case kProto: {
        uint16_t v = progs::parse_proto(optarg);
        if (v == 0) {
          fprintf(stderr, "quilex-server: unknown protocol %s (spdy/3.1, spdy/3, spdy/2)\n", optarg);
          return 2;
        }
        o.protos = {v};
        o.proto_given = true;
        break;
      }
      case kTimeout:
        if (!parse_number(optarg, 0, 86400, &n)) {
          fprintf(stderr, "quilex-server: bad timeout: %s\n", optarg);
          return 2;
        }
        o.timeout = static_cast<int>(n);
        break;
      case kGrace: {
        char *end = nullptr;
        double g = strtod(optarg, &end);
        // Written as a negated range so that "nan", which strtod accepts, is refused too: its
        // comparisons are false.
        if (end == optarg || *end != '\0' || !(g >= 0 && g <= 3600)) {
          fprintf(stderr, "quilex-server: bad grace time: %s\n", optarg);
          return 2;
        }
        o.grace = g;
        break;
      }
      case kMaxBody:
        // Half the maximum leaves room for the sum of held bytes and a new chunk in on_data_chunk,
        // which could otherwise wrap around on a 64-bit system.
        if (!parse_number(optarg, 0, LLONG_MAX / 2, &n)) {
          fprintf(stderr, "quilex-server: bad size: %s\n", optarg);
          return 2;
        }
        o.max_body = static_cast<size_t>(n);
        break;
      case kWindow:
        // The lower bound equals the connection window a SPDY/3.1 session starts with, so the
        // increase computed later cannot be negative; the upper bound is the largest signed 32-bit
        // value.
        if (!parse_number(optarg, 65536, 0x7fffffff, &n)) {
          fprintf(stderr, "quilex-server: bad window (65536 to 2147483647): %s\n", optarg);
          return 2;
        }
        o.window = static_cast<uint32_t>(n);
        break;
      case kRoot: o.root = optarg; break;
      case 'v': o.verbose = true; break;
      case 'q': o.quiet = true; break;
      case 'h': usage(stdout); return 0;
      default: usage(stderr); return 2;
    }
  }
  // The directory comes from --root or from a single argument. Giving both, several arguments or
  // neither ends in the usage text.
  if (optind + 1 == argc && o.root.empty()) {
    o.root = argv[optind];
  } else if (optind != argc || o.root.empty()) {
    usage(stderr);
    return 2;
  }
  // Done after all options are read, so the order of --no-tls and --proto does not matter.
  if (!o.tls && !o.proto_given) o.protos = {QUILEX_PROTO_SPDY3_1};
  // Writing to a peer that has gone would otherwise kill the process; now the write just returns
  // an error.
  signal(SIGPIPE, SIG_IGN);
  int rc;
  {
    // The inner block destroys the server, and with it the event base and events, before
    // libevent's global state is released.
    Server server(std::move(o));
    rc = server.run();
  }
  libevent_global_shutdown();
  return rc;
}
