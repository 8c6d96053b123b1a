// SPDX-License-Identifier: MIT
/* A program as it was built before the callbacks table could grow: compiled
 * as C11 against old/quilex/quilex.h, a copy of the public header of that
 * time, and linked to the shared library of today.  It sets all 17 callback
 * slots of that header, each to its own function, and drives a SPDY/3 client
 * and server in memory until every slot has been called with the arguments
 * its event carries: a library that read the table with another layout, or
 * past its end, would call the wrong function or crash. */
#include <quilex/quilex.h>

#include <stdio.h>
#include <string.h>

/* The header really is the old one: it still declares quilex_data, and its
 * table is the 17 slots of the first version. */
_Static_assert(sizeof(quilex_data) > 0, "built against the old header");
// Measured in function pointers, so it holds for any pointer size: with 8-byte pointers the table
// is 136 bytes. A header with one more slot stops the build here.
_Static_assert(sizeof(quilex_session_callbacks) == 17 * sizeof(void (*)(void)),
               "the old table has 17 slots");

// Counts failed checks and slots never reached; main turns any nonzero count into exit status 1.
static int failures = 0;

// Records a failure and carries on, which lets callbacks returning void use it. Code that cannot
// continue after a failed check has to return by itself, as exchange() does when a session is
// NULL. The do/while makes the macro a single statement.
#define CHECK(cond)                                                     \
  do {                                                                  \
    if (!(cond)) {                                                      \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
              #cond);                                                   \
      ++failures;                                                       \
    }                                                                   \
  } while (0)

/* The slots in table order; calls[] counts the calls of each. */
enum {
  // SEND is 0, so SLOTS, coming last, equals the number of slots, 17. slot_names must keep the
  // same order, since main uses one index for both arrays.
  SEND, RECV, CONTROL_RECV, INVALID_CONTROL_RECV, DATA_CHUNK_RECV, DATA_RECV,
  BEFORE_CONTROL_SEND, CONTROL_SEND, CONTROL_NOT_SEND, DATA_SEND,
  STREAM_CLOSE, REQUEST_RECV, CREDENTIAL_PROOF, CREDENTIAL_CERT_COUNT,
  CREDENTIAL_CERT, CONTROL_PARSE_ERROR, UNKNOWN_CONTROL_RECV, SLOTS
};
static const char *const slot_names[SLOTS] = {
    "send", "recv", "on_control_recv", "on_invalid_control_recv",
    "on_data_chunk_recv", "on_data_recv", "before_control_send",
    "on_control_send", "on_control_not_send", "on_data_send",
    "on_stream_close", "on_request_recv", "get_credential_proof",
    "get_credential_cert_count", "get_credential_cert",
    "on_control_parse_error", "on_unknown_control_recv"};
// Shared by every session in the program: a slot counts as reached whichever endpoint, client or
// server, got the call.
static int calls[SLOTS];

/* One endpoint: what it wrote, and how much of its peer's output it read. */
struct endpoint {
  // Holds everything the endpoint writes during the run. Nothing is removed after the peer reads
  // it, so the total has to fit in 64 KiB.
  uint8_t out[1 << 16];
  size_t out_len;
  // An offset into the peer's out, not into this endpoint's own.
  size_t read_pos;
  struct endpoint *peer;
  char body[64]; /* DATA received */
  size_t body_len;
};

static ssize_t on_send(quilex_session *s, const uint8_t *data, size_t len,
                       int flags, void *user_data) {
  struct endpoint *e = user_data;
  (void)s;
  (void)flags;
  ++calls[SEND];
  // Takes the whole block or fails. Comparing with the room left, rather than adding len to
  // out_len, cannot overflow, because out_len never exceeds the buffer size.
  if (len > sizeof(e->out) - e->out_len) return QUILEX_ERR_CALLBACK_FAILURE;
  memcpy(e->out + e->out_len, data, len);
  e->out_len += len;
  return (ssize_t)len;
}

static ssize_t on_recv(quilex_session *s, uint8_t *buf, size_t len, int flags,
                       void *user_data) {
  struct endpoint *e = user_data;
  (void)s;
  (void)flags;
  ++calls[RECV];
  // An endpoint without a peer, such as lone_end, has nothing to read.
  size_t left = e->peer ? e->peer->out_len - e->read_pos : 0;
  // Tells the session that there is no input for now; exchange() expects quilex_session_recv to
  // return 0 all the same.
  if (left == 0) return QUILEX_ERR_WOULD_BLOCK;
  // A small buffer gets a part and read_pos keeps the place: with 100 bytes waiting and len 40, 40
  // are copied and 60 stay for the next call.
  if (left > len) left = len;
  memcpy(buf, e->peer->out + e->read_pos, left);
  e->read_pos += left;
  return (ssize_t)left;
}

static const char *response_nv[] = {":status", "200 OK", ":version",
                                    "HTTP/1.1", NULL};

static void on_control_recv(quilex_session *s, int type, quilex_frame *frame,
                            void *user_data) {
  (void)s;
  (void)user_data;
  ++calls[CONTROL_RECV];
  // The type arrives both as an argument and inside the frame; arguments passed in the wrong
  // places would make the two disagree.
  CHECK(type == frame->common.hd.type);
}

// Expects just the overflowing WINDOW_UPDATE that odd_frames() feeds in; an invalid frame of
// another type fails the check.
static void on_invalid_control_recv(quilex_session *s, int type,
                                    quilex_frame *frame, uint32_t status_code,
                                    void *user_data) {
  (void)s;
  (void)frame;
  (void)user_data;
  ++calls[INVALID_CONTROL_RECV];
  CHECK(type == QUILEX_WINDOW_UPDATE);
  CHECK(status_code == QUILEX_FLOW_CONTROL_ERROR);
}

static void on_data_chunk_recv(quilex_session *s, uint8_t flags,
                               int32_t stream_id, const uint8_t *data,
                               size_t len, void *user_data) {
  struct endpoint *e = user_data;
  (void)s;
  (void)flags;
  ++calls[DATA_CHUNK_RECV];
  CHECK(stream_id == 1);
  // A chunk that does not fit in what is left of body is dropped whole, leaving body_len as it
  // was.
  if (len <= sizeof(e->body) - e->body_len) {
    memcpy(e->body + e->body_len, data, len);
    e->body_len += len;
  }
}

// The length is 5 and FIN is set because read_body hands over "hello" and ends the body in the
// same call. on_data_send checks the same values on the sending side.
static void on_data_recv(quilex_session *s, uint8_t flags, int32_t stream_id,
                         int32_t length, void *user_data) {
  (void)s;
  (void)user_data;
  ++calls[DATA_RECV];
  CHECK(stream_id == 1);
  CHECK(length == 5);
  CHECK(flags == QUILEX_FLAG_FIN);
}

static void on_before_control_send(quilex_session *s, int type,
                                   quilex_frame *frame, void *user_data) {
  (void)s;
  (void)user_data;
  ++calls[BEFORE_CONTROL_SEND];
  CHECK(type == frame->common.hd.type);
}

static void on_control_send(quilex_session *s, int type, quilex_frame *frame,
                            void *user_data) {
  (void)s;
  (void)user_data;
  ++calls[CONTROL_SEND];
  CHECK(type == frame->common.hd.type);
}

// The frame refused here is the SYN_REPLY for stream 99 that on_request_recv submits on purpose.
static void on_control_not_send(quilex_session *s, int type,
                                quilex_frame *frame, int error_code,
                                void *user_data) {
  (void)s;
  (void)frame;
  (void)user_data;
  ++calls[CONTROL_NOT_SEND];
  CHECK(type == QUILEX_SYN_REPLY);
  CHECK(error_code == QUILEX_ERR_STREAM_CLOSED);
}

static void on_data_send(quilex_session *s, uint8_t flags, int32_t stream_id,
                         int32_t length, void *user_data) {
  (void)s;
  (void)user_data;
  ++calls[DATA_SEND];
  CHECK(stream_id == 1);
  CHECK(length == 5);
  CHECK(flags == QUILEX_FLAG_FIN);
}

static void on_stream_close(quilex_session *s, int32_t stream_id,
                            uint32_t status_code, void *user_data) {
  (void)s;
  (void)user_data;
  ++calls[STREAM_CLOSE];
  CHECK(stream_id == 1);
  // Both scenarios share this callback: streams that end normally give QUILEX_OK, and the one
  // reset for its window overflow in odd_frames() gives QUILEX_FLOW_CONTROL_ERROR.
  CHECK(status_code == QUILEX_OK || status_code == QUILEX_FLOW_CONTROL_ERROR);
}

static void on_request_recv(quilex_session *s, int32_t stream_id,
                            void *user_data) {
  (void)user_data;
  ++calls[REQUEST_RECV];
  CHECK(stream_id == 1);
  // The NULL data provider means the reply has no body, so the 5 bytes from client to server are
  // the only DATA in the exchange.
  CHECK(quilex_submit_response(s, stream_id, response_nv, NULL) == 0);
  /* A reply for a stream that was never opened is dropped when its turn
   * comes (on_control_not_send_callback). */
  CHECK(quilex_submit_syn_reply(s, QUILEX_FLAG_FIN, 99, response_nv) == 0);
}

// Works with or without a buffer: a NULL proof gets just the size, otherwise the 4 bytes are
// written too. Both paths must return the same size. The host compared here comes from the :host
// entry of request_nv.
static ssize_t get_credential_proof(quilex_session *s,
                                    const quilex_origin *origin,
                                    uint8_t *proof, size_t prooflen,
                                    void *user_data) {
  (void)s;
  (void)user_data;
  ++calls[CREDENTIAL_PROOF];
  CHECK(strcmp(quilex_origin_get_host(origin), "example.org") == 0);
  if (proof) {
    CHECK(prooflen == 4);
    memcpy(proof, "prf!", 4);
  }
  return 4;
}

static ssize_t get_credential_cert_count(quilex_session *s,
                                         const quilex_origin *origin,
                                         void *user_data) {
  (void)s;
  (void)user_data;
  ++calls[CREDENTIAL_CERT_COUNT];
  CHECK(strcmp(quilex_origin_get_scheme(origin), "https") == 0);
  // One certificate, so 0 is the only index get_credential_cert accepts.
  return 1;
}

static ssize_t get_credential_cert(quilex_session *s,
                                   const quilex_origin *origin, size_t idx,
                                   uint8_t *cert, size_t certlen,
                                   void *user_data) {
  (void)s;
  (void)origin;
  (void)user_data;
  ++calls[CREDENTIAL_CERT];
  CHECK(idx == 0);
  // Same convention as the proof: without a buffer only the size, 6, is reported.
  if (cert) {
    CHECK(certlen == 6);
    memcpy(cert, "cert-0", 6);
  }
  return 6;
}

// Reached through short_ping in odd_frames(): the 8 header bytes and the 3 payload bytes arrive as
// separate buffers.
static void on_control_parse_error(quilex_session *s, int type,
                                   const uint8_t *head, size_t headlen,
                                   const uint8_t *payload, size_t payloadlen,
                                   int error_code, void *user_data) {
  (void)s;
  (void)head;
  (void)payload;
  (void)user_data;
  ++calls[CONTROL_PARSE_ERROR];
  CHECK(type == QUILEX_PING);
  CHECK(headlen == 8);
  CHECK(payloadlen == 3);
  CHECK(error_code == QUILEX_ERR_INVALID_FRAME);
}

static void on_unknown_control_recv(quilex_session *s, const uint8_t *head,
                                    size_t headlen, const uint8_t *payload,
                                    size_t payloadlen, void *user_data) {
  (void)s;
  (void)user_data;
  ++calls[UNKNOWN_CONTROL_RECV];
  // head[3] is the low byte of the frame type, 100 in the unknown frame of odd_frames().
  CHECK(headlen == 8 && head[3] == 100);
  CHECK(payloadlen == 2 && payload[0] == 'x' && payload[1] == 'y');
}

static ssize_t read_body(quilex_session *s, int32_t stream_id, uint8_t *buf,
                         size_t length, int *eof, quilex_data_source *source,
                         void *user_data) {
  (void)s;
  (void)stream_id;
  (void)source;
  (void)user_data;
  // The body is never split: it keeps no position between calls, so a buffer under 5 bytes is an
  // error rather than a partial read.
  if (length < 5) return QUILEX_ERR_CALLBACK_FAILURE;
  memcpy(buf, "hello", 5);
  *eof = 1;
  return 5;
}

// Name and value pairs closed by NULL. The credential callbacks compare against the https scheme
// and the example.org host, so a change here has to be made there too.
static const char *request_nv[] = {
    ":method", "POST",  ":path",   "/upload", ":version", "HTTP/1.1",
    ":scheme", "https", ":host",   "example.org", NULL};

static quilex_session_callbacks all_callbacks(void) {
  quilex_session_callbacks cb;
  // Clears the table first, so a slot left out below would be NULL rather than a stray pointer.
  memset(&cb, 0, sizeof(cb));
  cb.send_callback = on_send;
  cb.recv_callback = on_recv;
  cb.on_control_recv_callback = on_control_recv;
  cb.on_invalid_control_recv_callback = on_invalid_control_recv;
  cb.on_data_chunk_recv_callback = on_data_chunk_recv;
  cb.on_data_recv_callback = on_data_recv;
  cb.before_control_send_callback = on_before_control_send;
  cb.on_control_send_callback = on_control_send;
  cb.on_control_not_send_callback = on_control_not_send;
  cb.on_data_send_callback = on_data_send;
  cb.on_stream_close_callback = on_stream_close;
  cb.on_request_recv_callback = on_request_recv;
  cb.get_credential_proof_callback = get_credential_proof;
  cb.get_credential_cert_count_callback = get_credential_cert_count;
  cb.get_credential_cert_callback = get_credential_cert;
  cb.on_control_parse_error_callback = on_control_parse_error;
  cb.on_unknown_control_recv_callback = on_unknown_control_recv;
  return cb;
}

// Static storage starts zeroed, which gives empty buffers and a NULL peer for lone_end, and keeps
// more than 64 KiB per endpoint off the stack.
static struct endpoint client_end, server_end, lone_end;

/* A request with a body, its CREDENTIAL first, and the reply. */
static void exchange(const quilex_session_callbacks *cb) {
  quilex_session *client = NULL, *server = NULL;
  // Linked both ways before any traffic, since on_recv reads through peer.
  client_end.peer = &server_end;
  server_end.peer = &client_end;
  CHECK(quilex_session_client_new(&client, QUILEX_PROTO_SPDY3, cb,
                                  &client_end) == 0);
  CHECK(quilex_session_server_new(&server, QUILEX_PROTO_SPDY3, cb,
                                  &server_end) == 0);
  if (!client || !server) return;
  quilex_data_provider body;
  memset(&body, 0, sizeof(body));
  body.read_callback = read_body;
  CHECK(quilex_submit_request(client, 3, request_nv, &body, NULL) == 0);
  // A fixed number of rounds, so a stalled exchange ends and shows up in the checks instead of
  // hanging. Within a round each send comes before the other side's recv, which can read only what
  // is already in the sender's buffer.
  for (int round = 0; round < 8; ++round) {
    CHECK(quilex_session_send(client) == 0);
    CHECK(quilex_session_recv(server) == 0);
    CHECK(quilex_session_send(server) == 0);
    CHECK(quilex_session_recv(client) == 0);
  }
  CHECK(server_end.body_len == 5 && memcmp(server_end.body, "hello", 5) == 0);
  quilex_session_del(client);
  quilex_session_del(server);
}

/* Frames a peer may send that the session refuses or does not know, fed to
 * a client with one request out. */
static void odd_frames(const quilex_session_callbacks *cb) {
  static const uint8_t unknown[] = {0x80, 3, 0, 100, 0, 0, 0, 2, 'x', 'y'};
  // Type 9 with 8 payload bytes: stream 1 and an increment of 0x7fffffff, which is 2^31-1 by
  // itself, so any window above 0 is pushed over the limit.
  static const uint8_t overflow[] = {0x80, 3, 0, 9,    0,    0,    0,    8,
                                     0,    0, 0, 1,    0x7f, 0xff, 0xff, 0xff};
  static const uint8_t short_ping[] = {0x80, 3, 0, 6, 0, 0, 0, 3, 0, 0, 0};
  quilex_session *client = NULL;
  CHECK(quilex_session_client_new(&client, QUILEX_PROTO_SPDY3, cb,
                                  &lone_end) == 0);
  if (!client) return;
  CHECK(quilex_submit_request(client, 3, request_nv, NULL, NULL) == 0);
  // The request has to go out first: it opens stream 1, which the overflow frame then names.
  CHECK(quilex_session_send(client) == 0);
  // The return value is the number of bytes consumed, and the full size is expected even for
  // frames the session refuses. The PING that fails the session has to stay last.
  CHECK(quilex_session_mem_recv(client, unknown, sizeof(unknown)) ==
        (ssize_t)sizeof(unknown));
  /* Stream 1's window would pass 2^31-1: the stream is reset. */
  CHECK(quilex_session_mem_recv(client, overflow, sizeof(overflow)) ==
        (ssize_t)sizeof(overflow));
  /* A PING of 3 bytes does not parse: the session fails. */
  CHECK(quilex_session_mem_recv(client, short_ping, sizeof(short_ping)) ==
        (ssize_t)sizeof(short_ping));
  quilex_session_del(client);
}

int main(void) {
  const quilex_session_callbacks cb = all_callbacks();
  exchange(&cb);
  odd_frames(&cb);
  for (int i = 0; i < SLOTS; ++i) {
    // A slot the library never called fails the test by name, even if every argument check passed.
    if (calls[i] == 0) {
      fprintf(stderr, "slot %s was never called\n", slot_names[i]);
      ++failures;
    }
  }
  if (failures) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("old header: all %d callback slots reached\n", SLOTS);
  return 0;
}
