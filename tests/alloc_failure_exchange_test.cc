// SPDX-License-Identifier: MIT
// Allocation-failure sweeps over whole client <-> server exchanges: every allocation of a clean run is made to fail in turn
// (see alloc_failure_test.cc for what each run must show).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <quilex/quilex.h>

#include "support/alloc_sweep.h"

namespace {

using alloc_sweep::Allowed;
using alloc_sweep::Outcome;
using alloc_sweep::sweep;
using alloc_sweep::track;

// Session creation reports a compression context it cannot set up as
// QUILEX_ERR_ZLIB, also when zlib ran out of memory.
const std::vector<Allowed> kCreationResults = {
    {"quilex_session_client_new", QUILEX_ERR_ZLIB},
    {"quilex_session_server_new", QUILEX_ERR_ZLIB}};

quilex_session_callbacks noop_callbacks() {
  quilex_session_callbacks cb;
  memset(&cb, 0, sizeof cb);
  return cb;
}

// ---------------------------------------------------------------------------
// Whole client <-> server exchanges

enum Feature : unsigned {
  kBodies = 1,        // request with a body, response with a body
  kPush = 2,          // the server pushes a stream with the response
  kControl = 4,       // SETTINGS both ways, PING, then GOAWAY
};

constexpr size_t kWireSize = 1 << 19;
constexpr int kBodyLength = 70000;  // more than one 64 KiB window

struct Exchange;

struct Endpoint {
  quilex_session *session = nullptr;
  Exchange *x = nullptr;
  bool is_server = false;
  size_t wire_len = 0;  // bytes written by this side, not yet delivered
  uint8_t wire[kWireSize];
  size_t data_received = 0;
};

struct Exchange {
  unsigned features = 0;
  uint16_t version = 0;
  Endpoint client, server;
  bool responded = false;
  bool closed_request = false;
  bool goaway_submitted = false;
};

Exchange g_x;  // static: nothing of it is allocated while armed

const char *kRequestNv[] = {":method", "POST", ":path", "/upload",
                            ":version", "HTTP/1.1", ":host", "example.org",
                            ":scheme", "https", nullptr};
const char *kGetNv[] = {":method", "GET", ":path", "/", ":version", "HTTP/1.1",
                        ":host", "example.org", ":scheme", "https", nullptr};
const char *kResponseNv[] = {":status", "200 OK", ":version", "HTTP/1.1",
                             "content-type", "text/plain", nullptr};
const char *kPushNv[] = {":status", "200 OK", ":version", "HTTP/1.1",
                         ":host", "example.org", ":scheme", "https",
                         ":path", "/style.css", nullptr};

Endpoint *endpoint_of(void *user_data) { return static_cast<Endpoint *>(user_data); }

ssize_t on_send(quilex_session *, const uint8_t *data, size_t len, int,
                void *user_data) {
  Endpoint *e = endpoint_of(user_data);
  size_t room = kWireSize - e->wire_len;
  if (room == 0) {
    return QUILEX_ERR_WOULD_BLOCK;
  }
  size_t n = len < room ? len : room;
  memcpy(e->wire + e->wire_len, data, n);
  e->wire_len += n;
  return static_cast<ssize_t>(n);
}

// The body provider keeps the bytes still to send in its source.
ssize_t read_body(quilex_session *, int32_t, uint8_t *buf, size_t len, int *eof,
                  quilex_data_source *source, void *) {
  size_t left = static_cast<size_t>(source->fd);
  size_t n = len < left ? len : left;
  memset(buf, 'b', n);
  source->fd -= static_cast<int>(n);
  if (source->fd == 0) {
    *eof = 1;
  }
  return static_cast<ssize_t>(n);
}

quilex_data_provider body_provider() {
  quilex_data_provider p;
  p.source.fd = kBodyLength;
  p.read_callback = read_body;
  return p;
}

void on_request_recv(quilex_session *session, int32_t stream_id, void *user_data) {
  Exchange *x = endpoint_of(user_data)->x;
  if (x->responded) {
    return;
  }
  x->responded = true;
  quilex_data_provider body = body_provider();
  TRACK(quilex_submit_response(session, stream_id, kResponseNv,
                               (x->features & kBodies) ? &body : nullptr));
  if (x->features & kPush) {
    TRACK(quilex_submit_syn_stream(session,
                                   QUILEX_FLAG_FIN | QUILEX_FLAG_UNIDIRECTIONAL,
                                   stream_id, 3, kPushNv, nullptr));
  }
}

void on_data_chunk(quilex_session *, uint8_t, int32_t, const uint8_t *,
                   size_t len, void *user_data) {
  endpoint_of(user_data)->data_received += len;
}

void on_stream_close(quilex_session *session, int32_t stream_id, uint32_t,
                     void *user_data) {
  Endpoint *e = endpoint_of(user_data);
  Exchange *x = e->x;
  if (e->is_server || stream_id != 1 || x->closed_request) {
    return;
  }
  x->closed_request = true;
  if ((x->features & kControl) && !x->goaway_submitted) {
    x->goaway_submitted = true;
    TRACK(quilex_submit_goaway(session, QUILEX_GOAWAY_OK));
  }
}

quilex_session_callbacks exchange_callbacks() {
  quilex_session_callbacks cb = noop_callbacks();
  cb.send_callback = on_send;
  cb.on_request_recv_callback = on_request_recv;
  cb.on_data_chunk_recv_callback = on_data_chunk;
  cb.on_stream_close_callback = on_stream_close;
  return cb;
}

// Delivers what `from` wrote to its peer.  Returns a fatal code or 0.
long deliver(Endpoint *from, Endpoint *to, bool *progress) {
  if (from->wire_len == 0) {
    return 0;
  }
  *progress = true;
  size_t len = from->wire_len;
  from->wire_len = 0;
  long r = TRACK(quilex_session_mem_recv(to->session, from->wire, len));
  return r < 0 ? r : 0;
}

void run_exchange(uint16_t version, unsigned features) {
  Exchange *x = &g_x;
  x->features = features;
  x->version = version;
  x->responded = x->closed_request = x->goaway_submitted = false;
  Endpoint *c = &x->client, *s = &x->server;
  c->session = s->session = nullptr;
  c->x = s->x = x;
  c->is_server = false;
  s->is_server = true;
  c->wire_len = s->wire_len = 0;
  c->data_received = s->data_received = 0;

  quilex_session_callbacks cb = exchange_callbacks();
  if (TRACK(quilex_session_client_new(&c->session, version, &cb, c)) != 0) {
    return;
  }
  if (TRACK(quilex_session_server_new(&s->session, version, &cb, s)) != 0) {
    quilex_session_del(c->session);
    return;
  }
  bool ok = true;
  if (features & kControl) {
    const quilex_settings_entry client_iv[] = {
        {QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS, 0, 100},
        {QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, 0, 65536}};
    const quilex_settings_entry server_iv[] = {
        {QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS, 0, 50},
        {QUILEX_SETTINGS_ROUND_TRIP_TIME, 0, 20}};
    TRACK(quilex_submit_settings(c->session, 0, client_iv, 2));
    TRACK(quilex_submit_settings(s->session, 0, server_iv, 2));
    TRACK(quilex_submit_ping(c->session));
  }
  quilex_data_provider body = body_provider();
  TRACK(quilex_submit_request(c->session, 1,
                              (features & kBodies) ? kRequestNv : kGetNv,
                              (features & kBodies) ? &body : nullptr, nullptr));

  for (int round = 0; ok && round < 1000; ++round) {
    bool progress = false;
    for (Endpoint *e : {c, s}) {
      Endpoint *peer = e == c ? s : c;
      if (TRACK(quilex_session_send(e->session)) != 0 ||
          deliver(e, peer, &progress) != 0) {
        ok = false;
        break;
      }
    }
    if (!progress) {
      break;
    }
  }
  quilex_session_del(c->session);
  quilex_session_del(s->session);
}

struct ExchangeCase {
  uint16_t version;
  unsigned features;
  const char *name;
};

class ExchangeSweep : public ::testing::TestWithParam<ExchangeCase> {};

TEST_P(ExchangeSweep, EveryAllocationFailing) {
  REQUIRE_ALLOC_INJECTION();
  const ExchangeCase &tc = GetParam();
  std::string label = std::string(tc.name) + ", version " +
                      std::to_string(tc.version);
  // A clean run really does the whole exchange.
  run_exchange(tc.version, tc.features);
  if (tc.features & kBodies) {
    EXPECT_EQ(g_x.server.data_received, static_cast<size_t>(kBodyLength));
    EXPECT_EQ(g_x.client.data_received, static_cast<size_t>(kBodyLength));
  }
  EXPECT_TRUE(g_x.responded);
  EXPECT_TRUE(g_x.closed_request);
  // Every failure must come back as QUILEX_ERR_NO_MEMORY, also inside the
  // receive path: the header inflater's window is allocated when the first
  // block arrives (inflateSetDictionary), and running out of memory there
  // once failed the session with a GOAWAY blaming the peer instead.
  sweep(label.c_str(),
        [&](Outcome *) { run_exchange(tc.version, tc.features); },
        kCreationResults);
}

std::string exchange_name(const ::testing::TestParamInfo<ExchangeCase> &info) {
  return std::string(info.param.name) + "_v" + std::to_string(info.param.version);
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, ExchangeSweep,
    ::testing::Values(ExchangeCase{QUILEX_PROTO_SPDY2, kBodies, "bodies"},
                      ExchangeCase{QUILEX_PROTO_SPDY3, kBodies, "bodies"},
                      ExchangeCase{QUILEX_PROTO_SPDY3_1, kBodies, "bodies"},
                      ExchangeCase{QUILEX_PROTO_SPDY2, kPush, "push"},
                      ExchangeCase{QUILEX_PROTO_SPDY3, kPush, "push"},
                      ExchangeCase{QUILEX_PROTO_SPDY3_1, kPush, "push"},
                      ExchangeCase{QUILEX_PROTO_SPDY2, kControl, "control"},
                      ExchangeCase{QUILEX_PROTO_SPDY3, kControl, "control"},
                      ExchangeCase{QUILEX_PROTO_SPDY3_1, kControl, "control"},
                      ExchangeCase{QUILEX_PROTO_SPDY3_1,
                                   kBodies | kPush | kControl, "everything"}),
    exchange_name);

}  // namespace
