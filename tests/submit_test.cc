// SPDX-License-Identifier: MIT
// The submission API: argument checks, the copies it queues, and what it
// changes in the session right away.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quilex_frame.h"
#include "quilex_session.h"
#include "support/session_peer.h"
#include "support/wire_peer.h"

using quilex_test::PatternSource;
using quilex_test::Recorder;
using quilex_test::SessionPeer;

namespace {

// Drives the quilex_submit_* functions on sessions held by a Recorder and checks their effect at
// two points. Before sending, next_item() and next_frame() read the head of the outbound queue and
// the session's own fields; after send_frames(), the frames that came out are compared. What is
// queued piles up in a session, so a test that needs a clean queue takes a new Recorder from
// make(), or deletes the session and makes another. The last test runs the submissions again with
// allocations failing.
const char *kGet[] = {":method", "GET", ":path", "/", nullptr};

// The Recorder is told only 2 or 3, while the session gets the version unchanged: version 4 gives
// Recorder(3) and a session of version 4. Set-up failure is reported with EXPECT, so the Recorder
// is returned even then.
std::unique_ptr<Recorder> make(bool is_server, uint16_t version = 3) {
  auto r = std::make_unique<Recorder>(version == 2 ? 2 : 3);
  EXPECT_EQ(0, is_server ? r->make_server(version) : r->make_client(version));
  return r;
}

// The item that would be sent next and its control frame.
quilex_outbound_item *next_item(quilex_session *s) {
  return quilex_session_get_next_ob_item(s);
}
quilex_frame *next_frame(quilex_session *s) {
  quilex_outbound_item *item = next_item(s);
  return item ? &item->frame : nullptr;
}

// Names and values alternate in one flat list that ends at the first null pointer. A null array
// gives an empty vector.
std::vector<std::string> nv_strings(char **nv) {
  std::vector<std::string> out;
  for (; nv && *nv; ++nv) out.emplace_back(*nv);
  return out;
}

// A larger number is a lower priority. SPDY/2 has two bits for it and SPDY/3 has three, so 5 is
// queued as 3 under version 2, and 9 as 7 under version 3. Values in range, both ends included,
// pass unchanged.
TEST(SubmitTest, PriorityIsLoweredToTheVersionsLowest) {
  const struct {
    uint16_t version;
    uint8_t pri;
    uint8_t queued;
  } cases[] = {{3, 9, 7}, {3, 7, 7}, {3, 0, 0}, {3, 255, 7},
               {2, 5, 3}, {2, 3, 3}, {4, 200, 7}};
  for (const auto &c : cases) {
    auto r = make(false, c.version);
    ASSERT_EQ(0, quilex_submit_request(r->session, c.pri, kGet, nullptr, nullptr));
    EXPECT_EQ(c.queued, next_frame(r->session)->syn_stream.pri) << int(c.pri);
    EXPECT_EQ(c.queued, next_item(r->session)->priority);
    // The header carries the framing version, not the session's: a session of version 4 writes 3.
    EXPECT_EQ(c.version == 2 ? 2 : 3, next_frame(r->session)->common.hd.version);
  }
}

TEST(SubmitTest, OnlyAServerAssociatesStreams) {
  auto c = make(false);
  // Both sides ask for association with stream 3. The client's call still succeeds, but its frame
  // carries 0.
  ASSERT_EQ(0, quilex_submit_syn_stream(c->session, 0, 3, 0, kGet, nullptr));
  EXPECT_EQ(0, next_frame(c->session)->syn_stream.assoc_stream_id);
  auto s = make(true);
  ASSERT_EQ(0, quilex_submit_syn_stream(s->session, 0, 3, 0, kGet, nullptr));
  EXPECT_EQ(3, next_frame(s->session)->syn_stream.assoc_stream_id);
}

TEST(SubmitTest, FlagsAreReducedToThoseTheFrameHas) {
  auto r = make(true);
  quilex_session *s = r->session;
  ASSERT_EQ(0, quilex_submit_syn_stream(s, 0xff, 0, 0, kGet, nullptr));
  EXPECT_EQ(0x03, next_frame(s)->common.hd.flags);
  EXPECT_EQ(0, next_frame(s)->syn_stream.stream_id);
  EXPECT_EQ(0, next_frame(s)->syn_stream.slot);
  quilex_session_del(s);
  ASSERT_EQ(0, r->make_server(3));
  s = r->session;
  ASSERT_EQ(0, quilex_submit_syn_reply(s, 0xff, 1, kGet));
  EXPECT_EQ(0x01, next_frame(s)->common.hd.flags);
  EXPECT_EQ(QUILEX_SYN_REPLY, next_frame(s)->common.hd.type);
  quilex_session_del(s);
  ASSERT_EQ(0, r->make_server(3));
  s = r->session;
  ASSERT_EQ(0, quilex_submit_headers(s, 0xff, 1, kGet));
  EXPECT_EQ(0x01, next_frame(s)->common.hd.flags);
  EXPECT_EQ(QUILEX_HEADERS, next_frame(s)->common.hd.type);
  quilex_session_del(s);
  ASSERT_EQ(0, r->make_server(3));
  s = r->session;
  PatternSource src;
  quilex_data_provider prd = src.provider();
  ASSERT_EQ(0, quilex_submit_data(s, 1, 0xff, &prd));
  quilex_data *data = &next_item(s)->data;
  EXPECT_EQ(0x01, data->flags);
  EXPECT_EQ(0, data->eof);
  EXPECT_EQ(1, data->stream_id);
  EXPECT_EQ(&src, data->provider.source.ptr);
}

TEST(SubmitTest, RequestWithoutAUsableProviderEndsWithItsSynStream) {
  auto r = make(false);
  quilex_data_provider no_callback{};
  ASSERT_EQ(0, quilex_submit_request(r->session, 3, kGet, &no_callback, nullptr));
  // No body follows it.
  EXPECT_EQ(nullptr, next_item(r->session)->follow.body.read_callback);
  EXPECT_EQ(QUILEX_FLAG_FIN, next_frame(r->session)->common.hd.flags);
  auto frames = r->send_frames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(QUILEX_SYN_STREAM, frames[0].type);
  EXPECT_EQ(QUILEX_FLAG_FIN, frames[0].flags);
  EXPECT_EQ(0u, quilex_session_get_outbound_queue_size(r->session));
}

TEST(SubmitTest, RequestCopiesTheProviderAndKeepsTheStreamUserData) {
  auto r = make(false);
  PatternSource src;
  int ud = 0;
  {
    quilex_data_provider prd = src.provider();
    ASSERT_EQ(0, quilex_submit_request(r->session, 3, kGet, &prd, &ud));
    memset(&prd, 0, sizeof(prd));  // the caller's copy may go
  }
  const quilex::internal::FollowUp &follow = next_item(r->session)->follow;
  ASSERT_NE(nullptr, follow.body.read_callback);
  EXPECT_EQ(&src, follow.body.source.ptr);
  EXPECT_EQ(&ud, follow.stream_user_data);
  EXPECT_EQ(0, next_frame(r->session)->common.hd.flags);
}

// Every submission that takes a header array, as one callable.
struct NvSubmitter {
  const char *name;
  std::function<int(quilex_session *, const char **)> submit;
};

// Run on server sessions by the two tests below. Stream 1 is never opened there, yet the calls
// that name it succeed with a valid array, so submission does not check that the stream exists.
const NvSubmitter kNvSubmitters[] = {
    {"request",
     [](quilex_session *s, const char **nv) {
       return quilex_submit_request(s, 3, nv, nullptr, nullptr);
     }},
    {"syn_stream",
     [](quilex_session *s, const char **nv) {
       return quilex_submit_syn_stream(s, 0, 0, 3, nv, nullptr);
     }},
    {"response",
     [](quilex_session *s, const char **nv) {
       return quilex_submit_response(s, 1, nv, nullptr);
     }},
    {"syn_reply",
     [](quilex_session *s, const char **nv) {
       return quilex_submit_syn_reply(s, 0, 1, nv);
     }},
    {"headers",
     [](quilex_session *s, const char **nv) {
       return quilex_submit_headers(s, 0, 1, nv);
     }},
};

TEST(SubmitTest, BadHeaderArraysAreRefusedWithNothingQueued) {
  const char *empty_name[] = {"", "v", nullptr};
  const char *del_byte[] = {"a\x7f", "v", nullptr};
  const char *line_feed[] = {"a\nb", "v", nullptr};
  const char *high_byte[] = {"caf\xc3\xa9", "v", nullptr};
  const char *no_value[] = {"a", "v", "b", nullptr, nullptr};
  const char **bad[] = {empty_name, del_byte, line_feed, high_byte, no_value,
                        nullptr};
  for (const auto &sub : kNvSubmitters) {
    auto r = make(true);
    for (const char **nv : bad) {
      EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, sub.submit(r->session, nv))
          << sub.name;
    }
    EXPECT_EQ(0u, quilex_session_get_outbound_queue_size(r->session));
    EXPECT_EQ(0u, SessionPeer(r->session).next_sequence()) << sub.name;
    const char *empty[] = {nullptr};
    EXPECT_EQ(0, sub.submit(r->session, empty)) << sub.name;
  }
}

TEST(SubmitTest, HeaderCopyIsNormalisedAndTheCallersArrayUntouched) {
  for (const auto &sub : kNvSubmitters) {
    auto r = make(true);
    // Writable buffers, so that lowercasing done in place would show up in the checks on n1.
    char n1[] = "X-Zeta", v1[] = "1", n2[] = "Accept", v2[] = "*/*",
         n3[] = ":path", v3[] = "/";
    const char *nv[] = {n1, v1, n2, v2, n3, v3, nullptr};
    const char *before[7];
    memcpy(before, nv, sizeof(nv));
    ASSERT_EQ(0, sub.submit(r->session, nv)) << sub.name;
    // Compares the pointers, which catches sorting in place; the next check looks at the
    // characters.
    EXPECT_EQ(0, memcmp(before, nv, sizeof(nv)));
    EXPECT_STREQ("X-Zeta", n1);
    quilex_frame *f = next_frame(r->session);
    // The header list is a member of a different struct for each frame type, so the type must
    // choose which one to read. A response is queued as a SYN_REPLY.
    char **queued = f->common.hd.type == QUILEX_SYN_STREAM ? f->syn_stream.nv
                    : f->common.hd.type == QUILEX_SYN_REPLY ? f->syn_reply.nv
                                                             : f->headers.nv;
    // Names are lowercased and pairs sorted by name, each value moving with its name. ':' comes
    // before the letters in ASCII, so ":path" leads although it was passed last.
    EXPECT_EQ((std::vector<std::string>{":path", "/", "accept", "*/*", "x-zeta",
                                        "1"}),
              nv_strings(queued))
        << sub.name;
    EXPECT_NE(static_cast<const void *>(queued[1]), static_cast<const void *>(v3));
  }
}

TEST(SubmitTest, ResponseBodyProviderTravelsWithTheSynReply) {
  auto r = make(true);
  PatternSource src;
  quilex_data_provider prd = src.provider();
  ASSERT_EQ(0, quilex_submit_response(r->session, 1, kGet, &prd));
  const quilex_data_provider &body = next_item(r->session)->follow.body;
  ASSERT_NE(nullptr, body.read_callback);
  EXPECT_EQ(&src, body.source.ptr);
  EXPECT_EQ(0, next_frame(r->session)->common.hd.flags);
  EXPECT_EQ(1, next_frame(r->session)->syn_reply.stream_id);
  quilex_session_del(r->session);
  ASSERT_EQ(0, r->make_server(3));
  ASSERT_EQ(0, quilex_submit_response(r->session, 1, kGet, nullptr));
  EXPECT_EQ(nullptr, next_item(r->session)->follow.body.read_callback);
  EXPECT_EQ(QUILEX_FLAG_FIN, next_frame(r->session)->common.hd.flags);
}

TEST(SubmitTest, DataNeedsAProviderThatCanRead) {
  auto r = make(false);
  quilex_data_provider no_callback{};
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_submit_data(r->session, 1, 0, nullptr));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT,
            quilex_submit_data(r->session, 1, 0, &no_callback));
  EXPECT_EQ(0u, quilex_session_get_outbound_queue_size(r->session));
}

TEST(SubmitTest, NullSessionIsRefused) {
  PatternSource src;
  quilex_data_provider prd = src.provider();
  quilex_settings_entry iv[] = {{4, 0, 1}};
  // The other arguments are valid ones, so the error can only come from the null session.
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT,
            quilex_submit_request(nullptr, 3, kGet, nullptr, nullptr));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_submit_response(nullptr, 1, kGet, nullptr));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_submit_headers(nullptr, 0, 1, kGet));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_submit_data(nullptr, 1, 0, &prd));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_submit_rst_stream(nullptr, 1, 1));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_submit_ping(nullptr));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_submit_goaway(nullptr, 0));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_submit_settings(nullptr, 0, iv, 1));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_submit_window_update(nullptr, 1, 1));
}

TEST(SubmitTest, SettingsAreValidatedBeforeAnythingHappens) {
  auto r = make(false);
  quilex_session *s = r->session;
  const std::vector<std::vector<quilex_settings_entry>> bad = {
      {{0, 0, 1}},
      {{9, 0, 1}},
      {{-1, 0, 1}},
      {{7, 0, 1}, {4, 0, 2}, {7, 0, 3}},
  };
  for (const auto &iv : bad) {
    EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT,
              quilex_submit_settings(s, 0, iv.data(), iv.size()));
  }
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_submit_settings(s, 0, nullptr, 1));
  EXPECT_EQ(0u, quilex_session_get_outbound_queue_size(s));
  EXPECT_EQ(65536u, SessionPeer(s).local_setting(7));
  EXPECT_EQ(0x7fffffffu, SessionPeer(s).local_setting(4));
}

TEST(SubmitTest, SettingsAreSortedAndInForceAtOnce) {
  auto r = make(false);
  quilex_session *s = r->session;
  const quilex_settings_entry iv[] = {
      {QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, QUILEX_FLAG_SETTINGS_PERSIST_VALUE, 100000},
      {QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS, 0, 50}};
  ASSERT_EQ(0, quilex_submit_settings(s, QUILEX_FLAG_SETTINGS_CLEAR_SETTINGS, iv, 2));
  EXPECT_EQ(100000u, SessionPeer(s).local_setting(7));
  EXPECT_EQ(50u, SessionPeer(s).local_setting(4));
  EXPECT_EQ(0x7fffffffu, SessionPeer(s).peer_setting(4));
  quilex_frame *f = next_frame(s);
  EXPECT_EQ(QUILEX_FLAG_SETTINGS_CLEAR_SETTINGS, f->common.hd.flags);
  ASSERT_EQ(2u, f->settings.niv);
  EXPECT_EQ(4, f->settings.iv[0].settings_id);
  EXPECT_EQ(7, f->settings.iv[1].settings_id);
  EXPECT_EQ(QUILEX_FLAG_SETTINGS_PERSIST_VALUE, f->settings.iv[1].flags);
  EXPECT_EQ(QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, iv[0].settings_id);  // untouched
  auto frames = r->send_frames();
  ASSERT_EQ(1u, frames.size());
  ASSERT_EQ(2u, frames[0].settings.size());
  EXPECT_EQ(50u, frames[0].settings[0].value);
  EXPECT_EQ(100000u, frames[0].settings[1].value);
}

TEST(SubmitTest, EmptySettingsAreAccepted) {
  auto r = make(false);
  // A null array is fine with a count of 0, but refused with a count of 1.
  ASSERT_EQ(0, quilex_submit_settings(r->session, 0, nullptr, 0));
  auto frames = r->send_frames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(QUILEX_SETTINGS, frames[0].type);
  EXPECT_TRUE(frames[0].settings.empty());
}

TEST(SubmitTest, WindowUpdateLowersTheReceiveCounters) {
  auto r = make(false, QUILEX_PROTO_SPDY3_1);
  quilex_session *s = r->session;
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_submit_window_update(s, 1, 0));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_submit_window_update(s, 1, -5));
  EXPECT_EQ(QUILEX_ERR_STREAM_CLOSED, quilex_submit_window_update(s, 1, 100));
  EXPECT_EQ(0u, quilex_session_get_outbound_queue_size(s));

  quilex_stream *st = quilex_session_open_stream(s, 1, 0, 2,
                                                 QUILEX_STREAM_OPENED, nullptr);
  st->recv_data_length = 40;
  st->consumed = 150;
  ASSERT_EQ(0, quilex_submit_window_update(s, 1, 100));
  EXPECT_EQ(0, st->recv_data_length);
  EXPECT_EQ(50, st->consumed);
  EXPECT_EQ(2, next_item(s)->priority);
  EXPECT_EQ(100, next_frame(s)->window_update.delta_window_size);

  SessionPeer(s).set_conn_recv_data_length(1000);
  SessionPeer(s).set_conn_consumed(10);
  ASSERT_EQ(0, quilex_submit_window_update(s, 0, 500));
  EXPECT_EQ(500, SessionPeer(s).conn_recv_data_length());
  EXPECT_EQ(0, SessionPeer(s).conn_consumed());
}

TEST(SubmitTest, ConnectionWindowUpdateWithoutConnectionWindowIsDropped) {
  auto r = make(false, QUILEX_PROTO_SPDY3);
  ASSERT_EQ(0, quilex_submit_window_update(r->session, 0, 500));
  // Submission accepts the update and queues it; it is dropped while sending, with no frame and no
  // event.
  EXPECT_EQ(1u, quilex_session_get_outbound_queue_size(r->session));
  EXPECT_TRUE(r->send_frames().empty());
  EXPECT_TRUE(r->take_events().empty());
}

TEST(SubmitTest, PingIdsOfClientAndServer) {
  for (bool is_server : {false, true}) {
    auto r = make(is_server);
    ASSERT_EQ(0, quilex_submit_ping(r->session));
    ASSERT_EQ(0, quilex_submit_ping(r->session));
    auto frames = r->send_frames();
    ASSERT_EQ(2u, frames.size());
    // Clients count 1, 3 and servers 2, 4, so the ids of the two sides cannot collide.
    EXPECT_EQ(is_server ? 2u : 1u, frames[0].unique_id);
    EXPECT_EQ(is_server ? 4u : 3u, frames[1].unique_id);
  }
}

TEST(SubmitTest, GoawayNamesTheLastStreamThePeerOpened) {
  auto r = make(true);
  ASSERT_EQ(0, quilex_submit_goaway(r->session, QUILEX_GOAWAY_OK));
  SessionPeer(r->session).set_last_peer_stream_id(7);
  ASSERT_EQ(0, quilex_submit_goaway(r->session, QUILEX_GOAWAY_INTERNAL_ERROR));
  auto frames = r->send_frames();
  ASSERT_EQ(1u, frames.size());  // the second is refused when it comes up
  EXPECT_EQ(0, frames[0].last_good_stream_id);
  EXPECT_EQ(0u, frames[0].status_code);
  EXPECT_EQ(0, SessionPeer(r->session).goaway_state() & QUILEX_GOAWAY_CLOSE_ON_SEND);
}

TEST(SubmitTest, SpdyTwoGoawayCarriesNoStatus) {
  auto r = make(false, 2);
  ASSERT_EQ(0, quilex_submit_goaway(r->session, QUILEX_GOAWAY_PROTOCOL_ERROR));
  auto frames = r->send_frames();
  ASSERT_EQ(1u, frames.size());
  // An 8-byte control frame header plus the 4-byte last stream id. SPDY/3 adds a 4-byte status, so
  // here the submitted code is lost and reads back as 0.
  EXPECT_EQ(12u, r->peer.bytes().size());
  EXPECT_EQ(0u, frames[0].status_code);
}

TEST(SubmitTest, FailSessionQueuesGoawayAndMarksTheSession) {
  auto r = make(true);
  SessionPeer(r->session).set_last_peer_stream_id(5);
  ASSERT_EQ(0, quilex_session_fail_session(r->session, QUILEX_GOAWAY_PROTOCOL_ERROR));
  EXPECT_EQ(QUILEX_GOAWAY_CLOSE_ON_SEND, SessionPeer(r->session).goaway_state());
  quilex_frame *f = next_frame(r->session);
  EXPECT_EQ(QUILEX_GOAWAY, f->common.hd.type);
  EXPECT_EQ(5, f->goaway.last_good_stream_id);
  EXPECT_EQ(1u, f->goaway.status_code);
  ASSERT_EQ(0, quilex_session_fail_session(r->session, QUILEX_GOAWAY_INTERNAL_ERROR));
  EXPECT_EQ(2u, quilex_session_get_outbound_queue_size(r->session));
}

TEST(SubmitTest, RstStreamNeedsNoOpenStream) {
  auto r = make(false);
  quilex_stream *st = quilex_session_open_stream(r->session, 1, 0, 3,
                                                 QUILEX_STREAM_OPENING, nullptr);
  ASSERT_EQ(0, quilex_submit_rst_stream(r->session, 1, QUILEX_CANCEL));
  // An open stream is marked as closing at submission, before the frame is sent.
  EXPECT_EQ(QUILEX_STREAM_CLOSING, st->state);
  // Stream 77 was never opened; the reset is queued all the same.
  ASSERT_EQ(0, quilex_submit_rst_stream(r->session, 77, QUILEX_CANCEL));
  EXPECT_EQ(2u, quilex_session_get_outbound_queue_size(r->session));
}

// Out of memory in every submission: the code, nothing queued, nothing
// leaked, and the session as it was.
TEST(SubmitAllocTest, EveryAllocationFailureLeavesTheSessionUntouched) {
  if (!quilex_test::alloc_failure_supported()) GTEST_SKIP() << "sanitizer build";
  PatternSource src;
  quilex_data_provider prd = src.provider();
  const quilex_settings_entry iv[] = {{7, 0, 1000}, {4, 0, 9}};
  const struct {
    const char *name;
    std::function<int(quilex_session *)> submit;
  } cases[] = {
      {"request", [&](quilex_session *s) {
         return quilex_submit_request(s, 3, kGet, &prd, nullptr);
       }},
      {"syn_stream", [](quilex_session *s) {
         return quilex_submit_syn_stream(s, 0, 0, 3, kGet, nullptr);
       }},
      {"response", [&](quilex_session *s) {
         return quilex_submit_response(s, 1, kGet, &prd);
       }},
      {"syn_reply", [](quilex_session *s) { return quilex_submit_syn_reply(s, 0, 1, kGet); }},
      {"headers", [](quilex_session *s) { return quilex_submit_headers(s, 0, 1, kGet); }},
      {"data", [&](quilex_session *s) { return quilex_submit_data(s, 1, 0, &prd); }},
      {"rst_stream", [](quilex_session *s) { return quilex_submit_rst_stream(s, 1, 5); }},
      {"ping", [](quilex_session *s) { return quilex_submit_ping(s); }},
      {"goaway", [](quilex_session *s) { return quilex_submit_goaway(s, 0); }},
      {"settings", [&](quilex_session *s) { return quilex_submit_settings(s, 0, iv, 2); }},
      {"window_update", [](quilex_session *s) {
         return quilex_submit_window_update(s, 0, 10);
       }},
      {"fail_session", [](quilex_session *s) {
         return quilex_session_fail_session(s, QUILEX_GOAWAY_PROTOCOL_ERROR);
       }},
  };
  for (const auto &c : cases) {
    std::unique_ptr<Recorder> r;
    long before = 0;
    size_t failures = quilex_test::sweep_allocation_failures(
        [&] {
          r = make(true);
          before = quilex_test::live_allocations();
        },
        [&] { return c.submit(r->session); },
        [&](int rv) {
          quilex_session *s = r->session;
          EXPECT_EQ(QUILEX_ERR_NO_MEMORY, rv) << c.name;
          EXPECT_EQ(0u, quilex_session_get_outbound_queue_size(s)) << c.name;
          EXPECT_EQ(before, quilex_test::live_allocations()) << c.name;
          EXPECT_EQ(2, SessionPeer(s).next_unique_id()) << c.name;
          EXPECT_EQ(65536u, SessionPeer(s).local_setting(7)) << c.name;
        });
    EXPECT_GE(failures, 1u) << c.name;
    r.reset();
  }
}

}  // namespace
