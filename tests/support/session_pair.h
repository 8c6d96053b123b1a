// SPDX-License-Identifier: MIT
// Two sessions, a client and a server, wired to each other by in-memory
// byte queues, with a small application on each side.
//
// The pump() loop drives both until neither wants to write and no bytes
// are left in flight.  The transports can be made awkward: the send side
// may take only a few bytes per call and say QUILEX_ERR_WOULD_BLOCK now and
// then; the receive side may hand over one byte per call.
//
// The server application answers every complete request by its ":path":
//   /get            a 5-byte body "hello"
//   /echo           the request body
//   /size/N         N bytes of a counting pattern
//   /push/N         N pushed streams (each with a small body, sent once its
//                   SYN_STREAM is written), then "hello"
//   /defer          a body whose provider says DEFERRED until the test
//                   calls resume(); then "resumed"
//   /hold           a response whose body never comes (DEFERRED forever)
//   /pushhold/N     like /push/N, but no body (pushed or not) is sent
//                   until resume()
// Every callback of both sessions is logged as one line in the side's
// trace, so tests compare whole callback sequences.
#ifndef QUILEX_TESTS_SUPPORT_SESSION_PAIR_H
#define QUILEX_TESTS_SUPPORT_SESSION_PAIR_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <quilex/quilex.h>
#include "support/trace.h"

namespace quilex_test {

// The response a client received, or the request a server received.
struct Message {
  int32_t stream_id = 0;
  int32_t assoc_stream_id = 0;  // pushed streams
  std::string path;
  std::string status;
  std::string body;
  bool complete = false;    // FIN received
  bool closed = false;
  uint32_t close_status = 0;
};

// A body for a data provider: the bytes, and whether to defer first.
struct Body {
  std::string data;
  size_t pos = 0;
  bool deferred = false;  // answer DEFERRED until cleared
  int32_t stream_id = 0;
};

struct Transport {
  // Most bytes the send callback takes per call (SIZE_MAX: everything).
  size_t send_max = SIZE_MAX;
  // Every n-th send call says WOULD_BLOCK (0: never).
  size_t block_every = 0;
  // Most bytes the receive callback hands over per call.
  size_t recv_max = SIZE_MAX;
};

class SessionPair;

struct Side {
  SessionPair *pair = nullptr;
  bool is_server = false;
  quilex_session *session = nullptr;
  Side *peer = nullptr;
  std::deque<uint8_t> inbox;  // written by the peer, not yet read
  Transport transport;
  size_t send_calls = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_read = 0;
  std::vector<std::string> trace;

  // Client: responses by stream ID (pushed streams too).  Server: requests.
  std::map<int32_t, Message> messages;
  std::deque<std::unique_ptr<Body>> bodies;
  // Open streams of this side, seen at every callback: the most ever.
  size_t max_open = 0;
  // Manual consume: bytes received and not yet reported with consume().
  std::map<int32_t, size_t> unconsumed;
  // Extra hook called after the trace line of every callback.
  std::function<void(Side &, const std::string &)> on_event;

  void log(const std::string &line);
  Message &message(int32_t stream_id) { return messages[stream_id]; }
};

class SessionPair {
 public:
  // proto: QUILEX_PROTO_SPDY2, _SPDY3 or _SPDY3_1.
  explicit SessionPair(uint16_t proto, Transport client_transport = {},
                       Transport server_transport = {});
  ~SessionPair();
  SessionPair(const SessionPair &) = delete;
  SessionPair &operator=(const SessionPair &) = delete;

  bool ok() const { return client.session && server.session; }
  uint16_t proto() const { return proto_; }

  // Queues a request on the client; body may be empty (then a GET without
  // body).  0 or the submission error.
  int request(const std::string &path, const std::string &body = "",
              const std::string &method = "");
  // Drives both sessions until neither wants to write and nothing is in
  // flight, or until max_rounds.  0, or the first fatal error.
  int pump(int max_rounds = 1000000);
  // Lets every deferred server body go on.
  void resume_all();
  // Manual consume: reports every byte the client has received.
  int consume_all();

  // The client's response on the stream of its n-th request (0-based);
  // streams are numbered 1, 3, 5 ...
  Message &response(size_t n) { return client.messages[static_cast<int32_t>(2 * n + 1)]; }

  Side client, server;

 private:
  uint16_t proto_;
};

// FNV-1a, to compare large bodies without printing them.
uint64_t body_hash(const std::string &s);
// n bytes of a counting pattern that depends on seed.
std::string pattern(size_t n, uint32_t seed = 0);


}  // namespace quilex_test

#endif  // QUILEX_TESTS_SUPPORT_SESSION_PAIR_H
