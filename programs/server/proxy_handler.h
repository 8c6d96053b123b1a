// SPDX-License-Identifier: MIT
// The reverse proxy as a request handler: each request a front end hands
// over (SPDY or HTTP/1.1) is forwarded to the HTTP/1.1 backend
// (proxy_backend.h).  A request body counts as used (and the client's
// window may reopen) only once its bytes have gone to the backend, so an
// upload is held back by its window; the response body is pulled from the
// fetch's bounded buffer as the client takes it.  The same-origin resources
// a response names in Link rel=preload or X-Associated-Content are offered
// to the front end for server push (Responder::push); each pushed request
// comes back to this handler as a request of its own.
//
// --max-body bounds a request body here too: a Content-Length above it is
// answered 413 before anything goes to the backend, and a streamed body
// that grows past it ends the exchange (SPDY: RST_STREAM; HTTP/1.1: the
// connection is closed) and the backend's request with it.
#ifndef QUILEX_SERVER_PROXY_HANDLER_H
#define QUILEX_SERVER_PROXY_HANDLER_H

#include "handler.h"
#include "proxy_backend.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qserver {

class ProxyHandler final : public Handler {
 public:
  ProxyHandler(proxy::BackendPool *pool, uint64_t max_body) : pool_(pool), max_body_(max_body) {}
  std::unique_ptr<Exchange> start(const Request &request, Responder &responder) override;

 private:
  proxy::BackendPool *pool_;
  uint64_t max_body_;
};

// The request forwarded to the backend for a front end's request (SPDY or
// HTTP/1.1: the same rules, proxy_headers.h); nullopt with *error set for
// one that cannot be forwarded safely (answered 400).
std::optional<proxy::BackendRequest> backend_request(const Request &req, std::string *error);

// The numeric address of "address:port" (brackets of IPv6 removed).
std::string peer_address(std::string_view peer);

}  // namespace qserver

#endif  // QUILEX_SERVER_PROXY_HANDLER_H
