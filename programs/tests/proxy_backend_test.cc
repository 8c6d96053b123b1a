// SPDX-License-Identifier: MIT
// The reverse proxy's backend fetches against a scripted HTTP/1.1 backend on
// a loopback socket, driven by the fetch's own event loop.
#include "proxy_backend.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A backend answering one request with a fixed response, written at once;
// it keeps the connection open (kept alive) until the proxy closes it.
class ScriptedBackend {
 public:
  explicit ScriptedBackend(std::string response) : response_(std::move(response)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedBackend() {
    thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  // Every wait is bounded, so a proxy that never comes cannot hang the test.
  static bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 10000) == 1;
  }
  void serve() {
    if (!wait_readable(listener_)) return;
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && wait_readable(fd)) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    for (size_t off = 0; off < response_.size();) {
      ssize_t n = write(fd, response_.data() + off, response_.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    while (wait_readable(fd) && read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  }

  std::string response_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Reads the response body as a front end would, and notes whether the read
// that took the body's last byte also reported its end.
class Reader final : public proxy::FetchObserver {
 public:
  Reader(event_base *base, size_t length, bool take_as_it_comes)
      : base_(base), length_(length), take_as_it_comes_(take_as_it_comes) {}

  void on_head(proxy::BackendResponseHead &head) override { status = head.status; }
  void on_body_ready() override {
    // A front end held back (by its client's window) takes nothing until
    // the whole body waits here.
    if (!take_as_it_comes_ && fetch->buffered_body() < length_ - got) return;
    std::vector<uint8_t> buf(length_ + 1);
    bool eof = false;
    size_t n = fetch->read_body(buf.data(), buf.size(), &eof);
    got += n;
    if (got == length_ && n > 0) end_with_last_byte = eof;
    if (got == length_ || eof) event_base_loopbreak(base_);
  }
  void on_failed(proxy::BackendFailure f) override {
    failure = proxy::backend_failure_name(f);
    event_base_loopbreak(base_);
  }
  void on_body_sent(size_t) override {}

  proxy::Fetch *fetch = nullptr;
  int status = 0;
  size_t got = 0;
  bool end_with_last_byte = false;
  std::string failure;

 private:
  event_base *base_;
  size_t length_;
  bool take_as_it_comes_;
};

// A body whose length the backend declared is known to be complete as soon
// as its last byte is in, whatever the fetch's buffer holds then: a front
// end that took the last bytes without their end would send them without
// FIN, and a client that gives no window past a body's end would never let
// the FIN follow.
TEST(ProxyFetch, TheReadTakingALengthDelimitedBodysLastByteReportsItsEnd) {
  struct Case {
    size_t length;
    bool take_as_it_comes;
  } cases[] = {
      {1000, false},
      // The last piece fills the buffer to its high mark.
      {proxy::Fetch::kResponseHigh, false},
      // A front end taking what comes, through several pauses.
      {1 << 20, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length << " take_as_it_comes "
                                    << c.take_as_it_comes);
    std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.length) +
                           "\r\n\r\n" + std::string(c.length, 'x');
    ScriptedBackend backend(response);
    event_base *base = event_base_new();
    ASSERT_NE(base, nullptr);
    {
      std::string error;
      auto target =
          proxy::parse_backend_url("http://127.0.0.1:" + std::to_string(backend.port()), &error);
      ASSERT_TRUE(target.has_value()) << error;
      proxy::BackendPool pool(base, *target, 1, 10, 10);
      ASSERT_TRUE(pool.init());
      Reader reader(base, c.length, c.take_as_it_comes);
      proxy::Fetch fetch(&reader, "GET / HTTP/1.1\r\nHost: test\r\n\r\n", proxy::BodyFraming::kNone,
                         0, false);
      reader.fetch = &fetch;
      pool.start(&fetch);
      // The fetch's own timeout (10 s) bounds the loop.
      event_base_dispatch(base);
      EXPECT_EQ(reader.failure, "");
      EXPECT_EQ(reader.status, 200);
      EXPECT_EQ(reader.got, c.length);
      EXPECT_TRUE(reader.end_with_last_byte);
    }
    event_base_free(base);
  }
}

// The connection's own failures, as the front end hears them: a refused
// connect is the backend unavailable (502) and says why; a connect that
// never completes is a timeout (504) at the pool's timeout; a backend named
// by a host name is resolved and reached.
TEST(ProxyFetch, ConnectingToTheBackend) {
  // A port nothing listens on.
  int refused = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(refused, reinterpret_cast<sockaddr *>(&a), len), 0);
  ASSERT_EQ(getsockname(refused, reinterpret_cast<sockaddr *>(&a), &len), 0);
  uint16_t refused_port = ntohs(a.sin_port);
  // A listener whose queue is full (backlog 0, one connection waiting):
  // the kernel drops further SYNs, so a connect to it never completes.
  int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  a.sin_port = 0;
  len = sizeof a;
  ASSERT_EQ(bind(full, reinterpret_cast<sockaddr *>(&a), len), 0);
  ASSERT_EQ(listen(full, 0), 0);
  ASSERT_EQ(getsockname(full, reinterpret_cast<sockaddr *>(&a), &len), 0);
  uint16_t full_port = ntohs(a.sin_port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(f, reinterpret_cast<sockaddr *>(&a), len);
    fillers.push_back(f);
  }
  ScriptedBackend named("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  struct Case {
    std::string url;
    double timeout;
    std::string failure, detail;
    int status;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(refused_port), 10, "unavailable", strerror(ECONNREFUSED),
       0},
      {"http://127.0.0.1:" + std::to_string(full_port), 0.3, "timeout", "", 0},
      {"http://localhost:" + std::to_string(named.port()), 10, "", "", 200},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.url);
    event_base *base = event_base_new();
    ASSERT_NE(base, nullptr);
    {
      std::string error;
      auto target = proxy::parse_backend_url(c.url, &error);
      ASSERT_TRUE(target.has_value()) << error;
      proxy::BackendPool pool(base, *target, 1, c.timeout, 10);
      ASSERT_TRUE(pool.init());
      Reader reader(base, 2, true);
      proxy::Fetch fetch(&reader, "GET / HTTP/1.1\r\nHost: test\r\n\r\n", proxy::BodyFraming::kNone,
                         0, false);
      reader.fetch = &fetch;
      pool.start(&fetch);
      event_base_dispatch(base);
      EXPECT_EQ(reader.failure, c.failure);
      EXPECT_EQ(fetch.failure_detail(), c.detail);
      EXPECT_EQ(reader.status, c.status);
    }
    event_base_free(base);
  }
  for (int f : fillers) close(f);
  close(full);
  close(refused);
}

}  // namespace
