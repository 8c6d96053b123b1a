// SPDX-License-Identifier: MIT
// The static-file handler: GET and HEAD serve files beneath the root (with
// the FILE.gz sibling for clients that accept gzip), POST echoes the request
// body as it arrives with its SHA-256 after it, anything else is 405.
//
// Descriptors are bounded per worker: a file that fits in one read block is
// read when it is opened and its descriptor closed at once; a larger file
// holds a "slot" (one descriptor and one block) while it is sent, and
// exchanges beyond the worker's slots wait their turn holding nothing, so
// clients opening many streams they never read cannot use up descriptors.  Request bodies held for echoing count against a server-wide
// byte bound.
#ifndef QUILEX_SERVER_STATIC_HANDLER_H
#define QUILEX_SERVER_STATIC_HANDLER_H

#include "handler.h"
#include "root_dir.h"

#include <event2/event.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace qserver {

struct StaticConfig {
  const RootDir *root = nullptr;
  uint64_t max_body = 256u << 20;  // one request body
  size_t file_slots = 256;         // files being read at once, per worker
  // Request body bytes received and not yet echoed, all workers together.
  std::atomic<int64_t> *buffered = nullptr;
  int64_t max_buffered = 1ll << 30;
};

class FileExchange;

class StaticHandler : public Handler {
 public:
  // Size of one read from a file: frames are cut from it without a system
  // call each.
  static constexpr size_t kBlock = 128 * 1024;

  StaticHandler(event_base *base, StaticConfig config);
  ~StaticHandler() override;
  bool ok() const { return wake_ != nullptr; }
  std::unique_ptr<Exchange> start(const Request &request, Responder &responder) override;

  const StaticConfig &config() const { return config_; }
  // A slot for ex now (true), or ex waits and is started later (false).
  bool take_slot(FileExchange *ex);
  void give_slot();
  void forget(FileExchange *ex);
  size_t slots_used() const { return used_; }
  size_t waiting() const { return waiting_.size(); }

 private:
  static void wake_cb(evutil_socket_t, short, void *arg);
  StaticConfig config_;
  event *wake_ = nullptr;
  size_t used_ = 0;
  std::deque<FileExchange *> waiting_;
};

}  // namespace qserver

#endif  // QUILEX_SERVER_STATIC_HANDLER_H
