// SPDX-License-Identifier: MIT
// --metrics ADDR:PORT: quilex-server's figures for Prometheus, on a listener
// of their own served by a thread of their own.
//
//   /metrics  the text exposition format (version 0.0.4): every worker's
//             counters summed at the moment of the scrape
//   /healthz  200 while the process runs
//   /readyz   200 while it accepts new connections, 503 from the moment a
//             drain begins (so a load balancer stops sending new clients
//             before the listeners close)
//
// The workers never wait for a scrape: they write their own counters
// (stats.h) and this thread only reads them.
#ifndef QUILEX_SERVER_METRICS_H
#define QUILEX_SERVER_METRICS_H

#include "worker.h"

#include <memory>
#include <string>
#include <thread>

struct event_base;
struct evhttp;
struct event;
struct evhttp_request;

namespace qserver {

// The exposition text of every worker's figures.
std::string render_metrics(const Shared &shared);

class MetricsServer {
 public:
  // Binds addr_port ("127.0.0.1:9100", "[::1]:9100"; port 0 picks one) and
  // starts the thread.  nullptr with *error set when it cannot.
  static std::unique_ptr<MetricsServer> start(const Shared *shared, const std::string &addr_port,
                                              std::string *error);
  ~MetricsServer();  // stops the thread
  MetricsServer(const MetricsServer &) = delete;
  MetricsServer &operator=(const MetricsServer &) = delete;

  int port() const { return port_; }

 private:
  explicit MetricsServer(const Shared *shared) : shared_(shared) {}
  static void request_cb(evhttp_request *req, void *arg);
  static void stop_cb(int fd, short, void *arg);

  const Shared *shared_;
  event_base *base_ = nullptr;
  evhttp *http_ = nullptr;
  event *stop_ev_ = nullptr;
  int stop_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

}  // namespace qserver

#endif  // QUILEX_SERVER_METRICS_H
