// SPDX-License-Identifier: MIT
#include "progs_io.h"

#include <openssl/err.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace progs {

namespace {
// What one SSL_write takes at most: four full TLS records.
constexpr size_t kTlsRecord = 16384;
constexpr size_t kTlsBatch = 4 * kTlsRecord;
// Output beyond this much goes out corked (TLS).
constexpr size_t kCorkAbove = 2 * kTlsRecord;

// TCP_CORK while it lives: the kernel sends full segments only, and what
// is left when the cork comes out.
class Cork {
 public:
  Cork(evutil_socket_t fd, bool on) : fd_(on ? fd : -1) { set(1); }
  ~Cork() { set(0); }
  Cork(const Cork &) = delete;
  Cork &operator=(const Cork &) = delete;

 private:
  void set(int on) {
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  }
  evutil_socket_t fd_;
};

// This thread's empty buffers.  A loop runs one connection at a time, so
// the connections of one busy loop rarely hold more than a few at once.
class SpareBuffers {
 public:
  SpareBuffers() = default;
  SpareBuffers(const SpareBuffers &) = delete;
  SpareBuffers &operator=(const SpareBuffers &) = delete;
  ~SpareBuffers() {
    for (int i = 0; i < count_; ++i) evbuffer_free(spare_[i]);
  }
  evbuffer *take() { return count_ > 0 ? spare_[--count_] : evbuffer_new(); }
  void give(evbuffer *b) {
    if (count_ < kKept && evbuffer_get_length(b) == 0) {
      spare_[count_++] = b;
    } else {
      evbuffer_free(b);
    }
  }

 private:
  static constexpr int kKept = 32;
  evbuffer *spare_[kKept];
  int count_ = 0;
};

thread_local SpareBuffers spare_buffers;

}  // namespace

evbuffer *take_buffer() { return spare_buffers.take(); }

void give_buffer(evbuffer *b) {
  if (b == nullptr) return;
  evbuffer_clear_flags(b, EVBUFFER_FLAG_DRAINS_TO_FD);
  spare_buffers.give(b);
}

Stream::Stream(event_base *base, evutil_socket_t fd, SSL *ssl, Owner *owner)
    : base_(base), fd_(fd), ssl_(ssl), owner_(owner) {
  read_ev_ = event_new(base, fd, EV_READ | EV_PERSIST, read_cb, this);
  // The write event is made the first time a write would block, and the
  // output buffer when there is output: most connections never need the
  // one, and an idle connection costs less without either.
  if (ssl_ != nullptr) {
    // A write retried after it would have blocked passes the same bytes,
    // maybe from a new address once the output has been rearranged.
    SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    // One read of the socket takes a record's head and body together (and
    // whatever follows), instead of one read for each.
    SSL_set_read_ahead(ssl_, 1);
  }
}

Stream::~Stream() {
  if (alive_ != nullptr) *alive_ = false;
  if (read_ev_ != nullptr) event_free(read_ev_);
  if (write_ev_ != nullptr) event_free(write_ev_);
  // A file segment still in the output may outlive the stream (libevent
  // frees it with the buffer), so only an empty output is kept for reuse.
  give_buffer(out_);
  if (ssl_ != nullptr) {
    if (!shut_) {
      // No close_notify: the connection ends without a clean close (a
      // clean one has shut its sending side already).
      SSL_set_quiet_shutdown(ssl_, 1);
      SSL_shutdown(ssl_);
    }
    ERR_clear_error();
    SSL_free(ssl_);
  }
  if (fd_ >= 0) close(fd_);
}

evbuffer *Stream::output() {
  if (out_ == nullptr) {
    out_ = take_buffer();
    // Plain TCP: file segments leave with sendfile (libevent maps them into
    // memory for an output not marked as written to a socket).
    if (out_ != nullptr && ssl_ == nullptr) evbuffer_set_flags(out_, EVBUFFER_FLAG_DRAINS_TO_FD);
  }
  return out_;
}

void Stream::trim() {
  if (out_ != nullptr && evbuffer_get_length(out_) == 0) {
    give_buffer(out_);
    out_ = nullptr;
  }
  // TLS's record buffers (some 34 KiB) too, unless a record is in them;
  // OpenSSL makes them again for the next read or write.
  if (ssl_ != nullptr && !has_buffered_input()) SSL_free_buffers(ssl_);
}

void Stream::fail_tls(int ssl_error, const char *what) {
  unsigned long e = ERR_get_error();
  tls_error_ = e;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    error_ = std::string("TLS: ") + buf;
  } else if (ssl_error == SSL_ERROR_SYSCALL && errno != 0) {
    error_ = strerror(errno);
  } else {
    error_ = std::string("TLS ") + what + " failed";
  }
  ERR_clear_error();
}

ssize_t Stream::read(uint8_t *buf, size_t len) {
  if (len == 0) return kWouldBlock;
  if (ssl_ == nullptr) {
    ssize_t n = recv(fd_, buf, len, 0);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return kWouldBlock;
    error_ = strerror(errno);
    return kError;
  }
  ERR_clear_error();
  errno = 0;
  int n = SSL_read(ssl_, buf, static_cast<int>(len > (1u << 30) ? (1u << 30) : len));
  if (n > 0) return n;
  int err = SSL_get_error(ssl_, n);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return kWouldBlock;
    case SSL_ERROR_WANT_WRITE:
      // A key update, say: the read goes on once the socket takes output.
      read_wants_write_ = true;
      return set_write_interest(true) ? kWouldBlock : kError;
    case SSL_ERROR_ZERO_RETURN:
      return 0;  // close_notify
    case SSL_ERROR_SYSCALL:
      // Many peers close without a close_notify: an end of input, not an
      // error.
      if (ERR_peek_error() == 0 && (n == 0 || errno == 0)) return 0;
      [[fallthrough]];
    default:
      fail_tls(err, "read");
      return kError;
  }
}

ssize_t Stream::read_into(evbuffer *in, size_t len) {
  evbuffer_iovec v;
  if (evbuffer_reserve_space(in, static_cast<ev_ssize_t>(len), &v, 1) < 1) {
    error_ = "out of memory";
    return kError;
  }
  if (v.iov_len > len) v.iov_len = len;
  ssize_t n = read(static_cast<uint8_t *>(v.iov_base), v.iov_len);
  v.iov_len = n > 0 ? static_cast<size_t>(n) : 0;
  evbuffer_commit_space(in, &v, 1);
  return n;
}

void Stream::want_read(bool on) {
  if (on == reading_ || read_ev_ == nullptr) return;
  reading_ = on;
  if (!on) {
    event_del(read_ev_);
    return;
  }
  event_add(read_ev_, nullptr);
  // Bytes TLS decrypted already raise no readable event of the socket.
  if (has_buffered_input()) event_active(read_ev_, EV_READ, 1);
}

bool Stream::has_buffered_input() const {
  return ssl_ != nullptr && SSL_has_pending(ssl_) == 1;
}

bool Stream::set_write_interest(bool on) {
  if (on == writing_) return true;
  if (on && write_ev_ == nullptr) {
    write_ev_ = event_new(base_, fd_, EV_WRITE | EV_PERSIST, write_cb, this);
    if (write_ev_ == nullptr) {
      error_ = "out of memory";
      return false;
    }
  }
  writing_ = on;
  if (on) {
    event_add(write_ev_, nullptr);
  } else {
    event_del(write_ev_);
  }
  return true;
}

bool Stream::flush() {
  if (!error_.empty()) return false;
  // TLS hands the socket one record per write: a batch of many leaves in
  // full segments, not in a segment (and a wakeup of the peer) per record.
  Cork cork(fd_, ssl_ != nullptr && pending() > kCorkAbove);
  while (out_ != nullptr && evbuffer_get_length(out_) > 0) {
    if (ssl_ == nullptr) {
      errno = 0;
      int n = evbuffer_write(out_, fd_);
      if (n > 0) {
        written_ += static_cast<uint64_t>(n);
        continue;
      }
      // A file segment leaves with sendfile, which libevent reports as 0
      // (errno EAGAIN) when the socket is full.
      if (n <= 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return set_write_interest(true);
      }
      error_ = n < 0 ? strerror(errno) : "connection closed";
      return false;
    }
    size_t len = evbuffer_get_length(out_);
    if (len > kTlsBatch) len = kTlsBatch;
    // A first piece of a whole record or more is encrypted where it is
    // (file bytes read into place for the purpose); smaller pieces are
    // gathered first, so that they make no short records of their own.
    evbuffer_iovec first;
    if (evbuffer_peek(out_, -1, nullptr, &first, 1) >= 1 && first.iov_len >= kTlsRecord &&
        first.iov_len < len) {
      len = first.iov_len;
    }
    const unsigned char *data = evbuffer_pullup(out_, static_cast<ev_ssize_t>(len));
    if (data == nullptr) {
      error_ = "out of memory";
      return false;
    }
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(ssl_, data, static_cast<int>(len));
    if (n > 0) {
      write_wants_read_ = false;
      written_ += static_cast<uint64_t>(n);
      evbuffer_drain(out_, static_cast<size_t>(n));
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_WRITE) return set_write_interest(true);
    if (err == SSL_ERROR_WANT_READ) {
      // Renegotiation-like traffic first: the write waits for input.
      write_wants_read_ = true;
      if (read_ev_ != nullptr && !reading_) event_add(read_ev_, nullptr);
      return true;
    }
    fail_tls(err, "write");
    return false;
  }
  if (!read_wants_write_) set_write_interest(false);
  return true;
}

void Stream::shutdown_write() {
  if (shut_) return;
  shut_ = true;
  if (ssl_ != nullptr) {
    SSL_shutdown(ssl_);  // close_notify, straight to the socket
    ERR_clear_error();
  }
  shutdown(fd_, SHUT_WR);
}

void Stream::read_cb(evutil_socket_t, short, void *arg) {
  auto *s = static_cast<Stream *>(arg);
  bool alive = true;
  s->alive_ = &alive;
  if (s->write_wants_read_) {
    bool had = s->pending() > 0;
    if (!s->flush()) {
      s->owner_->on_readable();  // the owner sees the error on its next read
      if (alive) s->alive_ = nullptr;
      return;
    }
    if (had && s->pending() == 0) {
      s->owner_->on_drained();
      if (!alive) return;
    }
    if (!s->reading_) {
      if (!s->write_wants_read_) event_del(s->read_ev_);
      s->alive_ = nullptr;
      return;
    }
  }
  s->owner_->on_readable();
  if (!alive) return;
  s->alive_ = nullptr;
  // Input TLS holds already (the owner stopped before it) raises no event
  // of the socket: come back for it.
  if (s->reading_ && s->has_buffered_input()) event_active(s->read_ev_, EV_READ, 1);
}

void Stream::write_cb(evutil_socket_t, short, void *arg) {
  auto *s = static_cast<Stream *>(arg);
  bool alive = true;
  s->alive_ = &alive;
  if (s->read_wants_write_) {
    s->read_wants_write_ = false;
    s->owner_->on_readable();
    if (!alive) return;
  }
  bool had = s->pending() > 0;
  bool ok = s->flush();
  if (!ok) {
    // The owner's next read or flush reports it.
    s->set_write_interest(false);
    s->owner_->on_readable();
  } else if (had && s->pending() == 0) {
    s->owner_->on_drained();
  }
  if (alive) s->alive_ = nullptr;
}

}  // namespace progs
