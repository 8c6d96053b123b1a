// SPDX-License-Identifier: MIT
/*
 * client.c: fetch one URL path over SPDY on plain TCP, with a poll() loop.
 *
 *   client HOST PORT PATH [spdy/2|spdy/3|spdy/3.1]
 *
 * Prints the response body on stdout and the status (and any pushed
 * resources) on stderr; exits 0 for a 2xx status.  Try it against
 *   quilex-server --no-tls --port 8080 DIR
 *
 * The shape of every quilex program: make a session with a callbacks
 * table, submit, then loop: poll the socket for what the session wants
 * (input, output), feed it what arrives, let it write what it has.  Stop
 * when what we came for is done; here, when the request's stream closes.
 */
#define _POSIX_C_SOURCE 200809L /* getaddrinfo, poll, ... under -std=c11 */
#include <quilex/quilex.h>

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* What the callbacks share: the session's user_data. */
struct client {
  int fd;
  int32_t stream_id; /* our request's stream, known once it is sent */
  int status;        /* the response status, 0 until the reply came */
  int open_pushes;   /* pushed streams not finished yet */
  int done;          /* the request's stream has closed */
};

/* The session hands us bytes to write; a non-blocking socket may take only
 * part of them, or none (then say so: the session keeps the rest). */
static ssize_t on_send(quilex_session *session, const uint8_t *data,
                       size_t length, int flags, void *user_data) {
  struct client *c = user_data;
  (void)session;
  (void)flags;
  ssize_t n = send(c->fd, data, length, MSG_NOSIGNAL);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    return QUILEX_ERR_WOULD_BLOCK;
  }
  return QUILEX_ERR_CALLBACK_FAILURE; /* the connection is gone */
}

/* The request's SYN_STREAM is about to go: now it has its stream ID. */
static void before_control_send(quilex_session *session, int type,
                                quilex_frame *frame, void *user_data) {
  struct client *c = user_data;
  (void)session;
  if (type == QUILEX_SYN_STREAM && c->stream_id == 0) {
    c->stream_id = frame->syn_stream.stream_id;
  }
}

/* Looks a header up in a received header array. */
static const char *find_header(char **nv, const char *name) {
  for (size_t i = 0; nv != NULL && nv[i] != NULL; i += 2) {
    if (strcmp(nv[i], name) == 0) return nv[i + 1];
  }
  return NULL;
}

static void on_control_recv(quilex_session *session, int type,
                            quilex_frame *frame, void *user_data) {
  struct client *c = user_data;
  (void)session;
  if (type == QUILEX_SYN_REPLY && frame->syn_reply.stream_id == c->stream_id) {
    /* ":status" on every version; its value is "200" or "200 OK". */
    const char *status = find_header(frame->syn_reply.nv, ":status");
    c->status = status != NULL ? atoi(status) : 0;
    fprintf(stderr, "status: %s\n", status != NULL ? status : "(none)");
  } else if (type == QUILEX_SYN_STREAM) {
    /* A server push: a stream the server opened for our request.  Its
     * headers come in the SYN_STREAM; we only report it and drop its body. */
    const char *path = find_header(frame->syn_stream.nv, ":path");
    fprintf(stderr, "pushed: %s\n", path != NULL ? path : "?");
    ++c->open_pushes;
  }
}

/* A piece of some stream's body: ours goes to stdout. */
static void on_data_chunk_recv(quilex_session *session, uint8_t flags,
                               int32_t stream_id, const uint8_t *data,
                               size_t len, void *user_data) {
  struct client *c = user_data;
  (void)session;
  (void)flags;
  if (stream_id == c->stream_id) fwrite(data, 1, len, stdout);
}

/* A stream is finished (status_code 0) or was reset (an RST_STREAM code). */
static void on_stream_close(quilex_session *session, int32_t stream_id,
                            uint32_t status_code, void *user_data) {
  struct client *c = user_data;
  (void)session;
  if (stream_id == c->stream_id) {
    if (status_code != QUILEX_OK) {
      fprintf(stderr, "stream reset, status code %u\n", status_code);
    }
    c->done = 1;
  } else if (c->open_pushes > 0) {
    --c->open_pushes;
  }
}

static int connect_to(const char *host, const char *port) {
  struct addrinfo hints = {0}, *res;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, port, &hints, &res) != 0) return -1;
  int fd = -1;
  for (struct addrinfo *ai = res; ai != NULL && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  /* Non-blocking from here on: the poll() loop decides when to act. */
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

static uint16_t version_of(const char *name) {
  if (strcmp(name, "spdy/2") == 0) return QUILEX_PROTO_SPDY2;
  if (strcmp(name, "spdy/3") == 0) return QUILEX_PROTO_SPDY3;
  if (strcmp(name, "spdy/3.1") == 0) return QUILEX_PROTO_SPDY3_1;
  return 0;
}

/* The loop: until our stream (and what was pushed for it) is done, or the
 * session wants nothing more, or something fails.  0 on success. */
static int run(quilex_session *session, struct client *c) {
  uint8_t buf[16384];
  for (;;) {
    /* Write what may go now; only fatal errors come back. */
    int rv = quilex_session_send(session);
    if (rv != 0) {
      fprintf(stderr, "send: %s\n", quilex_strerror(rv));
      return -1;
    }
    if (c->done && c->open_pushes == 0) return 0;
    int want_read = quilex_session_want_read(session);
    int want_write = quilex_session_want_write(session);
    if (!want_read && !want_write) {
      fprintf(stderr, "the session ended before the response did\n");
      return -1;
    }
    struct pollfd pfd = {c->fd, (short)((want_read ? POLLIN : 0) |
                                        (want_write ? POLLOUT : 0)), 0};
    if (poll(&pfd, 1, 30 * 1000) <= 0) {
      fprintf(stderr, "timed out\n");
      return -1;
    }
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(c->fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        fprintf(stderr, "connection closed by the server\n");
        return -1;
      }
      /* The session parses every frame and runs the callbacks above. */
      if (n > 0 && quilex_session_mem_recv(session, buf, (size_t)n) < 0) {
        return -1;
      }
    }
  }
}

int main(int argc, char **argv) {
  if (argc < 4 || argc > 5) {
    fprintf(stderr, "usage: client HOST PORT PATH [spdy/2|spdy/3|spdy/3.1]\n");
    return 2;
  }
  uint16_t version = version_of(argc == 5 ? argv[4] : "spdy/3.1");
  if (version == 0) {
    fprintf(stderr, "unknown protocol %s\n", argv[4]);
    return 2;
  }
  struct client c = {0};
  c.fd = connect_to(argv[1], argv[2]);
  if (c.fd < 0) {
    fprintf(stderr, "cannot connect to %s:%s\n", argv[1], argv[2]);
    return 1;
  }

  quilex_session_callbacks callbacks = {0}; /* unset slots stay NULL */
  callbacks.send_callback = on_send;
  callbacks.before_control_send_callback = before_control_send;
  callbacks.on_control_recv_callback = on_control_recv;
  callbacks.on_data_chunk_recv_callback = on_data_chunk_recv;
  callbacks.on_stream_close_callback = on_stream_close;
  quilex_session *session;
  if (quilex_session_client_new_sized(&session, version, &callbacks,
                                      sizeof callbacks, &c) != 0) {
    close(c.fd);
    return 1;
  }

  /* SPDY/3 names on every version; a SPDY/2 session renames them. */
  char authority[300];
  snprintf(authority, sizeof authority, "%s:%s", argv[1], argv[2]);
  const char *nv[] = {":method", "GET",  ":path",   argv[3],
                      ":version", "HTTP/1.1", ":scheme", "http",
                      ":host", authority, "user-agent", "quilex-example",
                      NULL};
  int rv = quilex_submit_request(session, 3, nv, NULL, NULL);
  if (rv == 0) rv = run(session, &c);

  /* Done: tell the server, then go.  (Best effort: the socket may be
   * full, and we do not wait.) */
  quilex_submit_goaway(session, QUILEX_GOAWAY_OK);
  quilex_session_send(session);
  quilex_session_del(session);
  close(c.fd);
  return rv == 0 && c.status >= 200 && c.status < 300 ? 0 : 1;
}
