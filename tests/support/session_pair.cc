// SPDX-License-Identifier: MIT
// Two sessions wired back to back (see session_pair.h).
#include "support/session_pair.h"

#include <string.h>

#include <algorithm>

#include "quilex_session.h"
#include "quilex_stream.h"
#include "support/session_peer.h"

using quilex_test::SessionPeer;

namespace quilex_test {

namespace {

// Runs a client and a server session in one process, with each side's send callback writing
// straight into the other side's inbox. A request is queued on the client, then pump() alternates
// sending and receiving until neither side has work left. The session callbacks run inside those
// calls, find their Side through the user data pointer, and fill its per-stream messages and its
// trace. On the server a complete request leads to respond(), which picks a body by path and
// submits it. Bodies live in the Side that sends them, because body_read pulls their bytes later,
// during pumping.
Side *side_of(void *ud) { return static_cast<Side *>(ud); }

// Falls back to the decimal number when the library has no name for the type, so the trace line is
// still usable.
std::string type_name(int type) {
  const char *name = quilex_frame_type_name(type);
  return name ? name : std::to_string(type);
}

// A short description of a control frame for the trace: type and the
// fields that identify it.
std::string describe(int type, const quilex_frame *f) {
  std::string s = type_name(type);
  // The type decides which member of the frame is read, so callers must pass the type that came
  // with the frame. Types without a case are traced by name alone.
  switch (type) {
    case QUILEX_SYN_STREAM: return s + " " + std::to_string(f->syn_stream.stream_id);
    case QUILEX_SYN_REPLY: return s + " " + std::to_string(f->syn_reply.stream_id);
    case QUILEX_HEADERS: return s + " " + std::to_string(f->headers.stream_id);
    case QUILEX_RST_STREAM:
      return s + " " + std::to_string(f->rst_stream.stream_id) + " " +
             std::to_string(f->rst_stream.status_code);
    case QUILEX_WINDOW_UPDATE:
      return s + " " + std::to_string(f->window_update.stream_id) + " " +
             std::to_string(f->window_update.delta_window_size);
    case QUILEX_PING: return s + " " + std::to_string(f->ping.unique_id);
    case QUILEX_GOAWAY: return s + " " + std::to_string(f->goaway.last_good_stream_id);
    default: return s;
  }
}

// The array alternates names and values and ends with a null pointer, hence the step of two. The
// match is exact and the first one wins; a null array or a missing name gives an empty string.
std::string header(char **nv, const char *name) {
  for (char **p = nv; p && *p; p += 2) {
    if (strcmp(p[0], name) == 0) return p[1];
  }
  return "";
}

ssize_t body_read(quilex_session *, int32_t, uint8_t *buf, size_t length, int *eof,
                  quilex_data_source *source, void *) {
  Body *b = static_cast<Body *>(source->ptr);
  // Checked before anything is copied, so a deferred body keeps its position and continues from
  // there once resumed.
  if (b->deferred) return QUILEX_ERR_DEFERRED;
  const size_t n = std::min(length, b->data.size() - b->pos);
  memcpy(buf, b->data.data() + b->pos, n);
  b->pos += n;
  // End of data is flagged together with the last bytes, not on a further call. An empty body
  // therefore gives 0 bytes and eof on its first read.
  if (b->pos == b->data.size()) *eof = 1;
  return static_cast<ssize_t>(n);
}

// Keeps only a raw pointer, so the Body must outlive every read made through the provider.
quilex_data_provider provider_of(Body *b) {
  quilex_data_provider prd;
  prd.source.ptr = b;
  prd.read_callback = body_read;
  return prd;
}

ssize_t on_send(quilex_session *, const uint8_t *data, size_t length, int, void *ud) {
  Side *s = side_of(ud);
  ++s->send_calls;
  // With block_every 3, calls 3, 6 and 9 are refused and move no bytes; 0 turns blocking off.
  // Refused calls count too, so the next attempt gets through unless block_every is 1.
  if (s->transport.block_every && s->send_calls % s->transport.block_every == 0) {
    return QUILEX_ERR_WOULD_BLOCK;
  }
  // Accepting at most send_max bytes forces partial writes; the return value tells the session how
  // much was taken.
  const size_t n = std::min(length, s->transport.send_max);
  s->peer->inbox.insert(s->peer->inbox.end(), data, data + n);
  s->bytes_sent += n;
  return static_cast<ssize_t>(n);
}

ssize_t on_recv(quilex_session *, uint8_t *buf, size_t length, int, void *ud) {
  Side *s = side_of(ud);
  if (s->inbox.empty()) return QUILEX_ERR_WOULD_BLOCK;
  // recv_max cuts the stream into small pieces regardless of frame boundaries, so frames can
  // arrive split over several reads.
  const size_t n = std::min({length, s->transport.recv_max, s->inbox.size()});
  std::copy_n(s->inbox.begin(), n, buf);
  s->bytes_read += n;
  s->inbox.erase(s->inbox.begin(), s->inbox.begin() + static_cast<ptrdiff_t>(n));
  return static_cast<ssize_t>(n);
}

const char *kResponseNv[] = {":status", "200", ":version", "HTTP/1.1", nullptr};

// The server application: answer a complete request by its path.
void respond(Side *s, int32_t id) {
  Message &m = s->message(id);
  // Each Body is allocated separately so that its address survives growth of the vector. The push
  // loop below adds more bodies while b is still in use.
  s->bodies.push_back(std::make_unique<Body>());
  Body *b = s->bodies.back().get();
  b->stream_id = id;
  const std::string &path = m.path;
  if (path == "/get") {
    b->data = "hello";
  } else if (path == "/echo") {
    b->data = m.body;
  } else if (path.rfind("/size/", 0) == 0) {
    // Seeding with the stream ID gives streams of equal size different contents, so mixed-up data
    // shows.
    b->data = pattern(std::stoul(path.substr(6)), static_cast<uint32_t>(id));
  } else if (path.rfind("/push/", 0) == 0 || path.rfind("/pushhold/", 0) == 0) {
    // In "/push/2" character 5 is the second slash, in "/pushhold/2" it is 'h'. The count then
    // starts at offset 6 or 10.
    const bool hold = path[5] == 'h';
    const int n = std::stoi(path.substr(hold ? 10 : 6));
    for (int i = 0; i < n; ++i) {
      s->bodies.push_back(std::make_unique<Body>());
      Body *pb = s->bodies.back().get();
      pb->data = "pushed body " + std::to_string(i);
      pb->deferred = hold;
      const std::string p = "/pushed/" + std::to_string(i);
      const char *nv[] = {":path", p.c_str(), ":status", "200", ":version", "HTTP/1.1", nullptr};
      // The pushes are submitted before the main response. Each one's body travels as stream user
      // data, since its stream ID is not known here; cb_ctrl_send picks it up once the frame has
      // gone out.
      quilex_submit_syn_stream(s->session, QUILEX_FLAG_UNIDIRECTIONAL, id, 3, nv, pb);
    }
    b->data = "hello";
    b->deferred = hold;
  } else if (path == "/defer") {
    b->data = "resumed";
    b->deferred = true;
  } else if (path == "/hold") {
    // Deferred with no data: resume_all() skips empty bodies, so this response stays open.
    b->deferred = true;
  } else {
    b->data = "not found";
  }
  quilex_data_provider prd = provider_of(b);
  quilex_submit_response(s->session, id, kResponseNv, &prd);
}

void note_open(Side *s) {
  const SessionPeer peer(s->session);
  const size_t open = s->is_server ? peer.incoming_streams() : peer.outgoing_streams();
  s->max_open = std::max(s->max_open, open);
}

// Stores the headers before logging, so an on_event hook already sees them. The path kept here is
// what respond() reads later; a pushed stream brings its status in the SYN_STREAM itself.
void cb_ctrl_recv(quilex_session *session, int type, quilex_frame *frame, void *ud) {
  Side *s = side_of(ud);
  if (type == QUILEX_SYN_STREAM) {
    Message &m = s->message(frame->syn_stream.stream_id);
    m.stream_id = frame->syn_stream.stream_id;
    m.assoc_stream_id = frame->syn_stream.assoc_stream_id;
    m.path = header(frame->syn_stream.nv, ":path");
    m.status = header(frame->syn_stream.nv, ":status");
  } else if (type == QUILEX_SYN_REPLY) {
    s->message(frame->syn_reply.stream_id).status = header(frame->syn_reply.nv, ":status");
  }
  (void)session;
  s->log("ctrl_recv " + describe(type, frame));
}

void cb_invalid(quilex_session *, int type, quilex_frame *frame, uint32_t status, void *ud) {
  side_of(ud)->log("invalid " + describe(type, frame) + " " + std::to_string(status));
}

void cb_chunk(quilex_session *session, uint8_t, int32_t id, const uint8_t *data, size_t len,
              void *ud) {
  Side *s = side_of(ud);
  s->message(id).body.append(reinterpret_cast<const char *>(data), len);
  if (SessionPeer(session).option_flags() & QUILEX_OPTMASK_MANUAL_CONSUME) s->unconsumed[id] += len;
  s->log("data_chunk " + std::to_string(id) + " " + std::to_string(len));
}

void cb_data_recv(quilex_session *, uint8_t flags, int32_t id, int32_t len, void *ud) {
  Side *s = side_of(ud);
  if (flags & QUILEX_FLAG_FIN) s->message(id).complete = true;
  s->log("data_recv " + std::to_string(id) + " " + std::to_string(len) + " " +
         std::to_string(flags));
}

void cb_before_send(quilex_session *, int type, quilex_frame *frame, void *ud) {
  Side *s = side_of(ud);
  // The client learns the stream ID of its own request here, so this is where the path can be
  // filed under it.
  if (type == QUILEX_SYN_STREAM && !s->is_server) {
    Message &m = s->message(frame->syn_stream.stream_id);
    m.stream_id = frame->syn_stream.stream_id;
    m.path = header(frame->syn_stream.nv, ":path");
  }
  s->log("before_send " + describe(type, frame));
}

void cb_ctrl_send(quilex_session *session, int type, quilex_frame *frame, void *ud) {
  Side *s = side_of(ud);
  s->log("send " + describe(type, frame));
  if (type == QUILEX_SYN_STREAM && s->is_server) {
    // A push went out: send its body.
    const int32_t id = frame->syn_stream.stream_id;
    // Set by respond() for pushes. Without user data no body is submitted.
    Body *b = static_cast<Body *>(quilex_session_get_stream_user_data(session, id));
    if (b) {
      // Until this point stream_id is not set by respond() for a push, and resume_all() passes
      // over bodies whose ID is 0.
      b->stream_id = id;
      quilex_data_provider prd = provider_of(b);
      quilex_submit_data(session, id, QUILEX_FLAG_FIN, &prd);
    }
  }
}

void cb_not_send(quilex_session *, int type, quilex_frame *frame, int error, void *ud) {
  side_of(ud)->log("not_send " + describe(type, frame) + " " + std::to_string(error));
}

void cb_data_send(quilex_session *, uint8_t flags, int32_t id, int32_t len, void *ud) {
  side_of(ud)->log("data_send " + std::to_string(id) + " " + std::to_string(len) + " " +
                   std::to_string(flags));
}

void cb_close(quilex_session *, int32_t id, uint32_t status, void *ud) {
  Side *s = side_of(ud);
  Message &m = s->message(id);
  m.closed = true;
  m.close_status = status;
  s->log("close " + std::to_string(id) + " " + std::to_string(status));
}

void cb_request(quilex_session *, int32_t id, void *ud) {
  Side *s = side_of(ud);
  // Logged before the answer is built, so an on_event hook runs ahead of respond().
  s->log("request_recv " + std::to_string(id));
  if (s->is_server) respond(s, id);
}

void cb_parse_error(quilex_session *, int type, const uint8_t *, size_t, const uint8_t *, size_t,
                    int error, void *ud) {
  side_of(ud)->log("parse_error " + type_name(type) + " " + std::to_string(error));
}

void cb_unknown(quilex_session *, const uint8_t *, size_t, const uint8_t *, size_t, void *ud) {
  side_of(ud)->log("unknown");
}

quilex_session_callbacks callbacks() {
  quilex_session_callbacks cb;
  // Zeroing first leaves callbacks that are not assigned below as null.
  memset(&cb, 0, sizeof(cb));
  cb.send_callback = on_send;
  cb.recv_callback = on_recv;
  cb.on_control_recv_callback = cb_ctrl_recv;
  cb.on_invalid_control_recv_callback = cb_invalid;
  cb.on_data_chunk_recv_callback = cb_chunk;
  cb.on_data_recv_callback = cb_data_recv;
  cb.before_control_send_callback = cb_before_send;
  cb.on_control_send_callback = cb_ctrl_send;
  cb.on_control_not_send_callback = cb_not_send;
  cb.on_data_send_callback = cb_data_send;
  cb.on_stream_close_callback = cb_close;
  cb.on_request_recv_callback = cb_request;
  cb.on_control_parse_error_callback = cb_parse_error;
  cb.on_unknown_control_recv_callback = cb_unknown;
  return cb;
}

}  // namespace

void Side::log(const std::string &line) {
  trace.push_back(line);
  // The session pointer may still be null while the pair is being constructed.
  if (session) note_open(this);
  if (on_event) on_event(*this, line);
}

SessionPair::SessionPair(uint16_t proto, Transport client_transport, Transport server_transport)
    : proto_(proto) {
  // The sides point at each other and at this object, and the sessions keep pointers to the sides,
  // so a pair must stay at one address. The wiring is finished before either session exists.
  client.pair = server.pair = this;
  client.peer = &server;
  server.peer = &client;
  server.is_server = true;
  client.transport = client_transport;
  server.transport = server_transport;
  const quilex_session_callbacks cb = callbacks();
  if (quilex_session_client_new(&client.session, proto, &cb, &client) != 0) client.session = nullptr;
  if (quilex_session_server_new(&server.session, proto, &cb, &server) != 0) server.session = nullptr;
}

SessionPair::~SessionPair() {
  // Sessions go first, while both sides and their bodies still exist; members are destroyed only
  // after this destructor body.
  quilex_session_del(client.session);
  quilex_session_del(server.session);
}

int SessionPair::request(const std::string &path, const std::string &body,
                         const std::string &method) {
  // An explicit method wins; otherwise an empty body means GET and any other means POST.
  const std::string m = method.empty() ? (body.empty() ? "GET" : "POST") : method;
  const char *nv[] = {":method", m.c_str(),    ":path",   path.c_str(), ":version", "HTTP/1.1",
                      ":scheme", "https",      ":host",   "example.org", nullptr};
  if (body.empty()) return quilex_submit_request(client.session, 3, nv, nullptr, nullptr);
  // The side keeps the body because it is read during pump(), after this function has returned.
  client.bodies.push_back(std::make_unique<Body>());
  Body *b = client.bodies.back().get();
  b->data = body;
  quilex_data_provider prd = provider_of(b);
  return quilex_submit_request(client.session, 3, nv, &prd, nullptr);
}

// Returns the first non-zero library result. Zero means idle, stuck or out of rounds, so callers
// should check the messages for what really arrived.
int SessionPair::pump(int max_rounds) {
  int stuck = 0;
  for (int round = 0; round < max_rounds; ++round) {
    // These totals only grow, so an equal sum after the round means that no byte moved.
    const uint64_t before =
        client.bytes_sent + server.bytes_sent + client.bytes_read + server.bytes_read;
    // Both sides send before either receives, so a request can reach the server in the round that
    // sent it; an answer waits for the next round.
    for (Side *s : {&client, &server}) {
      if (quilex_session_want_write(s->session)) {
        const int rv = quilex_session_send(s->session);
        if (rv != 0) return rv;
      }
    }
    for (Side *s : {&client, &server}) {
      if (s->inbox.empty()) continue;
      if (!quilex_session_want_read(s->session)) {
        // The application would close the connection now.
        s->inbox.clear();
        continue;
      }
      const int rv = quilex_session_recv(s->session);
      if (rv != 0) return rv;
    }
    const bool idle = !quilex_session_want_write(client.session) &&
                      !quilex_session_want_write(server.session) && client.inbox.empty() &&
                      server.inbox.empty();
    if (idle) return 0;
    const uint64_t after =
        client.bytes_sent + server.bytes_sent + client.bytes_read + server.bytes_read;
    // A transport that blocks now and then makes rounds without progress;
    // many in a row mean the pair is stuck.
    stuck = after == before ? stuck + 1 : 0;
    // Gives up on the 21st round in a row without progress; a single moved byte resets the count.
    if (stuck > 20) return 0;
  }
  return 0;
}

void SessionPair::resume_all() {
  for (auto &b : server.bodies) {
    // Skips bodies that must stay held (no data) and pushes whose stream is not open yet (ID 0).
    if (b->deferred && !b->data.empty() && b->stream_id != 0) {
      // Cleared before resuming, since body_read would otherwise defer again.
      b->deferred = false;
      quilex_session_resume_data(server.session, b->stream_id);
    }
  }
}

int SessionPair::consume_all() {
  // Bound by reference so that zeroing n updates the map. On an error the failing stream and those
  // after it keep their counts.
  for (auto &[id, n] : client.unconsumed) {
    if (n == 0) continue;
    const int rv = quilex_session_consume(client.session, id, n);
    if (rv != 0) return rv;
    n = 0;
  }
  return 0;
}

uint64_t body_hash(const std::string &s) {
  uint64_t h = 1469598103934665603ull;
  // Iterating as unsigned char keeps bytes above 127 from being sign-extended into the upper bits.
  // Overflow of the product wraps, which is well defined for unsigned types.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// Deterministic, so a test can rebuild the expected body from the same size and seed.
std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes the top byte because the low bits of such a generator repeat quickly. With seed 0, x
    // starts at 1, becomes 1103527590, and the first byte is 65, 'A'.
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace quilex_test
