// SPDX-License-Identifier: MIT
// Fuzz target: a client and a server wired together, driven by the fuzz
// input read as a script of application calls.
//
// Every call made here is one a well-behaved application may make at any
// time (arguments are in range where the API has preconditions; wrong
// stream IDs, states and orders are all allowed and must be answered with
// error codes or protocol frames).  So any assertion the library reaches,
// any fatal result and any sanitizer report is a bug.
//
// Input: byte 0 picks the protocol version (low two bits) and what the
// applications do from inside their callbacks (bit 2: the server answers
// every complete request; bit 3: the client cancels every pushed stream;
// bit 4: both consume every DATA piece; bit 5: a closed stream makes its
// side submit a PING; bit 6: a written SYN_REPLY is followed by trailing
// HEADERS on its stream; bit 7: a received PING or SETTINGS makes the
// receiver submit SETTINGS of its own).  Then a sequence of
// operations, each an opcode byte (low 4 bits the operation, bit 4 the side:
// 0 client, 1 server, upper bits a parameter) followed by the operation's
// argument bytes.  Stream IDs are taken as one byte modulo 9, so that they
// hit the streams the two sides really open.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_target.h"
#include <quilex/quilex.h>

namespace {

void check(bool ok) {
  if (!ok) {
    abort();
  }
}

// Reads the script; every read past the end gives 0.
struct Script {
  const uint8_t *p;
  size_t left;
  uint8_t byte() {
    if (left == 0) {
      return 0;
    }
    --left;
    return *p++;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      v = (v << 8) | byte();
    }
    return v;
  }
};

enum Behaviour : uint8_t {
  kAnswerRequests = 1 << 2,
  kCancelPushes = 1 << 3,
  kConsumeData = 1 << 4,
  kPingOnClose = 1 << 5,
  kTrailers = 1 << 6,
  kSettingsBack = 1 << 7,
};

struct Side {
  quilex_session *session = nullptr;
  uint8_t behaviour = 0;
  std::vector<uint8_t> out;  // written by this side, not yet delivered
  unsigned send_budget = 1u << 30;
};

// The data provider's source packs its behaviour: bits 0-15 the bytes still
// to produce, bit 16 defer once before producing, bit 17 fail the stream.
enum : int { kDeferOnce = 1 << 16, kFailStream = 1 << 17 };

ssize_t read_body(quilex_session *, int32_t, uint8_t *buf, size_t len,
                  int *eof, quilex_data_source *source, void *) {
  if (source->fd & kFailStream) {
    return QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (source->fd & kDeferOnce) {
    source->fd &= ~kDeferOnce;
    return QUILEX_ERR_DEFERRED;
  }
  size_t left = static_cast<size_t>(source->fd & 0xffff);
  size_t n = len < left ? len : left;
  memset(buf, 'd', n);
  source->fd -= static_cast<int>(n);
  if ((source->fd & 0xffff) == 0) {
    *eof = 1;
  }
  return static_cast<ssize_t>(n);
}

// A body the application writes itself (quilex_data_writer), with the
// provider's source encoding: the length callback gives out the bytes, the
// write callback writes the library's head and 'd's through the side's
// transport, under the same budget as send_callback.
ssize_t length_body(quilex_session *, int32_t, size_t len, int *eof,
                    quilex_data_source *source, void *) {
  if (source->fd & kFailStream) {
    return QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (source->fd & kDeferOnce) {
    source->fd &= ~kDeferOnce;
    return QUILEX_ERR_DEFERRED;
  }
  size_t left = static_cast<size_t>(source->fd & 0xffff);
  size_t n = len < left ? len : left;
  source->fd -= static_cast<int>(n);
  if ((source->fd & 0xffff) == 0) {
    *eof = 1;
  }
  return static_cast<ssize_t>(n);
}

ssize_t write_body(quilex_session *, int32_t, const uint8_t *head,
                   size_t head_len, size_t payload_len, quilex_data_source *,
                   void *user_data) {
  check(head_len <= 8 && (head_len == 0) == (head == nullptr));
  check(head_len + payload_len > 0);
  Side *side = static_cast<Side *>(user_data);
  if (side->send_budget == 0) {
    return QUILEX_ERR_WOULD_BLOCK;
  }
  size_t n = head_len + payload_len;
  if (n > side->send_budget) {
    n = side->send_budget;
  }
  side->send_budget -= static_cast<unsigned>(n);
  size_t h = n < head_len ? n : head_len;
  side->out.insert(side->out.end(), head, head + h);
  side->out.insert(side->out.end(), n - h, 'd');
  return static_cast<ssize_t>(n);
}

ssize_t on_send(quilex_session *, const uint8_t *data, size_t len, int,
                void *user_data) {
  Side *side = static_cast<Side *>(user_data);
  if (side->send_budget == 0) {
    return QUILEX_ERR_WOULD_BLOCK;
  }
  size_t n = len < side->send_budget ? len : side->send_budget;
  side->send_budget -= static_cast<unsigned>(n);
  side->out.insert(side->out.end(), data, data + n);
  return static_cast<ssize_t>(n);
}

const char *kRequest[] = {":method", "GET", ":path", "/", ":version",
                          "HTTP/1.1", ":host", "example.org", ":scheme",
                          "https", nullptr};
const char *kResponse[] = {":status", "200 OK", ":version", "HTTP/1.1",
                           "Content-Type", "text/plain", nullptr};
const char *kPushed[] = {":status", "200 OK", ":version", "HTTP/1.1",
                         ":path", "/pushed", ":host", "example.org",
                         ":scheme", "https", nullptr};
const char *kTrailer[] = {"x-trailer", "yes", nullptr};
const char *kEmpty[] = {nullptr};
const char **kArrays[] = {kRequest, kResponse, kPushed, kTrailer, kEmpty};

const char **pick_nv(uint8_t b) { return kArrays[b % 5]; }

void expect_fine(int r) {
  // Every error a submission or stream operation may give back; only fatal
  // codes are findings here.
  check(r == 0 || (r < 0 && r > QUILEX_ERR_FATAL));
}

// Callbacks that call back into the session, as applications do.
Side *side_of(void *user_data) { return static_cast<Side *>(user_data); }

void on_request_recv(quilex_session *session, int32_t stream_id,
                     void *user_data) {
  if (side_of(user_data)->behaviour & kAnswerRequests) {
    quilex_data_provider body;
    body.source.fd = 1000;
    body.read_callback = read_body;
    expect_fine(quilex_submit_response(session, stream_id, kResponse, &body));
  }
}

void on_control_recv(quilex_session *session, int type, quilex_frame *frame,
                     void *user_data) {
  Side *side = side_of(user_data);
  if (type == QUILEX_SYN_STREAM && (side->behaviour & kCancelPushes) &&
      frame->syn_stream.assoc_stream_id != 0) {
    expect_fine(quilex_submit_rst_stream(session, frame->syn_stream.stream_id,
                                         QUILEX_CANCEL));
  }
  if ((type == QUILEX_PING || type == QUILEX_SETTINGS) &&
      (side->behaviour & kSettingsBack)) {
    const quilex_settings_entry iv[] = {
        {QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, 0, 32768}};
    expect_fine(quilex_submit_settings(session, 0, iv, 1));
  }
}

void on_control_send(quilex_session *session, int type, quilex_frame *frame,
                     void *user_data) {
  if (type == QUILEX_SYN_REPLY && (side_of(user_data)->behaviour & kTrailers)) {
    expect_fine(quilex_submit_headers(session, QUILEX_FLAG_FIN,
                                      frame->syn_reply.stream_id, kTrailer));
  }
}

void on_data_chunk(quilex_session *session, uint8_t, int32_t stream_id,
                   const uint8_t *, size_t len, void *user_data) {
  if (side_of(user_data)->behaviour & kConsumeData) {
    expect_fine(quilex_session_consume(session, stream_id, len));
  }
}

void on_stream_close(quilex_session *session, int32_t, uint32_t,
                     void *user_data) {
  if (side_of(user_data)->behaviour & kPingOnClose) {
    expect_fine(quilex_submit_ping(session));
  }
}

quilex_data_provider make_provider(Script *s) {
  uint8_t b = s->byte();
  quilex_data_provider p;
  p.source.fd = (b & 0x3f) * 300;  // 0 to 18900 bytes
  if (b & 0x40) {
    p.source.fd |= kDeferOnce;
  }
  if ((b & 0xc0) == 0xc0) {
    p.source.fd |= kFailStream;
  }
  p.read_callback = read_body;
  return p;
}

int32_t pick_stream(Script *s) { return s->byte() % 9; }


// Hands k of the bytes one side wrote to the other side.
void deliver(Side *from, Side *to, size_t k) {
  if (k > from->out.size()) {
    k = from->out.size();
  }
  if (k == 0) {
    return;
  }
  std::vector<uint8_t> piece(from->out.begin(), from->out.begin() + k);
  from->out.erase(from->out.begin(), from->out.begin() + k);
  ssize_t r = quilex_session_mem_recv(to->session, piece.data(), k);
  check(r == static_cast<ssize_t>(k));
}

void run_op(Script *s, Side *sides) {
  uint8_t op = s->byte();
  Side *me = &sides[(op >> 4) & 1];
  Side *peer = &sides[((op >> 4) & 1) ^ 1];
  quilex_session *session = me->session;
  uint8_t param = op >> 5;
  switch (op & 0x0f) {
    case 0: {  // request, with or without a body
      const char **nv = pick_nv(s->byte());
      quilex_data_provider body = make_provider(s);
      expect_fine(quilex_submit_request(session, param, nv,
                                        (param & 1) ? &body : nullptr,
                                        nullptr));
      break;
    }
    case 1: {  // response
      int32_t id = pick_stream(s);
      const char **nv = pick_nv(s->byte());
      quilex_data_provider body = make_provider(s);
      expect_fine(quilex_submit_response(session, id, nv,
                                         (param & 1) ? &body : nullptr));
      break;
    }
    case 2: {  // DATA
      int32_t id = pick_stream(s);
      quilex_data_provider body = make_provider(s);
      if (param & 2) {
        quilex_data_writer writer;
        writer.source = body.source;
        writer.length_callback = length_body;
        writer.write_callback = write_body;
        expect_fine(quilex_submit_data_writer(session, id, param & 1, &writer));
      } else {
        expect_fine(quilex_submit_data(session, id, param & 1, &body));
      }
      break;
    }
    case 3: {  // SETTINGS, sometimes with invalid entries
      quilex_settings_entry iv[4];
      size_t niv = param % 5;
      for (size_t i = 0; i < niv; ++i) {
        iv[i].settings_id = s->byte() % 10;
        iv[i].flags = s->byte() & 3;
        iv[i].value = s->u32();
      }
      expect_fine(quilex_submit_settings(session, s->byte() & 1, iv, niv));
      break;
    }
    case 4:
      expect_fine(quilex_submit_ping(session));
      break;
    case 5:
      expect_fine(quilex_submit_goaway(session, param % 3));
      break;
    case 6: {
      int32_t id = pick_stream(s);
      expect_fine(quilex_submit_rst_stream(session, id, s->byte() % 12));
      break;
    }
    case 7: {
      int32_t id = pick_stream(s);
      int32_t delta = static_cast<int32_t>(s->u32());
      expect_fine(quilex_submit_window_update(session, id, delta));
      break;
    }
    case 8:
      expect_fine(quilex_session_resume_data(session, pick_stream(s)));
      break;
    case 9: {
      int32_t id = pick_stream(s);
      expect_fine(quilex_session_consume(session, id, s->u32() & 0xfffff));
      break;
    }
    case 10:
      me->send_budget = param == 7 ? 1u << 30 : 1u + param * 97u;
      check(quilex_session_send(session) == 0);
      me->send_budget = 1u << 30;
      break;
    case 11: {  // deliver k bytes to the peer
      size_t k = param == 7 ? me->out.size() : 1 + s->byte() * (1u << param);
      deliver(me, peer, k);
      break;
    }
    case 12: {  // SYN_STREAM: a push from the server, or a bare stream
      int32_t assoc = pick_stream(s);
      expect_fine(quilex_submit_syn_stream(session, s->byte(), assoc, param,
                                           pick_nv(s->byte()), nullptr));
      break;
    }
    case 13: {  // SYN_REPLY or HEADERS
      int32_t id = pick_stream(s);
      const char **nv = pick_nv(s->byte());
      if (param & 1) {
        expect_fine(quilex_submit_headers(session, param >> 1, id, nv));
      } else {
        expect_fine(quilex_submit_syn_reply(session, param >> 1, id, nv));
      }
      break;
    }
    case 14: {  // options
      int value = param & 1;
      int opt = 1 + (param >> 1) % 3;
      if (opt == QUILEX_OPT_MAX_RECV_CTRL_FRAME_BUFFER) {
        value = 8192 + s->byte() * 64;
      }
      check(quilex_session_set_option(session, opt, &value, sizeof value) == 0);
      break;
    }
    case 15:
      expect_fine(quilex_session_fail_session(session, param % 3));
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  const uint16_t versions[4] = {QUILEX_PROTO_SPDY2, QUILEX_PROTO_SPDY3,
                                QUILEX_PROTO_SPDY3_1, QUILEX_PROTO_SPDY3_1};
  uint16_t version = versions[data[0] & 3];
  Script script{data + 1, size - 1};

  Side sides[2];
  quilex_session_callbacks cb;
  memset(&cb, 0, sizeof cb);
  cb.send_callback = on_send;
  cb.on_request_recv_callback = on_request_recv;
  cb.on_control_recv_callback = on_control_recv;
  cb.on_control_send_callback = on_control_send;
  cb.on_data_chunk_recv_callback = on_data_chunk;
  cb.on_stream_close_callback = on_stream_close;
  sides[0].behaviour = sides[1].behaviour = data[0] & 0xfc;
  check(quilex_session_client_new(&sides[0].session, version, &cb,
                                  &sides[0]) == 0);
  check(quilex_session_server_new(&sides[1].session, version, &cb,
                                  &sides[1]) == 0);
  for (int ops = 0; script.left > 0 && ops < 4096; ++ops) {
    run_op(&script, sides);
  }
  // Let the two sides finish the conversation: both must reach a state with
  // nothing more to say within a bounded number of rounds, unless flow
  // control or deferred data legitimately parks something.
  for (int round = 0; round < 256; ++round) {
    bool moved = false;
    for (int i = 0; i < 2; ++i) {
      check(quilex_session_send(sides[i].session) == 0);
      if (!sides[i].out.empty()) {
        moved = true;
        deliver(&sides[i], &sides[i ^ 1], sides[i].out.size());
      }
    }
    if (!moved) {
      break;
    }
  }
  quilex_session_del(sides[0].session);
  quilex_session_del(sides[1].session);
  return 0;
}
