// SPDX-License-Identifier: MIT
/* Compiled as C11: proves the public header is C and that a C program can
 * use the library: error messages, NPN selection, the gzip decoder (fed by a
 * plain C zlib stream) and a session that sends a request through C
 * callbacks. */
#include <quilex/quilex.h>

#include <stdio.h>
#include <string.h>
#include <zlib.h>

// Runs the C interface checks in sequence from main and turns the number of failed checks into the
// exit status. Each test function calls the library directly and reports through CHECK, which adds
// to this shared counter and lets the test go on. The session test connects the library to a fixed
// memory buffer through C callbacks, then inspects the bytes that a client request left there.
static int failures = 0;

// The do/while wrapper makes the macro a single statement, so it can stand in an unbraced if. It
// does not leave the function, so code that depends on a checked result needs its own guard.
#define CHECK(cond)                                                     \
  do {                                                                  \
    if (!(cond)) {                                                      \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
              #cond);                                                   \
      ++failures;                                                       \
    }                                                                   \
  } while (0)

static void test_version(void) {
  CHECK(strcmp(quilex_version(), QUILEX_VERSION) == 0);
}

static void test_strerror(void) {
  CHECK(strcmp(quilex_strerror(0), "Success") == 0);
  CHECK(strcmp(quilex_strerror(QUILEX_ERR_INVALID_ARGUMENT),
               "Invalid argument") == 0);
  CHECK(strcmp(quilex_strerror(QUILEX_ERR_NO_MEMORY), "Out of memory") == 0);
  // QUILEX_ERR_FATAL is a threshold rather than an error with its own message; fatal codes compare
  // below it.
  CHECK(strcmp(quilex_strerror(QUILEX_ERR_FATAL), "Unknown error code") == 0);
  CHECK(QUILEX_ERR_CALLBACK_FAILURE < QUILEX_ERR_FATAL);
}

static void test_npn(void) {
  // Each name is preceded by its length in one byte. The final NUL of the C string is not part of
  // the list, hence sizeof(offer) - 1 in the call.
  static const unsigned char offer[] = "\x08http/1.1\x06spdy/2\x08spdy/3.1";
  unsigned char *out = NULL;
  unsigned char outlen = 0;
  size_t n = 0;
  const quilex_npn_proto *list = quilex_npn_get_proto_list(&n);
  CHECK(n == 3);
  CHECK(list[0].version == QUILEX_PROTO_SPDY3_1);

  int version = quilex_select_next_protocol(&out, &outlen, offer,
                                            (unsigned int)(sizeof(offer) - 1));
  // The highest version wins although spdy/2 stands earlier in the offer, which matches its place
  // at the head of the library's list.
  CHECK(version == QUILEX_PROTO_SPDY3_1);
  CHECK(outlen == 8 && memcmp(out, "spdy/3.1", 8) == 0);
  CHECK(quilex_npn_get_version(out, outlen) == QUILEX_PROTO_SPDY3_1);
}

static void test_gzip(void) {
  static const char body[] = "a gzip-coded body, decoded from C";
  unsigned char gz[256];
  unsigned char plain[sizeof(body)];
  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of the zlib
  // ones.
  CHECK(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                     Z_DEFAULT_STRATEGY) == Z_OK);
  zs.next_in = (Bytef *)body;
  // The terminating NUL is compressed too, so the decoded size must equal sizeof(body), which is
  // exactly what plain can hold.
  zs.avail_in = sizeof(body);
  zs.next_out = gz;
  zs.avail_out = sizeof(gz);
  CHECK(deflate(&zs, Z_FINISH) == Z_STREAM_END);
  size_t gzlen = zs.total_out;
  deflateEnd(&zs);

  quilex_gzip *inflater = NULL;
  CHECK(quilex_gzip_inflate_new(&inflater) == 0);
  if (inflater == NULL) return;
  // Both lengths are in-out values: room and input size before the call, bytes produced and
  // consumed after it. They must be set again before each call.
  size_t outlen = sizeof(plain);
  size_t inlen = gzlen;
  CHECK(quilex_gzip_inflate(inflater, plain, &outlen, gz, &inlen) == 0);
  CHECK(inlen == gzlen);
  CHECK(outlen == sizeof(body) && memcmp(plain, body, sizeof(body)) == 0);
  CHECK(quilex_gzip_inflate_finished(inflater) == 1);
  inlen = 0;
  outlen = sizeof(plain);
  // Once the stream has finished, a further call is an error even with no input.
  CHECK(quilex_gzip_inflate(inflater, plain, &outlen, gz, &inlen) ==
        QUILEX_ERR_GZIP);
  quilex_gzip_inflate_del(inflater);
  quilex_gzip_inflate_del(NULL);
}

/* Collects what the session sends. */
struct wire {
  uint8_t bytes[4096];
  size_t len;
  // Counts SYN_STREAM frames for stream 1 only, the first stream a client opens; other control
  // frames leave it unchanged.
  int control_sent;
};

// Accepts as much as still fits and returns that count, so len never exceeds the array. With 4000
// bytes stored, an offer of 200 is cut to 96; a full buffer reports QUILEX_ERR_WOULD_BLOCK.
static ssize_t send_to_wire(quilex_session *session, const uint8_t *data,
                            size_t length, int flags, void *user_data) {
  struct wire *w = (struct wire *)user_data;
  (void)session;
  (void)flags;
  if (length > sizeof(w->bytes) - w->len) {
    length = sizeof(w->bytes) - w->len;
  }
  if (length == 0) {
    return QUILEX_ERR_WOULD_BLOCK;
  }
  memcpy(w->bytes + w->len, data, length);
  w->len += length;
  return (ssize_t)length;
}

static void count_control_sent(quilex_session *session, int type,
                               quilex_frame *frame, void *user_data) {
  struct wire *w = (struct wire *)user_data;
  (void)session;
  if (type == QUILEX_SYN_STREAM && frame->syn_stream.stream_id == 1) {
    ++w->control_sent;
  }
}

static void test_session(void) {
  static const uint16_t versions[] = {QUILEX_PROTO_SPDY2, QUILEX_PROTO_SPDY3,
                                      QUILEX_PROTO_SPDY3_1};
  const char *nv[] = {":method", "GET",     ":path",   "/",
                      ":scheme", "https",   ":version", "HTTP/1.1",
                      ":host",   "example.org", NULL};
  quilex_session_callbacks callbacks;
  size_t i;
  // Clears the callbacks that are not set below, which would otherwise hold stack garbage.
  memset(&callbacks, 0, sizeof(callbacks));
  callbacks.send_callback = send_to_wire;
  callbacks.on_control_send_callback = count_control_sent;

  for (i = 0; i < sizeof(versions) / sizeof(versions[0]); ++i) {
    struct wire w;
    quilex_session *client = NULL;
    quilex_session *server = NULL;
    memset(&w, 0, sizeof(w));
    // Both sessions share w, but only the client is told to send, so the bytes checked below are
    // the client's.
    CHECK(quilex_session_client_new(&client, versions[i], &callbacks, &w) ==
          0);
    CHECK(quilex_session_server_new(&server, versions[i], &callbacks, &w) ==
          0);
    if (client == NULL || server == NULL) {
      // One of the two may exist when the other failed; deleting NULL is allowed, so both calls
      // can be made unconditionally.
      quilex_session_del(client);
      quilex_session_del(server);
      continue;
    }
    CHECK(quilex_session_want_read(client) == 1);
    CHECK(quilex_submit_request(client, 0, nv, NULL, NULL) == 0);
    CHECK(quilex_session_want_write(client) == 1);
    CHECK(quilex_session_send(client) == 0);
    CHECK(w.control_sent == 1);
    /* A SYN_STREAM control frame: control bit, framing version, type 1. */
    CHECK(w.len > 18);
    CHECK(w.bytes[0] == 0x80);
    // SPDY/3.1 carries 3 in the frame's version field, so only SPDY/2 differs here.
    CHECK(w.bytes[1] == (versions[i] == QUILEX_PROTO_SPDY2 ? 2 : 3));
    CHECK(w.bytes[2] == 0 && w.bytes[3] == QUILEX_SYN_STREAM);
    quilex_session_del(client);
    quilex_session_del(server);
  }

  {
    quilex_session *session = NULL;
    CHECK(quilex_session_client_new(&session, 5, &callbacks, NULL) ==
          QUILEX_ERR_UNSUPPORTED_VERSION);
  }
  quilex_session_del(NULL);
}

int main(void) {
  test_version();
  test_strerror();
  test_npn();
  test_gzip();
  test_session();
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("c api ok\n");
  return 0;
}
