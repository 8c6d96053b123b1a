// SPDX-License-Identifier: MIT
// A connected socket, plain TCP or TLS (handshake complete), driven by
// libevent's plain event API at the cost of the system calls a request
// needs:
//
//  - reads go straight into the caller's buffer (no size query first);
//  - output is gathered in one evbuffer and leaves in one writev (plain)
//    or one SSL_write per 16 KiB record batch (TLS) when flush() is called;
//  - read interest stays registered while reading is wanted; write
//    interest is added only when a write would block, and removed once
//    the output has drained, so a write that completes at once changes
//    nothing in epoll;
//  - an idle stream holds no buffer: the output is made when first asked
//    for, and trim() gives it back with TLS's record buffers.
#ifndef QUILEX_PROGS_IO_H
#define QUILEX_PROGS_IO_H

#include <event2/buffer.h>
#include <event2/event.h>
#include <openssl/ssl.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace progs {

// An empty evbuffer, from those this thread gave back or a new one
// (nullptr: out of memory).
evbuffer *take_buffer();
// Gives an evbuffer back (emptied first, with no callbacks): a few are
// kept for the next take_buffer(), so that connections that give their
// buffers back whenever they are idle cost no allocation under load.
void give_buffer(evbuffer *b);

class Stream {
 public:
  // What the stream tells its owner; both run from the event loop.
  class Owner {
   public:
    virtual ~Owner() = default;
    // The socket (or TLS) has input, or an end of stream or error, to read.
    virtual void on_readable() = 0;
    // Output that waited has all been written.
    virtual void on_drained() = 0;
  };

  static constexpr ssize_t kWouldBlock = -1;
  static constexpr ssize_t kError = -2;

  // Takes fd (closed with the stream) and ssl (freed with it; its
  // handshake is complete), or nullptr for plain TCP.  Check ok().
  Stream(event_base *base, evutil_socket_t fd, SSL *ssl, Owner *owner);
  ~Stream();
  Stream(const Stream &) = delete;
  Stream &operator=(const Stream &) = delete;
  bool ok() const { return read_ev_ != nullptr; }

  SSL *ssl() const { return ssl_; }
  evutil_socket_t fd() const { return fd_; }

  // Reads at most len bytes into buf: a count, 0 at the end of the stream,
  // kWouldBlock, or kError (error() says why).
  ssize_t read(uint8_t *buf, size_t len);
  // Reads into the end of `in`, at most `len` bytes in one call.
  ssize_t read_into(evbuffer *in, size_t len);
  // Whether on_readable is wanted.  Turning it back on also reports input
  // that TLS already holds decrypted (the socket would not say so).
  void want_read(bool on);
  // Whether TLS holds input already read from the socket (decrypted or
  // not): read() has more to give without the socket saying so.
  bool has_buffered_input() const;

  // Where output is gathered; flush() sends it.  Made when first asked
  // for (nullptr: out of memory).  Plain TCP: file segments added to it
  // leave with sendfile.
  evbuffer *output();
  size_t pending() const { return out_ != nullptr ? evbuffer_get_length(out_) : 0; }
  // Gives the output buffer back when nothing waits in it, and TLS's
  // record buffers when they hold nothing (an idle connection keeps
  // none); a pointer from output() is not valid after it.
  void trim();
  // Writes what the output holds.  What cannot leave now waits for the
  // socket to take it (on_drained follows).  false: a write failed
  // (error() says why); the stream is useless.
  bool flush();

  // After the output has drained: the end of our sending side (TLS
  // close_notify, then a TCP half-close).  Reading may go on.  A stream
  // destroyed without it sends no close_notify.
  void shutdown_write();

  const std::string &error() const { return error_; }
  // TLS: the first OpenSSL error code of the failure error() describes
  // (0: none, a socket error say).
  unsigned long tls_error() const { return tls_error_; }
  // Bytes the socket has taken so far: output leaving at the pace the peer
  // reads it.
  uint64_t written() const { return written_; }

 private:
  static void read_cb(evutil_socket_t, short, void *arg);
  static void write_cb(evutil_socket_t, short, void *arg);
  // false: out of memory (error() says so).
  bool set_write_interest(bool on);
  void fail_tls(int ssl_error, const char *what);

  event_base *base_;
  evutil_socket_t fd_;
  SSL *ssl_;
  Owner *owner_;
  event *read_ev_ = nullptr;
  event *write_ev_ = nullptr;
  evbuffer *out_ = nullptr;
  bool reading_ = false;
  bool writing_ = false;
  // TLS: a write waits for input (SSL_write wanted to read), or a read
  // for output room (SSL_read wanted to write).
  bool write_wants_read_ = false;
  bool read_wants_write_ = false;
  bool shut_ = false;
  // Set while a callback runs: the owner may destroy the stream from it.
  bool *alive_ = nullptr;
  std::string error_;
  unsigned long tls_error_ = 0;
  uint64_t written_ = 0;
};

}  // namespace progs

#endif  // QUILEX_PROGS_IO_H
