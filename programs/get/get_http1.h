// SPDX-License-Identifier: MIT
// The responses on a quilex-get connection that speaks HTTP/1.1: one
// request's answer awaited at a time, parsed and handed to Replies the way
// a SPDY reply and its DATA are, and the end of the message taken as the
// end of the request's stream.  A response that cannot be read fails its
// request (curl's 8) and the connection, which can carry nothing more.
#ifndef QUILEX_GET_HTTP1_H
#define QUILEX_GET_HTTP1_H

#include "get_reply.h"
#include "get_request.h"
#include "progs_http1.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace get {

class Http1Responses : private progs::Http1Handler {
 public:
  // The transfer, as the responses need it.
  class Owner {
   public:
    virtual ~Owner() = default;
    // Marks a running request as failed; it finishes when its answer ends.
    virtual void fail(Request &r, int code, const std::string &error) = 0;
    // The answer of r has ended (status: QUILEX_OK).
    virtual void on_end(Request &r, uint32_t status) = 0;
    // Closes the connection at once, saying why (it can carry nothing more).
    virtual void close_broken(const std::string &why) = 0;
    // Closes the connection once its output is written (the server closes
    // after this answer).
    virtual void close_after_answer() = 0;
  };

  Http1Responses(Replies &replies, Owner *owner) : replies_(replies), owner_(owner) {}
  // A new connection speaks HTTP/1.1: no answer awaited, a new parser.
  void start();
  // A connection is being made: nothing is awaited on it yet.
  void forget() { current_ = nullptr; }
  // r's request has been written: its answer comes next.
  void await(Request &r) { current_ = &r; }
  // An answer is awaited.
  bool busy() const { return current_ != nullptr; }
  // The server closes the connection after the answer it is sending.
  bool closing() const { return close_; }
  // Bytes from the server; all of them are used.
  size_t on_input(std::span<const uint8_t> data);
  // The server closed the connection: a body delimited by the connection's
  // end is complete now; one with a length is cut short (curl's 18).
  void peer_closed();

 private:
  int on_head(progs::Http1Message &m) override;
  int on_body(std::span<const uint8_t> data) override;
  int on_message_complete(progs::Http1Message &m) override;
  void broken(const std::string &why);

  Replies &replies_;
  Owner *owner_;
  Request *current_ = nullptr;  // the request whose answer is awaited
  bool close_ = false;          // the server closes after this answer
  std::unique_ptr<progs::Http1Parser> parser_;
};

}  // namespace get

#endif  // QUILEX_GET_HTTP1_H
