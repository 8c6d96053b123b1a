// SPDX-License-Identifier: MIT
#include "kube_forward.h"

#include <event2/buffer.h>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kube {
namespace {

// Joins pairs of client streams to TCP connections on the loopback address. on_channel() matches
// an error and a data stream into a Pair, after_input() connects it, and libevent callbacks then
// copy bytes both ways. The two directions end separately: client_fin leads to shut_target,
// target_eof leads to done. pairs_ owns the pairs, while by_stream_ holds plain pointers that
// on_closed() removes. A finished pair moves to dead_ and is deleted after a later batch of input,
// because its callbacks may still be running.
constexpr size_t kPiece = 16 * 1024;

// "80" -> 80; 0 for anything that is not a port number.
int parse_port(const std::string &s) {
  // Five digits at most keep v within 99999, so the sum cannot overflow; "65536" is then refused
  // by the range check.
  if (s.empty() || s.size() > 5) return 0;
  int v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
    v = v * 10 + (ch - '0');
  }
  return v >= 1 && v <= 65535 ? v : 0;
}

}  // namespace

ForwardApp::~ForwardApp() { abort(); }

ForwardApp::Pair::~Pair() {
  target.reset();
  dial.reset();
  if (early != nullptr) evbuffer_free(early);
}

size_t ForwardApp::Pair::unsent() const {
  return (target != nullptr ? target->pending() : 0) +
         (early != nullptr ? evbuffer_get_length(early) : 0);
}

ForwardApp::Pair *ForwardApp::pair_of(const Channel &c) {
  auto it = by_stream_.find(c.id);
  return it == by_stream_.end() ? nullptr : it->second;
}

bool ForwardApp::on_channel(Channel &c) {
  const int port = parse_port(c.port);
  const bool is_error = c.type == "error", is_data = c.type == "data";
  if (port == 0 || (!is_error && !is_data)) return false;
  std::string id = c.request_id;
  if (id.empty()) {
    // Old clients send no requestid: the two streams of one connection
    // then come with consecutive odd IDs, error first.
    id = std::to_string(is_error ? c.id : c.id - 2);
  }
  std::unique_ptr<Pair> &slot = pairs_[id];
  if (!slot) {
    slot = std::make_unique<Pair>();
    slot->app = this;
    slot->request_id = id;
    slot->port = port;
  }
  Pair &p = *slot;
  Channel *&mine = is_error ? p.error : p.data;
  if (mine != nullptr || p.started || p.port != port) return false;
  mine = &c;
  by_stream_[c.id] = &p;
  conn_->accept(c, true);
  if (p.error != nullptr && p.data != nullptr) {
    p.started = true;
    // Bytes for the target may follow in this same batch of input; they
    // wait here until the connection is made.
    p.early = evbuffer_new();
    ready_.push_back(id);
  }
  return true;
}

void ForwardApp::after_input() {
  std::vector<std::string> ready;
  ready.swap(ready_);
  for (const std::string &id : ready) {
    auto it = pairs_.find(id);
    if (it != pairs_.end()) connect(*it->second);
  }
  // What this batch of input brought for the targets leaves in one write
  // each.
  for (auto &[id, p] : pairs_) {
    if (p->target != nullptr && p->target->pending() > 0) flush_target(*p);
  }
  dead_.clear();
}

void ForwardApp::connect(Pair &p) {
  if (p.early == nullptr) {
    end(p, "out of memory");
    return;
  }
  if (!conn_->config().access.port_allowed(p.port)) {
    drop_target(p);
    end(p, "port " + std::to_string(p.port) + " is not one this server forwards to");
    return;
  }
  progs::Address a;
  auto *sin = reinterpret_cast<sockaddr_in *>(&a.addr);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(static_cast<uint16_t>(p.port));
  sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.len = sizeof *sin;
  p.dial = std::make_unique<progs::Connect>(conn_->base(), &p);
  if (!p.dial->start({a}, 0)) {
    p.dial.reset();
    end(p, "out of memory");
  }
}

void ForwardApp::Pair::on_connected(evutil_socket_t fd) {
  dial.reset();
  target = std::make_unique<progs::Stream>(app->conn_->base(), fd, nullptr, this);
  evbuffer *out = target->ok() ? target->output() : nullptr;
  if (out == nullptr || evbuffer_add_buffer(out, early) != 0) {
    app->drop_target(*this);
    app->end(*this, "out of memory");
    return;
  }
  connected = true;
  target->want_read(true);
  app->flush_target(*this);
}

void ForwardApp::Pair::on_connect_failed(bool, const std::string &why) {
  dial.reset();
  ForwardApp *a = app;
  a->drop_target(*this);
  a->end(*this, std::string("dial tcp4 127.0.0.1:") + std::to_string(port) + ": connect: " + why);
}

bool ForwardApp::flush_target(Pair &p) {
  if (p.target == nullptr) return false;
  if (p.target->flush()) {
    // All gone at once (no on_drained follows): a FIN that came with it
    // may shut the target's side now.
    if (p.target->pending() == 0) shut_target_if_flushed(p);
    return true;
  }
  // The target is gone: what it sent has gone out already.
  drop_target(p);
  end(p, "");
  return false;
}

void ForwardApp::Pair::on_readable() { app->pull_target(*this); }

void ForwardApp::Pair::on_drained() {
  ForwardApp *a = app;
  a->shut_target_if_flushed(*this);
  a->conn_->input_drained();
}

// The target's output goes to the data stream, as long as the client
// takes it: reading stops while the stream's buffer is full.
void ForwardApp::pull_target(Pair &p) {
  uint8_t buf[kPiece];
  for (int reads = 0; reads < 16 && p.target != nullptr; ++reads) {
    if (p.data == nullptr || p.done) {
      p.target->want_read(false);
      return;
    }
    if (conn_->out_full(*p.data)) {
      // Resumed by on_drained once the client has taken some.
      p.target->want_read(false);
      return;
    }
    ssize_t n = p.target->read(buf, sizeof buf);
    if (n == progs::Stream::kWouldBlock) return;
    if (n == progs::Stream::kError) {
      drop_target(p);
      end(p, "");
      return;
    }
    if (n == 0) {
      // Everything the target sent has gone to the data stream: it ends.
      p.target_eof = true;
      p.target->want_read(false);
      end(p, "");
      if (p.client_fin) drop_target(p);
      return;
    }
    conn_->write(*p.data, buf, static_cast<size_t>(n));
    if (static_cast<size_t>(n) < sizeof buf) return;
  }
}

void ForwardApp::shut_target_if_flushed(Pair &p) {
  if (!p.client_fin || p.shut_target || !p.connected || p.target == nullptr) return;
  // Told again (on_drained) once the output is empty.
  if (p.target->pending() > 0) return;
  p.shut_target = true;
  p.target->shutdown_write();
  if (p.target_eof) drop_target(p);
}

void ForwardApp::end(Pair &p, const std::string &error) {
  // The first outcome counts; a later error adds no text to streams already ended.
  if (p.done) return;
  p.done = true;
  if (p.error != nullptr) {
    if (!error.empty()) {
      conn_->write(*p.error, "error forwarding port " + std::to_string(p.port) + " to pod " +
                                 conn_->config().pod.name + ", uid : " + error);
    }
    if (p.error != nullptr) conn_->finish(*p.error);
  }
  if (p.data != nullptr) conn_->finish(*p.data);
}

void ForwardApp::drop_target(Pair &p) {
  if (p.target == nullptr && p.dial == nullptr) return;
  p.target.reset();
  p.dial.reset();
  conn_->input_drained();
}

void ForwardApp::on_data(Channel &c, const uint8_t *data, size_t len) {
  Pair *p = pair_of(c);
  if (p == nullptr || &c != p->data || p->shut_target) return;
  if (p->target != nullptr) {
    // Leaves after this batch of input (after_input).
    evbuffer *out = p->target->output();
    if (out == nullptr || evbuffer_add(out, data, len) != 0) {
      drop_target(*p);
      end(*p, "out of memory");
    }
  } else if (p->early != nullptr && !p->connected) {
    evbuffer_add(p->early, data, len);
  }
}

void ForwardApp::on_fin(Channel &c) {
  Pair *p = pair_of(c);
  if (p == nullptr || &c != p->data) return;
  p->client_fin = true;
  shut_target_if_flushed(*p);
}

void ForwardApp::on_drained(Channel &c) {
  Pair *p = pair_of(c);
  if (p == nullptr || p->target == nullptr || p->target_eof) return;
  p->target->want_read(true);
}

void ForwardApp::on_closed(Channel &c) {
  Pair *p = pair_of(c);
  by_stream_.erase(c.id);
  if (p == nullptr) return;
  if (p->error == &c) p->error = nullptr;
  if (p->data == &c) {
    p->data = nullptr;
    // Reset, or both sides ended: nothing more can reach the target.
    drop_target(*p);
  }
  forget_if_finished(*p);
}

void ForwardApp::forget_if_finished(Pair &p) {
  if (p.error != nullptr || p.data != nullptr) return;
  drop_target(p);
  auto it = pairs_.find(p.request_id);
  // Moving the owner leaves the Pair at its address, so callers still holding a reference can go
  // on using it.
  if (it == pairs_.end()) return;
  // Deleted later: its callbacks may still be on the stack.
  dead_.push_back(std::move(it->second));
  pairs_.erase(it);
}

size_t ForwardApp::inbound_buffered() const {
  size_t most = 0;
  for (const auto &[id, p] : pairs_) most = std::max(most, p->unsent());
  return most;
}

void ForwardApp::abort() {
  for (auto &[id, p] : pairs_) {
    p->target.reset();
    p->dial.reset();
    p->error = p->data = nullptr;
  }
  by_stream_.clear();
  ready_.clear();
}

}  // namespace kube
