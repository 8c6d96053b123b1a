// SPDX-License-Identifier: MIT
#include "proxy_handler.h"

#include "local_response.h"
#include "proxy_headers.h"

#include <quilex/quilex.h>

#include <charconv>
#include <cstring>

namespace qserver {

// Carries one request between a front end and the backend pool. The constructor rewrites the
// request and starts a proxy::Exchange, or answers 400 itself when the request cannot be used.
// Request body bytes go in through on_body(), and consume() reports them once they have left; the
// response comes back through on_head(), after which on_body_ready() wakes the front end to pull
// with read_body(). Once local_ is set, a short text made here replaces the backend's response and
// further request body is discarded. peer_address() cuts at the last colon and then strips
// brackets, so "[x:y]:443" gives "x:y".
std::string peer_address(std::string_view peer) {
  size_t colon = peer.rfind(':');
  std::string_view host = colon == std::string_view::npos ? peer : peer.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

std::optional<proxy::BackendRequest> backend_request(const Request &req, std::string *error) {
  if (req.malformed) {
    *error = "not one method, path and host";
    return std::nullopt;
  }
  return proxy::request_from_front(req.method, req.path, req.authority, req.headers, req.has_body,
                                   error);
}

namespace {

class ProxyExchange final : public Exchange, public proxy::FetchObserver {
 public:
  ProxyExchange(proxy::BackendPool *pool, uint64_t max_body, const Request &req,
                Responder &responder)
      : responder_(responder), max_body_(max_body) {
    std::string error;
    std::optional<proxy::BackendRequest> breq = backend_request(req, &error);
    if (!breq) {
      local_.respond(responder_, 400, req.method == "HEAD");
      return;
    }
    if (breq->framing == proxy::BodyFraming::kContentLength && breq->content_length > max_body_) {
      local_.respond(responder_, 413, breq->head);
      return;
    }
    proxy::ForwardedFor fwd{peer_address(req.peer), req.scheme.empty() ? "http" : req.scheme};
    head_request_ = breq->head;
    // Push hints name resources of the request's own origin.
    scheme_ = breq->scheme.empty() ? fwd.proto : breq->scheme;
    authority_ = breq->host.empty() ? pool->target().authority : breq->host;
    std::string head = proxy::backend_request_head(*breq, fwd, pool->target().authority);
    // Relative references resolve against the origin-form path, also when
    // the client sent an absolute URL.
    path_ = std::move(breq->target);
    x_ = std::make_unique<proxy::Fetch>(this, std::move(head), breq->framing,
                                        breq->content_length, breq->head);
    pool->start(x_.get());
  }

  // Resetting here cancels a running exchange while the members its callbacks use still exist.
  ~ProxyExchange() override { x_.reset(); }

  // Request body, as the front end receives it.
  void on_body(std::span<const uint8_t> data) override {
    if (x_ == nullptr || local_.active()) {
      responder_.consume(data.size());
      return;
    }
    body_bytes_ += data.size();
    if (body_bytes_ > max_body_) {
      // A streamed body past --max-body: the backend's request and this
      // exchange end here.
      responder_.consume(data.size());
      x_->cancel();
      failure_ = "body-too-large";
      responder_.abort(Responder::Abort::kBadRequest);
      return;
    }
    switch (x_->write_body(data.data(), data.size())) {
      case proxy::Fetch::Write::kQueued: break;  // consumed once it has left
      case proxy::Fetch::Write::kDropped: responder_.consume(data.size()); break;
      case proxy::Fetch::Write::kRefused:
        // More body than the request declared.
        responder_.consume(data.size());
        x_->cancel();
        responder_.abort(Responder::Abort::kBadRequest);
        break;
    }
  }

  void on_body_end() override {
    // Less body than the request declared.
    if (x_ != nullptr && !local_.active() && !x_->end_body()) {
      responder_.abort(Responder::Abort::kBadRequest);
    }
  }

  ssize_t read_body(std::span<uint8_t> buf, bool *eof) override {
    if (local_.active()) return local_.read(buf, eof);
    if (x_ == nullptr) return kFail;
    bool end = false;
    size_t n = x_->read_body(buf.data(), buf.size(), &end);
    *eof = end;
    if (n == 0 && !end) return kWait;
    return static_cast<ssize_t>(n);
  }

  void on_close(CloseReason) override {
    // A response not read to its end cannot stay on a kept-alive backend
    // connection: cancelling closes it.
    if (x_ != nullptr && !x_->finished()) x_->cancel();
  }

  std::string log_note() const override {
    std::string note;
    if (x_ != nullptr && x_->connection_id() != 0) {
      note += " backend=#" + std::to_string(x_->connection_id());
    }
    if (x_ != nullptr && (x_->connection_id() != 0 || failure_ != nullptr)) {
      // Milliseconds, as "0.012s" (to_chars: no locale, no printf).
      char took[32];
      auto r = std::to_chars(took, took + sizeof took, x_->backend_seconds(),
                             std::chars_format::fixed, 3);
      note += " backend_time=";
      note.append(took, r.ptr);
      note += 's';
    }
    if (failure_ != nullptr) note += std::string(" backend_error=") + failure_;
    if (x_ != nullptr && failure_ != nullptr && !x_->failure_detail().empty()) {
      // The parser's reason, as one word.
      std::string why = x_->failure_detail();
      for (char &c : why) c = c == ' ' ? '-' : c;
      note += " backend_detail=" + why;
    }
    return note;
  }

  // From the backend.
  void on_head(proxy::BackendResponseHead &head) override {
    if (const char *problem = proxy::response_head_problem(head)) {
      // Not passed on: the client gets a 502 instead of a head it would
      // have to refuse, and the log says why.
      failure_ = problem;
      x_->cancel();
      responded_ = true;
      local_.respond(responder_, 502, head_request_);
      return;
    }
    // What the response names in Link rel=preload or X-Associated-Content
    // is offered for push; the front end pushes what it can, and sends
    // this head once they are announced.
    for (const std::string &path : proxy::push_paths(head.headers, scheme_, authority_, path_)) {
      responder_.push(path);
    }
    // The front end writes its own status line; the backend's date and
    // server pass on.
    progs::HeaderList h;
    proxy::take_response_fields(head, &h);
    bool body = !head_request_ && head.status != 204 && head.status != 304;
    responded_ = true;
    responder_.respond(head.status, h, body);
  }
  void on_body_ready() override { responder_.resume(); }
  void on_failed(proxy::BackendFailure f) override {
    failure_ = proxy::backend_failure_name(f);
    if (f == proxy::BackendFailure::kBrokenBody || responded_) {
      responder_.abort();
      return;
    }
    responded_ = true;
    local_.respond(responder_, f == proxy::BackendFailure::kTimeout ? 504 : 502, head_request_);
  }
  void on_body_sent(size_t n) override { responder_.consume(n); }

 private:
  Responder &responder_;
  std::unique_ptr<proxy::Fetch> x_;
  std::string scheme_, authority_, path_;
  uint64_t max_body_;
  uint64_t body_bytes_ = 0;
  bool head_request_ = false;
  bool responded_ = false;
  LocalBody local_;  // the answer when the request or the backend failed
  const char *failure_ = nullptr;
};

}  // namespace

std::unique_ptr<Exchange> ProxyHandler::start(const Request &request, Responder &responder) {
  return std::make_unique<ProxyExchange>(pool_, max_body_, request, responder);
}

}  // namespace qserver
