// SPDX-License-Identifier: MIT
// Fuzz target: a session fed hostile bytes through quilex_session_mem_recv.
//
// Input layout:
//   byte 0: bit 0 server role; bits 1-2 protocol version (0: SPDY/2,
//           1: SPDY/3, else SPDY/3.1); bit 3 manual consume; bit 4 manual
//           window update; bit 5 a receive buffer limit of 8192 + 256 * byte 1
//           bytes; bit 6 a client submits a request first (so that the
//           peer's SYN_REPLY, HEADERS and DATA find stream 1), a server
//           submits SETTINGS first; bit 7 the transport takes at most 7
//           bytes per send call and refuses every other call.
//   byte 1: piece size: the bytes are handed over in pieces of 1 + byte 1.
//   then:   the peer's bytes.
// quilex_session_send runs between pieces, so every answer the session
// queues (RST_STREAM, GOAWAY, WINDOW_UPDATE, PING echoes, responses) is
// packed and written.  A server answers every complete request with a
// response carrying a small body; in manual consume mode the application
// consumes every DATA piece it is handed.
//
// The same bytes are also fed twice more without any send in between: once
// in one call and once in the pieces.  What the session reports while
// receiving (every receive-side callback with its frame type, stream, flags,
// status or error, and the DATA bytes per stream) must be the same however
// the input was split.
//
// Any fatal result is a finding: the callbacks never fail and the inputs are
// small, so neither QUILEX_ERR_CALLBACK_FAILURE nor QUILEX_ERR_NO_MEMORY can
// be legitimate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "fuzz_target.h"
#include <quilex/quilex.h>

namespace {

struct App {
  bool manual_consume = false;
  bool choppy = false;
  unsigned send_calls = 0;
  size_t bytes_out = 0;
  // What the receive side reported, while `tracing`.
  bool tracing = false;
  std::string trace;
  std::map<int32_t, size_t> data_bytes;
};

void note(App *app, char what, long a = 0, long b = 0, long c = 0) {
  if (!app->tracing) {
    return;
  }
  app->trace += what;
  app->trace += std::to_string(a) + ',' + std::to_string(b) + ',' +
                std::to_string(c) + ';';
}

int32_t stream_of(int type, const quilex_frame *frame) {
  switch (type) {
    case QUILEX_SYN_STREAM:
      return frame->syn_stream.stream_id;
    case QUILEX_SYN_REPLY:
      return frame->syn_reply.stream_id;
    case QUILEX_HEADERS:
      return frame->headers.stream_id;
    case QUILEX_RST_STREAM:
      return frame->rst_stream.stream_id;
    case QUILEX_WINDOW_UPDATE:
      return frame->window_update.stream_id;
    default:
      return 0;
  }
}

void check(bool ok) {
  if (!ok) {
    abort();
  }
}

ssize_t on_send(quilex_session *, const uint8_t *data, size_t len, int flags,
                void *user_data) {
  App *app = static_cast<App *>(user_data);
  check(len > 0 && flags == 0);
  volatile uint8_t touch = data[len - 1];  // the bytes must be readable
  (void)touch;
  if (app->choppy) {
    if (++app->send_calls % 2 == 0) {
      return QUILEX_ERR_WOULD_BLOCK;
    }
    len = len < 7 ? len : 7;
  }
  app->bytes_out += len;
  return static_cast<ssize_t>(len);
}

ssize_t read_body(quilex_session *, int32_t, uint8_t *buf, size_t len,
                  int *eof, quilex_data_source *source, void *) {
  size_t left = static_cast<size_t>(source->fd);
  size_t n = len < left ? len : left;
  memset(buf, 'r', n);
  source->fd -= static_cast<int>(n);
  if (source->fd == 0) {
    *eof = 1;
  }
  return static_cast<ssize_t>(n);
}

void on_request_recv(quilex_session *session, int32_t stream_id,
                     void *user_data) {
  note(static_cast<App *>(user_data), 'R', stream_id);
  static const char *nv[] = {":status", "200 OK", ":version", "HTTP/1.1",
                             nullptr};
  quilex_data_provider body;
  body.source.fd = 100;
  body.read_callback = read_body;
  int r = quilex_submit_response(session, stream_id, nv, &body);
  check(r == 0);
}

void on_data_chunk(quilex_session *session, uint8_t, int32_t stream_id,
                   const uint8_t *data, size_t len, void *user_data) {
  App *app = static_cast<App *>(user_data);
  if (len > 0) {
    volatile uint8_t touch = data[0] ^ data[len - 1];
    (void)touch;
  }
  if (app->tracing) {
    app->data_bytes[stream_id] += len;
  }
  if (app->manual_consume) {
    int r = quilex_session_consume(session, stream_id, len);
    check(r == 0 || r == QUILEX_ERR_INVALID_ARGUMENT);
  }
}

void on_frame(quilex_session *, int type, quilex_frame *frame, void *) {
  check(frame != nullptr && frame->common.hd.type == type);
}

void on_frame_recv(quilex_session *, int type, quilex_frame *frame,
                   void *user_data) {
  check(frame != nullptr && frame->common.hd.type == type);
  note(static_cast<App *>(user_data), 'C', type, stream_of(type, frame),
       frame->common.hd.flags);
}

void on_invalid(quilex_session *, int type, quilex_frame *frame,
                uint32_t status, void *user_data) {
  check(frame != nullptr && frame->common.hd.type == type);
  note(static_cast<App *>(user_data), 'I', type, stream_of(type, frame),
       status);
}

void on_data_recv(quilex_session *, uint8_t flags, int32_t stream_id,
                  int32_t length, void *user_data) {
  note(static_cast<App *>(user_data), 'D', flags, stream_id, length);
}

void on_parse_error(quilex_session *, int type, const uint8_t *head,
                    size_t headlen, const uint8_t *payload, size_t payloadlen,
                    int error_code, void *user_data) {
  check(headlen == 8 && head != nullptr && error_code < 0);
  note(static_cast<App *>(user_data), 'P', type, error_code,
       static_cast<long>(payloadlen));
  if (payloadlen > 0) {
    volatile uint8_t touch = payload[payloadlen - 1];
    (void)touch;
  }
}

void on_unknown(quilex_session *, const uint8_t *head, size_t headlen,
                const uint8_t *payload, size_t payloadlen, void *user_data) {
  check(headlen == 8 && head != nullptr);
  note(static_cast<App *>(user_data), 'U', static_cast<long>(payloadlen));
  if (payloadlen > 0) {
    volatile uint8_t touch = payload[payloadlen - 1];
    (void)touch;
  }
}

void on_not_send(quilex_session *, int type, quilex_frame *frame,
                 int error_code, void *) {
  check(frame != nullptr && frame->common.hd.type == type && error_code < 0);
}

enum Feed { kInterleaved, kWholeThenSend, kPiecesThenSend };

// One session fed the input; `feed` says how.  Returns the receive trace.
std::string run(const uint8_t *data, size_t size, Feed feed) {
  const uint8_t mode = data[0];
  const bool server = mode & 1;
  const uint16_t versions[4] = {QUILEX_PROTO_SPDY2, QUILEX_PROTO_SPDY3,
                                QUILEX_PROTO_SPDY3_1, QUILEX_PROTO_SPDY3_1};
  const uint16_t version = versions[(mode >> 1) & 3];
  const size_t piece = 1 + static_cast<size_t>(data[1]);

  App app;
  app.manual_consume = mode & 8;
  app.choppy = mode & 0x80;
  const size_t step = feed == kWholeThenSend ? SIZE_MAX : piece;

  quilex_session_callbacks cb;
  memset(&cb, 0, sizeof cb);
  cb.send_callback = on_send;
  cb.on_control_recv_callback = on_frame_recv;
  cb.on_data_recv_callback = on_data_recv;
  cb.on_invalid_control_recv_callback = on_invalid;
  cb.on_data_chunk_recv_callback = on_data_chunk;
  cb.before_control_send_callback = on_frame;
  cb.on_control_send_callback = on_frame;
  cb.on_control_not_send_callback = on_not_send;
  cb.on_request_recv_callback = on_request_recv;
  cb.on_control_parse_error_callback = on_parse_error;
  cb.on_unknown_control_recv_callback = on_unknown;

  quilex_session *session = nullptr;
  int r = server ? quilex_session_server_new(&session, version, &cb, &app)
                 : quilex_session_client_new(&session, version, &cb, &app);
  check(r == 0);

  int one = 1;
  if (mode & 8) {
    check(quilex_session_set_option(session, QUILEX_OPT_MANUAL_CONSUME, &one,
                                    sizeof one) == 0);
  }
  if (mode & 16) {
    check(quilex_session_set_option(session, QUILEX_OPT_MANUAL_WINDOW_UPDATE,
                                    &one, sizeof one) == 0);
  }
  if (mode & 32) {
    int limit = 8192 + 256 * data[1];
    check(quilex_session_set_option(session,
                                    QUILEX_OPT_MAX_RECV_CTRL_FRAME_BUFFER,
                                    &limit, sizeof limit) == 0);
  }
  if (mode & 64) {
    if (server) {
      const quilex_settings_entry iv[] = {
          {QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS, 0, 3},
          {QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, 0, 4096}};
      check(quilex_submit_settings(session, 0, iv, 2) == 0);
    } else {
      static const char *nv[] = {":method", "GET", ":path", "/",
                                 ":version", "HTTP/1.1", ":host", "a.example",
                                 ":scheme", "https", nullptr};
      check(quilex_submit_request(session, 3, nv, nullptr, nullptr) == 0);
    }
  }

  const uint8_t *in = data + 2;
  size_t inlen = size - 2;
  // The input is copied piece by piece into buffers of exactly the piece's
  // size, so that a read past what was handed over hits a redzone.
  app.tracing = true;
  size_t n = 0;
  for (size_t off = 0; off < inlen; off += n) {
    n = inlen - off < step ? inlen - off : step;
    if (feed == kInterleaved) {
      if (quilex_session_send(session) != 0) {
        abort();
      }
      if (!quilex_session_want_read(session) &&
          !quilex_session_want_write(session)) {
        break;  // an application closes the connection here
      }
    }
    uint8_t *chunk = static_cast<uint8_t *>(malloc(n));
    memcpy(chunk, in + off, n);
    ssize_t got = quilex_session_mem_recv(session, chunk, n);
    free(chunk);
    check(got == static_cast<ssize_t>(n));
  }
  app.tracing = false;
  for (const auto &[id, bytes] : app.data_bytes) {
    app.trace += 'B' + std::to_string(id) + ',' + std::to_string(bytes) + ';';
  }
  // Drain what the session still wants to write.
  for (int i = 0; i < 64 && quilex_session_want_write(session); ++i) {
    check(quilex_session_send(session) == 0);
  }
  quilex_session_get_outbound_queue_size(session);
  quilex_session_get_recv_data_length(session);
  quilex_session_get_stream_recv_data_length(session, 1);
  quilex_session_del(session);
  return app.trace;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) {
    return 0;
  }
  run(data, size, kInterleaved);
  if (run(data, size, kWholeThenSend) != run(data, size, kPiecesThenSend)) {
    abort();  // the receive side depends on how the input was split
  }
  return 0;
}
