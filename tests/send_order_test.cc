// SPDX-License-Identifier: MIT
// The order of urgent frames against queued stream traffic, reading after a
// session has failed, and the DATA payload size option.
#include <gtest/gtest.h>

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "quilex_frame.h"
#include "quilex_session.h"
#include "quilex_session_recv.h"
#include "support/frame_builder.h"
#include "support/session_peer.h"
#include "support/wire_peer.h"

using quilex_test::PatternSource;
using quilex_test::Recorder;
using quilex_test::SessionPeer;
using quilex_test::WireFrame;

namespace {

using Strings = std::vector<std::string>;
using RawBytes = std::vector<uint8_t>;

const char *kGet[] = {":method", "GET", ":path", "/", ":version", "HTTP/1.1",
                      ":host",   "example.org", ":scheme", "https", nullptr};

std::string summary(const WireFrame &f) {
  if (!f.is_control) {
    return "DATA " + std::to_string(f.stream_id) + " " + std::to_string(f.length);
  }
  std::string name = quilex_test::frame_type_name(f.type);
  switch (f.type) {
    case QUILEX_GOAWAY:
      return name + " " + std::to_string(f.status_code);
    case QUILEX_RST_STREAM:
      return name + " " + std::to_string(f.stream_id) + " " +
             std::to_string(f.status_code);
    case QUILEX_PING:
      return name + " " + std::to_string(f.unique_id);
    default:
      return name + " " + std::to_string(f.stream_id);
  }
}

Strings summaries(const std::vector<WireFrame> &frames) {
  Strings out;
  for (const auto &f : frames) out.push_back(summary(f));
  return out;
}

// A client on SPDY/3.1 (or the given version) with stream 1 open for
// sending and `total` bytes of body queued on it; windows wide open so only
// the transport holds the DATA back.
struct BulkClient {
  std::unique_ptr<Recorder> r;
  PatternSource src;
  quilex_stream *stream = nullptr;

  explicit BulkClient(size_t total, uint16_t version = QUILEX_PROTO_SPDY3_1) {
    r = std::make_unique<Recorder>(3);
    EXPECT_EQ(0, r->make_client(version));
    EXPECT_EQ(0, quilex_submit_syn_stream(r->session, 0, 0, 3, kGet, nullptr));
    EXPECT_EQ(0, quilex_session_send(r->session));
    r->peer.frames();
    r->take_events();
    stream = quilex_session_get_stream(r->session, 1);
    stream->send_window = INT32_MAX;
    SessionPeer(r->session).set_conn_send_window(INT32_MAX);
    src.total = total;
    quilex_data_provider prd = src.provider();
    EXPECT_EQ(0, quilex_submit_data(r->session, 1, QUILEX_FLAG_FIN, &prd));
  }

  // Writes n whole DATA frames of 4096 bytes, then the transport blocks on
  // the next one, which stays packed in the session (its bytes are taken
  // from the provider already) and is the first to go on the next call.
  void write_chunks(size_t n) {
    r->send_script.clear();
    for (size_t i = 0; i < n; ++i) r->send_script.push_back(4096 + 8);
    r->send_script.push_back(QUILEX_ERR_WOULD_BLOCK);
    EXPECT_EQ(0, quilex_session_send(r->session));
    EXPECT_EQ(n, r->peer.frames().size());
    r->send_script.clear();
  }

  void feed(const RawBytes &bytes) {
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()),
              quilex_session_mem_recv(r->session, bytes.data(), bytes.size()));
  }
};

// A SETTINGS frame whose length cannot hold its entry count: a protocol
// error of the session.
RawBytes broken_settings(quilex_test::FrameBuilder &b) {
  return b.ctrl(QUILEX_SETTINGS, 0, {0, 0, 0, 5});
}

TEST(UrgentOrder, GoawayOfAFailingSessionGoesBeforeQueuedData) {
  const struct {
    const char *name;
    bool peer_error;  // a protocol error received, or the application's call
  } cases[] = {{"protocol error received", true},
               {"quilex_session_fail_session", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    BulkClient f(size_t{8} << 20);
    f.write_chunks(2);
    quilex_test::FrameBuilder b(3);
    if (c.peer_error) {
      f.feed(broken_settings(b));
    } else {
      ASSERT_EQ(0, quilex_session_fail_session(f.r->session,
                                               QUILEX_GOAWAY_PROTOCOL_ERROR));
    }
    // The GOAWAY follows the chunk the transport was already given, before
    // any further chunk; then the session wants to write no more.
    f.r->send_script = {4096 + 8, 16, QUILEX_ERR_WOULD_BLOCK};
    ASSERT_EQ(0, quilex_session_send(f.r->session));
    EXPECT_EQ((Strings{"DATA 1 4096", "GOAWAY 1"}), summaries(f.r->peer.frames()));
    EXPECT_EQ(0, quilex_session_want_write(f.r->session));
  }
}

// The application's GOAWAY and the connection's WINDOW_UPDATE overtake
// queued DATA too, after PING and SETTINGS.
TEST(UrgentOrder, GoawayAndConnectionWindowUpdateGoBeforeStreamTraffic) {
  BulkClient f(size_t{1} << 20);
  f.write_chunks(1);
  ASSERT_EQ(0, quilex_submit_headers(f.r->session, 0, 1, kGet));
  ASSERT_EQ(0, quilex_submit_window_update(f.r->session, 1, 100));
  ASSERT_EQ(0, quilex_submit_goaway(f.r->session, QUILEX_GOAWAY_OK));
  ASSERT_EQ(0, quilex_submit_window_update(f.r->session, 0, 100));
  ASSERT_EQ(0, quilex_submit_settings(f.r->session, 0, nullptr, 0));
  ASSERT_EQ(0, quilex_submit_ping(f.r->session));
  f.r->send_script = {10000, 10000, 10000, 10000, 10000, 10000, 10000,
                      QUILEX_ERR_WOULD_BLOCK};
  ASSERT_EQ(0, quilex_session_send(f.r->session));
  // The chunk in the transport's hands first; then the session's frames;
  // then the stream's, where the DATA took its turn already.
  EXPECT_EQ((Strings{"DATA 1 4096", "PING 1", "GOAWAY 0", "WINDOW_UPDATE 0",
                     "SETTINGS 0", "HEADERS 1", "WINDOW_UPDATE 1"}),
            summaries(f.r->peer.frames()));
}

// RST_STREAMs that answer the peer's errors go before other streams' DATA;
// one the application submits waits its turn by priority.
TEST(UrgentOrder, ErrorRstStreamGoesBeforeOtherStreamsData) {
  BulkClient f(size_t{1} << 20);
  f.write_chunks(1);
  ASSERT_EQ(0, quilex_submit_rst_stream(f.r->session, 99, QUILEX_CANCEL));
  quilex_test::FrameBuilder b(3);
  // A SYN_REPLY for a stream that is not open.
  f.feed(b.syn_reply(5, 0, {{":status", "200"}}));
  f.r->send_script = {10000, 10000, 10000, QUILEX_ERR_WOULD_BLOCK};
  ASSERT_EQ(0, quilex_session_send(f.r->session));
  EXPECT_EQ((Strings{"DATA 1 4096", "RST_STREAM 5 1", "DATA 1 4096"}),
            summaries(f.r->peer.frames()));
}

// Once the session is failing, input is not read any further: nothing after
// the frame that failed it reaches the application, in the same call or a
// later one, and the bytes are still reported as consumed.
TEST(FailingSession, StopsReadingAfterTheFrameThatFailedIt) {
  for (bool later_call : {false, true}) {
    SCOPED_TRACE(later_call ? "later call" : "same call");
    Recorder r(3);
    ASSERT_EQ(0, r.make_server(QUILEX_PROTO_SPDY3));
    quilex_test::FrameBuilder b(3);
    RawBytes in = b.ping(1);
    RawBytes bad = broken_settings(b);
    in.insert(in.end(), bad.begin(), bad.end());
    RawBytes after = b.ping(3);
    RawBytes more = b.syn_stream(1, 0, 0, 0, {{":path", "/"}});
    after.insert(after.end(), more.begin(), more.end());
    if (!later_call) in.insert(in.end(), after.begin(), after.end());
    EXPECT_EQ(static_cast<ssize_t>(in.size()),
              quilex_session_mem_recv(r.session, in.data(), in.size()));
    if (later_call) {
      EXPECT_EQ(static_cast<ssize_t>(after.size()),
                quilex_session_mem_recv(r.session, after.data(), after.size()));
    }
    std::vector<std::string> events = r.take_events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ("ctrl_recv PING", events[0]);
    EXPECT_EQ(0u, events[1].rfind("parse_error SETTINGS", 0)) << events[1];
    EXPECT_EQ(nullptr, quilex_session_get_stream(r.session, 1));
  }
}

TEST(FailingSession, ApplicationFailureStopsReadingToo) {
  Recorder r(3);
  ASSERT_EQ(0, r.make_server(QUILEX_PROTO_SPDY3));
  ASSERT_EQ(0, quilex_session_fail_session(r.session, QUILEX_GOAWAY_INTERNAL_ERROR));
  quilex_test::FrameBuilder b(3);
  RawBytes in = b.ping(1);
  EXPECT_EQ(static_cast<ssize_t>(in.size()),
            quilex_session_mem_recv(r.session, in.data(), in.size()));
  EXPECT_TRUE(r.take_events().empty());
  EXPECT_EQ((Strings{"GOAWAY 2"}), summaries(r.send_frames()));
}

// The largest DATA payload per frame is an option; windows still bound it,
// and equal-priority streams still take turns frame by frame.
TEST(DataPayloadOption, FramesCarryUpToTheChosenPayload) {
  int bad[] = {0, -1, QUILEX_MAX_DATA_PAYLOAD_LENGTH + 1};
  Recorder probe(3);
  ASSERT_EQ(0, probe.make_client(QUILEX_PROTO_SPDY3));
  for (int v : bad) {
    EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT,
              quilex_session_set_option(probe.session, QUILEX_OPT_MAX_DATA_PAYLOAD,
                                        &v, sizeof(v)));
  }

  BulkClient f(40000, QUILEX_PROTO_SPDY3);
  int size = 16384;
  ASSERT_EQ(0, quilex_session_set_option(f.r->session, QUILEX_OPT_MAX_DATA_PAYLOAD,
                                         &size, sizeof(size)));
  f.stream->send_window = 20000;
  EXPECT_EQ((Strings{"DATA 1 16384", "DATA 1 3616"}), summaries(f.r->send_frames()));
  f.stream->send_window = 100000;
  quilex_frame update;
  quilex_frame_window_update_init(&update.window_update, 3, 1, 1);
  ASSERT_EQ(0, quilex_session_on_window_update_received(f.r->session, &update));
  EXPECT_EQ((Strings{"DATA 1 16384", "DATA 1 3616"}), summaries(f.r->send_frames()));
}

}  // namespace

namespace {

void set_gather(quilex_session *session, int limit) {
  ASSERT_EQ(0, quilex_session_set_option(session, QUILEX_OPT_SEND_GATHER, &limit,
                                         sizeof(limit)));
}

Strings send_events(const std::vector<std::string> &events) {
  Strings out;
  for (const auto &e : events) {
    if (e.rfind("send ", 0) == 0 || e.rfind("data_send ", 0) == 0) out.push_back(e);
  }
  return out;
}

// Several small frames in one send_callback call; each frame's callback
// runs once its last byte is taken, in frame order.
TEST(Gather, SmallFramesShareOneCallAndReportAsTheirBytesGo) {
  Recorder r(3);
  ASSERT_EQ(0, r.make_client(QUILEX_PROTO_SPDY3));
  set_gather(r.session, 4096);
  ASSERT_EQ(0, quilex_submit_ping(r.session));
  ASSERT_EQ(0, quilex_submit_settings(r.session, 0, nullptr, 0));
  ASSERT_EQ(0, quilex_submit_ping(r.session));
  // PING, PING, SETTINGS (by priority), 12 bytes each: one batch of 36.
  r.send_script = {10, QUILEX_ERR_WOULD_BLOCK};
  ASSERT_EQ(0, quilex_session_send(r.session));
  EXPECT_EQ(2u, r.send_calls);
  EXPECT_TRUE(send_events(r.take_events()).empty());
  EXPECT_EQ(1, quilex_session_want_write(r.session));
  r.send_script = {14, QUILEX_ERR_WOULD_BLOCK};
  ASSERT_EQ(0, quilex_session_send(r.session));
  EXPECT_EQ((Strings{"send PING", "send PING"}), send_events(r.take_events()));
  ASSERT_EQ(0, quilex_session_send(r.session));
  EXPECT_EQ((Strings{"send SETTINGS"}), send_events(r.take_events()));
  EXPECT_EQ(5u, r.send_calls);  // the last call took the rest
  EXPECT_EQ((Strings{"PING 1", "PING 3", "SETTINGS 0"}), summaries(r.peer.frames()));
  EXPECT_EQ(0, quilex_session_want_write(r.session));
}

// Whatever is gathered, the wire and the callbacks say the same as without
// gathering: streams taking turns, a request and its body, a reset, FIN.
TEST(Gather, SameFramesAndReportsAsWithoutGathering) {
  auto run = [](int gather, size_t *calls) {
    auto r = std::make_unique<Recorder>(3);
    EXPECT_EQ(0, r->make_client(QUILEX_PROTO_SPDY3_1));
    if (gather) set_gather(r->session, gather);
    PatternSource a, b, body;
    a.total = 10000;
    b.total = 10000;
    body.total = 5000;
    for (int32_t id : {2, 4}) {
      EXPECT_NE(nullptr, quilex_session_open_stream(r->session, id, 0, 3,
                                                    QUILEX_STREAM_OPENED, nullptr));
    }
    quilex_data_provider pa = a.provider(), pb = b.provider(), pbody = body.provider();
    EXPECT_EQ(0, quilex_submit_data(r->session, 2, QUILEX_FLAG_FIN, &pa));
    EXPECT_EQ(0, quilex_submit_data(r->session, 4, QUILEX_FLAG_FIN, &pb));
    EXPECT_EQ(0, quilex_submit_request(r->session, 3, kGet, &pbody, nullptr));
    EXPECT_EQ(0, quilex_submit_ping(r->session));
    EXPECT_EQ(0, quilex_submit_window_update(r->session, 0, 100));
    Strings frames = summaries(r->send_frames());
    Strings events = send_events(r->take_events());
    *calls = r->send_calls;
    frames.insert(frames.end(), events.begin(), events.end());
    return frames;
  };
  size_t plain_calls = 0, gathered_calls = 0, big_calls = 0;
  Strings plain = run(0, &plain_calls);
  EXPECT_EQ(plain, run(64, &gathered_calls));
  EXPECT_EQ(plain, run(1 << 20, &big_calls));
  EXPECT_LT(big_calls, plain_calls);
  EXPECT_LE(big_calls, gathered_calls);
}

// DATA joins a batch only within the windows it leaves.
TEST(Gather, WindowsBoundTheBatch) {
  BulkClient f(100000);
  set_gather(f.r->session, 1 << 20);
  f.stream->send_window = 10000;
  EXPECT_EQ((Strings{"DATA 1 4096", "DATA 1 4096", "DATA 1 1808"}),
            summaries(f.r->send_frames()));
  EXPECT_EQ(0, f.stream->send_window);
  EXPECT_NE(nullptr, f.stream->deferred_data);
}

}  // namespace
