// SPDX-License-Identifier: MIT
/*
 * push.c: a SPDY/3.1 server on plain TCP that pushes a page's style sheet
 * along with the page.
 *
 *   push PORT_FILE
 *
 * Like server.c (read that first): listens on 127.0.0.1, writes the port to
 * PORT_FILE, serves connections one after the other.  A GET of "/" is
 * answered with a page, and "/style.css" is pushed with it, so the client
 * has the style sheet before it knows it needs it.  Try it with
 *   client 127.0.0.1 PORT /
 * which reports "pushed: /style.css".
 *
 * A push is a SYN_STREAM from the server, unidirectional and associated
 * with the request's stream, that carries the pushed response's headers
 * (":status", ":version") and its URL (":scheme", ":host", ":path").  It
 * must leave while the request's stream is still open, so it is queued
 * before the response, at the same priority.  Its stream ID is assigned
 * when it is written; its body is queued from before_control_send, where
 * the ID is known.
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
  char host[256];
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
    } else if (strcmp(nv[i], ":host") == 0) {
      snprintf(r->host, sizeof r->host, "%s", nv[i + 1]);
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

static const char kPage[] =
    "<!doctype html><link rel=stylesheet href=/style.css><h1>pushed</h1>\n";
static const char kStyle[] = "h1 { color: #246; }\n";

/* Queues the push of /style.css for the request on stream_id. */
static int push_style(quilex_session *session, struct conn *c,
                      int32_t stream_id, const struct request *page) {
  struct request *r = calloc(1, sizeof *r);
  if (r == NULL) return QUILEX_ERR_NO_MEMORY;
  snprintf(r->path, sizeof r->path, "/style.css");
  r->body = kStyle;
  r->length = strlen(kStyle);
  const char *nv[] = {":status", "200 OK", ":version", "HTTP/1.1",
                      ":scheme", "http", ":host", page->host,
                      ":path", r->path, "content-type", "text/css", NULL};
  /* The request's priority, so the push leaves before the response. */
  int rv = quilex_submit_syn_stream(session, QUILEX_FLAG_UNIDIRECTIONAL,
                                    stream_id, 3, nv, r);
  if (rv != 0) {
    free(r);
    return rv;
  }
  r->next = c->requests;
  c->requests = r;
  return 0;
}

/* The pushed stream has its ID now, and is open: queue its body. */
static void before_control_send(quilex_session *session, int type,
                                quilex_frame *frame, void *user_data) {
  (void)user_data;
  if (type != QUILEX_SYN_STREAM || frame->syn_stream.assoc_stream_id == 0) {
    return;
  }
  int32_t id = frame->syn_stream.stream_id;
  struct request *r = quilex_session_get_stream_user_data(session, id);
  quilex_data_provider body = {{.ptr = r}, read_body};
  if (quilex_submit_data(session, id, QUILEX_FLAG_FIN, &body) != 0) {
    quilex_submit_rst_stream(session, id, QUILEX_INTERNAL_ERROR);
  }
}

/* The request is complete: push the style sheet, then answer. */
static void on_request_recv(quilex_session *session, int32_t stream_id,
                            void *user_data) {
  struct conn *c = user_data;
  struct request *r = quilex_session_get_stream_user_data(session, stream_id);
  if (r == NULL) return;
  int found = strcmp(r->path, "/") == 0;
  if (found && push_style(session, c, stream_id, r) != 0) {
    quilex_submit_rst_stream(session, stream_id, QUILEX_INTERNAL_ERROR);
    return;
  }
  r->body = found ? kPage : "not found\n";
  r->length = strlen(r->body);
  const char *nv[] = {":status", found ? "200 OK" : "404 Not Found",
                      ":version", "HTTP/1.1",
                      "content-type", found ? "text/html" : "text/plain",
                      NULL};
  quilex_data_provider body = {{.ptr = r}, read_body};
  if (quilex_submit_response(session, stream_id, nv, &body) != 0) {
    quilex_submit_rst_stream(session, stream_id, QUILEX_INTERNAL_ERROR);
  }
  printf("%s %s%s\n", found ? "200" : "404", r->path,
         found ? " (pushed /style.css)" : "");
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
  callbacks.before_control_send_callback = before_control_send;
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
  if (argc != 2) {
    fprintf(stderr, "usage: push PORT_FILE\n");
    return 2;
  }
  const uint16_t version = QUILEX_PROTO_SPDY3_1;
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
