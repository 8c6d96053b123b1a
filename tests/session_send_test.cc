// SPDX-License-Identifier: MIT
// Outbound scheduling and the send path, observed on the wire through the
// in-test peer and through the exact sequence of callbacks.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quilex_frame.h"
#include "quilex_session.h"
#include "quilex_session_recv.h"
#include "support/session_peer.h"
#include "support/wire_peer.h"

using quilex_test::Bytes;
using quilex_test::PatternSource;
using quilex_test::Recorder;
using quilex_test::SessionPeer;
using quilex_test::WireFrame;

namespace {

using Strings = std::vector<std::string>;

// Headers are passed as a flat array of alternating names and values, ended by a null pointer that
// marks where the pairs stop. A new pair must go in before the terminator and keep names on even
// positions: index 0 is ":method" and index 1 its value.
const char *kGet[] = {":method", "GET", ":path", "/", ":version", "HTTP/1.1",
                      ":host",   "example.org", ":scheme", "https", nullptr};
// Serves as the header list of HEADERS frames as well as of SYN_REPLY. Like the request list it is
// name, value, name, value and a closing null pointer, here two pairs.
const char *kReply[] = {":status", "200 OK", ":version", "HTTP/1.1", nullptr};

// One line per frame: "PING 1", "SYN_STREAM 3", "DATA 1 4096 1", ...
std::string summary(const WireFrame &f) {
  // DATA frames have no control type, so they must be told apart before the type is looked at. The
  // three numbers are stream ID, payload length and flags: a last chunk of 904 bytes on stream 1
  // that carries FIN reads "DATA 1 904 1".
  if (!f.is_control) {
    return "DATA " + std::to_string(f.stream_id) + " " +
           std::to_string(f.length) + " " + std::to_string(f.flags);
  }
  std::string name = quilex_test::frame_type_name(f.type);
  // The type decides which fields follow the name. A PING shows its own ID, a GOAWAY the last good
  // stream and a status ("GOAWAY 0 1"), an RST_STREAM the stream and a status ("RST_STREAM 1 5").
  // SETTINGS and CREDENTIAL name no stream, so they are the bare name, and the remaining types
  // show their stream ID.
  switch (f.type) {
    case QUILEX_PING:
      return name + " " + std::to_string(f.unique_id);
    case QUILEX_GOAWAY:
      return name + " " + std::to_string(f.last_good_stream_id) + " " +
             std::to_string(f.status_code);
    case QUILEX_RST_STREAM:
      return name + " " + std::to_string(f.stream_id) + " " +
             std::to_string(f.status_code);
    case QUILEX_SETTINGS:
    case QUILEX_CREDENTIAL:
      return name;
    default:
      return name + " " + std::to_string(f.stream_id);
  }
}

Strings summaries(const std::vector<WireFrame> &frames) {
  Strings out;
  for (const auto &f : frames) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. A
    // frame that fails to decode is reported here and still joins the list, so the caller's
    // comparison shows where it stood in the sequence.
    EXPECT_EQ(0, f.decode_error) << summary(f);
    out.push_back(summary(f));
  }
  return out;
}

// The Recorder is built with 2 for SPDY/2 and with 3 for any other version, so a SPDY/3.1 session
// is paired with a Recorder for 3, while make_client still receives the exact version. The tests
// use the session through the Recorder, so the returned pointer has to stay alive for as long as
// they do.
std::unique_ptr<Recorder> client(uint16_t version = QUILEX_PROTO_SPDY3) {
  auto r = std::make_unique<Recorder>(version == 2 ? 2 : 3);
  EXPECT_EQ(0, r->make_client(version));
  return r;
}

// Mirrors client() for the other side of the connection. The side matters to the stream IDs in the
// tests: a server's own streams are even (its first push is stream 2), and odd IDs belong to the
// peer.
std::unique_ptr<Recorder> server(uint16_t version = QUILEX_PROTO_SPDY3) {
  auto r = std::make_unique<Recorder>(version == 2 ? 2 : 3);
  EXPECT_EQ(0, r->make_server(version));
  return r;
}

// A peer's stream on a server, as if its SYN_STREAM had been received.
quilex_stream *peer_stream(Recorder &r, int32_t id, uint8_t pri = 3) {
  // The stream is created directly, so no frame passes through the receive path. It starts in
  // OPENING with no flags, meaning no SYN_REPLY has been sent and neither direction is shut. Tests
  // that need another situation change the state or the shut bits through the returned pointer.
  return quilex_session_open_stream(r.session, id, 0, pri,
                                    QUILEX_STREAM_OPENING, nullptr);
}

// ---------------------------------------------------------------------------
// Scheduling

TEST(SchedulingTest, SessionFramesGoFirst) {
  auto r = client();
  quilex_session *s = r->session;
  PatternSource src;
  quilex_data_provider prd = src.provider();
  ASSERT_NE(nullptr, quilex_session_open_stream(s, 1, 0, 3,
                                                QUILEX_STREAM_OPENED, nullptr));
  // A hundred DATA items go in before the two session frames, so a plain first-in, first-out queue
  // would give DATA first. Only the priority can bring PING (-10) and then SETTINGS (-1) ahead of
  // DATA at the stream's 3; a smaller number leaves earlier.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(0, quilex_submit_data(s, 1, 0, &prd));
  quilex_settings_entry iv[] = {{QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS, 0, 10}};
  ASSERT_EQ(0, quilex_submit_settings(s, 0, iv, 1));
  ASSERT_EQ(0, quilex_submit_ping(s));

  // DATA has no control type to report, so it is mapped to -1, which lets one comparison cover
  // both kinds of item.
  auto type_of = [](quilex_outbound_item *item) {
    return item->is_data() ? -1 : item->type();
  };
  quilex_outbound_item *item = quilex_session_pop_next_ob_item(s);
  EXPECT_EQ(QUILEX_PING, type_of(item));
  EXPECT_EQ(-10, item->priority);
  // A popped item belongs to the caller and is released in two steps: first what the item holds,
  // then the record itself. Doing only the second would leak the contents.
  quilex_outbound_item_free(item);
  free(item);
  item = quilex_session_pop_next_ob_item(s);
  EXPECT_EQ(QUILEX_SETTINGS, type_of(item));
  EXPECT_EQ(-1, item->priority);
  quilex_outbound_item_free(item);
  free(item);
  // This call looks at the next item without taking it out, unlike the pop above. The item stays
  // with the session and must not be freed here.
  item = quilex_session_get_next_ob_item(s);
  EXPECT_EQ(-1, type_of(item));
  EXPECT_EQ(3, item->priority);
}

TEST(SchedulingTest, PriorityByItemKind) {
  auto r = server();
  quilex_session *s = r->session;
  peer_stream(*r, 1, 2);  // an open stream of priority 2
  PatternSource src;
  quilex_data_provider prd = src.provider();
  quilex_settings_entry iv[] = {{4, 0, 1}};
  // Each row queues one kind of item and names the priority it must get. Items for stream 1
  // inherit its 2, items for the absent stream 9 fall to 7, and a SYN_STREAM carries the priority
  // it was submitted with, here 5, even though it names stream 1 as its associated stream.
  const struct {
    const char *name;
    std::function<int()> submit;
    int32_t priority;
  } cases[] = {
      {"ping", [&] { return quilex_submit_ping(s); }, -10},
      {"settings", [&] { return quilex_submit_settings(s, 0, iv, 1); }, -1},
      // GOAWAY and the connection's WINDOW_UPDATE go before all stream
      // traffic, on the SETTINGS level.
      {"goaway", [&] { return quilex_submit_goaway(s, 0); }, -1},
      {"syn_stream", [&] { return quilex_submit_syn_stream(s, 0, 1, 5, kGet, nullptr); }, 5},
      {"syn_reply", [&] { return quilex_submit_syn_reply(s, 0, 1, kReply); }, 2},
      {"syn_reply unknown", [&] { return quilex_submit_syn_reply(s, 0, 9, kReply); }, 7},
      {"headers", [&] { return quilex_submit_headers(s, 0, 1, kReply); }, 2},
      {"headers unknown", [&] { return quilex_submit_headers(s, 0, 9, kReply); }, 7},
      {"window_update", [&] { return quilex_session_add_window_update(s, 1, 1); }, 2},
      {"window_update connection", [&] { return quilex_session_add_window_update(s, 0, 1); }, -1},
      {"data", [&] { return quilex_submit_data(s, 1, 0, &prd); }, 2},
      {"rst_stream", [&] { return quilex_submit_rst_stream(s, 1, 5); }, 2},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(0, c.submit()) << c.name;
    // The newest item queued: look through every level of the queue.
    quilex_outbound_item *newest = nullptr;
    // Nothing is sent between the cases, so the queue keeps growing and its first item says
    // nothing about the latest submission. The lists are grouped by item kind and then by level,
    // and linked through ob_next; the highest sequence number found marks the newest item.
    for (const auto &kind : SessionPeer(s).ob_queue().lists) {
      for (const quilex_ob_list &list : kind) {
        for (auto *item = list.head; item; item = item->ob_next) {
          if (!newest || item->sequence > newest->sequence) newest = item;
        }
      }
    }
    ASSERT_NE(nullptr, newest);
    EXPECT_EQ(c.priority, newest->priority) << c.name;
    // A submission takes the next sequence number, so the newest item must hold the one just used.
    // This proves that the priority above was read from this case's item and not from an earlier
    // one.
    EXPECT_EQ(SessionPeer(s).next_sequence() - 1, newest->sequence) << c.name;
  }
}

TEST(SchedulingTest, EqualPrioritiesLeaveInQueueOrder) {
  auto r = server();
  quilex_session *s = r->session;
  // Both streams must be OPENED, because HEADERS on a peer's stream that has had no SYN_REPLY is
  // turned down at send time. Stream 3 is then submitted before stream 1, so the expected order
  // can come only from the queue and not from the stream IDs.
  peer_stream(*r, 1, 2)->state = QUILEX_STREAM_OPENED;
  peer_stream(*r, 3, 2)->state = QUILEX_STREAM_OPENED;
  ASSERT_EQ(0, quilex_submit_headers(s, 0, 3, kReply));
  ASSERT_EQ(0, quilex_submit_headers(s, 0, 1, kReply));
  EXPECT_EQ((Strings{"HEADERS 3", "HEADERS 1"}), summaries(r->send_frames()));
}

TEST(SchedulingTest, SynStreamCompetesByPriorityUntilTheLimit) {
  auto r = client();
  quilex_session *s = r->session;
  PatternSource src;
  quilex_data_provider prd = src.provider();
  ASSERT_NE(nullptr, quilex_session_open_stream(s, 2, 0, 3,
                                                QUILEX_STREAM_OPENED, nullptr));
  ASSERT_EQ(0, quilex_submit_data(s, 2, 0, &prd));
  // The request is queued after the DATA but with priority 0 against the DATA's 3, so below the
  // stream limit it is the next item to go.
  ASSERT_EQ(0, quilex_submit_request(s, 0, kGet, nullptr, nullptr));
  EXPECT_EQ(nullptr, nullptr);
  quilex_outbound_item *next = quilex_session_get_next_ob_item(s);
  ASSERT_NE(nullptr, next);
  EXPECT_EQ(0, next->priority);  // the SYN_STREAM

  // At the peer's limit the DATA goes and the SYN_STREAM waits.
  SessionPeer(s).set_peer_setting(QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS, 0);
  next = quilex_session_pop_next_ob_item(s);
  ASSERT_NE(nullptr, next);
  EXPECT_TRUE(next->is_data());
  quilex_outbound_item_free(next);
  free(next);
  // Only the held SYN_STREAM is left now. A null result therefore means that nothing may be sent
  // at the moment, not that the queue is empty: the size is still 1. Code that treats null as
  // empty would lose the waiting request.
  EXPECT_EQ(nullptr, quilex_session_get_next_ob_item(s));
  EXPECT_EQ(nullptr, quilex_session_pop_next_ob_item(s));
  EXPECT_EQ(1u, quilex_session_get_outbound_queue_size(s));
  EXPECT_EQ(nullptr, quilex_session_get_first_non_syn_item(s));
}

TEST(SchedulingTest, OlderOfEqualPrioritiesGoesFirstAcrossQueues) {
  auto r = client();
  quilex_session *s = r->session;
  ASSERT_NE(nullptr, quilex_session_open_stream(s, 2, 0, 3,
                                                QUILEX_STREAM_OPENED, nullptr));
  // All three items have priority 3: the two requests by their argument, the WINDOW_UPDATE from
  // stream 2. SYN_STREAMs are looked up apart from other items, so the choice between the two
  // groups has to compare ages; draining one group first would put both SYN_STREAMs side by side.
  ASSERT_EQ(0, quilex_submit_request(s, 3, kGet, nullptr, nullptr));
  ASSERT_EQ(0, quilex_submit_window_update(s, 2, 100));
  ASSERT_EQ(0, quilex_submit_request(s, 3, kGet, nullptr, nullptr));
  EXPECT_EQ((Strings{"SYN_STREAM 1", "WINDOW_UPDATE 2", "SYN_STREAM 3"}),
            summaries(r->send_frames()));
}

TEST(SchedulingTest, ItemOrderIsPriorityThenSequence) {
  auto r = client();
  quilex_session *s = r->session;
  // Items put straight into a queue, which orders by the session's item
  // comparison.
  auto make = [&](uint64_t sequence, int32_t priority) {
    // The items live on the stack and are zeroed first, so the queue links start out null. The
    // queue is used only to link and order them, and they must not be passed to the functions that
    // free a popped item.
    quilex_outbound_item item{};
    item.kind = quilex::internal::ItemKind::kControl;
    item.frame.common.hd.type = QUILEX_PING;
    item.sequence = sequence;
    item.priority = priority;
    return item;
  };
  // Inserted as a, b, c, d, they must come out as b, d, c, a. Priority -1 puts b first, and the
  // three items of priority 3 then follow by sequence: 5, 7, 9.
  quilex_outbound_item a = make(9, 3), b = make(1, -1), c = make(7, 3),
                       d = make(5, 3);
  quilex_ob_queue q{};
  for (auto *item : {&a, &b, &c, &d}) quilex_ob_queue_insert(&q, item);
  std::vector<quilex_outbound_item *> order;
  // Asking for the first item does not remove it, so the explicit removal is what lets the loop
  // move on and end.
  while (quilex_outbound_item *item = quilex_ob_queue_first(&q, QUILEX_OB_CONTROL)) {
    order.push_back(item);
    quilex_ob_queue_remove(&q, item);
  }
  (void)s;
  EXPECT_EQ((std::vector<quilex_outbound_item *>{&b, &d, &c, &a}), order);
}

TEST(SchedulingTest, RstStreamClosesAnOpenStreamAtOnce) {
  auto r = client();
  quilex_session *s = r->session;
  quilex_stream *st = quilex_session_open_stream(s, 1, 0, 1,
                                                 QUILEX_STREAM_OPENED, nullptr);
  // The stream turns CLOSING as soon as the reset is queued, before a byte is written. The item
  // takes the stream's priority 1, so it competes with the other frames of that stream.
  ASSERT_EQ(0, quilex_submit_rst_stream(s, 1, QUILEX_CANCEL));
  EXPECT_EQ(QUILEX_STREAM_CLOSING, st->state);
  EXPECT_EQ(1, quilex_session_get_first_non_syn_item(s)->priority);
  // A reset for a stream that does not exist is still accepted and queued, at priority 7. The
  // first reset has to be popped before the check below, because its priority 1 would hide this
  // one.
  ASSERT_EQ(0, quilex_submit_rst_stream(s, 99, QUILEX_CANCEL));
  quilex_outbound_item *item = quilex_session_pop_next_ob_item(s);
  quilex_outbound_item_free(item);
  free(item);
  EXPECT_EQ(7, quilex_session_get_first_non_syn_item(s)->priority);
}

TEST(SchedulingTest, FramesForUnknownStreamsGetTheLowestPriority) {
  for (uint16_t version : {2, 3}) {
    auto r = client(version);
    PatternSource src;
    quilex_data_provider prd = src.provider();
    ASSERT_EQ(0, quilex_submit_data(r->session, 5, 0, &prd));
    // The lowest level depends on the protocol: SPDY/2 has priorities 0 to 3 and SPDY/3 has 0 to
    // 7. A fixed 7 would be out of range on a SPDY/2 session.
    EXPECT_EQ(version == 2 ? 3 : 7, quilex_session_get_first_non_syn_item(r->session)->priority);
  }
}

TEST(SchedulingTest, QueuingWithoutMemoryChangesNothing) {
  if (!quilex_test::alloc_failure_supported()) GTEST_SKIP() << "sanitizer build";
  auto r = client();
  quilex_session *s = r->session;
  quilex_stream *st = quilex_session_open_stream(s, 1, 0, 1,
                                                 QUILEX_STREAM_OPENED, nullptr);
  // With 0 the very next allocation fails. Allocations are allowed again straight after the call
  // under test and before its result is checked, because a failing assertion allocates memory for
  // its message.
  quilex_test::fail_allocations_after(0);
  int rv = quilex_session_add_rst_stream(s, 1, QUILEX_CANCEL);
  quilex_test::allow_allocations();
  EXPECT_EQ(QUILEX_ERR_NO_MEMORY, rv);
  // A failed RST_STREAM changes no stream.
  EXPECT_EQ(QUILEX_STREAM_OPENED, st->state);
  EXPECT_EQ(0u, quilex_session_get_outbound_queue_size(s));
  // The item record, which holds the frame, is the only allocation: the
  // queue keeps its links in the items and never grows, however many are
  // queued.
  for (int i = 0; i < 128; ++i) ASSERT_EQ(0, quilex_session_add_ping(s, 1));
  quilex_test::fail_allocations_after(0);
  rv = quilex_session_add_ping(s, 7);
  quilex_test::allow_allocations();
  EXPECT_EQ(QUILEX_ERR_NO_MEMORY, rv);
  // With 1, a single allocation succeeds and a second would fail. The PING getting through shows
  // that queuing needs no more than one, even with 128 items already waiting.
  quilex_test::fail_allocations_after(1);
  rv = quilex_session_add_ping(s, 7);
  quilex_test::allow_allocations();
  EXPECT_EQ(0, rv);
  // The 128 PINGs of the loop and the last one make 129. The attempt that ran out of memory left
  // nothing behind in the queue.
  EXPECT_EQ(129u, quilex_session_get_outbound_queue_size(s));
}

TEST(SchedulingTest, SynStreamsWaitAtTheConcurrentStreamLimitWithoutBlocking) {
  auto r = client();
  quilex_session *s = r->session;
  SessionPeer(s).set_peer_setting(QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS, 1);
  ASSERT_EQ(0, quilex_submit_request(s, 3, kGet, nullptr, nullptr));
  ASSERT_EQ(0, quilex_submit_request(s, 3, kGet, nullptr, nullptr));
  ASSERT_EQ(0, quilex_submit_ping(s));
  // The PING leaves first by priority, then one request takes the only slot. The second request
  // stays queued, yet want_write answers 0: an application that polls for writability would
  // otherwise spin on a frame that may not go.
  EXPECT_EQ((Strings{"PING 1", "SYN_STREAM 1"}), summaries(r->send_frames()));
  EXPECT_EQ(1u, quilex_session_get_outbound_queue_size(s));
  EXPECT_EQ(0, quilex_session_want_write(s));
  // Closing stream 1 frees its slot, and that alone makes the session writable again. No new
  // submission is needed to wake the waiting request.
  ASSERT_EQ(0, quilex_session_close_stream(s, 1, 0));
  EXPECT_EQ(1, quilex_session_want_write(s));
  EXPECT_EQ((Strings{"SYN_STREAM 3"}), summaries(r->send_frames()));
}

// ---------------------------------------------------------------------------
// Writing: partial writes, blocking, callback failures

TEST(SendTest, ThreeBytesPerCallWritesATwentyByteFrameInSevenCalls) {
  auto r = client();
  // A SETTINGS frame with one entry is 8 bytes of head, 4 of entry count and 8 of entry, 20 in
  // all. At 3 bytes a call that takes six full calls and a seventh for the last 2 bytes.
  r->take_per_call = 3;
  quilex_settings_entry iv[] = {{QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, 0, 1000}};
  ASSERT_EQ(0, quilex_submit_settings(r->session, 0, iv, 1));
  size_t events_at_last_byte = 0;
  // Records how many write calls had been made when the send event fired. Seeing 7 shows that the
  // callback comes after the last byte is taken, not when the frame is packed or first offered.
  r->on_event = [&](const std::string &e) {
    if (e == "send SETTINGS") events_at_last_byte = r->send_calls;
  };
  auto frames = r->send_frames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(20u, r->peer.bytes().size());
  EXPECT_EQ(7u, r->send_calls);
  EXPECT_EQ(7u, events_at_last_byte);
  EXPECT_EQ((Strings{"before_send SETTINGS", "send SETTINGS"}), r->take_events());
  ASSERT_EQ(1u, frames[0].settings.size());
  EXPECT_EQ(1000u, frames[0].settings[0].value);
}

TEST(SendTest, WouldBlockMidwayResumesAtTheFirstUnsentByte) {
  // The same submissions written whole and with the transport blocking
  // after every few bytes give the same byte stream and the same callbacks.
  auto whole = client();
  auto split = client();
  // Each session needs a source of its own because a source keeps its read position. With a shared
  // one the second session would not start at byte 0 and the two byte streams could not match.
  PatternSource sources[2];
  int i = 0;
  for (auto *r : {whole.get(), split.get()}) {
    PatternSource &src = sources[i++];
    src.total = 5000;
    quilex_data_provider prd = src.provider();
    ASSERT_EQ(0, quilex_submit_request(r->session, 3, kGet, &prd, nullptr));
    ASSERT_EQ(0, quilex_submit_ping(r->session));
  }
  ASSERT_EQ(0, quilex_session_send(whole->session));
  size_t calls = 0;
  while (quilex_session_want_write(split->session)) {
    // Each round takes 5 bytes, then 2, then blocks, so a send call moves 7 bytes at most. The
    // body alone is 5000 bytes, and 5000 / 7 is over 714 rounds, hence the lower bound of 700
    // below. The cap of 10000 stops the test if a round makes no progress.
    split->send_script = {5, 2, QUILEX_ERR_WOULD_BLOCK};
    ASSERT_EQ(0, quilex_session_send(split->session));
    ASSERT_LT(++calls, 10000u);
  }
  EXPECT_GT(calls, 700u);
  EXPECT_EQ(whole->peer.bytes(), split->peer.bytes());
  EXPECT_EQ(whole->take_events(), split->take_events());
  auto frames = split->peer.frames();
  EXPECT_EQ((Strings{"PING 1", "SYN_STREAM 1", "DATA 1 4096 0", "DATA 1 904 1"}),
            summaries(frames));
  EXPECT_EQ(quilex_test::pattern_bytes(0, 4096), frames[2].payload);
  EXPECT_EQ(quilex_test::pattern_bytes(4096, 904), frames[3].payload);
}

TEST(SendTest, WouldBlockDoesNotRepackTheFrame) {
  auto r = client();
  ASSERT_EQ(0, quilex_submit_request(r->session, 3, kGet, nullptr, nullptr));
  // Ten bytes go out and then the transport blocks. The frame is already packed, its before_send
  // callback has run and its stream ID is taken, so the next call must continue at byte 10.
  // Packing again would repeat the callback and could use up a second ID; the next ID being 3
  // shows that it did not.
  r->send_script = {10, QUILEX_ERR_WOULD_BLOCK};
  ASSERT_EQ(0, quilex_session_send(r->session));
  EXPECT_EQ(Strings{"before_send SYN_STREAM"}, r->take_events());
  EXPECT_EQ(10u, SessionPeer(r->session).active_frame_sent());
  EXPECT_EQ(1, quilex_session_want_write(r->session));
  ASSERT_EQ(0, quilex_session_send(r->session));
  EXPECT_EQ(Strings{"send SYN_STREAM"}, r->take_events());
  EXPECT_EQ((Strings{"SYN_STREAM 1"}), summaries(r->peer.frames()));
  EXPECT_EQ(3, SessionPeer(r->session).next_outgoing_stream_id());
}

TEST(SendTest, SendCallbackFailuresAreFatal) {
  // Of the negative results a send callback can give, WOULD_BLOCK is a pause. The three here,
  // QUILEX_ERR_EOF among them, all reach the caller as QUILEX_ERR_CALLBACK_FAILURE, so the
  // original value is not passed on.
  for (ssize_t bad : {ssize_t{-1}, ssize_t{QUILEX_ERR_EOF},
                      ssize_t{QUILEX_ERR_CALLBACK_FAILURE}}) {
    auto r = client();
    ASSERT_EQ(0, quilex_submit_ping(r->session));
    r->send_script = {bad};
    EXPECT_EQ(QUILEX_ERR_CALLBACK_FAILURE, quilex_session_send(r->session)) << bad;
  }
}

TEST(SendTest, SendCallbackTakingMoreThanOfferedIsFatal) {
  Recorder r(3);
  quilex_session_callbacks cb = r.callbacks();
  // The callback has to be replaced before the session is created, which is why this test builds
  // its Recorder by hand instead of calling client(). Claiming one byte more than was offered
  // would move the write position past the end of the frame, so the session must reject the count.
  cb.send_callback = [](quilex_session *, const uint8_t *, size_t length, int,
                        void *) -> ssize_t {
    return static_cast<ssize_t>(length + 1);
  };
  ASSERT_EQ(0, quilex_session_client_new(&r.session, 3, &cb, &r));
  ASSERT_EQ(0, quilex_submit_ping(r.session));
  EXPECT_EQ(QUILEX_ERR_CALLBACK_FAILURE, quilex_session_send(r.session));
}

// A send callback that takes nothing says the transport is full, as
// QUILEX_ERR_WOULD_BLOCK does: the send call returns, and the next one
// resumes at the same byte (instead of calling again without end).
TEST(SendTest, ZeroBytesTakenIsWouldBlock) {
  for (bool gather : {false, true}) {
    SCOPED_TRACE(gather ? "gathered" : "frame by frame");
    auto r = client();
    if (gather) {
      int limit = 65536;
      ASSERT_EQ(0, quilex_session_set_option(r->session, QUILEX_OPT_SEND_GATHER, &limit,
                                             sizeof limit));
    }
    ASSERT_EQ(0, quilex_submit_ping(r->session));
    // A result of 0 ends the send call after this single attempt: send_calls is 1 and the PING is
    // still pending.
    r->send_script = {0};
    ASSERT_EQ(0, quilex_session_send(r->session));
    EXPECT_EQ(1u, r->send_calls);
    EXPECT_EQ(1, quilex_session_want_write(r->session));
    // Five bytes are taken, then none, which adds two calls and brings the total to 3. The peer
    // holds 5 of the PING's 12 bytes. With the script used up, the following send delivers the
    // remaining 7 and the peer can decode one whole frame.
    r->send_script = {5, 0};
    ASSERT_EQ(0, quilex_session_send(r->session));
    EXPECT_EQ(3u, r->send_calls);
    EXPECT_EQ(5u, r->peer.bytes().size());
    EXPECT_EQ((Strings{"PING 1"}), summaries(r->send_frames()));
    EXPECT_EQ(0, quilex_session_want_write(r->session));
  }
}

// ---------------------------------------------------------------------------
// DATA

struct DataFixture {
  std::unique_ptr<Recorder> r;
  PatternSource src;
  // Borrowed from the session and valid only while stream 1 is open. Tests in which the stream
  // closes must look it up by ID afterwards instead of reading through this pointer.
  quilex_stream *stream = nullptr;

  // A client with stream 1 opened (SYN_STREAM written) and a body of total
  // bytes submitted with the given flags.
  DataFixture(uint16_t version, size_t total, uint8_t flags = QUILEX_FLAG_FIN) {
    r = client(version);
    src.total = total;
    // The SYN_STREAM goes out without FIN so that the stream can still send its body. The frame
    // and its events are then drained, so a test sees only what the DATA causes.
    EXPECT_EQ(0, quilex_submit_syn_stream(r->session, 0, 0, 3, kGet, nullptr));
    EXPECT_EQ(0, quilex_session_send(r->session));
    r->peer.frames();
    r->take_events();
    stream = quilex_session_get_stream(r->session, 1);
    quilex_data_provider prd = src.provider();
    // The body is queued but not yet sent when the constructor returns. This gives a test the
    // chance to change windows, the provider's script or the transport's script before the first
    // chunk is packed.
    EXPECT_EQ(0, quilex_submit_data(r->session, 1, flags, &prd));
  }
};

TEST(DataTest, EndOfDataWithFinShutsTheStreamForSending) {
  DataFixture f(3, 10);
  auto frames = f.r->send_frames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(0x01, frames[0].flags);
  EXPECT_EQ(10u, frames[0].length);
  EXPECT_EQ(1, frames[0].stream_id);
  EXPECT_EQ(quilex_test::pattern_bytes(0, 10), frames[0].payload);
  EXPECT_EQ((Strings{"data_send 1 10 1"}), f.r->take_events());
  // FIN on the last DATA shuts only the sending side. The stream stays in the session because the
  // peer may still send, so reading it here is valid.
  EXPECT_EQ(QUILEX_SHUT_WR, f.stream->shut_flags);
}

TEST(DataTest, EndOfDataWithoutFinLeavesTheStreamOpen) {
  // With flags 0 the end of the provider's data completes the item but not the stream: the frame
  // carries no FIN and nothing is shut, so more DATA could be submitted later.
  DataFixture f(3, 10, 0);
  auto frames = f.r->send_frames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(0x00, frames[0].flags);
  EXPECT_EQ((Strings{"data_send 1 10 0"}), f.r->take_events());
  EXPECT_EQ(0, f.stream->shut_flags);
}

TEST(DataTest, ChunksOfAtMost4096AndFinOnlyOnTheLast) {
  DataFixture f(2, 10000);
  // 10000 bytes are split as 4096 + 4096 + 1808. FIN is requested for the body as a whole and must
  // wait for the chunk on which the provider reports its end; on an earlier chunk it would cut off
  // the rest.
  EXPECT_EQ((Strings{"DATA 1 4096 0", "DATA 1 4096 0", "DATA 1 1808 1"}),
            summaries(f.r->send_frames()));
  EXPECT_EQ((Strings{"data_send 1 4096 0", "data_send 1 4096 0",
                     "data_send 1 1808 1"}),
            f.r->take_events());
  // The session asks for a full 4096 each time, the last included, because it cannot know how much
  // the provider has left.
  EXPECT_EQ((std::vector<size_t>{4096, 4096, 4096}), f.src.asked);
}

TEST(DataTest, ShutReadStreamClosesWhenTheLastDataIsWritten) {
  DataFixture f(3, 10);
  // With reading already shut, the FIN of the last DATA shuts the second direction, and the stream
  // closes with status 0. The close event comes after data_send. The fixture's stream pointer is
  // dead from then on, so the check goes through the session.
  quilex_stream_shutdown(f.stream, QUILEX_SHUT_RD);
  f.r->send_frames();
  EXPECT_EQ((Strings{"data_send 1 10 1", "close 1 0"}), f.r->take_events());
  EXPECT_EQ(nullptr, quilex_session_get_stream(f.r->session, 1));
}

TEST(DataTest, FrameCutShortIsFinishedEvenIfItsStreamCloses) {
  // A half-written frame must be completed, or the peer loses framing.
  for (uint16_t version : {QUILEX_PROTO_SPDY3, QUILEX_PROTO_SPDY3_1}) {
    SCOPED_TRACE(version);
    DataFixture f(version, 10000);
    // 100 bytes are the 8-byte head and 92 bytes of payload, so the stream is closed with 4004
    // payload bytes still unsent. Those must follow, but no further chunk may be packed: the
    // expected output is a single DATA frame although the body has 10000 bytes.
    f.r->send_script = {100, QUILEX_ERR_WOULD_BLOCK};
    ASSERT_EQ(0, quilex_session_send(f.r->session));
    ASSERT_EQ(0, quilex_session_close_stream(f.r->session, 1, QUILEX_CANCEL));
    f.r->take_events();
    EXPECT_EQ((Strings{"DATA 1 4096 0"}), summaries(f.r->send_frames()));
    EXPECT_EQ((Strings{"data_send 1 4096 0"}), f.r->take_events());
    EXPECT_EQ(nullptr, SessionPeer(f.r->session).active_item());
    EXPECT_EQ(0, quilex_session_want_write(f.r->session));
    // The peer counts every payload byte against the connection window,
    // including those written after the stream was gone.
    if (version == QUILEX_PROTO_SPDY3_1) {
      EXPECT_EQ(65536 - 4096, SessionPeer(f.r->session).conn_send_window());
    }
  }
}

TEST(DataTest, HeadBytesAreNeverCharged) {
  DataFixture f(QUILEX_PROTO_SPDY3_1, 4096);
  // Five bytes are still inside the 8-byte DATA head, so neither window may move. The next five
  // finish the head with 3 and carry 2 of payload, which is the 2 charged below. Windows are thus
  // charged as payload is written and not when the frame is packed.
  f.r->send_script = {5, QUILEX_ERR_WOULD_BLOCK};
  ASSERT_EQ(0, quilex_session_send(f.r->session));
  EXPECT_EQ(65536, f.stream->send_window);
  EXPECT_EQ(65536, SessionPeer(f.r->session).conn_send_window());
  f.r->send_script = {5, QUILEX_ERR_WOULD_BLOCK};
  ASSERT_EQ(0, quilex_session_send(f.r->session));
  EXPECT_EQ(65536 - 2, f.stream->send_window);
  EXPECT_EQ(65536 - 2, SessionPeer(f.r->session).conn_send_window());
  ASSERT_EQ(0, quilex_session_send(f.r->session));
  EXPECT_EQ(65536 - 4096, f.stream->send_window);
  EXPECT_EQ(65536 - 4096, SessionPeer(f.r->session).conn_send_window());
}

TEST(DataTest, SpdyTwoHasNoWindows) {
  // The body is larger than the 65536 of a window. On SPDY/2 the provider is still drained to its
  // end and the stream's window keeps its starting value.
  DataFixture f(2, 100000, 0);
  f.r->send_frames();
  EXPECT_EQ(65536, f.stream->send_window);
  EXPECT_EQ(100000u, f.src.produced);
}

TEST(DataTest, ChunkIsBoundedByBothWindows) {
  DataFixture f(QUILEX_PROTO_SPDY3_1, 100000);
  f.stream->send_window = 1000;
  // The chunk is the smallest of 4096, the stream's 1000 and the connection's 300. Sending 300
  // leaves 700 on the stream and 0 on the connection, so it is the connection that stops the body.
  // With 500 added later the next chunk is 500, still below the stream's 700.
  SessionPeer(f.r->session).set_conn_send_window(300);
  EXPECT_EQ((Strings{"DATA 1 300 0"}), summaries(f.r->send_frames()));
  EXPECT_EQ(std::vector<size_t>{300}, f.src.asked);
  // The connection window holds back DATA as a whole: the item waits in
  // the queue, not parked on its stream, and nothing is to be written.
  EXPECT_EQ(nullptr, f.stream->deferred_data);
  EXPECT_EQ(1u, quilex_session_get_outbound_queue_size(f.r->session));
  EXPECT_EQ(0, quilex_session_want_write(f.r->session));
  EXPECT_EQ(nullptr, quilex_session_get_next_ob_item(f.r->session));
  EXPECT_EQ(700, f.stream->send_window);
  EXPECT_EQ(0, SessionPeer(f.r->session).conn_send_window());
  // Control frames still go.
  ASSERT_EQ(0, quilex_submit_ping(f.r->session));
  EXPECT_EQ((Strings{"PING 1"}), summaries(f.r->send_frames()));
  // A positive window lets the DATA go again, bounded by it.
  SessionPeer(f.r->session).set_conn_send_window(500);
  EXPECT_EQ((Strings{"DATA 1 500 0"}), summaries(f.r->send_frames()));
}

TEST(DataTest, NoWindowParksWithoutAskingTheProvider) {
  DataFixture f(3, 100);
  // The window is checked before the provider is called. Asking first would take bytes from the
  // source that could not be sent. The flow-control flag records why the item is parked, and that
  // is what makes resume_data refuse it.
  f.stream->send_window = 0;
  EXPECT_TRUE(f.r->send_frames().empty());
  EXPECT_EQ(0u, f.src.calls);
  EXPECT_NE(nullptr, f.stream->deferred_data);
  EXPECT_EQ(QUILEX_DEFERRED_FLOW_CONTROL, f.stream->deferred_flags);
  EXPECT_EQ(0, quilex_session_want_write(f.r->session));
  // Only a window brings it back, never resume_data.
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_session_resume_data(f.r->session, 1));
}

TEST(DataTest, DeferredProviderParksUntilResumed) {
  DataFixture f(3, 100);
  // The script holds one answer, so the first request defers and the one after the resume gives
  // data. DEFERRED_NONE marks an item parked by its provider, which the application may resume. A
  // second resume fails because nothing is parked any more, and stream 3 fails because it does not
  // exist.
  f.src.script = {QUILEX_ERR_DEFERRED};
  EXPECT_TRUE(f.r->send_frames().empty());
  ASSERT_NE(nullptr, f.stream->deferred_data);
  EXPECT_EQ(QUILEX_DEFERRED_NONE, f.stream->deferred_flags);
  EXPECT_EQ(0, quilex_session_want_write(f.r->session));
  EXPECT_EQ(0, quilex_session_resume_data(f.r->session, 1));
  EXPECT_EQ(nullptr, f.stream->deferred_data);
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_session_resume_data(f.r->session, 1));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_session_resume_data(f.r->session, 3));
  EXPECT_EQ((Strings{"DATA 1 100 1"}), summaries(f.r->send_frames()));
}

TEST(DataTest, StreamClosedInsideADeferringProviderDropsTheItem) {
  DataFixture f(3, 100);
  f.src.script = {QUILEX_ERR_DEFERRED};
  // The provider closes its own stream and then asks to be deferred. There is no stream left to
  // park the item on, so it has to be released; touching the old stream after the callback would
  // be a use after free.
  f.src.on_read = [](quilex_session *s) { quilex_session_close_stream(s, 1, 5); };
  EXPECT_TRUE(f.r->send_frames().empty());
  EXPECT_EQ((Strings{"close 1 5"}), f.r->take_events());
  EXPECT_EQ(0u, quilex_session_get_outbound_queue_size(f.r->session));
}

TEST(DataTest, SecondDataWhileOneIsParkedIsDroppedSilently) {
  DataFixture f(3, 100);
  f.src.script = {QUILEX_ERR_DEFERRED};
  f.r->send_frames();
  PatternSource other;
  quilex_data_provider prd = other.provider();
  // A stream can hold one parked DATA item. The second submission is accepted and only dropped at
  // send time, so a result of 0 from submit is no promise that the data will go out: its provider
  // is not called and no event reports the loss.
  ASSERT_EQ(0, quilex_submit_data(f.r->session, 1, 0, &prd));
  EXPECT_TRUE(f.r->send_frames().empty());
  EXPECT_EQ(0u, other.calls);
  EXPECT_TRUE(f.r->take_events().empty());
  EXPECT_EQ(0u, quilex_session_get_outbound_queue_size(f.r->session));
}

TEST(DataTest, TemporalFailureResetsOnlyItsStream) {
  DataFixture f(3, 100);
  // This answer costs only the stream: no DATA is sent, an RST_STREAM with status 6 is queued in
  // its place, and the stream closes once that is written. The PING still goes out, first by its
  // priority.
  f.src.script = {QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE};
  ASSERT_EQ(0, quilex_submit_ping(f.r->session));
  EXPECT_EQ((Strings{"PING 1", "RST_STREAM 1 6"}), summaries(f.r->send_frames()));
  EXPECT_EQ((Strings{"before_send PING", "send PING", "before_send RST_STREAM",
                     "send RST_STREAM", "close 1 6"}),
            f.r->take_events());
}

TEST(DataTest, ProviderResultsOutsideTheContractAreFatal) {
  // These are error codes, but not ones a provider may answer with. Even NO_MEMORY becomes
  // CALLBACK_FAILURE, so a provider's mistake cannot be taken for the session itself running out
  // of memory.
  for (ssize_t bad : {ssize_t{-1}, ssize_t{QUILEX_ERR_INVALID_ARGUMENT},
                      ssize_t{QUILEX_ERR_NO_MEMORY}}) {
    DataFixture f(3, 100);
    f.src.script = {bad};
    int rv = 0;
    f.r->send_frames(&rv);
    EXPECT_EQ(QUILEX_ERR_CALLBACK_FAILURE, rv) << bad;
  }
  DataFixture f(3, 100);
  f.src.overrun = 1;
  int rv = 0;
  f.r->send_frames(&rv);
  EXPECT_EQ(QUILEX_ERR_CALLBACK_FAILURE, rv);
}

TEST(DataTest, EmptyChunkWithoutEndAsksAgain) {
  DataFixture f(3, 5);
  // Zero bytes without an end mark is a valid chunk. It goes out as an empty DATA frame without
  // FIN and the provider is asked again, so a provider with nothing to give should defer instead.
  f.src.script = {0};
  EXPECT_EQ((Strings{"DATA 1 0 0", "DATA 1 5 1"}), summaries(f.r->send_frames()));
}

TEST(DataTest, DataForStreamsThatCannotSendIsDroppedSilently) {
  auto r = server();
  quilex_session *s = r->session;
  PatternSource src;
  src.total = 10;
  quilex_data_provider prd = src.provider();
  peer_stream(*r, 1);  // OPENING: no SYN_REPLY yet
  quilex_stream *shut = peer_stream(*r, 3);
  shut->state = QUILEX_STREAM_OPENED;
  quilex_stream_shutdown(shut, QUILEX_SHUT_WR);
  quilex_stream *closing = peer_stream(*r, 5);
  closing->state = QUILEX_STREAM_CLOSING;
  // Four reasons not to send: stream 1 has had no SYN_REPLY, 3 is shut for writing, 5 is closing
  // and 7 does not exist. Submitting succeeds for each of them, because the check is made when the
  // item's turn comes, before its provider is asked.
  for (int32_t id : {1, 3, 5, 7}) ASSERT_EQ(0, quilex_submit_data(s, id, 0, &prd));
  EXPECT_TRUE(r->send_frames().empty());
  EXPECT_TRUE(r->take_events().empty());
  EXPECT_EQ(0u, src.calls);
}

TEST(DataTest, EqualPriorityStreamsTakeTurnsChunkByChunk) {
  auto r = client();
  quilex_session *s = r->session;
  PatternSource a, b;
  a.total = b.total = 10000;
  quilex_data_provider pa = a.provider(), pb = b.provider();
  ASSERT_EQ(0, quilex_submit_request(s, 3, kGet, &pa, nullptr));
  ASSERT_EQ(0, quilex_submit_request(s, 3, kGet, &pb, nullptr));
  bool pinged = false;
  // The first full chunk of stream 1 triggers a PING. The flag is needed because the same event
  // text comes again with that stream's second chunk, which would queue another PING.
  r->on_event = [&](const std::string &e) {
    if (e == "data_send 1 4096 0" && !pinged) {
      pinged = true;
      ASSERT_EQ(0, quilex_submit_ping(s));
    }
  };
  // After a chunk is written its item goes behind the others of equal priority, so the two bodies
  // alternate. Both SYN_STREAMs precede any DATA because both were queued before either body. The
  // PING, submitted after the first chunk, overtakes the waiting DATA at the next frame boundary.
  EXPECT_EQ((Strings{"SYN_STREAM 1", "SYN_STREAM 3", "DATA 1 4096 0", "PING 1",
                     "DATA 3 4096 0", "DATA 1 4096 0", "DATA 3 4096 0",
                     "DATA 1 1808 1", "DATA 3 1808 1"}),
            summaries(r->send_frames()));
}

TEST(DataTest, HigherPriorityDataKeepsItsTurn) {
  auto r = client();
  quilex_session *s = r->session;
  PatternSource a, b;
  a.total = b.total = 5000;
  quilex_data_provider pa = a.provider(), pb = b.provider();
  ASSERT_EQ(0, quilex_submit_request(s, 1, kGet, &pa, nullptr));
  ASSERT_EQ(0, quilex_submit_request(s, 5, kGet, &pb, nullptr));
  // The body inherits its request's priority 1, so it keeps winning against the SYN_STREAM of
  // priority 5. The second stream is not even opened until the first body is done, so no turns are
  // taken between different priorities.
  EXPECT_EQ((Strings{"SYN_STREAM 1", "DATA 1 4096 0", "DATA 1 904 1",
                     "SYN_STREAM 3", "DATA 3 4096 0", "DATA 3 904 1"}),
            summaries(r->send_frames()));
}

TEST(DataTest, WindowIsChargedAsChunksGoOut) {
  DataFixture f(3, 70000);
  auto frames = f.r->send_frames();
  // 65536 bytes of window: 16 full chunks, then parked.
  ASSERT_EQ(16u, frames.size());
  EXPECT_EQ(0, f.stream->send_window);
  EXPECT_EQ(QUILEX_DEFERRED_FLOW_CONTROL, f.stream->deferred_flags);
  // A window update from the peer brings it back.
  quilex_frame update;
  // 70000 - 65536 leaves 4464 bytes, which go as 4096 + 368. The update of 10000 is more than
  // that, so one is enough. It is handed straight to the receive handler, without bytes from a
  // peer, and must by itself put the parked item back in the queue.
  quilex_frame_window_update_init(&update.window_update, 3, 1, 10000);
  ASSERT_EQ(0, quilex_session_on_window_update_received(f.r->session, &update));
  EXPECT_EQ((Strings{"DATA 1 4096 0", "DATA 1 368 1"}),
            summaries(f.r->send_frames()));
}

// ---------------------------------------------------------------------------
// Control frames: checks and after-send work

TEST(ControlTest, StreamIdsAreUsedUpEvenWhenPackingFails) {
  // A SPDY/2 header block cannot carry a value of 65536 bytes or more.
  auto r = client(2);
  std::string big(70000, 'x');
  const char *nv[] = {":path", big.c_str(), nullptr};
  ASSERT_EQ(0, quilex_submit_request(r->session, 3, nv, nullptr, nullptr));
  ASSERT_EQ(0, quilex_submit_request(r->session, 3, kGet, nullptr, nullptr));
  // The first request fails while being packed, after ID 1 was assigned to it, and the ID is not
  // given out again. The second therefore becomes stream 3. The failed one gets a not_send event
  // and no before_send, and leaves no stream behind.
  EXPECT_EQ((Strings{"SYN_STREAM 3"}), summaries(r->send_frames()));
  EXPECT_EQ((Strings{"not_send SYN_STREAM " + std::to_string(QUILEX_ERR_FRAME_TOO_LARGE),
                     "before_send SYN_STREAM", "send SYN_STREAM"}),
            r->take_events());
  EXPECT_EQ(nullptr, quilex_session_get_stream(r->session, 1));
  EXPECT_EQ(5, SessionPeer(r->session).next_outgoing_stream_id());
}

TEST(ControlTest, FirstStreamIdsAreOneAndThree) {
  auto r = client();
  ASSERT_EQ(0, quilex_submit_request(r->session, 3, kGet, nullptr, nullptr));
  ASSERT_EQ(0, quilex_submit_request(r->session, 3, kGet, nullptr, nullptr));
  auto frames = r->send_frames();
  EXPECT_EQ((Strings{"SYN_STREAM 1", "SYN_STREAM 3"}), summaries(frames));
  // A request without a data provider has no body, so its SYN_STREAM carries FIN itself. With a
  // provider the flag is left to the last DATA frame.
  EXPECT_EQ(QUILEX_FLAG_FIN, frames[0].flags);
  EXPECT_EQ("/", frames[0].header(":path"));
}

TEST(ControlTest, StreamIdsRunOutAfterTheLargest) {
  auto r = client();
  // This is 2^31 - 1, the largest ID that fits in the 31 bits of a stream ID. The first request
  // uses it, after which the counter is negative and marks the IDs as spent. The second request is
  // then reported with NO_STREAM_ID instead of wrapping round to a used ID.
  SessionPeer(r->session).set_next_outgoing_stream_id(2147483647);
  ASSERT_EQ(0, quilex_submit_request(r->session, 3, kGet, nullptr, nullptr));
  ASSERT_EQ(0, quilex_submit_request(r->session, 3, kGet, nullptr, nullptr));
  EXPECT_EQ((Strings{"SYN_STREAM 2147483647"}), summaries(r->send_frames()));
  EXPECT_LT(SessionPeer(r->session).next_outgoing_stream_id(), 0);
  Strings events = r->take_events();
  EXPECT_EQ("not_send SYN_STREAM " + std::to_string(QUILEX_ERR_NO_STREAM_ID),
            events.back());
}

TEST(ControlTest, SpdyTwoWireNamesButSpdyThreeNamesInCallbacks) {
  auto r = client(2);
  Strings seen;
  // Reads the frame as a SYN_STREAM without checking the type, which holds because nothing else is
  // sent in this test. Pairs are walked two at a time up to the null name.
  r->on_frame = [&](const std::string &which, int, quilex_frame *frame) {
    for (char **nv = frame->syn_stream.nv; *nv; nv += 2) {
      seen.push_back(which + " " + nv[0]);
    }
  };
  const char *nv[] = {":path", "/", ":host", "h", "accept", "*/*", nullptr};
  ASSERT_EQ(0, quilex_submit_request(r->session, 3, nv, nullptr, nullptr));
  auto frames = r->send_frames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(2, frames[0].version);
  // On the wire ":path" is "url" and ":host" is "host", and the entries are in order of their wire
  // names. The callbacks see ":host", ":path" and "accept", both before and after sending, so the
  // frame must show the SPDY/3 names again by the time the send callback runs.
  EXPECT_EQ((quilex_test::Headers{{"accept", "*/*"}, {"host", "h"}, {"url", "/"}}),
            frames[0].headers);
  EXPECT_EQ((Strings{"before_send :host", "before_send :path", "before_send accept",
                     "send :host", "send :path", "send accept"}),
            seen);
}

// A SPDY/2 session given a header in both spellings sends one entry with
// both values, and the callbacks see it under its SPDY/3 name with both
// values in the order the wire had them.
TEST(ControlTest, SpdyTwoNamesGivenEitherWay) {
  auto r = client(2);
  Strings seen;
  r->on_frame = [&](const std::string &which, int, quilex_frame *frame) {
    for (char **nv = frame->syn_stream.nv; *nv; nv += 2) {
      seen.push_back(which + " " + nv[0] + "=" + nv[1]);
    }
  };
  // "url" is already the SPDY/2 spelling, while ":host" and "Host" are two spellings of one
  // header. Both must become "host" and join into one entry with the values in the order given, a
  // then b.
  const char *nv[] = {"url", "/u", ":host", "a", "Host", "b", "accept", "*/*", nullptr};
  ASSERT_EQ(0, quilex_submit_request(r->session, 3, nv, nullptr, nullptr));
  auto frames = r->send_frames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ((quilex_test::Headers{{"accept", "*/*"}, {"host", "a"}, {"host", "b"}, {"url", "/u"}}),
            frames[0].headers);
  EXPECT_EQ((Strings{"before_send :host=a", "before_send :host=b", "before_send :path=/u",
                     "before_send accept=*/*", "send :host=a", "send :host=b", "send :path=/u",
                     "send accept=*/*"}),
            seen);
}

TEST(ControlTest, SynStreamAfterGoawayReceivedIsNotSent) {
  auto r = client();
  ASSERT_EQ(0, quilex_submit_request(r->session, 3, kGet, nullptr, nullptr));
  SessionPeer(r->session).add_goaway_bits(QUILEX_GOAWAY_RECEIVED);
  EXPECT_TRUE(r->send_frames().empty());
  EXPECT_EQ((Strings{"not_send SYN_STREAM " +
                     std::to_string(QUILEX_ERR_SYN_STREAM_NOT_ALLOWED)}),
            r->take_events());
  // The SYN_STREAM is turned down before an ID is assigned, so the counter stays at 1. A request
  // that fails later, while being packed, does use up its ID.
  EXPECT_EQ(1, SessionPeer(r->session).next_outgoing_stream_id());
}

// SYN_STREAMs still queued when a GOAWAY arrives (held at the peer's
// stream limit here), or queued after it, are each reported as not sent by
// the next send call; want_write says so until then.
TEST(ControlTest, SynStreamsQueuedAtAGoawayAreReportedNotSent) {
  auto r = client();
  SessionPeer(r->session).set_peer_setting(QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS, 1);
  ASSERT_EQ(0, quilex_submit_request(r->session, 3, kGet, nullptr, nullptr));
  ASSERT_EQ(0, quilex_submit_request(r->session, 3, kGet, nullptr, nullptr));
  EXPECT_EQ((Strings{"SYN_STREAM 1"}), summaries(r->send_frames()));
  r->take_events();
  EXPECT_EQ(0, quilex_session_want_write(r->session));  // held at the limit
  quilex_goaway g;
  // The last good stream ID is 0, so the server has handled none of our streams. Stream 1 lies
  // above it and is closed with status 3, the same number as a refused stream.
  quilex_frame_goaway_init(&g, 3, 0, QUILEX_GOAWAY_OK);
  quilex_frame f;
  f.goaway = g;
  ASSERT_EQ(0, quilex_session_on_goaway_received(r->session, &f));
  EXPECT_EQ((Strings{"ctrl_recv GOAWAY", "close 1 3"}), r->take_events());
  // The close freed the slot and the GOAWAY rules the waiting request out, so there is nothing to
  // write, yet want_write must say 1. An application that calls send only when told to would
  // otherwise never hear that its request failed.
  EXPECT_EQ(1, quilex_session_want_write(r->session));
  const std::string not_sent = "not_send SYN_STREAM " + std::to_string(QUILEX_ERR_SYN_STREAM_NOT_ALLOWED);
  EXPECT_TRUE(r->send_frames().empty());
  EXPECT_EQ((Strings{not_sent}), r->take_events());
  EXPECT_EQ(0, quilex_session_want_write(r->session));
  // Queued after the GOAWAY: the same.
  ASSERT_EQ(0, quilex_submit_request(r->session, 3, kGet, nullptr, nullptr));
  EXPECT_EQ(1, quilex_session_want_write(r->session));
  EXPECT_TRUE(r->send_frames().empty());
  EXPECT_EQ((Strings{not_sent}), r->take_events());
  EXPECT_EQ(0, quilex_session_want_write(r->session));
}

TEST(ControlTest, SecondGoawayIsNotSent) {
  auto r = client();
  ASSERT_EQ(0, quilex_session_fail_session(r->session, QUILEX_GOAWAY_PROTOCOL_ERROR));
  ASSERT_EQ(0, quilex_session_fail_session(r->session, QUILEX_GOAWAY_INTERNAL_ERROR));
  // Starts as true so that the later check for false also proves that the callback ran. The sent
  // flag is still clear inside the send callback and is set once that call is over.
  bool sent_flag_during_callback = true;
  r->on_frame = [&](const std::string &which, int type, quilex_frame *) {
    if (which == "send" && type == QUILEX_GOAWAY) {
      sent_flag_during_callback = SessionPeer(r->session).goaway_state() & QUILEX_GOAWAY_SENT;
    }
  };
  // Both failures are queued without error, and the second GOAWAY is stopped only when its turn
  // comes. The first status, 1, is the one the peer sees, and the later one is reported as not
  // sent.
  EXPECT_EQ((Strings{"GOAWAY 0 1"}), summaries(r->send_frames()));
  EXPECT_FALSE(sent_flag_during_callback);
  EXPECT_TRUE(SessionPeer(r->session).goaway_state() & QUILEX_GOAWAY_SENT);
  EXPECT_EQ((Strings{"before_send GOAWAY", "send GOAWAY",
                     "not_send GOAWAY " + std::to_string(QUILEX_ERR_GOAWAY_ALREADY_SENT)}),
            r->take_events());
}

// One row sets up the streams and one frame and names the outcome. The state and shut bits go to
// both streams 1 and 2, so rows that differ only in the stream ID show the difference between a
// peer's stream and our own.
struct CheckCase {
  const char *name;
  int32_t stream_id;     // the stream the frame names
  int state;             // state of stream 1 / 2 when it exists
  uint8_t shut;          // shut bits
  int frame;             // QUILEX_SYN_REPLY, QUILEX_HEADERS, WINDOW_UPDATE
  int expected;          // 0 = sent; else the not_send code (or -1 = dropped
                         // without callback)
};

TEST(ControlTest, StreamFrameChecksOnAServer) {
  // Stream 1 is the peer's, stream 2 our own (a pushed stream).
  const CheckCase cases[] = {
      {"reply unknown", 9, QUILEX_STREAM_OPENING, 0, QUILEX_SYN_REPLY,
       QUILEX_ERR_STREAM_CLOSED},
      {"reply send-closed", 1, QUILEX_STREAM_OPENING, QUILEX_SHUT_WR,
       QUILEX_SYN_REPLY, QUILEX_ERR_STREAM_SEND_CLOSED},
      {"reply own stream", 2, QUILEX_STREAM_OPENING, 0, QUILEX_SYN_REPLY,
       QUILEX_ERR_INVALID_STREAM_ID},
      {"reply closing", 1, QUILEX_STREAM_CLOSING, 0, QUILEX_SYN_REPLY,
       QUILEX_ERR_STREAM_CLOSING},
      {"reply twice", 1, QUILEX_STREAM_OPENED, 0, QUILEX_SYN_REPLY,
       QUILEX_ERR_INVALID_STREAM_STATE},
      {"reply", 1, QUILEX_STREAM_OPENING, 0, QUILEX_SYN_REPLY, 0},
      {"headers unknown", 9, QUILEX_STREAM_OPENED, 0, QUILEX_HEADERS,
       QUILEX_ERR_STREAM_CLOSED},
      {"headers send-closed", 1, QUILEX_STREAM_OPENED, QUILEX_SHUT_WR,
       QUILEX_HEADERS, QUILEX_ERR_STREAM_SEND_CLOSED},
      {"headers own closing", 2, QUILEX_STREAM_CLOSING, 0, QUILEX_HEADERS,
       QUILEX_ERR_STREAM_CLOSING},
      {"headers peer closing", 1, QUILEX_STREAM_CLOSING, 0, QUILEX_HEADERS,
       QUILEX_ERR_STREAM_CLOSING},
      {"headers before reply", 1, QUILEX_STREAM_OPENING, 0, QUILEX_HEADERS,
       QUILEX_ERR_INVALID_STREAM_STATE},
      {"headers own opening", 2, QUILEX_STREAM_OPENING, 0, QUILEX_HEADERS, 0},
      {"headers", 1, QUILEX_STREAM_OPENED, 0, QUILEX_HEADERS, 0},
      {"window unknown", 9, QUILEX_STREAM_OPENED, 0, QUILEX_WINDOW_UPDATE, -1},
      {"window closing", 1, QUILEX_STREAM_CLOSING, 0, QUILEX_WINDOW_UPDATE, -1},
      {"window", 1, QUILEX_STREAM_OPENED, 0, QUILEX_WINDOW_UPDATE, 0},
      {"window connection on spdy/3", 0, QUILEX_STREAM_OPENED, 0,
       QUILEX_WINDOW_UPDATE, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = server();
    quilex_session *s = r->session;
    // A fresh server with both streams is built for each row, so no state carries over. Stream 9
    // is deliberately absent and stands for the unknown stream.
    for (int32_t id : {1, 2}) {
      quilex_stream *st = quilex_session_open_stream(s, id, 0, 3, c.state, nullptr);
      quilex_stream_shutdown(st, c.shut);
    }
    if (c.frame == QUILEX_SYN_REPLY) {
      ASSERT_EQ(0, quilex_submit_syn_reply(s, 0, c.stream_id, kReply));
    } else if (c.frame == QUILEX_HEADERS) {
      ASSERT_EQ(0, quilex_submit_headers(s, 0, c.stream_id, kReply));
    } else {
      ASSERT_EQ(0, quilex_session_add_window_update(s, c.stream_id, 100));
    }
    auto frames = r->send_frames();
    Strings events = r->take_events();
    std::string type = quilex_test::frame_type_name(c.frame);
    if (c.expected == 0) {
      ASSERT_EQ(1u, frames.size());
      EXPECT_EQ(c.frame, frames[0].type);
      EXPECT_EQ(c.stream_id, frames[0].stream_id);
      EXPECT_EQ("before_send " + type, events.at(0));
    } else if (c.expected == -1) {
      // A WINDOW_UPDATE that no longer applies leaves no trace: no frame and no event. SYN_REPLY
      // and HEADERS differ in this, since the application submitted them and has to be told.
      EXPECT_TRUE(frames.empty());
      EXPECT_TRUE(events.empty());
    } else {
      EXPECT_TRUE(frames.empty());
      EXPECT_EQ((Strings{"not_send " + type + " " + std::to_string(c.expected)}),
                events);
    }
  }
}

TEST(ControlTest, ConnectionWindowUpdateOnSpdy31) {
  auto r = client(QUILEX_PROTO_SPDY3_1);
  // Stream 0 stands for the whole connection. SPDY/3.1 has a connection window, so the frame goes
  // out, while the same update on a SPDY/3 session is dropped.
  ASSERT_EQ(0, quilex_submit_window_update(r->session, 0, 1000));
  auto frames = r->send_frames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(0, frames[0].stream_id);
  EXPECT_EQ(1000, frames[0].delta_window_size);
}

TEST(ControlTest, SynStreamWithAssociatedStreamMustFindIt) {
  auto r = server();
  // Stream 1 does not exist yet, so a push tied to it is refused when its turn comes. The refusal
  // uses up no ID: the push that succeeds below is stream 2, the server's first.
  ASSERT_EQ(0, quilex_submit_syn_stream(r->session, 0, 1, 3, kGet, nullptr));
  EXPECT_TRUE(r->send_frames().empty());
  EXPECT_EQ((Strings{"not_send SYN_STREAM " + std::to_string(QUILEX_ERR_STREAM_CLOSED)}),
            r->take_events());
  peer_stream(*r, 1);
  ASSERT_EQ(0, quilex_submit_syn_stream(r->session, QUILEX_FLAG_UNIDIRECTIONAL, 1,
                                        3, kGet, nullptr));
  auto frames = r->send_frames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(2, frames[0].stream_id);
  EXPECT_EQ(1, frames[0].assoc_stream_id);
  quilex_stream *pushed = quilex_session_get_stream(r->session, 2);
  ASSERT_NE(nullptr, pushed);
  EXPECT_EQ(QUILEX_STREAM_OPENING, pushed->state);
  // A unidirectional stream carries data only from the side that opened it. The server therefore
  // starts with reading shut and may still send the pushed body.
  EXPECT_EQ(QUILEX_SHUT_RD, pushed->shut_flags);
  // The push is listed on its request, so a CANCEL of the request ends it.
  quilex_stream *request = quilex_session_get_stream(r->session, 1);
  ASSERT_NE(nullptr, request);
  ASSERT_EQ(1u, request->pushed.size());
  EXPECT_EQ(2, request->pushed[0]);
}

TEST(ControlTest, SynStreamOpensTheStreamInitialThenOpening) {
  auto r = client();
  int ud = 0;
  ASSERT_EQ(0, quilex_submit_syn_stream(r->session, 0, 0, 2, kGet, &ud));
  int state_before_send = -1;
  r->on_frame = [&](const std::string &which, int, quilex_frame *frame) {
    if (which != "before_send") return;
    EXPECT_EQ(1, frame->syn_stream.stream_id);
    quilex_stream *st = quilex_session_get_stream(r->session, 1);
    // The value -1 means that no stream was found. The stream must already exist in the
    // before_send callback, in INITIAL, so that the application can look it up there; it becomes
    // OPENING once the frame has been sent.
    state_before_send = st ? st->state : -1;
  };
  r->send_frames();
  EXPECT_EQ(QUILEX_STREAM_INITIAL, state_before_send);
  quilex_stream *st = quilex_session_get_stream(r->session, 1);
  ASSERT_NE(nullptr, st);
  EXPECT_EQ(QUILEX_STREAM_OPENING, st->state);
  EXPECT_EQ(2, st->priority);
  EXPECT_EQ(&ud, st->stream_user_data);
  EXPECT_EQ(0, st->shut_flags);
  EXPECT_EQ(1u, SessionPeer(r->session).outgoing_streams());
}

TEST(ControlTest, SynStreamWithFinAndUnidirectionalClosesAtOnce) {
  auto r = client();
  // FIN shuts our sending side and UNIDIRECTIONAL the receiving side, so the stream has nothing
  // left to do once the frame is written. It closes with status 0 right after the send event and
  // no longer counts as an outgoing stream.
  ASSERT_EQ(0, quilex_submit_syn_stream(
                   r->session, QUILEX_FLAG_FIN | QUILEX_FLAG_UNIDIRECTIONAL, 0,
                   3, kGet, nullptr));
  r->send_frames();
  EXPECT_EQ((Strings{"before_send SYN_STREAM", "send SYN_STREAM", "close 1 0"}),
            r->take_events());
  EXPECT_EQ(0u, SessionPeer(r->session).outgoing_streams());
}

TEST(ControlTest, RequestBodyFollowsItsSynStream) {
  auto r = client();
  PatternSource src;
  src.total = 5000;
  quilex_data_provider prd = src.provider();
  ASSERT_EQ(0, quilex_submit_request(r->session, 3, kGet, &prd, nullptr));
  auto frames = r->send_frames();
  EXPECT_EQ((Strings{"SYN_STREAM 1", "DATA 1 4096 0", "DATA 1 904 1"}),
            summaries(frames));
  // Flags must be 0 on the SYN_STREAM because a body follows. FIN here would end the sending side
  // before the 4096 + 904 bytes of DATA.
  EXPECT_EQ(0, frames[0].flags);
  EXPECT_EQ((Strings{"before_send SYN_STREAM", "send SYN_STREAM",
                     "data_send 1 4096 0", "data_send 1 904 1"}),
            r->take_events());
  EXPECT_EQ(QUILEX_SHUT_WR,
            quilex_session_get_stream(r->session, 1)->shut_flags);
}

TEST(ControlTest, ResponseBodyFollowsItsSynReplyAndClosesTheStream) {
  auto r = server();
  quilex_stream *st = peer_stream(*r, 1);
  quilex_stream_shutdown(st, QUILEX_SHUT_RD);  // the request is complete
  PatternSource src;
  src.total = 100;
  quilex_data_provider prd = src.provider();
  // The reply goes out without FIN and the DATA after it carries the flag. Since reading was
  // already shut, that FIN shuts the second direction and closes the stream with status 0.
  ASSERT_EQ(0, quilex_submit_response(r->session, 1, kReply, &prd));
  auto frames = r->send_frames();
  EXPECT_EQ((Strings{"SYN_REPLY 1", "DATA 1 100 1"}), summaries(frames));
  EXPECT_EQ(0, frames[0].flags);
  EXPECT_EQ("200 OK", frames[0].header(":status"));
  EXPECT_EQ((Strings{"before_send SYN_REPLY", "send SYN_REPLY",
                     "data_send 1 100 1", "close 1 0"}),
            r->take_events());
}

TEST(ControlTest, ResponseWithoutBodyEndsWithItsSynReply) {
  auto r = server();
  quilex_stream_shutdown(peer_stream(*r, 1), QUILEX_SHUT_RD);
  // With no provider the SYN_REPLY itself has to carry FIN. It then shuts the last open direction,
  // and the close follows its send event directly.
  ASSERT_EQ(0, quilex_submit_response(r->session, 1, kReply, nullptr));
  auto frames = r->send_frames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(QUILEX_FLAG_FIN, frames[0].flags);
  EXPECT_EQ((Strings{"before_send SYN_REPLY", "send SYN_REPLY", "close 1 0"}),
            r->take_events());
}

TEST(ControlTest, HeadersWithFinShutsTheStream) {
  auto r = client();
  ASSERT_NE(nullptr, quilex_session_open_stream(r->session, 1, 0, 3,
                                                QUILEX_STREAM_OPENED, nullptr));
  ASSERT_EQ(0, quilex_submit_headers(r->session, QUILEX_FLAG_FIN, 1, kReply));
  r->send_frames();
  // FIN works on HEADERS as it does on DATA. Only the sending side is shut, so the stream is still
  // there to be looked up.
  EXPECT_EQ(QUILEX_SHUT_WR, quilex_session_get_stream(r->session, 1)->shut_flags);
}

TEST(ControlTest, RstStreamClosesAfterItIsWritten) {
  auto r = client();
  ASSERT_NE(nullptr, quilex_session_open_stream(r->session, 1, 0, 3,
                                                QUILEX_STREAM_OPENED, nullptr));
  ASSERT_EQ(0, quilex_submit_rst_stream(r->session, 1, QUILEX_REFUSED_STREAM));
  // Queuing the reset leaves the stream in the session, already marked as closing. It is removed
  // and its close event raised only after the frame has been written, so the application can still
  // find it during the send callbacks.
  EXPECT_NE(nullptr, quilex_session_get_stream(r->session, 1));
  EXPECT_EQ((Strings{"RST_STREAM 1 3"}), summaries(r->send_frames()));
  EXPECT_EQ((Strings{"before_send RST_STREAM", "send RST_STREAM", "close 1 3"}),
            r->take_events());
  EXPECT_EQ(nullptr, quilex_session_get_stream(r->session, 1));
}

TEST(ControlTest, ClientCancelClosesThePushedStreamsFirst) {
  auto r = client();
  quilex_session *s = r->session;
  quilex_stream *st = quilex_session_open_stream(s, 1, 0, 3,
                                                 QUILEX_STREAM_OPENED, nullptr);
  for (int32_t id : {2, 4}) {
    ASSERT_NE(nullptr, quilex_session_open_stream(s, id, 0, 3,
                                                  QUILEX_STREAM_OPENING, nullptr));
    // The parent stream keeps a list of the IDs pushed for it. The CANCEL walks that list in
    // order, so 2 and 4 close before stream 1, all with the same status 5.
    ASSERT_EQ(0, quilex_stream_add_pushed_stream(st, id));
  }
  ASSERT_EQ(0, quilex_submit_rst_stream(s, 1, QUILEX_CANCEL));
  r->send_frames();
  EXPECT_EQ((Strings{"before_send RST_STREAM", "send RST_STREAM", "close 2 5",
                     "close 4 5", "close 1 5"}),
            r->take_events());
}

TEST(ControlTest, OnlyOurOwnPingAwaitsAnAnswer) {
  auto r = client();
  ASSERT_EQ(0, quilex_submit_ping(r->session));
  r->send_frames();
  EXPECT_EQ(1u, SessionPeer(r->session).last_sent_ping_id());
  // Echoing the peer's PING 2 must not make us forget PING 1.
  ASSERT_EQ(0, quilex_session_add_ping(r->session, 2));
  EXPECT_EQ((Strings{"PING 2"}), summaries(r->send_frames()));
  EXPECT_EQ(1u, SessionPeer(r->session).last_sent_ping_id());
}

TEST(ControlTest, CallbacksMaySubmitFramesThatJoinTheQueue) {
  auto r = client();
  // The GOAWAY is submitted while the session is in the middle of its send call and goes out in
  // that same call, so the queue must stay consistent when callbacks add to it.
  r->on_event = [&](const std::string &e) {
    if (e == "send PING") {
      ASSERT_EQ(0, quilex_submit_goaway(r->session, QUILEX_GOAWAY_OK));
    }
  };
  ASSERT_EQ(0, quilex_submit_ping(r->session));
  EXPECT_EQ((Strings{"PING 1", "GOAWAY 0 0"}), summaries(r->send_frames()));
}

// ---------------------------------------------------------------------------
// Out of memory anywhere in the send path is fatal and leaks nothing.

TEST(SendAllocTest, EveryAllocationFailureIsNoMemory) {
  if (!quilex_test::alloc_failure_supported()) GTEST_SKIP() << "sanitizer build";
  // One frame per send call, and gathered output (whose buffer and entries
  // grow as frames join); frames left in a failed batch go with the session.
  for (int gather : {0, 100, 1 << 16})
  for (uint16_t version : {2, 3, 4}) {
    SCOPED_TRACE(gather);
    // Both are declared outside the callbacks because the queued body still refers to the source
    // when the send call runs. Each setup replaces the Recorder first and the source second, so an
    // old session is gone before the source it refers to.
    std::unique_ptr<Recorder> r;
    std::unique_ptr<PatternSource> src;
    size_t failures = quilex_test::sweep_allocation_failures(
        [&] {
          r = client(version);
          if (gather) {
            ASSERT_EQ(0, quilex_session_set_option(r->session, QUILEX_OPT_SEND_GATHER,
                                                   &gather, sizeof(gather)));
          }
          src = std::make_unique<PatternSource>();
          src->total = 9000;
          quilex_data_provider prd = src->provider();
          std::string big(5000, 'v');  // grows the header scratch buffer
          const char *nv[] = {":path", "/", "x-big", big.c_str(), nullptr};
          ASSERT_EQ(0, quilex_submit_request(r->session, 3, nv, &prd, nullptr));
          ASSERT_EQ(0, quilex_submit_ping(r->session));
          quilex_settings_entry iv[] = {{4, 0, 100}};
          ASSERT_EQ(0, quilex_submit_settings(r->session, 0, iv, 1));
          // Queued while stream 1 does not yet exist, so the reset gets the lowest priority. One
          // send call then has a request with a large header and a body, a PING, SETTINGS and a
          // reset to get through, which widens the range of allocations that can fail.
          ASSERT_EQ(0, quilex_submit_rst_stream(r->session, 1, QUILEX_CANCEL));
        },
        [&] { return quilex_session_send(r->session); },
        [&](int rv) {
          EXPECT_EQ(QUILEX_ERR_NO_MEMORY, rv);
        });
    EXPECT_GE(failures, 3u) << version;
    // Locals are destroyed in reverse order, which would free the source before the session. The
    // explicit reset ends the session first, while the source that its leftover items refer to is
    // still alive.
    r.reset();
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// A stream reset by the application while its opening frame was on the way.

// An RST_STREAM queued from on_control_send_callback of a stream's SYN_STREAM
// or SYN_REPLY leaves the stream waiting for its close: DATA queued for it
// before the reset must not be written ahead of the RST_STREAM.
TEST(ControlTest, ResetFromTheOpeningFramesSendCallbackHoldsBackEarlierData) {
  const struct {
    const char *name;
    bool server;
    int opening;  // the frame whose on_control_send_callback resets
  } cases[] = {{"client SYN_STREAM", false, QUILEX_SYN_STREAM},
               {"server SYN_REPLY", true, QUILEX_SYN_REPLY}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.server ? server() : client();
    quilex_session *s = r->session;
    PatternSource src;
    src.total = 100;
    quilex_data_provider prd = src.provider();
    // Stream 1 at the lowest priority, so the DATA (queued first) and the
    // RST_STREAM (queued later) compete by age alone.
    if (c.server) {
      peer_stream(*r, 1, 7);
      ASSERT_EQ(0, quilex_submit_syn_reply(s, 0, 1, kReply));
    } else {
      ASSERT_EQ(0, quilex_submit_syn_stream(s, 0, 0, 7, kGet, nullptr));
    }
    ASSERT_EQ(0, quilex_submit_data(s, 1, QUILEX_FLAG_FIN, &prd));
    // The reset is submitted from the send callback of the opening frame. It is younger than the
    // DATA and of equal priority 7, so by age the DATA would go first; the expected frames show
    // that the reset holds it back.
    r->on_frame = [&](const std::string &which, int type, quilex_frame *) {
      if (which == "send" && type == c.opening) {
        ASSERT_EQ(0, quilex_submit_rst_stream(s, 1, QUILEX_CANCEL));
      }
    };
    auto frames = r->send_frames();
    EXPECT_EQ((Strings{quilex_test::frame_type_name(c.opening) + " 1",
                       "RST_STREAM 1 5"}),
              summaries(frames));
    // The provider must not have been asked at all. The DATA is turned down because the stream is
    // being reset, before any bytes are taken from the source.
    EXPECT_EQ(0u, src.calls);
    EXPECT_EQ(nullptr, quilex_session_get_stream(s, 1));
  }
}

}  // namespace

namespace {

// A resumed DATA item keeps its place among the items of its priority: it
// goes before what was queued while it was parked.
TEST(DataTest, ResumedDataKeepsItsPlaceInTheQueue) {
  DataFixture f(3, 100, 0);
  f.src.script = {QUILEX_ERR_DEFERRED};
  EXPECT_TRUE(f.r->send_frames().empty());
  // The HEADERS take the stream's priority 3, the same as the parked DATA. The resumed item must
  // keep its original sequence number: with a new one it would be the younger and would follow the
  // HEADERS.
  ASSERT_EQ(0, quilex_submit_headers(f.r->session, 0, 1, kReply));
  ASSERT_EQ(0, quilex_session_resume_data(f.r->session, 1));
  EXPECT_EQ((Strings{"DATA 1 100 0", "HEADERS 1"}),
            summaries(f.r->send_frames()));
}

// Only a client's CANCEL of a stream it opened takes the streams pushed for
// it along; any other reset closes just the stream it names.
TEST(ControlTest, OnlyAClientsCancelOfItsOwnStreamClosesItsPushes) {
  const struct {
    const char *name;
    bool server;
    int32_t reset;   // the stream reset; it lists 2 and 4 (client) or
                     // 6 and 8 (server) as pushed
    uint32_t status;
    Strings closes;
  } cases[] = {
      {"client cancel", false, 1, QUILEX_CANCEL,
       {"close 2 5", "close 4 5", "close 1 5"}},
      {"client refused", false, 1, QUILEX_REFUSED_STREAM, {"close 1 3"}},
      {"server cancel of the request", true, 1, QUILEX_CANCEL, {"close 1 5"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.server ? server() : client();
    quilex_session *s = r->session;
    quilex_stream *st = quilex_session_open_stream(s, c.reset, 0, 3,
                                                   QUILEX_STREAM_OPENED, nullptr);
    // The server case lists even IDs as well, since those are the streams a server opens itself.
    // There the reset names the peer's stream 1, and its pushes stay open.
    for (int32_t id : c.server ? std::vector<int32_t>{6, 8}
                               : std::vector<int32_t>{2, 4}) {
      ASSERT_NE(nullptr, quilex_session_open_stream(s, id, 0, 3,
                                                    QUILEX_STREAM_OPENING, nullptr));
      ASSERT_EQ(0, quilex_stream_add_pushed_stream(st, id));
    }
    ASSERT_EQ(0, quilex_submit_rst_stream(s, c.reset, c.status));
    r->send_frames();
    Strings expected = {"before_send RST_STREAM", "send RST_STREAM"};
    // The two frame events are the same in every case; the rows differ only in the closes that
    // follow, in the order they must come.
    expected.insert(expected.end(), c.closes.begin(), c.closes.end());
    EXPECT_EQ(expected, r->take_events());
  }
}

// On SPDY/2 every header frame goes out with SPDY/2 names, while every
// callback, the not-sent report included, sees SPDY/3 names.
TEST(ControlTest, SpdyTwoNamesOnTheWireForEveryHeaderFrame) {
  auto r = server(QUILEX_PROTO_SPDY2);
  quilex_session *s = r->session;
  peer_stream(*r, 1);
  const char *reply[] = {":status", "200 OK", ":version", "HTTP/1.1", "x-a", "b",
                         nullptr};
  const char *trailer[] = {":status", "500", "x-t", "1", nullptr};
  std::string big(70000, 'x');  // no SPDY/2 header block can carry it
  const char *too_big[] = {":status", "200", "x-big", big.c_str(), nullptr};
  // The reply has to come first: HEADERS are allowed on a peer's stream only after its SYN_REPLY.
  // All three items share the stream's priority, so they leave in the order of submission and the
  // oversized one is tried last.
  ASSERT_EQ(0, quilex_submit_syn_reply(s, 0, 1, reply));
  ASSERT_EQ(0, quilex_submit_headers(s, 0, 1, trailer));
  ASSERT_EQ(0, quilex_submit_headers(s, 0, 1, too_big));
  Strings seen;
  r->on_frame = [&](const std::string &which, int type, quilex_frame *frame) {
    // The frame is a union, so the header list must be read through the member that matches its
    // type. The frames here are either SYN_REPLY or HEADERS.
    char **nv = type == QUILEX_SYN_REPLY ? frame->syn_reply.nv : frame->headers.nv;
    seen.push_back(which + " " + quilex_test::frame_type_name(type) + " " + nv[0]);
  };
  auto frames = r->send_frames();
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ((quilex_test::Headers{
                {"status", "200 OK"}, {"version", "HTTP/1.1"}, {"x-a", "b"}}),
            frames[0].headers);
  EXPECT_EQ((quilex_test::Headers{{"status", "500"}, {"x-t", "1"}}),
            frames[1].headers);
  EXPECT_EQ((Strings{"before_send SYN_REPLY :status", "send SYN_REPLY :status",
                     "before_send HEADERS :status", "send HEADERS :status",
                     "not_send HEADERS :status"}),
            seen);
}

}  // namespace

namespace {

// quilex_session_pack_data on its own: the session never asks for more than
// 4096 bytes on a low stream ID, so the high bytes of the DATA head are
// exercised here.
TEST(DataTest, PackDataWritesTheWholeHead) {
  // The expected head is the stream ID in 4 bytes, one flag byte and a 24-bit length, high byte
  // first. 0x011170 is 70000 and fills all three length bytes; 300 is 0x00012c. In the second row
  // 65536 of 70000 bytes fit, so eof is 0 and FIN is withheld although the record asks for it.
  const struct {
    const char *name;
    int32_t stream_id;
    uint8_t record_flags;
    size_t total;    // bytes the provider has
    size_t datamax;  // bytes asked for
    uint8_t head[8];
    int eof;
  } cases[] = {
      {"largest stream ID, 24-bit length, end with FIN", 0x7fffffff,
       QUILEX_FLAG_FIN, 0x011170, 0x011170,
       {0x7f, 0xff, 0xff, 0xff, 0x01, 0x01, 0x11, 0x70}, 1},
      {"more to come: no FIN yet", 0x12345679, QUILEX_FLAG_FIN, 70000, 65536,
       {0x12, 0x34, 0x56, 0x79, 0x00, 0x01, 0x00, 0x00}, 0},
      {"end without FIN", 0x00010003, 0, 300, 4096,
       {0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x01, 0x2c}, 1},
      {"empty end with FIN", 5, QUILEX_FLAG_FIN, 0, 4096,
       {0x00, 0x00, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = client();
    PatternSource src;
    src.total = c.total;
    quilex_data data;
    quilex_data_provider prd = src.provider();
    quilex_frame_data_init(&data, c.stream_id, c.record_flags, &prd);
    // Starts too small: the call grows it to hold the head and the payload.
    size_t size = 16;
    // The buffer must come from malloc, because the call may replace it with a larger one through
    // the two pointers. After the call only the updated buf is valid, and it is freed here.
    auto *buf = static_cast<uint8_t *>(malloc(size));
    ssize_t n = quilex_session_pack_data(r->session, &buf, &size, c.datamax, &data);
    size_t payload = std::min(c.total, c.datamax);
    ASSERT_EQ(static_cast<ssize_t>(payload + 8), n);
    // The room is made for what is asked and not for what the provider turns out to have. For the
    // row with 300 bytes the buffer must still hold 4096 + 8.
    EXPECT_GE(size, c.datamax + 8);
    EXPECT_EQ(Bytes(c.head, c.head + 8), Bytes(buf, buf + 8));
    EXPECT_EQ(quilex_test::pattern_bytes(0, payload), Bytes(buf + 8, buf + n));
    EXPECT_EQ(c.eof, data.eof);
    EXPECT_EQ(std::vector<size_t>{c.datamax}, src.asked);
    quilex_frame_data_free(&data);
    free(buf);
  }
}

}  // namespace

namespace {

// The chunk after a written one is packed on the spot, and the provider's
// answers there act as on the first chunk.
TEST(DataTest, ProviderAnswersOnALaterChunk) {
  const struct {
    const char *name;
    ssize_t second;  // the provider's result on its second call
    Strings frames;
    bool parked;
  } cases[] = {
      {"deferred", QUILEX_ERR_DEFERRED, {"DATA 1 4096 0"}, true},
      {"temporal failure", QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE,
       {"DATA 1 4096 0", "RST_STREAM 1 6"}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    DataFixture f(3, 10000);
    // The hook runs inside the provider call, after the call has been counted and before the
    // script is read, so an answer pushed at count 2 is the result of the second call itself. The
    // first chunk goes out normally.
    f.src.on_read = [&](quilex_session *) {
      if (f.src.calls == 2) f.src.script.push_back(c.second);
    };
    EXPECT_EQ(c.frames, summaries(f.r->send_frames()));
    // After a temporal failure the reset has closed the stream, so the fixture's stream pointer
    // must not be touched. Only the parked case goes on.
    if (!c.parked) continue;
    ASSERT_NE(nullptr, f.stream->deferred_data);
    EXPECT_EQ(QUILEX_DEFERRED_NONE, f.stream->deferred_flags);
    ASSERT_EQ(0, quilex_session_resume_data(f.r->session, 1));
    // The deferred call took nothing from the source, so the body goes on where the first chunk
    // ended: 10000 - 4096 leaves 5904 bytes, sent as 4096 + 1808 with FIN on the last.
    EXPECT_EQ((Strings{"DATA 1 4096 0", "DATA 1 1808 1"}),
              summaries(f.r->send_frames()));
  }
}

}  // namespace
