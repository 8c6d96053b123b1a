// SPDX-License-Identifier: MIT
/*
 * server.c: a SPDY server on plain TCP that answers every GET from memory.
 *
 *   server PORT_FILE [spdy/2|spdy/3|spdy/3.1]
 *
 * Listens on 127.0.0.1 on a free port, writes the port to PORT_FILE ("-"
 * for stdout), and serves connections one after the other until killed.
 * "/" gets a greeting, any other path 404.  Try it with
 *   quilex-get --no-tls http://127.0.0.1:PORT/
 *
 * A server session works like a client's turned around: the peer's
 * SYN_STREAM opens a stream (on_control_recv_callback), on_request_recv
 * says the request is complete, and quilex_submit_response() answers it
 * with headers and a body that a data provider produces as the session
 * asks for it.
 */
#define _POSIX_C_SOURCE 200809L /* getaddrinfo, poll, ... under -std=c11 */
#include <quilex/quilex.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Per stream, kept as the stream's user data and freed when it closes. */
struct request {
  char path[256];
  const char *body; /* the response body (static text) */
  size_t length, sent;
  struct request *next; /* in the connection's list */
};

/* Per connection: the session's user_data.  The list holds the requests
 * still open, since quilex_session_del() frees streams without callbacks. */
struct conn {
  int fd;
  struct request *requests;
};

static ssize_t on_send(quilex_session *session, const uint8_t *data,
                       size_t length, int flags, void *user_data) {
  struct conn *c = user_data;
  (void)session;
  (void)flags;
  ssize_t n = send(c->fd, data, length, MSG_NOSIGNAL);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    return QUILEX_ERR_WOULD_BLOCK;
  }
  return QUILEX_ERR_CALLBACK_FAILURE;
}

/* A new stream: remember its path until the request is complete. */
static void on_control_recv(quilex_session *session, int type,
                            quilex_frame *frame, void *user_data) {
  struct conn *c = user_data;
  if (type != QUILEX_SYN_STREAM) return;
  struct request *r = calloc(1, sizeof *r);
  if (r == NULL) {
    quilex_submit_rst_stream(session, frame->syn_stream.stream_id,
                             QUILEX_INTERNAL_ERROR);
    return;
  }
  r->next = c->requests;
  c->requests = r;
  char **nv = frame->syn_stream.nv;
  for (size_t i = 0; nv[i] != NULL; i += 2) {
    if (strcmp(nv[i], ":path") == 0) {
      snprintf(r->path, sizeof r->path, "%s", nv[i + 1]);
    }
  }
  quilex_session_set_stream_user_data(session, frame->syn_stream.stream_id, r);
}

/* Produces the body: called by quilex_session_send() whenever the stream
 * may send, with room for at most length bytes. */
static ssize_t read_body(quilex_session *session, int32_t stream_id,
                         uint8_t *buf, size_t length, int *eof,
                         quilex_data_source *source, void *user_data) {
  struct request *r = source->ptr;
  (void)session;
  (void)stream_id;
  (void)user_data;
  size_t n = r->length - r->sent;
  if (n > length) n = length;
  memcpy(buf, r->body + r->sent, n);
  r->sent += n;
  if (r->sent == r->length) *eof = 1;
  return (ssize_t)n;
}

/* The request is complete (headers, and a body if it had one): answer. */
static void on_request_recv(quilex_session *session, int32_t stream_id,
                            void *user_data) {
  (void)user_data;
  struct request *r = quilex_session_get_stream_user_data(session, stream_id);
  if (r == NULL) return;
  int found = strcmp(r->path, "/") == 0;
  r->body = found ? "hello from the quilex example server\n" : "not found\n";
  r->length = strlen(r->body);
  char length[32];
  snprintf(length, sizeof length, "%zu", r->length);
  /* A response needs ":status" and ":version" on every version. */
  const char *nv[] = {":status", found ? "200 OK" : "404 Not Found",
                      ":version", "HTTP/1.1",
                      "content-type", "text/plain",
                      "content-length", length, NULL};
  quilex_data_provider body = {{.ptr = r}, read_body};
  if (quilex_submit_response(session, stream_id, nv, &body) != 0) {
    quilex_submit_rst_stream(session, stream_id, QUILEX_INTERNAL_ERROR);
  }
  printf("%s %s\n", found ? "200" : "404", r->path);
  fflush(stdout);
}

/* Called while the stream can still be found: free what we hung on it. */
static void on_stream_close(quilex_session *session, int32_t stream_id,
                            uint32_t status_code, void *user_data) {
  struct conn *c = user_data;
  struct request *r = quilex_session_get_stream_user_data(session, stream_id);
  (void)status_code;
  for (struct request **p = &c->requests; *p != NULL; p = &(*p)->next) {
    if (*p == r) {
      *p = r->next;
      free(r);
      break;
    }
  }
}

/* One connection, from its first byte until the client leaves. */
static void serve(int fd, uint16_t version) {
  struct conn c = {fd, NULL};
  quilex_session_callbacks callbacks = {0};
  callbacks.send_callback = on_send;
  callbacks.on_control_recv_callback = on_control_recv;
  callbacks.on_request_recv_callback = on_request_recv;
  callbacks.on_stream_close_callback = on_stream_close;
  quilex_session *session;
  if (quilex_session_server_new_sized(&session, version, &callbacks,
                                      sizeof callbacks, &c) != 0) {
    return;
  }
  uint8_t buf[16384];
  for (;;) {
    if (quilex_session_send(session) != 0) break; /* fatal only */
    int want_read = quilex_session_want_read(session);
    int want_write = quilex_session_want_write(session);
    if (!want_read && !want_write) break; /* after a GOAWAY, once idle */
    struct pollfd pfd = {fd, (short)((want_read ? POLLIN : 0) |
                                     (want_write ? POLLOUT : 0)), 0};
    if (poll(&pfd, 1, 60 * 1000) <= 0) break; /* idle for a minute */
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      if (n > 0 && quilex_session_mem_recv(session, buf, (size_t)n) < 0) {
        break;
      }
    }
  }
  quilex_session_del(session);
  while (c.requests != NULL) { /* streams still open at the end */
    struct request *next = c.requests->next;
    free(c.requests);
    c.requests = next;
  }
}

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: server PORT_FILE [spdy/2|spdy/3|spdy/3.1]\n");
    return 2;
  }
  const char *proto = argc == 3 ? argv[2] : "spdy/3.1";
  uint16_t version = strcmp(proto, "spdy/2") == 0   ? QUILEX_PROTO_SPDY2
                     : strcmp(proto, "spdy/3") == 0 ? QUILEX_PROTO_SPDY3
                     : strcmp(proto, "spdy/3.1") == 0 ? QUILEX_PROTO_SPDY3_1
                                                      : 0;
  if (version == 0) {
    fprintf(stderr, "unknown protocol %s\n", proto);
    return 2;
  }
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {0};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t addrlen = sizeof addr;
  if (lfd < 0 || bind(lfd, (struct sockaddr *)&addr, sizeof addr) != 0 ||
      listen(lfd, 16) != 0 ||
      getsockname(lfd, (struct sockaddr *)&addr, &addrlen) != 0) {
    perror("listen");
    return 1;
  }
  /* The port, once we listen: whoever reads it may connect at once. */
  if (strcmp(argv[1], "-") == 0) {
    printf("%u\n", ntohs(addr.sin_port));
  } else {
    FILE *pf = fopen(argv[1], "w");
    if (pf == NULL || fprintf(pf, "%u\n", ntohs(addr.sin_port)) < 0 ||
        fclose(pf) != 0) {
      perror(argv[1]);
      return 1;
    }
  }
  fflush(stdout);
  for (;;) {
    int fd = accept(lfd, NULL, NULL);
    if (fd < 0) continue;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    serve(fd, version);
    close(fd);
  }
}
