// SPDX-License-Identifier: MIT
// A scripted SPDY server for quilex-get's end-to-end tests: plain TCP, one
// connection at a time, each answered according to a mode.
//
//   test_peer PORT_FILE VERSION MODE [N]
//
//   reset        every request is answered RST_STREAM INTERNAL_ERROR
//   huge         every reply carries a header block that inflates past the
//                client's 16 MiB limit (the client resets the stream)
//   goaway N     first connection: once N requests have arrived, a GOAWAY
//                whose last-good stream ID is the first request's, then
//                that request alone is answered; later connections answer
//                every request
//   bulk         reads nothing for the first second (so the client's first
//                PING takes that long to answer), then answers every
//                request with a 4 MiB body
//   goaway-all N as goaway, on every connection (each waiting for the
//                requests the previous one turned away)
//   script       the path says what to answer:
//                  /gzip-ok        a gzip body, whole
//                  /gzip-short     its first half only (content-length says so)
//                  /gzip-trailing  the whole gzip body, then 7 more bytes
//                  /length/VALUE   "hello" with content-length VALUE
//                  /length2        "hello" with two content-length headers
//                  /flaky/N        503 the first N times, then "hello"
//                  /to/LOCATION    302 to LOCATION (the rest of the path)
//                  /loop           302 to itself
//                  /auth           "auth=" and the request's authorization
//                  /cookies        sets the cookies of kCookies, answers
//                                  "cookie=" and the request's cookie
//                  /flood          content-length "-1", then 5 MiB of DATA on
//                                  the stream, whatever the client says
//                  anything else   no answer at all
//
// An answered request gets 200 with its path as the body.  Ends when it is
// killed.
#include <quilex/quilex.h>

#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct Peer {
  int fd = -1;
  std::string mode;
  size_t expect = 0;
  int connection = 0;
  quilex_session *session = nullptr;
  uint16_t framing = 3;
  std::vector<std::pair<int32_t, std::string>> requests;  // id, path
  std::map<int32_t, std::string> auth;                    // id, authorization
  std::map<int32_t, std::string> cookie;                  // id, cookie
  bool goaway_done = false;
  std::string body;
  size_t body_off = 0;
};

bool write_all(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

ssize_t on_send(quilex_session *, const uint8_t *data, size_t len, int, void *ud) {
  auto *p = static_cast<Peer *>(ud);
  if (!write_all(p->fd, data, len)) return QUILEX_ERR_CALLBACK_FAILURE;
  return static_cast<ssize_t>(len);
}

ssize_t read_body(quilex_session *, int32_t, uint8_t *buf, size_t len, int *eof,
                  quilex_data_source *source, void *) {
  auto *body = static_cast<std::string *>(source->ptr);
  size_t n = std::min(len, body->size());
  memcpy(buf, body->data(), n);
  body->erase(0, n);
  if (body->empty()) *eof = 1;
  return static_cast<ssize_t>(n);
}

std::vector<std::string *> g_bodies;

void answer(Peer *p, int32_t id, const std::string &text, const char *length = nullptr,
            const char *encoding = nullptr, bool two_lengths = false) {
  const char *nv[] = {":status", "200 OK", ":version", "HTTP/1.1", "content-length",
                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  std::string len = length != nullptr ? length : std::to_string(text.size());
  nv[5] = len.c_str();
  size_t n = 6;
  if (encoding != nullptr) {
    nv[n++] = "content-encoding";
    nv[n++] = encoding;
  }
  if (two_lengths) {
    nv[n++] = "content-length";
    nv[n++] = len.c_str();
  }
  auto *body = new std::string(text);
  g_bodies.push_back(body);
  quilex_data_provider prd;
  prd.source.ptr = body;
  prd.read_callback = read_body;
  quilex_submit_response(p->session, id, nv, &prd);
}

// A GOAWAY naming the first request as the last one processed: written
// straight to the socket, between two of the session's frames.
void send_goaway(Peer *p) {
  uint8_t f[16];
  uint32_t last_good = static_cast<uint32_t>(p->requests.front().first);
  f[0] = 0x80;
  f[1] = static_cast<uint8_t>(p->framing);
  f[2] = 0;
  f[3] = QUILEX_GOAWAY;
  f[4] = 0;
  size_t payload = p->framing == 2 ? 4 : 8;  // SPDY/2 has no status code
  f[5] = 0;
  f[6] = 0;
  f[7] = static_cast<uint8_t>(payload);
  f[8] = static_cast<uint8_t>(last_good >> 24);
  f[9] = static_cast<uint8_t>(last_good >> 16);
  f[10] = static_cast<uint8_t>(last_good >> 8);
  f[11] = static_cast<uint8_t>(last_good);
  memset(f + 12, 0, 4);
  write_all(p->fd, f, 8 + payload);
}

// What /cookies sets (e2e_curl_options sets the same from its HTTP/1.1
// server for curl).
const char *const kCookies[] = {
    "a=1; Path=/", "b=two; Path=/; HttpOnly",
    "c=3; Path=/; Expires=Wed, 01 Jan 2031 00:00:00 GMT", "d=4; Path=/sub",
    "s=5; Path=/; Secure", "gone=x; Path=/; Max-Age=0"};

// A gzip member holding some 300 KB of varied text.
std::string gzip_body() {
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i * 7919) + "\n";
  z_stream zs;
  memset(&zs, 0, sizeof zs);
  deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef *>(text.data());
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef *>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// DATA frames written straight to the socket, past any window.
void flood(Peer *p, int32_t id, size_t total) {
  std::string frame(8 + 16384, 'f');
  frame[0] = static_cast<char>((id >> 24) & 0x7f);
  frame[1] = static_cast<char>(id >> 16);
  frame[2] = static_cast<char>(id >> 8);
  frame[3] = static_cast<char>(id);
  frame[4] = 0;
  frame[5] = 0;
  frame[6] = 0x40;  // 16384
  frame[7] = 0;
  for (size_t sent = 0; sent < total; sent += 16384) {
    if (!write_all(p->fd, reinterpret_cast<const uint8_t *>(frame.data()), frame.size())) return;
  }
}

void script(Peer *p, int32_t id, const std::string &path) {
  static const std::string gz = gzip_body();
  if (path == "/gzip-ok") {
    answer(p, id, gz, nullptr, "gzip");
  } else if (path == "/gzip-short") {
    answer(p, id, gz.substr(0, gz.size() / 2), nullptr, "gzip");
  } else if (path == "/gzip-trailing") {
    answer(p, id, gz + "garbage", nullptr, "gzip");
  } else if (path.rfind("/length/", 0) == 0) {
    answer(p, id, "hello", path.c_str() + 8);
  } else if (path == "/length2") {
    answer(p, id, "hello", nullptr, nullptr, true);
  } else if (path.rfind("/to/", 0) == 0 || path == "/loop") {
    std::string location = path == "/loop" ? path : path.substr(4);
    const char *nv[] = {":status", "302 Found", ":version", "HTTP/1.1", "location",
                        location.c_str(), "content-length", "0", nullptr};
    quilex_submit_syn_reply(p->session, QUILEX_FLAG_FIN, id, nv);
  } else if (path == "/cookies") {
    std::vector<const char *> nv = {":status", "200 OK", ":version", "HTTP/1.1"};
    for (const char *c : kCookies) {
      nv.push_back("set-cookie");
      nv.push_back(c);
    }
    std::string text = "cookie=" + p->cookie[id];
    std::string len = std::to_string(text.size());
    nv.push_back("content-length");
    nv.push_back(len.c_str());
    nv.push_back(nullptr);
    auto *body = new std::string(text);
    g_bodies.push_back(body);
    quilex_data_provider prd;
    prd.source.ptr = body;
    prd.read_callback = read_body;
    quilex_submit_response(p->session, id, nv.data(), &prd);
  } else if (path == "/auth") {
    answer(p, id, "auth=" + p->auth[id]);
  } else if (path.rfind("/flaky/", 0) == 0) {
    static std::map<std::string, int> asked;
    if (asked[path]++ < atoi(path.c_str() + 7)) {
      const char *nv[] = {":status", "503 Service Unavailable", ":version", "HTTP/1.1",
                          "content-length", "4", nullptr};
      auto *body = new std::string("busy");
      g_bodies.push_back(body);
      quilex_data_provider prd;
      prd.source.ptr = body;
      prd.read_callback = read_body;
      quilex_submit_response(p->session, id, nv, &prd);
    } else {
      answer(p, id, "hello");
    }
  } else if (path == "/flood") {
    const char *nv[] = {":status", "200 OK", ":version", "HTTP/1.1", "content-length", "-1",
                        nullptr};
    quilex_submit_syn_reply(p->session, 0, id, nv);
    quilex_session_send(p->session);
    flood(p, id, 5u << 20);
  }
}

void on_request(quilex_session *, int32_t id, void *ud) {
  auto *p = static_cast<Peer *>(ud);
  std::string path;
  for (auto &[rid, rpath] : p->requests) {
    if (rid == id) path = rpath;
  }
  if (p->mode == "script") {
    script(p, id, path);
    return;
  }
  if (p->mode == "reset") {
    quilex_submit_rst_stream(p->session, id, QUILEX_INTERNAL_ERROR);
    return;
  }
  if (p->mode == "huge") {
    static const std::string big(17u << 20, 'a');  // compresses to a few KiB
    const char *nv[] = {":status", "200 OK", ":version", "HTTP/1.1", "x-big", big.c_str(),
                        nullptr};
    quilex_submit_syn_reply(p->session, 0, id, nv);
    return;
  }
  if (p->mode == "bulk") {
    answer(p, id, std::string(4u << 20, 'x'));
    return;
  }
  bool going_away = p->mode == "goaway-all" || (p->mode == "goaway" && p->connection == 1);
  if (!going_away) {
    answer(p, id, path);
    return;
  }
  if (p->requests.size() < p->expect || p->goaway_done) return;
  p->goaway_done = true;
  quilex_session_send(p->session);  // flush what is queued before the GOAWAY
  send_goaway(p);
  answer(p, p->requests.front().first, p->requests.front().second);
}

void on_ctrl(quilex_session *, int type, quilex_frame *frame, void *ud) {
  auto *p = static_cast<Peer *>(ud);
  if (type != QUILEX_SYN_STREAM) return;
  std::string path;
  char **nv = frame->syn_stream.nv;
  for (size_t i = 0; nv[i] != nullptr; i += 2) {
    if (strcmp(nv[i], ":path") == 0) path = nv[i + 1];
    if (strcmp(nv[i], "authorization") == 0) p->auth[frame->syn_stream.stream_id] = nv[i + 1];
    if (strcmp(nv[i], "cookie") == 0) p->cookie[frame->syn_stream.stream_id] = nv[i + 1];
  }
  p->requests.emplace_back(frame->syn_stream.stream_id, path);
}

void serve(Peer *p, uint16_t version) {
  quilex_session_callbacks cb;
  memset(&cb, 0, sizeof cb);
  cb.send_callback = on_send;
  cb.on_control_recv_callback = on_ctrl;
  cb.on_request_recv_callback = on_request;
  if (quilex_session_server_new_sized(&p->session, version, &cb, sizeof cb, p) != 0) return;
  quilex_settings_entry iv[1] = {{QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS, 0, 100}};
  quilex_submit_settings(p->session, 0, iv, 1);
  if (p->mode == "bulk") usleep(1000000);
  uint8_t buf[16384];
  while (quilex_session_want_read(p->session) || quilex_session_want_write(p->session)) {
    if (quilex_session_send(p->session) != 0) break;
    pollfd pfd = {p->fd, POLLIN, 0};
    if (poll(&pfd, 1, 10000) <= 0) break;
    ssize_t n = read(p->fd, buf, sizeof buf);
    if (n <= 0) break;
    if (quilex_session_mem_recv(p->session, buf, static_cast<size_t>(n)) < 0) break;
  }
  quilex_session_del(p->session);
  p->session = nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: test_peer PORT_FILE VERSION MODE [N]\n");
    return 2;
  }
  uint16_t version = strcmp(argv[2], "spdy/2") == 0   ? QUILEX_PROTO_SPDY2
                     : strcmp(argv[2], "spdy/3") == 0 ? QUILEX_PROTO_SPDY3
                                                      : QUILEX_PROTO_SPDY3_1;
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      listen(ls, 8) != 0 || getsockname(ls, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
    perror("test_peer");
    return 1;
  }
  std::string tmp = std::string(argv[1]) + ".tmp";
  FILE *f = fopen(tmp.c_str(), "w");
  if (f == nullptr) return 1;
  fprintf(f, "%d\n", ntohs(a.sin_port));
  fclose(f);
  rename(tmp.c_str(), argv[1]);
  signal(SIGPIPE, SIG_IGN);
  Peer p;
  p.mode = argv[3];
  p.expect = argc > 4 ? static_cast<size_t>(atoi(argv[4])) : 1;
  p.framing = version == QUILEX_PROTO_SPDY2 ? 2 : 3;
  while (true) {
    int fd = accept(ls, nullptr, nullptr);
    if (fd < 0) continue;
    p.fd = fd;
    ++p.connection;
    p.requests.clear();
    p.auth.clear();
    p.cookie.clear();
    p.goaway_done = false;
    serve(&p, version);
    close(fd);
    // The requests turned away come back on the next connection.
    if (p.goaway_done) p.expect = p.requests.size() - 1;
    for (std::string *b : g_bodies) delete b;
    g_bodies.clear();
    printf("connection %d done\n", p.connection);
    fflush(stdout);
  }
}
