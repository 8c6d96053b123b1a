// SPDX-License-Identifier: MIT
// The reverse proxy as a request handler: each request a front end hands
// over becomes an exchange with the HTTP/1.1 backend (proxy_backend.h).
// The HTTP/1.1 front end uses it; SPDY connections use the proxy's own
// stream layer (proxy_spdy.h), which adds server push.
#ifndef QUILEX_SERVER_PROXY_HANDLER_H
#define QUILEX_SERVER_PROXY_HANDLER_H

#include "handler.h"
#include "proxy_backend.h"

#include <memory>

namespace qserver {

class ProxyHandler final : public Handler {
 public:
  explicit ProxyHandler(proxy::BackendPool *pool) : pool_(pool) {}
  std::unique_ptr<Exchange> start(const Request &request, Responder &responder) override;

 private:
  proxy::BackendPool *pool_;
};

// The numeric address of "address:port" (brackets of IPv6 removed).
std::string peer_address(std::string_view peer);

}  // namespace qserver

#endif  // QUILEX_SERVER_PROXY_HANDLER_H
