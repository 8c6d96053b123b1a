// SPDX-License-Identifier: MIT
#include "kube_forward.h"

#include <event2/buffer.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kube {
namespace {

constexpr size_t kPiece = 16 * 1024;

// "80" -> 80; 0 for anything that is not a port number.
int parse_port(const std::string &s) {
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
    // wait in its output until the connection is made.
    p.target = bufferevent_socket_new(conn_->base(), -1, BEV_OPT_CLOSE_ON_FREE);
    if (p.target != nullptr) {
      bufferevent_setcb(p.target, target_read, target_write, target_event, &p);
      bufferevent_setwatermark(p.target, EV_WRITE, conn_->config().max_buffer / 2, 0);
    }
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
  dead_.clear();
}

void ForwardApp::connect(Pair &p) {
  if (p.target == nullptr) {
    end(p, "out of memory");
    return;
  }
  if (!conn_->config().access.port_allowed(p.port)) {
    drop_target(p);
    end(p, "port " + std::to_string(p.port) + " is not one this server forwards to");
    return;
  }
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(p.port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bufferevent_socket_connect(p.target, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0) {
    // target_event has reported it already when the attempt failed at once.
    if (!p.done) end(p, std::string("dial tcp4 127.0.0.1:") + std::to_string(p.port) +
                           ": connect: " + strerror(errno));
    return;
  }
  bufferevent_enable(p.target, EV_READ | EV_WRITE);
}

void ForwardApp::pull_target(Pair &p) {
  if (p.target == nullptr) return;
  evbuffer *in = bufferevent_get_input(p.target);
  char buf[kPiece];
  while (evbuffer_get_length(in) > 0) {
    if (p.data == nullptr || p.done) {
      evbuffer_drain(in, evbuffer_get_length(in));
      return;
    }
    if (conn_->out_full(*p.data)) {
      // Resumed by on_drained once the client has taken some.
      bufferevent_disable(p.target, EV_READ);
      return;
    }
    int n = evbuffer_remove(in, buf, sizeof buf);
    if (n <= 0) break;
    conn_->write(*p.data, buf, static_cast<size_t>(n));
  }
}

void ForwardApp::target_read(bufferevent *, void *arg) {
  auto *p = static_cast<Pair *>(arg);
  p->app->pull_target(*p);
}

void ForwardApp::target_write(bufferevent *, void *arg) {
  auto *p = static_cast<Pair *>(arg);
  p->app->shut_target_if_flushed(*p);
  p->app->conn_->input_drained();
}

void ForwardApp::target_event(bufferevent *bev, short what, void *arg) {
  auto *p = static_cast<Pair *>(arg);
  ForwardApp *app = p->app;
  if (what & BEV_EVENT_CONNECTED) {
    p->connected = true;
    app->shut_target_if_flushed(*p);
    return;
  }
  if (what & BEV_EVENT_EOF) {
    // Everything the target sent goes out before the data stream ends.
    app->pull_target(*p);
    p->target_eof = true;
    bufferevent_disable(bev, EV_READ);
    app->end(*p, "");
    if (p->client_fin) app->drop_target(*p);
    return;
  }
  if (what & BEV_EVENT_ERROR) {
    int err = EVUTIL_SOCKET_ERROR();
    std::string msg;
    if (!p->connected) {
      msg = std::string("dial tcp4 127.0.0.1:") + std::to_string(p->port) +
            ": connect: " + evutil_socket_error_to_string(err);
    }
    app->pull_target(*p);
    app->drop_target(*p);
    app->end(*p, msg);
  }
}

void ForwardApp::shut_target_if_flushed(Pair &p) {
  if (!p.client_fin || p.shut_target || !p.connected || p.target == nullptr) return;
  if (evbuffer_get_length(bufferevent_get_output(p.target)) > 0) {
    // Told again once the output is empty.
    bufferevent_setwatermark(p.target, EV_WRITE, 0, 0);
    return;
  }
  p.shut_target = true;
  shutdown(bufferevent_getfd(p.target), SHUT_WR);
  if (p.target_eof) drop_target(p);
}

void ForwardApp::end(Pair &p, const std::string &error) {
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
  if (p.target == nullptr) return;
  bufferevent_free(p.target);
  p.target = nullptr;
  conn_->input_drained();
}

void ForwardApp::on_data(Channel &c, const uint8_t *data, size_t len) {
  Pair *p = pair_of(c);
  if (p == nullptr || &c != p->data || p->target == nullptr || p->shut_target) return;
  bufferevent_write(p->target, data, len);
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
  bufferevent_enable(p->target, EV_READ);
  // Bytes already read from the target raise no new read event.
  bufferevent_trigger(p->target, EV_READ, BEV_TRIG_DEFER_CALLBACKS);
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
  if (it == pairs_.end()) return;
  // Deleted later: its callbacks may still be on the stack.
  dead_.push_back(std::move(it->second));
  pairs_.erase(it);
}

size_t ForwardApp::inbound_buffered() const {
  size_t most = 0;
  for (const auto &[id, p] : pairs_) {
    if (p->target != nullptr) {
      most = std::max(most, evbuffer_get_length(bufferevent_get_output(p->target)));
    }
  }
  return most;
}

void ForwardApp::abort() {
  for (auto &[id, p] : pairs_) {
    if (p->target != nullptr) {
      bufferevent_free(p->target);
      p->target = nullptr;
    }
    p->error = p->data = nullptr;
  }
  by_stream_.clear();
  ready_.clear();
}

}  // namespace kube
