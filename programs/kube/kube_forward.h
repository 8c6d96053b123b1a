// SPDX-License-Identifier: MIT
// port-forward over SPDY: for every connection it accepts locally, the
// client opens two streams with the same requestid and port headers, first
// streamtype "error", then "data".  Once both are there the server connects
// to 127.0.0.1:port and copies bytes both ways; the data stream's FIN shuts
// the target's sending side, the target's end of output ends the data
// stream.  A failure (nothing listening, say) is written as text on the
// error stream; either way the error stream ends when the forwarding does.
// Every pair is independent: one refused port leaves the others running.
// The target's socket is connected by progs::Connect and carried by a
// progs::Stream, as the programs' other connections are.
#ifndef QUILEX_KUBE_FORWARD_H
#define QUILEX_KUBE_FORWARD_H

#include "kube_conn.h"
#include "progs_connect.h"
#include "progs_io.h"

#include <map>
#include <memory>
#include <string>

namespace kube {

class ForwardApp : public StreamApp {
 public:
  explicit ForwardApp(Connection *conn) : conn_(conn) {}
  ~ForwardApp() override;

  bool on_channel(Channel &c) override;
  void on_data(Channel &c, const uint8_t *data, size_t len) override;
  void on_fin(Channel &c) override;
  void on_closed(Channel &c) override;
  void on_drained(Channel &c) override;
  void after_input() override;
  size_t inbound_buffered() const override;
  void abort() override;

 private:
  struct Pair final : progs::Connect::Owner, progs::Stream::Owner {
    ~Pair() override;
    void on_connected(evutil_socket_t fd) override;
    void on_connect_failed(bool timed_out, const std::string &error) override;
    void on_readable() override;
    void on_drained() override;
    // Bytes waiting for the target: those in its stream's output, or
    // those that came before it was connected.
    size_t unsent() const;

    ForwardApp *app = nullptr;
    std::string request_id;
    int port = 0;
    Channel *error = nullptr;
    Channel *data = nullptr;
    std::unique_ptr<progs::Connect> dial;   // until the target is connected
    std::unique_ptr<progs::Stream> target;  // once it is
    evbuffer *early = nullptr;  // bytes for the target before it was connected
    bool client_fin = false;   // the client sends no more on the data stream
    bool connected = false;
    bool started = false;
    bool target_eof = false;   // the target sent all it will
    bool shut_target = false;  // its sending side is shut (after the client's FIN)
    bool done = false;         // both streams ended on our side
  };

  Pair *pair_of(const Channel &c);
  void connect(Pair &p);
  void pull_target(Pair &p);
  void end(Pair &p, const std::string &error);
  void shut_target_if_flushed(Pair &p);
  void drop_target(Pair &p);
  void forget_if_finished(Pair &p);
  // Writes what waits for the target; false when that failed (the pair
  // has ended).
  bool flush_target(Pair &p);

  Connection *conn_;
  std::map<std::string, std::unique_ptr<Pair>> pairs_;
  std::map<int32_t, Pair *> by_stream_;
  // Pairs whose two streams arrived during the last batch of input.
  std::vector<std::string> ready_;
  // Pairs already finished, deleted from outside their callbacks.
  std::vector<std::unique_ptr<Pair>> dead_;
};

}  // namespace kube

#endif  // QUILEX_KUBE_FORWARD_H
