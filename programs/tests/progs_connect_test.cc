// SPDX-License-Identifier: MIT
// progs::Connect against loopback listeners: connected, refused, the
// addresses tried in order, the deadline, and an abandoned connect.
#include "progs_connect.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A loopback listener; backlog 0 and never accepting makes one whose
// queue fills after a single connection, so that further SYNs are dropped
// and a connect to it only ever times out.
class Listener {
 public:
  explicit Listener(int backlog = 16) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sin_port is 0 and the kernel picks a free port; getsockname below reads back
    // which one it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd_, backlog) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    // Kept in host byte order, because loopback() turns the number into decimal text for
    // progs::resolve.
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { close(fd_); }
  int fd() const { return fd_; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback port nothing listens on (bound, so nobody else takes it).
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Unlike Listener there is no listen() here. The kernel answers a connection attempt to a port
    // that is bound but not listening with a reset, which the connecting side sees as
    // ECONNREFUSED.
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot bind on loopback";
    }
    port_ = ntohs(a.sin_port);
  }
  ~RefusedPort() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Builds the address with progs::resolve from a numeric host and port, so no name lookup is
// involved. A failed resolve is recorded and yields a default Address, which avoids indexing an
// empty vector.
progs::Address loopback(uint16_t port) {
  std::vector<progs::Address> out;
  std::string error;
  EXPECT_TRUE(progs::resolve("127.0.0.1", std::to_string(port), &out, &error)) << error;
  return out.empty() ? progs::Address() : out[0];
}

// An owner that writes down what Connect reports and then breaks the loop, so run() returns at
// once and not at its time limit. The in_start flag catches a report made from inside start(),
// which the tests do not allow.
struct Outcome : progs::Connect::Owner {
  explicit Outcome(event_base *b) : base(b) {}
  void on_connected(evutil_socket_t f) override {
    EXPECT_FALSE(in_start);
    // The descriptor now belongs to the test, which closes it. It is used after run() has
    // destroyed its Connect, so Connect must not close it after handing it over.
    fd = f;
    done = true;
    event_base_loopbreak(base);
  }
  void on_connect_failed(bool t, const std::string &e) override {
    EXPECT_FALSE(in_start);
    timed_out = t;
    error = e;
    done = true;
    event_base_loopbreak(base);
  }
  event_base *base;
  bool in_start = false, done = false, timed_out = false;
  int fd = -1;
  std::string error;
};

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override { base_ = event_base_new(); }
  void TearDown() override { event_base_free(base_); }
  // Starts a connect and runs the loop until it reports (10 s at most, so a
  // connect that never reports fails the test instead of hanging it).
  Outcome run(std::vector<progs::Address> addrs, double timeout) {
    // Declared before the Connect that holds its address, so it is destroyed after it.
    Outcome o(base_);
    progs::Connect c(base_, &o);
    // Brackets the call to start(). Even an empty address list must make start() return true and
    // report "no address" later, from the loop.
    o.in_start = true;
    EXPECT_TRUE(c.start(std::move(addrs), timeout));
    o.in_start = false;
    timeval limit{10, 0};
    event_base_loopexit(base_, &limit);
    event_base_dispatch(base_);
    // Tells a real report from a loop that merely ran into the time limit.
    EXPECT_TRUE(o.done);
    EXPECT_FALSE(c.running());
    return o;
  }
  event_base *base_ = nullptr;
};

TEST(Resolve, NumericAddressesOfBothFamilies) {
  std::vector<progs::Address> out;
  std::string error;
  ASSERT_TRUE(progs::resolve("127.0.0.1", "8080", &out, &error)) << error;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].addr.ss_family, AF_INET);
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in *>(&out[0].addr)->sin_port), 8080);
  ASSERT_TRUE(progs::resolve("::1", "80", &out, &error)) << error;
  // Still one entry although the same vector was passed before: resolve replaces the contents and
  // does not append.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].addr.ss_family, AF_INET6);
  EXPECT_FALSE(progs::resolve("127.0.0.1", "no-such-port-name", &out, &error));
  EXPECT_FALSE(error.empty());
}

TEST_F(ConnectTest, ConnectsAndHandsOverAUsableSocket) {
  Listener l;
  Outcome o = run({loopback(l.port())}, 5);
  ASSERT_GE(o.fd, 0) << o.error;
  // The kernel completes the handshake and queues the connection by itself, so run() could finish
  // before anyone called accept.
  int peer = accept(l.fd(), nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(write(o.fd, "x", 1), 1);
  char c = 0;
  EXPECT_EQ(read(peer, &c, 1), 1);
  EXPECT_EQ(c, 'x');
  close(peer);
  close(o.fd);
}

// Each failure case: what the addresses are, and what the owner hears.
TEST_F(ConnectTest, FailuresInWords) {
  RefusedPort refused;
  Listener full(0);
  // Fill the full listener's queue: its next SYNs are dropped.
  std::vector<int> fillers;
  // Four attempts are more than the queue of a listener with backlog 0 takes. The sockets are
  // non-blocking, so connect returns at once and the attempts that get no answer do not hold up
  // the test; its result does not matter here.
  for (int i = 0; i < 4; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    progs::Address a = loopback(full.port());
    connect(f, reinterpret_cast<const sockaddr *>(&a.addr), a.len);
    fillers.push_back(f);
  }
  struct Case {
    const char *name;
    std::vector<progs::Address> addrs;
    double timeout;
    bool timed_out;
    // The exact text the owner must receive. For a refused connection it is the system's own
    // wording from strerror, and two refusals in a row still end in a single report.
    std::string error;
  };
  const Case cases[] = {
      {"refused", {loopback(refused.port())}, 5, false, strerror(ECONNREFUSED)},
      {"refused twice", {loopback(refused.port()), loopback(refused.port())}, 5, false,
       strerror(ECONNREFUSED)},
      {"no addresses", {}, 5, false, "no address"},
      {"past the deadline", {loopback(full.port())}, 0.2, true, "timed out"},
      {"the deadline covers every address",
       {loopback(full.port()), loopback(full.port())}, 0.2, true, "timed out"},
  };
  for (const Case &k : cases) {
    Outcome o = run(k.addrs, k.timeout);
    EXPECT_EQ(o.fd, -1) << k.name;
    EXPECT_EQ(o.timed_out, k.timed_out) << k.name;
    EXPECT_EQ(o.error, k.error) << k.name;
  }
  // Closed only after the last case, because the full listener has to stay full while the deadline
  // cases run.
  for (int f : fillers) close(f);
}

TEST_F(ConnectTest, TriesTheAddressesInOrder) {
  RefusedPort refused;
  Listener l;
  Outcome o = run({loopback(refused.port()), loopback(l.port())}, 5);
  ASSERT_GE(o.fd, 0) << o.error;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(getpeername(o.fd, reinterpret_cast<sockaddr *>(&peer), &len), 0);
  // The peer's port shows which address won: the refused one was skipped and the listener behind
  // it reached.
  EXPECT_EQ(ntohs(peer.sin_port), l.port());
  close(o.fd);
}

TEST_F(ConnectTest, AbandonedConnectReportsNothing) {
  Listener full(0);
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  progs::Address a = loopback(full.port());
  connect(filler, reinterpret_cast<const sockaddr *>(&a.addr), a.len);
  // Covers both ways to give up, destroying the Connect and calling cancel() on one that lives on.
  for (bool destroy : {true, false}) {
    // Stays alive through the wait below, so a late report would be recorded in done and not
    // written to a dead object.
    Outcome o(base_);
    auto c = std::make_unique<progs::Connect>(base_, &o);
    // The deadline of 0.05 s passes well within the 0.2 s the loop runs afterwards, so a timer
    // left armed would fire during the wait and set done.
    ASSERT_TRUE(c->start({a}, 0.05));
    EXPECT_TRUE(c->running());
    if (destroy) {
      c.reset();
    } else {
      c->cancel();
      EXPECT_FALSE(c->running());
    }
    timeval wait{0, 200000};  // past the deadline it had
    event_base_loopexit(base_, &wait);
    event_base_dispatch(base_);
    EXPECT_FALSE(o.done) << (destroy ? "destroyed" : "cancelled");
  }
  close(filler);
}

}  // namespace
