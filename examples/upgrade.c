// SPDX-License-Identifier: MIT
/*
 * upgrade.c: a SPDY server reached through an HTTP/1.1 upgrade, the way
 * container tooling (kubectl exec and port-forward) starts its sessions.
 *
 *   upgrade PORT_FILE
 *
 * Listens on a free loopback port (written to PORT_FILE), takes one
 * connection, reads its HTTP/1.1 request head, answers
 * "101 Switching Protocols" when it asked for "Upgrade: SPDY/3.1", and from
 * then on speaks SPDY on the same socket.  Every stream the client opens is
 * answered at once (such clients wait for the SYN_REPLY before they write)
 * and echoed: what the client sends on it comes back on it once the client
 * has ended its side.
 *
 * The recipe:
 *  1. Read the request head up to the empty line.  Bytes that arrived with
 *     it, after the empty line, are the first SPDY bytes: keep them.
 *  2. Write the 101 response.
 *  3. Create the server session, then hand it the kept bytes with
 *     quilex_session_mem_recv() before reading the socket again.
 *  4. Drive the session as any other.
 * Such clients (the Go SPDY stream library) say SPDY/3.1 in the upgrade
 * but frame as SPDY/3 without a connection window, and keep no flow
 * control: a SPDY/3 session with QUILEX_OPT_UNLIMITED_PEER_WINDOW, and
 * QUILEX_OPT_MANUAL_WINDOW_UPDATE so that it sends no WINDOW_UPDATE they
 * would only drop.  Their SYN_STREAMs carry no :method or :path, only their
 * own headers.
 */
#define _POSIX_C_SOURCE 200809L
#include <quilex/quilex.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#define MAX_STREAMS 64
#define MAX_HEAD 16384

/* One stream's bytes, echoed once the client has sent them all. */
struct echo {
  int32_t id; /* 0: free slot */
  uint8_t *data;
  size_t len, sent;
  int fin;      /* the client has ended its side */
  int deferred; /* our DATA waits for that */
};

struct server {
  int fd;
  struct echo streams[MAX_STREAMS];
};

static struct echo *find(struct server *s, int32_t id) {
  for (int i = 0; i < MAX_STREAMS; ++i) {
    if (s->streams[i].id == id) return &s->streams[i];
  }
  return NULL;
}

static ssize_t on_send(quilex_session *session, const uint8_t *data, size_t len,
                       int flags, void *user_data) {
  (void)session;
  (void)flags;
  struct server *s = user_data;
  ssize_t n = write(s->fd, data, len); /* a blocking socket: all or an error */
  return n < 0 ? QUILEX_ERR_CALLBACK_FAILURE : n;
}

static ssize_t read_echo(quilex_session *session, int32_t id, uint8_t *buf,
                         size_t len, int *eof, quilex_data_source *source,
                         void *user_data) {
  (void)session;
  (void)source;
  struct echo *e = find(user_data, id);
  if (e == NULL) return QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE;
  if (!e->fin) {
    e->deferred = 1; /* resumed by on_data */
    return QUILEX_ERR_DEFERRED;
  }
  size_t n = e->len - e->sent < len ? e->len - e->sent : len;
  memcpy(buf, e->data + e->sent, n);
  e->sent += n;
  if (e->sent == e->len) *eof = 1;
  return (ssize_t)n;
}

static void on_control(quilex_session *session, int type, quilex_frame *frame,
                       void *user_data) {
  struct server *s = user_data;
  if (type != QUILEX_SYN_STREAM) return;
  /* No :method, no :path: a stream is whatever its own headers say. */
  struct echo *e = find(s, 0);
  if (e == NULL) {
    quilex_submit_rst_stream(session, frame->syn_stream.stream_id, QUILEX_REFUSED_STREAM);
    return;
  }
  e->id = frame->syn_stream.stream_id;
  const char *nv[] = {NULL};
  quilex_data_provider prd;
  memset(&prd, 0, sizeof prd);
  prd.read_callback = read_echo;
  quilex_submit_response(session, e->id, nv, &prd);
}

static void on_chunk(quilex_session *session, uint8_t flags, int32_t id,
                     const uint8_t *data, size_t len, void *user_data) {
  (void)session;
  (void)flags;
  struct echo *e = find(user_data, id);
  if (e == NULL || len == 0) return;
  uint8_t *grown = realloc(e->data, e->len + len);
  if (grown == NULL) return;
  memcpy(grown + e->len, data, len);
  e->data = grown;
  e->len += len;
}

static void on_data(quilex_session *session, uint8_t flags, int32_t id,
                    int32_t length, void *user_data) {
  (void)length;
  struct echo *e = find(user_data, id);
  if (!(flags & QUILEX_FLAG_FIN) || e == NULL) return;
  /* The client has said everything: send it all back. */
  e->fin = 1;
  if (e->deferred) {
    e->deferred = 0;
    quilex_session_resume_data(session, id);
  }
}

static void on_close(quilex_session *session, int32_t id, uint32_t status,
                     void *user_data) {
  (void)session;
  (void)status;
  struct echo *e = find(user_data, id);
  if (e == NULL) return;
  free(e->data);
  memset(e, 0, sizeof *e);
}

/* Reads up to the end of the request head.  Returns the head's length in
 * buf (with the empty line), *got the bytes read in all; -1 on failure. */
static long read_head(int fd, char *buf, size_t size, size_t *got) {
  *got = 0;
  while (*got < size - 1) {
    ssize_t n = read(fd, buf + *got, size - 1 - *got);
    if (n <= 0) return -1;
    *got += (size_t)n;
    buf[*got] = '\0';
    char *end = strstr(buf, "\r\n\r\n");
    if (end != NULL) return (long)(end + 4 - buf);
  }
  return -1;
}

/* Whether the head has "Upgrade: SPDY/3.1" (names and value compared
 * without case). */
static int asks_for_spdy(const char *head) {
  for (const char *line = strstr(head, "\r\n"); line != NULL; line = strstr(line + 2, "\r\n")) {
    const char *p = line + 2;
    if (strncasecmp(p, "upgrade:", 8) != 0) continue;
    p += 8;
    while (*p == ' ' || *p == '\t') ++p;
    return strncasecmp(p, "spdy/3.1", 8) == 0 && (p[8] == '\r' || p[8] == ' ');
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s PORT_FILE\n", argv[0]);
    return 2;
  }
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t slen = sizeof sin;
  if (lfd < 0 || bind(lfd, (struct sockaddr *)&sin, sizeof sin) != 0 || listen(lfd, 1) != 0 ||
      getsockname(lfd, (struct sockaddr *)&sin, &slen) != 0) {
    perror("listen");
    return 1;
  }
  FILE *pf = fopen(argv[1], "w");
  if (pf == NULL) return 1;
  fprintf(pf, "%d\n", ntohs(sin.sin_port));
  fclose(pf);

  struct server s;
  memset(&s, 0, sizeof s);
  s.fd = accept(lfd, NULL, NULL);
  close(lfd);
  if (s.fd < 0) return 1;

  /* 1. The request head; what follows it is SPDY already. */
  static char buf[MAX_HEAD];
  size_t got = 0;
  long head = read_head(s.fd, buf, sizeof buf, &got);
  if (head < 0 || !asks_for_spdy(buf)) {
    const char *no = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!write(s.fd, no, strlen(no));
    close(s.fd);
    return 1;
  }
  /* 2. The answer. */
  const char *yes = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                    "Upgrade: SPDY/3.1\r\n\r\n";
  if (write(s.fd, yes, strlen(yes)) != (ssize_t)strlen(yes)) return 1;

  /* 3. The session, fed the bytes that came with the head. */
  quilex_session_callbacks cb;
  memset(&cb, 0, sizeof cb);
  cb.send_callback = on_send;
  cb.on_control_recv_callback = on_control;
  cb.on_data_chunk_recv_callback = on_chunk;
  cb.on_data_recv_callback = on_data;
  cb.on_stream_close_callback = on_close;
  quilex_session *session;
  if (quilex_session_server_new_sized(&session, QUILEX_PROTO_SPDY3, &cb,
                                      sizeof cb, &s) != 0) return 1;
  int on = 1;
  quilex_session_set_option(session, QUILEX_OPT_UNLIMITED_PEER_WINDOW, &on, sizeof on);
  quilex_session_set_option(session, QUILEX_OPT_MANUAL_WINDOW_UPDATE, &on, sizeof on);
  int rv = 0;
  if ((size_t)head < got) {
    ssize_t r = quilex_session_mem_recv(session, (const uint8_t *)buf + head, got - (size_t)head);
    if (r < 0) rv = (int)r;
  }

  /* 4. The usual loop, until the client closes. */
  while (rv == 0 && (quilex_session_want_read(session) || quilex_session_want_write(session))) {
    if ((rv = quilex_session_send(session)) != 0) break;
    uint8_t in[16384];
    ssize_t n = read(s.fd, in, sizeof in);
    if (n <= 0) break;
    ssize_t r = quilex_session_mem_recv(session, in, (size_t)n);
    if (r < 0) rv = (int)r;
  }
  quilex_session_del(session);
  for (int i = 0; i < MAX_STREAMS; ++i) free(s.streams[i].data);
  close(s.fd);
  if (rv != 0) fprintf(stderr, "upgrade: %s\n", quilex_strerror(rv));
  return rv != 0;
}
