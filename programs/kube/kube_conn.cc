// SPDX-License-Identifier: MIT
#include "kube_conn.h"

#include "kube_exec.h"
#include "kube_forward.h"
#include "progs_util.h"

#include <openssl/err.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace kube {
namespace {

// Input is handed to the session in pieces of at most this size, so that a
// full sink stops the reading within one piece.
constexpr size_t kInputPiece = 16 * 1024;
constexpr size_t kMaxRequestBody = 1024 * 1024;
// After a clean close, how long input is still read (and dropped) so that
// the client's last bytes do not turn the close into a reset.
constexpr double kLingerSeconds = 2.0;

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Looks for a whole element of a comma-separated list, ignoring case and surrounding spaces. Only
// the list is lowered, so token must be given in lower case: "Keep-Alive, Upgrade" contains
// "upgrade", but not "up".
bool has_token(std::string_view list, std::string_view token) {
  std::string l = lower(list);
  size_t pos = 0;
  while (pos <= l.size()) {
    size_t end = l.find(',', pos);
    if (end == std::string::npos) end = l.size();
    std::string_view t(l.data() + pos, end - pos);
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    if (t == token) return true;
    pos = end + 1;
  }
  return false;
}

// A header list that holds just its terminator, for replies without headers of their own.
const char *const kNoHeaders[] = {nullptr};

// The library's user_data is the progs::Connection.
Connection *of(void *user) {
  return static_cast<Connection *>(static_cast<progs::Connection *>(user));
}

}  // namespace

Channel::~Channel() {
  if (out != nullptr) evbuffer_free(out);
}

// Collects one request at a time; the connection answers it between feeds.
class Connection::HttpHandler : public progs::Http1Handler {
 public:
  int on_head(progs::Http1Message &) override { return 0; }
  // The body is counted and dropped; no endpoint uses it. Passing 1 MiB fails the parse, which
  // http_input() answers with a 400.
  int on_body(std::span<const uint8_t> data) override {
    body_bytes += data.size();
    return body_bytes > kMaxRequestBody ? progs::Http1Parser::kFail : 0;
  }
  // Moves the result aside and pauses the parser, so that bytes after this message stay in the
  // input buffer. They may be the next request or, after an upgrade, SPDY frames. http_input()
  // calls resume() once the answer is queued.
  int on_message_complete(progs::Http1Message &m) override {
    message = m;
    m = progs::Http1Message();
    complete = true;
    body_bytes = 0;
    return progs::Http1Parser::kPause;
  }
  progs::Http1Message message;
  bool complete = false;
  size_t body_bytes = 0;
};

Connection::Connection(event_base *base, evutil_socket_t fd, SSL *ssl,
                       const ServerConfig &config, Reaper *reaper,
                       std::function<void(Connection *)> on_done)
    : progs::Connection(base, fd, ssl, {}, config.http_timeout, kLingerSeconds),
      config_(config),
      reaper_(reaper),
      on_done_(std::move(on_done)) {
  http_handler_ = std::make_unique<HttpHandler>();
  http_ = std::make_unique<progs::Http1Parser>(progs::Http1Parser::Kind::kRequest,
                                                http_handler_.get());
  resume_ = event_new(base_, -1, 0, resume_cb, this);
  // Only whole requests (and output the client reads) are progress: a
  // handshake or a request head trickled byte by byte meets the deadline.
  set_input_is_activity(false);
  set_max_input_piece(kInputPiece);
  if (ssl == nullptr) set_progress(progs::Progress::kNoRequest);
}

Connection::~Connection() {
  app_.reset();
  channels_.clear();
  if (resume_ != nullptr) event_free(resume_);
}

// ---------------------------------------------------------------------------
// HTTP/1.1

size_t Connection::on_preface_input(const uint8_t *data, size_t length) {
  // A client that sends requests without reading the answers is read no
  // further until they drain.
  if (output_length() >= kOutputHigh || closed()) return 0;
  ptrdiff_t n = http_->feed(std::span<const uint8_t>(data, length));
  if (n < 0) {
    respond(400, "Bad Request",
            status_document(false, "malformed request: " + http_->error(), "BadRequest", 400),
            "application/json", false);
    return length;
  }
  if (http_handler_->complete) {
    http_handler_->complete = false;
    progs::Http1Message m = std::move(http_handler_->message);
    // A whole request is progress.
    note_activity();
    set_progress(progs::Progress::kServing);
    if (on_request(m) == 0 && !closed() && session() == nullptr) http_->resume();
  }
  // After an upgrade, what follows the request is the session's.
  return static_cast<size_t>(n);
}

void Connection::respond(int status, const char *reason, const std::string &body,
                         const char *content_type, bool keep_alive,
                         const std::string &extra_headers) {
  char head[256];
  int n = snprintf(head, sizeof head,
                   "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n", status,
                   reason, content_type, body.size());
  std::string out(head, static_cast<size_t>(n > 0 ? n : 0));
  out += extra_headers;
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  if (!write_raw(out.data(), out.size())) {
    close_now("out of memory");
    return;
  }
  if (!keep_alive) close_after_flush("");
}

int Connection::on_request(progs::Http1Message &m) {
  auto target = parse_target(m.target);
  const bool keep = m.keep_alive && !m.upgrade;
  const Access &access = config_.access;
  const Caller caller = access.authenticate(ssl(),
                                            m.header("authorization"),
                                            m.header_count("authorization") > 1);
  // Once callers are checked, every request is logged with its caller.
  if (config_.verbose || access.checks_callers()) {
    fprintf(stderr, "%s %s%s%s\n", m.method.c_str(), m.target.c_str(),
            m.upgrade ? " (upgrade)" : "", caller.describe().c_str());
  }
  if (!caller.ok) {
    // What an API server answers a request without valid credentials;
    // kubectl prints "You must be logged in to the server (Unauthorized)".
    respond(401, "Unauthorized", status_document(false, "Unauthorized", "Unauthorized", 401),
            "application/json", keep);
    return keep ? 0 : -1;
  }
  if (!target) {
    respond(400, "Bad Request", status_document(false, "malformed request target", "BadRequest", 400),
            "application/json", false);
    return -1;
  }
  const Target &t = *target;
  std::string upgrade = lower(m.header("upgrade").value_or(""));
  const bool streaming = t.endpoint == Endpoint::kExec || t.endpoint == Endpoint::kAttach ||
                         t.endpoint == Endpoint::kPortForward;
  const bool pod_ok = t.pod == config_.pod.name && t.ns == config_.pod.ns;

  if (streaming && pod_ok && upgrade == "spdy/3.1" &&
      has_token(m.header("connection").value_or(""), "upgrade")) {
    return start_stream_app(m, t) ? 0 : -1;
  }
  if (upgrade == "websocket" || (streaming && !upgrade.empty())) {
    // This server speaks SPDY only.  kubectl treats an upgrade that ends in
    // a non-101 answer as an upgrade failure and retries the same request
    // with SPDY/3.1.
    respond(400, "Bad Request",
            status_document(false, "unable to upgrade: only SPDY/3.1 is supported", "BadRequest",
                            400),
            "application/json", false);
    return -1;
  }
  if (m.method != "GET" && !streaming) {
    respond(405, "Method Not Allowed",
            status_document(false, "method not allowed", "MethodNotAllowed", 405),
            "application/json", keep);
    return 0;
  }
  std::string body;
  switch (t.endpoint) {
    case Endpoint::kVersion: body = version_document(); break;
    case Endpoint::kApi: body = api_versions_document(config_.pod); break;
    case Endpoint::kApis: body = api_group_list_document(); break;
    case Endpoint::kApiV1: body = api_resource_list_document(); break;
    case Endpoint::kPodList:
      body = t.ns == config_.pod.ns ? pod_list_document(config_.pod) : "";
      if (body.empty()) {
        body = "{\"kind\":\"PodList\",\"apiVersion\":\"v1\",\"metadata\":{},\"items\":[]}";
      }
      break;
    case Endpoint::kPod:
      if (pod_ok) body = pod_document(config_.pod);
      break;
    case Endpoint::kExec:
    case Endpoint::kAttach:
    case Endpoint::kPortForward:
      if (pod_ok) {
        respond(400, "Bad Request",
                status_document(false, "Upgrade request required", "BadRequest", 400),
                "application/json", keep);
        return 0;
      }
      break;
    case Endpoint::kNotFound: break;
  }
  if (body.empty()) {
    std::string what = t.pod.empty() ? "the server could not find the requested resource"
                                     : "pods \"" + t.pod + "\" not found";
    respond(404, "Not Found", status_document(false, what, "NotFound", 404), "application/json",
            keep);
    return 0;
  }
  respond(200, "OK", body, "application/json", keep);
  return 0;
}

bool Connection::start_stream_app(const progs::Http1Message &m, const Target &t) {
  std::vector<std::string> offered;
  for (const auto &[name, value] : m.headers) {
    if (name == "x-stream-protocol-version") offered.push_back(value);
  }
  const bool forward = t.endpoint == Endpoint::kPortForward;
  const std::vector<std::string_view> supported =
      forward ? std::vector<std::string_view>{kPortForwardV1}
              : std::vector<std::string_view>{kChannelV4, kChannelV3, kChannelV2};
  std::string protocol = negotiate_protocol(offered, supported);
  if (protocol.empty()) {
    std::string ours;
    for (std::string_view p : supported) ours += (ours.empty() ? "" : ", ") + std::string(p);
    respond(403, "Forbidden",
            status_document(false, "unable to upgrade: unable to negotiate protocol: server "
                                   "supports " + ours, "Forbidden", 403),
            "application/json", false);
    return false;
  }
  if (forward) {
    app_ = std::make_unique<ForwardApp>(this);
  } else {
    ExecRequest req;
    req.attach = t.endpoint == Endpoint::kAttach;
    req.command = req.attach ? config_.attach_command : t.values("command");
    req.tty = t.flag("tty");
    req.want_stdin = t.flag("stdin");
    req.want_stdout = t.flag("stdout");
    req.want_stderr = t.flag("stderr") && !req.tty;
    req.protocol_v4 = protocol == kChannelV4;
    req.resize = protocol != kChannelV2;
    app_ = std::make_unique<ExecApp>(this, std::move(req));
  }
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
      "Upgrade: SPDY/3.1\r\nX-Stream-Protocol-Version: " + protocol + "\r\n\r\n";
  if (!write_raw(answer.data(), answer.size())) {
    close_now("out of memory");
    return false;
  }
  if (!start_spdy()) return false;
  // From now on only whole frames, or output the client reads, count.
  set_progress_by_frames(true);
  set_timeout(config_.stream_timeout);
  return true;
}

// ---------------------------------------------------------------------------
// SPDY

bool Connection::start_spdy() {
  // The upgrade says SPDY/3.1, but these clients frame everything as
  // version 3 and keep no connection window: plain SPDY/3 is what they
  // speak.
  if (!start_session(QUILEX_PROTO_SPDY3, true,
                     quilex::callbacks_for<Connection, progs::Connection>())) {
    return false;
  }
  // They keep no windows at all: ours would never reopen, and
  // WINDOW_UPDATEs of our own would only be dropped by them.
  int on = 1;
  quilex_session_set_option(session(), QUILEX_OPT_UNLIMITED_PEER_WINDOW, &on, sizeof(on));
  quilex_session_set_option(session(), QUILEX_OPT_MANUAL_WINDOW_UPDATE, &on, sizeof(on));
  return true;
}

void Connection::input_drained() {
  if (closed() || app_ == nullptr) return;
  if (app_->inbound_buffered() > config_.max_buffer / 2) return;
  // From the event loop: the caller may be inside its own callbacks.
  event_active(resume_, 0, 0);
}

void Connection::resume_cb(evutil_socket_t, short, void *arg) {
  auto *self = static_cast<Connection *>(arg);
  if (self->closed() || self->session() == nullptr) return;
  // Resumes reading, and hands over input buffered while it was held.
  self->pump();
}

void Connection::accept(Channel &c, bool carries_output) {
  quilex_session *ses = session();
  if (ses == nullptr) return;
  if (carries_output) {
    quilex_data_provider prd = {};
    prd.read_callback = provider_read;
    if (quilex_submit_response(ses, c.id, const_cast<const char **>(kNoHeaders), &prd) == 0) {
      c.sending = true;
    }
  } else {
    quilex_submit_syn_reply(ses, QUILEX_FLAG_FIN, c.id,
                            const_cast<const char **>(kNoHeaders));
  }
}

void Connection::write(Channel &c, const void *data, size_t len) {
  if (c.closed || c.out_eof || !c.sending || len == 0 || session() == nullptr) return;
  evbuffer_add(c.out, data, len);
  if (c.deferred) {
    c.deferred = false;
    quilex_session_resume_data(session(), c.id);
  }
  pump_soon();
}

void Connection::finish(Channel &c) {
  if (c.closed || c.out_eof || session() == nullptr) return;
  c.out_eof = true;
  if (c.deferred) {
    c.deferred = false;
    quilex_session_resume_data(session(), c.id);
  }
  pump_soon();
}

void Connection::reset(Channel &c, uint32_t status) {
  if (c.closed || session() == nullptr) return;
  quilex_submit_rst_stream(session(), c.id, status);
  pump_soon();
}

// Tells the app to stop producing. write() does not enforce the limit, so one large write can go
// past it.
bool Connection::out_full(const Channel &c) const {
  return evbuffer_get_length(c.out) >= config_.max_buffer;
}

ssize_t Connection::provider_read(quilex_session *, int32_t id, uint8_t *buf, size_t len,
                                  int *eof, quilex_data_source *, void *user) {
  Connection *self = of(user);
  auto it = self->channels_.find(id);
  if (it == self->channels_.end()) return QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE;
  Channel &c = *it->second;
  const bool was_full = self->out_full(c);
  int n = evbuffer_remove(c.out, buf, len);
  if (n < 0) return QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (evbuffer_get_length(c.out) == 0) {
    if (c.out_eof) {
      *eof = 1;
    } else if (n == 0) {
      c.deferred = true;
      return QUILEX_ERR_DEFERRED;
    }
  }
  if (was_full && !self->out_full(c)) self->app_->on_drained(c);
  return n;
}

void Connection::on_control_recv(quilex::SessionRef, int type, quilex_frame &frame) {
  if (type == QUILEX_SYN_STREAM) on_syn_stream(frame.syn_stream);
}

void Connection::on_syn_stream(quilex_syn_stream &f) {
  quilex_session *ses = session();
  if (channels_.size() >= config_.max_streams) {
    quilex_submit_rst_stream(ses, f.stream_id, QUILEX_REFUSED_STREAM);
    return;
  }
  auto c = std::make_unique<Channel>();
  c->id = f.stream_id;
  c->out = evbuffer_new();
  if (c->out == nullptr) {
    quilex_submit_rst_stream(ses, f.stream_id, QUILEX_INTERNAL_ERROR);
    return;
  }
  c->type = std::string(progs::nv_find(f.nv, "streamtype").value_or(""));
  c->port = std::string(progs::nv_find(f.nv, "port").value_or(""));
  c->request_id = std::string(progs::nv_find(f.nv, "requestid").value_or(""));
  c->peer_fin = (f.hd.flags & QUILEX_FLAG_FIN) != 0;
  Channel &ref = *c;
  channels_[f.stream_id] = std::move(c);
  if (config_.verbose) {
    fprintf(stderr, "stream %d: streamtype=%s port=%s requestid=%s\n", ref.id, ref.type.c_str(),
            ref.port.c_str(), ref.request_id.c_str());
  }
  if (!app_->on_channel(ref)) quilex_submit_rst_stream(ses, ref.id, QUILEX_REFUSED_STREAM);
}

void Connection::on_data_chunk_recv(quilex::SessionRef, uint8_t, int32_t stream_id,
                                    std::span<const uint8_t> data) {
  auto it = channels_.find(stream_id);
  if (it == channels_.end() || data.empty()) return;
  app_->on_data(*it->second, data.data(), data.size());
}

void Connection::on_data_recv(quilex::SessionRef, uint8_t flags, int32_t stream_id, int32_t) {
  if ((flags & QUILEX_FLAG_FIN) == 0) return;
  auto it = channels_.find(stream_id);
  if (it == channels_.end() || it->second->peer_fin) return;
  it->second->peer_fin = true;
  app_->on_fin(*it->second);
}

void Connection::on_stream_close(quilex::SessionRef, int32_t stream_id, uint32_t) {
  auto it = channels_.find(stream_id);
  if (it == channels_.end()) return;
  std::unique_ptr<Channel> c = std::move(it->second);
  channels_.erase(it);
  c->closed = true;
  app_->on_closed(*c);
}

// ---------------------------------------------------------------------------
// Events

void Connection::on_closed() {
  if (config_.verbose && !close_reason().empty()) {
    fprintf(stderr, "connection closed: %s\n", close_reason().c_str());
  }
  if (app_ != nullptr) app_->abort();
  if (resume_ != nullptr) event_del(resume_);
  on_done_(this);
}

}  // namespace kube
