// SPDX-License-Identifier: MIT
/*
 * client.cc: the C client's job done with the C++ wrapper, quilex.hpp.
 *
 *   client_cxx HOST PORT PATH [spdy/2|spdy/3|spdy/3.1]
 *
 * Fetches PATH over plain TCP and prints the body on stdout, the status on
 * stderr; exits 0 for a 2xx status.
 *
 * The wrapper adds no behaviour: a quilex::Session owns the C session, and
 * the callbacks go to the member functions of a handler object, found by
 * name (on_send is required; a member named like a callback with the
 * wrong signature does not compile).  Errors are the C API's negative
 * codes; nothing throws.
 */
#include <quilex/quilex.hpp>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace {

// Everything the session tells us arrives here.
struct Handler {
  int fd = -1;
  int32_t stream_id = 0;  // our request's, once its SYN_STREAM is sent
  int status = 0;
  bool done = false;

  ssize_t on_send(quilex::SessionRef, std::span<const uint8_t> data) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      return QUILEX_ERR_WOULD_BLOCK;
    }
    return QUILEX_ERR_CALLBACK_FAILURE;
  }

  void before_control_send(quilex::SessionRef, int type, quilex_frame &frame) {
    if (type == QUILEX_SYN_STREAM && stream_id == 0) {
      stream_id = frame.syn_stream.stream_id;
    }
  }

  void on_control_recv(quilex::SessionRef, int type, quilex_frame &frame) {
    if (type != QUILEX_SYN_REPLY || frame.syn_reply.stream_id != stream_id) {
      return;
    }
    // ":status" on every version, "200" or "200 OK": the leading digits.
    for (quilex::Header h : quilex::HeaderView(frame.syn_reply.nv)) {
      if (h.name == ":status") {
        status = std::atoi(std::string(h.value).c_str());
        std::fprintf(stderr, "status: %.*s\n", static_cast<int>(h.value.size()),
                     h.value.data());
      }
    }
  }

  void on_data_chunk_recv(quilex::SessionRef, uint8_t, int32_t id,
                          std::span<const uint8_t> data) {
    if (id == stream_id) std::fwrite(data.data(), 1, data.size(), stdout);
  }

  void on_stream_close(quilex::SessionRef, int32_t id, uint32_t status_code) {
    if (id != stream_id) return;
    if (status_code != QUILEX_OK) {
      std::fprintf(stderr, "stream reset, status code %u\n", status_code);
    }
    done = true;
  }
};

int connect_to(const char *host, const char *port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(host, port, &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo *ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Until the request's stream closes.  0, or -1 on failure.
int run(quilex::Session &session, Handler &h) {
  uint8_t buf[16384];
  for (;;) {
    if (int rv = session.send(); rv != 0) {
      std::fprintf(stderr, "send: %s\n", quilex::error_message(rv));
      return -1;
    }
    if (h.done) return 0;
    bool want_read = session.want_read(), want_write = session.want_write();
    if (!want_read && !want_write) return -1;
    pollfd pfd{h.fd, static_cast<short>((want_read ? POLLIN : 0) |
                                        (want_write ? POLLOUT : 0)), 0};
    if (poll(&pfd, 1, 30 * 1000) <= 0) {
      std::fprintf(stderr, "timed out\n");
      return -1;
    }
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(h.fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        std::fprintf(stderr, "connection closed by the server\n");
        return -1;
      }
      if (n > 0 && session.mem_recv(std::span(buf, static_cast<size_t>(n))) < 0) {
        return -1;
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: client_cxx HOST PORT PATH [spdy/2|spdy/3|spdy/3.1]\n");
    return 2;
  }
  std::string_view proto = argc == 5 ? argv[4] : "spdy/3.1";
  uint16_t version = proto == "spdy/2"     ? QUILEX_PROTO_SPDY2
                     : proto == "spdy/3"   ? QUILEX_PROTO_SPDY3
                     : proto == "spdy/3.1" ? QUILEX_PROTO_SPDY3_1
                                           : 0;
  if (version == 0) return 2;

  Handler h;
  h.fd = connect_to(argv[1], argv[2]);
  if (h.fd < 0) {
    std::fprintf(stderr, "cannot connect to %s:%s\n", argv[1], argv[2]);
    return 1;
  }
  quilex::Session session;  // deletes the session on every way out
  int rv = quilex::Session::client(&session, version, h);
  if (rv == 0) {
    std::string authority = std::string(argv[1]) + ":" + argv[2];
    // Header pairs as string_views; the wrapper builds the C array.
    const quilex::Header headers[] = {
        {":method", "GET"},     {":path", argv[3]},
        {":version", "HTTP/1.1"}, {":scheme", "http"},
        {":host", authority},   {"user-agent", "quilex-example"}};
    rv = session.submit_request(3, headers);
  }
  if (rv == 0) rv = run(session, h);
  if (session) {
    session.submit_goaway(QUILEX_GOAWAY_OK);
    (void)session.send();
  }
  close(h.fd);
  return rv == 0 && h.status >= 200 && h.status < 300 ? 0 : 1;
}
