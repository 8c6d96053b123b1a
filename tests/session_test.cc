// SPDX-License-Identifier: MIT
// The session object, streams, outbound items and the stream table.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <new>

#include <deque>

#include "quilex_frame.h"
#include "quilex_session.h"
#include "support/frame_builder.h"
#include "support/session_peer.h"
#include "support/wire_peer.h"

using quilex_test::AllocSuspend;
using quilex_test::PatternSource;
using quilex_test::Recorder;
using quilex_test::SessionPeer;

namespace {

// One row of the starting values expected for a protocol version. version is what the constructors
// take, while wire_version is what the session reports and what the Recorder is built with. The
// two differ because SPDY/3 and SPDY/3.1 share wire version 3.
struct VersionCase {
  uint16_t version;
  uint16_t wire_version;
  uint8_t flow_control;
  int32_t conn_send_window;
  uint8_t pri_lowest;
};

// Flow control grows with the version: none in SPDY/2, per stream in SPDY/3, per stream and per
// connection in SPDY/3.1. A connection send window of 65536 therefore appears in the last row, and
// the other two expect 0. The lowest priority is 3 or 7 because SPDY/2 has two priority bits and
// SPDY/3 has three.
const VersionCase kVersionCases[] = {
    {QUILEX_PROTO_SPDY2, 2, 0, 0, 3},
    {QUILEX_PROTO_SPDY3, 3, QUILEX_FLOW_STREAM, 0, 7},
    {QUILEX_PROTO_SPDY3_1, 3, QUILEX_FLOW_STREAM | QUILEX_FLOW_CONNECTION,
     65536, 7},
};

class SessionVersionTest : public ::testing::TestWithParam<VersionCase> {};

// Runs once per row of kVersionCases and tries both roles inside, so a value that depends on
// version and role together is checked in every combination.
TEST_P(SessionVersionTest, InitialValuesByVersionAndRole) {
  const VersionCase &c = GetParam();
  for (int server = 0; server <= 1; ++server) {
    SCOPED_TRACE(server ? "server" : "client");
    Recorder r(c.wire_version);
    ASSERT_EQ(0, server ? r.make_server(c.version) : r.make_client(c.version));
    quilex_session *s = r.session;
    EXPECT_EQ(c.wire_version, SessionPeer(s).wire_version());
    EXPECT_EQ(c.flow_control, SessionPeer(s).flow_control());
    EXPECT_EQ(c.conn_send_window, SessionPeer(s).conn_send_window());
    EXPECT_EQ(c.pri_lowest, quilex_session_get_pri_lowest(s));
    EXPECT_EQ(server, SessionPeer(s).is_server());
    // The client numbers its streams and PINGs with odd IDs from 1 and the server with even IDs
    // from 2, so the two ends cannot pick the same ID.
    EXPECT_EQ(server ? 2 : 1, SessionPeer(s).next_outgoing_stream_id());
    EXPECT_EQ(server ? 2 : 1, SessionPeer(s).next_unique_id());
    EXPECT_EQ(0, SessionPeer(s).last_peer_stream_id());
    // The role decides this one: a client starts with room for 8 certificates and a server with
    // none.
    EXPECT_EQ(server ? 0u : 8u, SessionPeer(s).cert_vector()->size);
    EXPECT_EQ(0u, SessionPeer(s).last_sent_ping_id());
    EXPECT_EQ(0u, SessionPeer(s).next_sequence());
    EXPECT_EQ(0, SessionPeer(s).goaway_state());
    EXPECT_EQ(0xffffffu, SessionPeer(s).max_recv_ctrl_frame_buffer());
    EXPECT_EQ(0u, SessionPeer(s).option_flags());
    EXPECT_EQ(4104u, SessionPeer(s).active_frame_buf_size());
    EXPECT_EQ(nullptr, SessionPeer(s).active_item());
    EXPECT_EQ(4096u, SessionPeer(s).header_scratch_size());
    EXPECT_EQ(4104u, SessionPeer(s).inbound_payload_size());
    EXPECT_EQ(4096u, SessionPeer(s).header_block()->capacity);
    EXPECT_EQ(0u, SessionPeer(s).head_received());
    EXPECT_EQ(&r, s->user_data);
    // The bound is inclusive because setting IDs are used directly as indexes, so both tables need
    // QUILEX_SETTINGS_MAX + 1 entries. The stream limit starts at the largest int32_t, which in
    // practice is no limit, the window at 65536, and the other entries at 0.
    for (int i = 0; i <= QUILEX_SETTINGS_MAX; ++i) {
      uint32_t expected = i == QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS ? 0x7fffffffu
                          : i == QUILEX_SETTINGS_INITIAL_WINDOW_SIZE ? 65536u
                                                                       : 0u;
      EXPECT_EQ(expected, SessionPeer(s).peer_setting(i)) << i;
      EXPECT_EQ(expected, SessionPeer(s).local_setting(i)) << i;
    }
    // A new session is ready for input, but has nothing queued until something is submitted.
    EXPECT_EQ(1, quilex_session_want_read(s));
    EXPECT_EQ(0, quilex_session_want_write(s));
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, SessionVersionTest,
                         ::testing::ValuesIn(kVersionCases));

TEST(SessionTest, UnsupportedVersionsAreRefused) {
  Recorder r(3);
  quilex_session_callbacks cb = r.callbacks();
  // 1 and 5 lie just outside the versions 2 to 4 that the creation tests accept. 0 and 0xffff are
  // the ends of the type.
  for (uint16_t version : {0, 1, 5, 0xffff}) {
    // The out pointer starts at an object that is not a session, so a constructor that used or
    // released the old value on its refusal path would be working on the Recorder.
    quilex_session *s = reinterpret_cast<quilex_session *>(&r);
    EXPECT_EQ(QUILEX_ERR_UNSUPPORTED_VERSION,
              quilex_session_client_new(&s, version, &cb, nullptr));
    EXPECT_EQ(QUILEX_ERR_UNSUPPORTED_VERSION,
              quilex_session_server_new(&s, version, &cb, nullptr));
  }
}

// A refused call must leave the caller's pointer as it was, which is why s is still checked for
// null after the failures.
TEST(SessionTest, NullArgumentsAreRefused) {
  Recorder r(3);
  quilex_session_callbacks cb = r.callbacks();
  quilex_session *s = nullptr;
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT,
            quilex_session_client_new(nullptr, 3, &cb, nullptr));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT,
            quilex_session_client_new(&s, 3, nullptr, nullptr));
  EXPECT_EQ(nullptr, s);
  // Nothing could ever leave a session without a send callback.
  cb.send_callback = nullptr;
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_session_client_new(&s, 3, &cb, nullptr));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_session_server_new(&s, 3, &cb, nullptr));
  EXPECT_EQ(nullptr, s);
}

TEST(SessionTest, CallbacksTableIsCopied) {
  Recorder r(3);
  quilex_session_callbacks cb = r.callbacks();
  quilex_session *s = nullptr;
  ASSERT_EQ(0, quilex_session_client_new(&s, 3, &cb, &r));
  // With the caller's table zeroed, the PING below can reach the Recorder only through the
  // session's own copy of send_callback.
  memset(&cb, 0, sizeof(cb));  // later changes have no effect
  ASSERT_EQ(0, quilex_submit_ping(s));
  EXPECT_EQ(0, quilex_session_send(s));
  EXPECT_EQ(1u, r.peer.frames().size());
  // The session was created directly and not through the Recorder's make_client, so the test holds
  // it in a local and has to delete it itself.
  quilex_session_del(s);
}

// A table as the application was compiled with it: shorter than this
// library's (an older header), or longer (a newer header, whose slots past
// the ones this library knows must then be unset).
TEST(SessionTest, SizedConstructorsTakeTablesOfEveryHeader) {
  // Stands in for the table of a newer header: the known slots come first, followed by two more.
  // Because known is the first member, a pointer to it is also the start of the longer table.
  struct Longer {
    quilex_session_callbacks known;
    void (*later[2])();
  };
  auto unknown_slot = [] {};
  // The smallest size accepted is 17 function pointers. One pointer less is refused, and so is a
  // size of 0.
  const size_t first = 17 * sizeof(void (*)());
  struct Case {
    const char *name;
    size_t size;
    bool set_later_slot;
    int expected;
  } cases[] = {
      {"this header", sizeof(quilex_session_callbacks), false, 0},
      {"the first table", first, false, 0},
      {"shorter than the first table", first - sizeof(void (*)()), false,
       QUILEX_ERR_INVALID_ARGUMENT},
      {"empty", 0, false, QUILEX_ERR_INVALID_ARGUMENT},
      {"a newer header, later slots unset", sizeof(Longer), false, 0},
      {"a newer header, a later slot set", sizeof(Longer), true,
       QUILEX_ERR_INVALID_ARGUMENT},
  };
  for (const Case &c : cases) {
    for (int server = 0; server <= 1; ++server) {
      Recorder r(3);
      Longer table;
      // Clears the later slots too. Without this the "later slots unset" case would pass stack
      // garbage and could be refused.
      memset(&table, 0, sizeof(table));
      table.known = r.callbacks();
      // Sets the last of the two later slots and leaves the first null, so the constructor has to
      // look at the whole tail and not just the first slot it does not know. The unary plus turns
      // the captureless lambda into a plain function pointer.
      if (c.set_later_slot) table.later[1] = +unknown_slot;
      quilex_session *s = nullptr;
      const int rv =
          server ? quilex_session_server_new_sized(&s, 3, &table.known, c.size, &r)
                 : quilex_session_client_new_sized(&s, 3, &table.known, c.size, &r);
      EXPECT_EQ(c.expected, rv) << c.name;
      // A refused call made no session, so there is nothing to send or delete.
      if (rv != 0) continue;
      // The copy is the application's table: its send callback writes.
      ASSERT_EQ(0, quilex_submit_ping(s));
      EXPECT_EQ(0, quilex_session_send(s));
      EXPECT_EQ(1u, r.peer.frames().size()) << c.name;
      quilex_session_del(s);
    }
  }
  // A correct size does not excuse the other checks: a null table and a table without
  // send_callback are still refused, and s stays null.
  Recorder r(3);
  quilex_session_callbacks cb = r.callbacks();
  quilex_session *s = nullptr;
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT,
            quilex_session_client_new_sized(&s, 3, nullptr, sizeof(cb), &r));
  cb.send_callback = nullptr;
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT,
            quilex_session_server_new_sized(&s, 3, &cb, sizeof(cb), &r));
  EXPECT_EQ(nullptr, s);
}

// Repeats creation while making allocations fail, for every version and role. A failed constructor
// must report QUILEX_ERR_NO_MEMORY and give back whatever it had allocated up to that point.
TEST(SessionTest, CreationFailsCleanlyAtEveryAllocation) {
  if (!quilex_test::alloc_failure_supported()) GTEST_SKIP() << "sanitizer build";
  Recorder r(3);
  quilex_session_callbacks cb = r.callbacks();
  for (uint16_t version : {2, 3, 4}) {
    for (int server = 0; server <= 1; ++server) {
      quilex_session *s = nullptr;
      long before = 0;
      // The three callbacks prepare an attempt, run it, and check a failed one. The preparation
      // deletes any earlier session before it takes the count, otherwise that session's blocks
      // would be part of the baseline and the comparison would be off.
      size_t failures = quilex_test::sweep_allocation_failures(
          [&] {
            quilex_session_del(s);
            s = nullptr;
            before = quilex_test::live_allocations();
          },
          [&] {
            return server ? quilex_session_server_new(&s, version, &cb, &r)
                          : quilex_session_client_new(&s, version, &cb, &r);
          },
          [&](int rv) {
            EXPECT_EQ(QUILEX_ERR_NO_MEMORY, rv);
            EXPECT_EQ(before, quilex_test::live_allocations());
            s = nullptr;
          });
      // A lower bound that keeps the sweep from passing without testing much: creating a session
      // must have hit at least 8 separate failure points.
      EXPECT_GE(failures, 8u);
      // The sweep ends with a run that succeeded, so a live session is left over here and must be
      // deleted by the test.
      ASSERT_NE(nullptr, s);
      quilex_session_del(s);
    }
  }
}

// The allocation sweep depends on this, since its first preparation step deletes a session pointer
// that is still null.
TEST(SessionTest, DeleteOfNullDoesNothing) { quilex_session_del(nullptr); }

// The order of the steps matters. Stream 1 has to be sent before more DATA can be submitted for
// it, and the short write must come last so that the other items are still queued when the
// transport blocks.
int32_t fill_session(Recorder &r, PatternSource &src) {
  // Open streams with a parked DATA item, queued items of every queue and an
  // item half written in the active slot.
  quilex_session *s = r.session;
  const char *nv[] = {":path", "/", nullptr};
  quilex_data_provider prd = src.provider();
  EXPECT_EQ(0, quilex_submit_request(s, 3, nv, &prd, nullptr));
  EXPECT_EQ(0, quilex_session_send(s));  // SYN_STREAM 1 and its first DATA
  // The data source answers its next read with "deferred", so the DATA item submitted next is
  // parked on stream 1 instead of being written.
  src.script.push_back(QUILEX_ERR_DEFERRED);
  EXPECT_EQ(0, quilex_submit_data(s, 1, 0, &prd));
  EXPECT_EQ(0, quilex_submit_request(s, 3, nv, &prd, nullptr));
  EXPECT_EQ(0, quilex_submit_ping(s));
  // Nothing has opened stream 99, so this is an RST_STREAM item that waits in the queue without
  // belonging to a stream in the table.
  EXPECT_EQ(0, quilex_session_add_rst_stream(s, 99, QUILEX_CANCEL));
  // Puts a stream from the server's half of the ID space straight into the table, without any
  // frame having arrived for it.
  EXPECT_NE(nullptr, quilex_session_open_stream(s, 2, 0, 0,
                                                QUILEX_STREAM_OPENING, nullptr));
  // The transport takes 4 bytes and then blocks. That is less than the 8-byte SPDY frame header,
  // so whichever frame goes first is cut off and its item stays in the active slot.
  r.send_script = {4, QUILEX_ERR_WOULD_BLOCK};
  EXPECT_EQ(0, quilex_session_send(s));
  EXPECT_NE(nullptr, SessionPeer(s).active_item());
  return 1;
}

// The baseline is taken before the inner block and compared after it, so the memory of the
// Recorder and the pattern source is released as well and does not distort the count.
TEST(SessionTest, DeleteReleasesEverythingWithoutCallbacks) {
  long before = quilex_test::live_allocations();
  {
    Recorder r(3);
    ASSERT_EQ(0, r.make_client(QUILEX_PROTO_SPDY3));
    PatternSource src;
    src.total = 100000;
    fill_session(r, src);
    // Confirms that items are still queued. With an empty queue the deletion below would prove
    // much less.
    EXPECT_GT(quilex_session_get_outbound_queue_size(r.session), 0u);
    // Drops the events recorded while filling the session, so an empty list afterwards means that
    // the deletion itself called nothing back.
    r.take_events();
    quilex_session_del(r.session);
    // The Recorder outlives the session by a few lines and must not keep a pointer to freed
    // memory.
    r.session = nullptr;
    EXPECT_TRUE(r.events.empty());
  }
  // Every block is gone (plain builds count them; the sanitizer builds
  // check leaks on their own).
  EXPECT_EQ(before, quilex_test::live_allocations());
}

// One call to quilex_session_set_option. length is passed separately from the value so that a
// wrong option size can be tried with an otherwise valid value.
struct OptionCase {
  int option;
  int value;
  size_t length;
  int expected;
};

// The control frame buffer accepts 8192 to 16777215, the latter being the largest length that
// SPDY's 24-bit field can carry. The values just outside both ends are refused, as are unknown
// options and any length other than sizeof(int).
TEST(SessionTest, SetOptionRanges) {
  Recorder r(3);
  ASSERT_EQ(0, r.make_client(QUILEX_PROTO_SPDY3));
  quilex_session *s = r.session;
  const OptionCase cases[] = {
      {QUILEX_OPT_MAX_RECV_CTRL_FRAME_BUFFER, 8191, sizeof(int),
       QUILEX_ERR_INVALID_ARGUMENT},
      {QUILEX_OPT_MAX_RECV_CTRL_FRAME_BUFFER, 16777216, sizeof(int),
       QUILEX_ERR_INVALID_ARGUMENT},
      {QUILEX_OPT_MAX_RECV_CTRL_FRAME_BUFFER, -1, sizeof(int),
       QUILEX_ERR_INVALID_ARGUMENT},
      {QUILEX_OPT_MAX_RECV_CTRL_FRAME_BUFFER, 8192, sizeof(int), 0},
      {QUILEX_OPT_MAX_RECV_CTRL_FRAME_BUFFER, 16777215, sizeof(int), 0},
      {QUILEX_OPT_MANUAL_WINDOW_UPDATE, 1, 8, QUILEX_ERR_INVALID_ARGUMENT},
      {QUILEX_OPT_MANUAL_CONSUME, 1, 8, QUILEX_ERR_INVALID_ARGUMENT},
      {QUILEX_OPT_MAX_RECV_CTRL_FRAME_BUFFER, 8192, 8,
       QUILEX_ERR_INVALID_ARGUMENT},
      {QUILEX_OPT_RECV_WINDOW_SLACK, -1, sizeof(int), QUILEX_ERR_INVALID_ARGUMENT},
      {QUILEX_OPT_RECV_WINDOW_SLACK, 0, sizeof(int), 0},
      {QUILEX_OPT_RECV_WINDOW_SLACK, 16384, sizeof(int), 0},
      {QUILEX_OPT_RECV_WINDOW_SLACK, 1, 8, QUILEX_ERR_INVALID_ARGUMENT},
      {99, 1, sizeof(int), QUILEX_ERR_INVALID_ARGUMENT},
      {0, 1, sizeof(int), QUILEX_ERR_INVALID_ARGUMENT},
  };
  for (const auto &c : cases) {
    // The buffer is 16 bytes, so the cases that claim a length of 8 still point at readable
    // memory. The int is copied to its start, where the option code looks for it.
    int64_t value[2] = {0, 0};
    memcpy(value, &c.value, sizeof(int));
    uint32_t before = SessionPeer(s).max_recv_ctrl_frame_buffer();
    EXPECT_EQ(c.expected, quilex_session_set_option(s, c.option, value, c.length))
        << c.option << " " << c.value << " " << c.length;
    // A refused call must change nothing, whichever option it named, so the buffer limit is
    // compared with its value before the call.
    if (c.expected != 0) {
      EXPECT_EQ(before, SessionPeer(s).max_recv_ctrl_frame_buffer());
    }
  }
  // The largest value was the last one accepted. The later attempt to set 8192 with a length of 8
  // has not replaced it.
  EXPECT_EQ(16777215u, SessionPeer(s).max_recv_ctrl_frame_buffer());
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT,
            quilex_session_set_option(s, QUILEX_OPT_MANUAL_CONSUME, nullptr,
                                      sizeof(int)));

  // 7 shows that a nonzero value counts as "on" and is not stored as it is. The flags go 0, 1, 3,
  // 2, 0: each option owns one bit, and switching one off leaves the other alone.
  int on = 7, off = 0;
  EXPECT_EQ(0, quilex_session_set_option(s, QUILEX_OPT_MANUAL_WINDOW_UPDATE,
                                         &on, sizeof(int)));
  EXPECT_EQ(1u, SessionPeer(s).option_flags());
  EXPECT_EQ(0, quilex_session_set_option(s, QUILEX_OPT_MANUAL_CONSUME, &on,
                                         sizeof(int)));
  EXPECT_EQ(3u, SessionPeer(s).option_flags());
  EXPECT_EQ(0, quilex_session_set_option(s, QUILEX_OPT_MANUAL_WINDOW_UPDATE,
                                         &off, sizeof(int)));
  EXPECT_EQ(2u, SessionPeer(s).option_flags());
  EXPECT_EQ(0, quilex_session_set_option(s, QUILEX_OPT_MANUAL_CONSUME, &off,
                                         sizeof(int)));
  EXPECT_EQ(0u, SessionPeer(s).option_flags());
}

TEST(SessionTest, WantReadAndWrite) {
  Recorder r(3);
  ASSERT_EQ(0, r.make_client(QUILEX_PROTO_SPDY3));
  quilex_session *s = r.session;
  EXPECT_EQ(1, quilex_session_want_read(s));
  EXPECT_EQ(0, quilex_session_want_write(s));
  ASSERT_EQ(0, quilex_submit_ping(s));
  EXPECT_EQ(1, quilex_session_want_write(s));
  ASSERT_EQ(0, quilex_session_send(s));
  EXPECT_EQ(0, quilex_session_want_write(s));

  // A SYN_STREAM held back at the peer's concurrent-stream limit is not
  // something to write.
  const char *nv[] = {":path", "/", nullptr};
  ASSERT_EQ(0, quilex_submit_request(s, 3, nv, nullptr, nullptr));
  // With no outgoing stream open, a limit of 0 holds the request back and a limit of 1 lets it go.
  // Changing the setting is enough to flip the answer, without queuing anything again.
  SessionPeer(s).set_peer_setting(QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS, 0);
  EXPECT_EQ(0, quilex_session_want_write(s));
  SessionPeer(s).set_peer_setting(QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS, 1);
  EXPECT_EQ(1, quilex_session_want_write(s));

  // Once a GOAWAY bit is set, only open streams keep the session wanted,
  // and a queued SYN_STREAM still to be reported as not sent.
  SessionPeer(s).set_goaway_state(QUILEX_GOAWAY_RECEIVED);
  EXPECT_EQ(0, quilex_session_want_read(s));
  EXPECT_EQ(1, quilex_session_want_write(s));
  // After the peer's GOAWAY the request can no longer open a stream. This call takes it off the
  // queue, which is why nothing is wanted afterwards.
  ASSERT_EQ(0, quilex_session_send(s));
  EXPECT_EQ(0, quilex_session_want_write(s));
  // A queued PING does not keep a session alive after GOAWAY. It counts again as soon as a stream
  // is open, as the next step shows.
  ASSERT_EQ(0, quilex_submit_ping(s));
  EXPECT_EQ(0, quilex_session_want_write(s));
  ASSERT_NE(nullptr, quilex_session_open_stream(s, 2, 0, 3,
                                                QUILEX_STREAM_OPENING, nullptr));
  EXPECT_EQ(1, quilex_session_want_read(s));
  EXPECT_EQ(1, quilex_session_want_write(s));
  SessionPeer(s).add_goaway_bits(QUILEX_GOAWAY_SENT);
  EXPECT_EQ(1, quilex_session_want_read(s));
  // With both bits set, the session is finished. The answers are 0 even though stream 2 is still
  // open and the PING is still queued.
  SessionPeer(s).add_goaway_bits(QUILEX_GOAWAY_CLOSE_ON_SEND);
  EXPECT_EQ(0, quilex_session_want_read(s));
  EXPECT_EQ(0, quilex_session_want_write(s));
}

// A failing session reads nothing more, but its GOAWAY, and whatever is
// queued ahead of it, must still reach the peer: an application that sends
// only while want_write says so has to write it, with or without open
// streams and however little the transport takes per call.  Once the
// GOAWAY is out, both want functions say no and nothing more is written.
TEST(SessionTest, FailedSessionWithoutStreamsStillWritesItsGoaway) {
  // Three ways for a session to fail: a call by the application, input that cannot be parsed, and
  // the same bad input right after a valid PING, whose reply is then queued ahead of the GOAWAY.
  enum Cause { kApplication, kPeerError, kPeerErrorBehindPing };
  struct Transport {
    const char *name;
    std::deque<ssize_t> script;  // Recorder::send_script
    int gather;                  // QUILEX_OPT_SEND_GATHER
  };
  // Forty pairs of "take 3 bytes, then would block", so a send call moves at most 3 bytes. The
  // longest output here is a 12-byte PING reply and a 16-byte SPDY/3 GOAWAY, 28 bytes in all,
  // which takes 10 calls and leaves plenty of script.
  std::deque<ssize_t> trickle;
  for (int i = 0; i < 40; ++i) trickle.insert(trickle.end(), {3, QUILEX_ERR_WOULD_BLOCK});
  const Transport transports[] = {{"whole frames", {}, 0},
                                  {"3 bytes, then would block", trickle, 0},
                                  {"gathered, 3 bytes, then would block", trickle, 16384}};
  for (uint16_t version : {QUILEX_PROTO_SPDY2, QUILEX_PROTO_SPDY3, QUILEX_PROTO_SPDY3_1}) {
    for (Cause cause : {kApplication, kPeerError, kPeerErrorBehindPing}) {
      for (const Transport &t : transports) {
        SCOPED_TRACE(::testing::Message() << "version " << version << ", cause " << cause
                                          << ", " << t.name);
        const uint16_t wire = version == QUILEX_PROTO_SPDY2 ? 2 : 3;
        Recorder r(wire);
        ASSERT_EQ(0, r.make_client(version));
        quilex_session *s = r.session;
        ASSERT_EQ(0, quilex_session_set_option(s, QUILEX_OPT_SEND_GATHER, &t.gather,
                                               sizeof(t.gather)));
        quilex_test::FrameBuilder b(wire);
        uint32_t status = QUILEX_GOAWAY_PROTOCOL_ERROR;
        if (cause == kApplication) {
          status = QUILEX_GOAWAY_INTERNAL_ERROR;
          ASSERT_EQ(0, quilex_session_fail_session(s, status));
        } else {
          // A PING without its ID cannot be parsed: a session error.
          quilex_test::RawBytes in = b.ctrl(QUILEX_PING, 0, {});
          // ID 8 is even, so for this client it is the server's PING and has to be answered with
          // the same ID. Both frames go in with one call, so the reply is still queued when the
          // error is found.
          if (cause == kPeerErrorBehindPing) in = quilex_test::concat({b.ping(8), in});
          // A protocol error is not reported through the return value. The input counts as fully
          // consumed, and the failure shows in the GOAWAY state instead.
          ASSERT_EQ(static_cast<ssize_t>(in.size()),
                    quilex_session_mem_recv(s, in.data(), in.size()));
          ASSERT_TRUE(SessionPeer(s).goaway_state() & QUILEX_GOAWAY_CLOSE_ON_SEND);
        }
        EXPECT_EQ(0u, SessionPeer(s).stream_count());
        EXPECT_EQ(0, quilex_session_want_read(s));
        r.send_script = t.script;
        int rounds = 0;
        // Behaves like an application that sends only while want_write says yes. If the answer
        // dropped too early, the GOAWAY would be missing or cut short; if it never dropped, the
        // limit of 100 rounds ends the loop.
        while (quilex_session_want_write(s)) {
          ASSERT_LT(++rounds, 100) << "want_write never drops";
          ASSERT_EQ(0, quilex_session_send(s));
        }
        EXPECT_EQ(QUILEX_GOAWAY_CLOSE_ON_SEND | QUILEX_GOAWAY_SENT, SessionPeer(s).goaway_state());
        EXPECT_EQ(0, quilex_session_want_read(s));
        std::vector<quilex_test::WireFrame> frames = r.peer.frames();
        // No bytes are left over in the peer's parser, so the last frame arrived whole even when
        // it was written 3 bytes at a time.
        EXPECT_EQ(0u, r.peer.pending());
        ASSERT_EQ(cause == kPeerErrorBehindPing ? 2u : 1u, frames.size());
        if (cause == kPeerErrorBehindPing) {
          EXPECT_EQ(QUILEX_PING, frames[0].type);
          EXPECT_EQ(8u, frames[0].unique_id);
        }
        EXPECT_EQ(QUILEX_GOAWAY, frames.back().type);
        // A GOAWAY carries a status code from SPDY/3 on. In SPDY/2 it holds just the last stream
        // ID, so there is nothing to compare.
        if (wire == 3) {
          EXPECT_EQ(status, frames.back().status_code);
        }
        // Nothing is left that the session would write.
        r.send_script.clear();
        // Calls send without asking want_write first. The frames read above were already taken
        // from the peer, so an empty list here means that this call wrote nothing.
        ASSERT_EQ(0, quilex_session_send(s));
        EXPECT_TRUE(r.peer.frames().empty());
      }
    }
  }
}

TEST(SessionTest, PingIdsFollowTheEndpointsParityAndWrap) {
  for (int server = 0; server <= 1; ++server) {
    Recorder r(3);
    ASSERT_EQ(0, server ? r.make_server(3) : r.make_client(3));
    quilex_session *s = r.session;
    uint32_t first = server ? 2 : 1;
    EXPECT_EQ(first, quilex_session_get_next_unique_id(s));
    EXPECT_EQ(first + 2, quilex_session_get_next_unique_id(s));
    EXPECT_EQ(first + 4, quilex_session_get_next_unique_id(s));
    // The largest positive ID of the parity, then a fresh start.
    SessionPeer(s).set_next_unique_id(server ? 2147483646 : 2147483647);
    EXPECT_EQ(server ? 2147483646u : 2147483647u,
              quilex_session_get_next_unique_id(s));
    // The stored counter has stepped past the largest int32_t: 2147483647 + 2 wraps to a negative
    // number. The next call notices this and starts again at 1 for a client or 2 for a server, so
    // a negative ID is not handed out.
    EXPECT_LT(SessionPeer(s).next_unique_id(), 0);
    EXPECT_EQ(first, quilex_session_get_next_unique_id(s));
    EXPECT_EQ(first + 2, quilex_session_get_next_unique_id(s));
  }
}

TEST(SessionTest, StreamUserData) {
  Recorder r(3);
  ASSERT_EQ(0, r.make_client(3));
  quilex_session *s = r.session;
  int a = 0, b = 0;
  // The getter returns null for an unknown stream, which looks the same as an open stream whose
  // user data is null. The setter does tell the caller, with an error.
  EXPECT_EQ(nullptr, quilex_session_get_stream_user_data(s, 1));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT,
            quilex_session_set_stream_user_data(s, 1, &a));
  ASSERT_NE(nullptr, quilex_session_open_stream(s, 1, 0, 3,
                                                QUILEX_STREAM_OPENING, &a));
  EXPECT_EQ(&a, quilex_session_get_stream_user_data(s, 1));
  EXPECT_EQ(0, quilex_session_set_stream_user_data(s, 1, &b));
  EXPECT_EQ(&b, quilex_session_get_stream_user_data(s, 1));
}

TEST(SessionTest, OutboundQueueSizeCountsBothQueuesNotTheActiveItem) {
  Recorder r(3);
  ASSERT_EQ(0, r.make_client(3));
  quilex_session *s = r.session;
  const char *nv[] = {":path", "/", nullptr};
  ASSERT_EQ(0, quilex_submit_request(s, 3, nv, nullptr, nullptr));
  ASSERT_EQ(0, quilex_submit_ping(s));
  ASSERT_EQ(0, quilex_submit_ping(s));
  // One request and two PINGs sit in different queues, and the size is their sum.
  EXPECT_EQ(3u, quilex_session_get_outbound_queue_size(s));
  // One byte is enough to make an item active. It has left its queue by then, so the size drops
  // from 3 to 2 although no frame is complete.
  r.send_script = {1, QUILEX_ERR_WOULD_BLOCK};
  ASSERT_EQ(0, quilex_session_send(s));
  ASSERT_NE(nullptr, SessionPeer(s).active_item());
  EXPECT_EQ(2u, quilex_session_get_outbound_queue_size(s));
}

// ---------------------------------------------------------------------------
// Streams

TEST(StreamTest, InitSetsTheInitialValues) {
  // A record made over garbage: only its pushed list (an owning array) is
  // constructed empty; init must set every other field.
  alignas(quilex_stream) unsigned char raw[sizeof(quilex_stream)];
  memset(raw, 0xab, sizeof(raw));
  // Written without parentheses on purpose: the plain fields keep the 0xab bytes, whereas value
  // initialization could zero them and hide a field that init forgot.
  quilex_stream &st = *new (raw) quilex_stream;
  int ud = 0;
  quilex_stream_init(&st, 7, QUILEX_FLAG_FIN, 2, QUILEX_STREAM_OPENING, 1000,
                     &ud);
  // The table entry is embedded in the stream and keyed by the stream ID, so init has to store the
  // ID in both places.
  EXPECT_EQ(7, st.map_entry.key);
  EXPECT_EQ(nullptr, st.map_entry.next);
  EXPECT_EQ(7, st.stream_id);
  EXPECT_EQ(QUILEX_FLAG_FIN, st.open_flags);
  EXPECT_EQ(2, st.priority);
  EXPECT_EQ(QUILEX_STREAM_OPENING, st.state);
  EXPECT_EQ(1000, st.send_window);
  EXPECT_EQ(&ud, st.stream_user_data);
  EXPECT_EQ(nullptr, st.pushed.data());
  EXPECT_EQ(0u, st.pushed.size());
  EXPECT_EQ(0u, st.pushed.capacity());
  EXPECT_EQ(nullptr, st.deferred_data);
  EXPECT_EQ(0, st.shut_flags);
  EXPECT_EQ(0, st.deferred_flags);
  EXPECT_EQ(0, st.recv_data_length);
  EXPECT_EQ(0, st.consumed);
  EXPECT_EQ(nullptr, st.data_items);
  EXPECT_EQ(0, st.recv_window_left);
  quilex_stream_free(&st);
  // The object was made with placement new in a raw buffer, so its destructor does not run by
  // itself.
  st.~quilex_stream();
}

// Capacity goes 5, 10, 20. Six IDs (2 to 12) exceed 5 and give 10; five more (14 to 22) make 11
// and give 20. The order of insertion survives the move.
TEST(StreamTest, PushedListGrowsFiveTenTwenty) {
  quilex_stream st;
  quilex_stream_init(&st, 1, 0, 0, QUILEX_STREAM_OPENING, 65536, nullptr);
  for (int32_t id = 2; id <= 12; id += 2) {
    ASSERT_EQ(0, quilex_stream_add_pushed_stream(&st, id));
  }
  EXPECT_EQ(6u, st.pushed.size());
  EXPECT_EQ(10u, st.pushed.capacity());
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(int32_t(2 + 2 * i), st.pushed[i]);
  for (int32_t id = 14; id <= 22; id += 2) quilex_stream_add_pushed_stream(&st, id);
  EXPECT_EQ(20u, st.pushed.capacity());
  quilex_stream_free(&st);
}

TEST(StreamTest, PushedListKeepsItsContentsWhenGrowingFails) {
  if (!quilex_test::alloc_failure_supported()) GTEST_SKIP() << "sanitizer build";
  quilex_stream st;
  quilex_stream_init(&st, 1, 0, 0, QUILEX_STREAM_OPENING, 65536, nullptr);
  // Five IDs fill the first block exactly, so the sixth must allocate. When that fails, size,
  // capacity and contents stay as they were and the list remains usable.
  for (int32_t id = 2; id <= 10; id += 2) quilex_stream_add_pushed_stream(&st, id);
  quilex_test::fail_allocations_after(0);
  EXPECT_EQ(QUILEX_ERR_NO_MEMORY, quilex_stream_add_pushed_stream(&st, 12));
  quilex_test::allow_allocations();
  EXPECT_EQ(5u, st.pushed.size());
  EXPECT_EQ(5u, st.pushed.capacity());
  EXPECT_EQ(10, st.pushed[4]);
  quilex_stream_free(&st);
}

TEST(StreamTest, InitialWindowChangeKeepsBytesInFlight) {
  quilex_stream st;
  quilex_stream_init(&st, 1, 0, 0, QUILEX_STREAM_OPENING, 500, nullptr);
  // The arguments are the new and then the old initial window, and the difference is added: 500 +
  // (1000 - 65536) = -64036. A negative window is valid and means that more was sent than the new
  // setting allows. Reversing the change restores 500.
  quilex_stream_update_initial_window_size(&st, 1000, 65536);
  EXPECT_EQ(-64036, st.send_window);
  quilex_stream_update_initial_window_size(&st, 65536, 1000);
  EXPECT_EQ(500, st.send_window);
  // The peer controls both values: the window saturates instead of
  // overflowing.
  st.send_window = 0x7fff0000;
  quilex_stream_update_initial_window_size(&st, 0x7fffffff, 0);
  EXPECT_EQ(INT32_MAX, st.send_window);
  st.send_window = -0x7fff0000;
  // Here the difference between the two settings already exceeds 32 bits, before the window is
  // added, so the sum has to be formed in a wider type and clamped at the end.
  quilex_stream_update_initial_window_size(&st, INT32_MIN, 0x7fffffff);
  EXPECT_EQ(INT32_MIN, st.send_window);
}

// Shutting the same direction twice changes nothing, and the two directions combine to
// QUILEX_SHUT_RDWR, the state in which a stream may be closed.
TEST(StreamTest, ShutBitsAccumulate) {
  quilex_stream st;
  quilex_stream_init(&st, 1, 0, 0, QUILEX_STREAM_OPENING, 500, nullptr);
  quilex_stream_shutdown(&st, QUILEX_SHUT_RD);
  EXPECT_EQ(QUILEX_SHUT_RD, st.shut_flags);
  quilex_stream_shutdown(&st, QUILEX_SHUT_RD);
  EXPECT_EQ(QUILEX_SHUT_RD, st.shut_flags);
  quilex_stream_shutdown(&st, QUILEX_SHUT_WR);
  EXPECT_EQ(QUILEX_SHUT_RDWR, st.shut_flags);
}

// Returns an item that the caller owns. It has to be parked on a stream, which frees it later, or
// be passed to free_item. The provider is zeroed because these tests never read from it.
quilex_outbound_item *make_data_item(int32_t stream_id) {
  quilex::internal::ItemPtr item =
      quilex::internal::new_item(quilex::internal::ItemKind::kData);
  quilex_data_provider prd{};
  quilex_frame_data_init(&item->data, stream_id, 0, &prd);
  return item.release();
}

// Parking hands the item to the stream, and detaching gives it back and clears the reason flags.
// After a detach the caller must therefore park, queue or free the item again.
TEST(StreamTest, DeferDetachAndFree) {
  quilex_stream st;
  quilex_stream_init(&st, 1, 0, 0, QUILEX_STREAM_OPENING, 500, nullptr);
  quilex_outbound_item *item = make_data_item(1);
  quilex_stream_defer_data(&st, item, QUILEX_DEFERRED_FLOW_CONTROL);
  EXPECT_EQ(item, st.deferred_data);
  EXPECT_EQ(QUILEX_DEFERRED_FLOW_CONTROL, st.deferred_flags);
  quilex_stream_detach_deferred_data(&st);
  EXPECT_EQ(nullptr, st.deferred_data);
  EXPECT_EQ(0, st.deferred_flags);
  // Detaching did not release the item: park it again and let free release
  // it (the sanitizer build reports a leak otherwise).
  quilex_stream_defer_data(&st, item, QUILEX_DEFERRED_NONE);
  quilex_stream_free(&st);
  EXPECT_EQ(nullptr, st.deferred_data);
}

TEST(StreamDeathTest, ParkingASecondItemIsAProgrammingError) {
  // The statement runs in a child process that aborts, so the items it leaves behind do not affect
  // this process. The second argument must match the text of the failed condition.
  EXPECT_DEATH(
      {
        quilex_stream st;
        quilex_stream_init(&st, 1, 0, 0, QUILEX_STREAM_OPENING, 500, nullptr);
        quilex_stream_defer_data(&st, make_data_item(1), 0);
        quilex_stream_defer_data(&st, make_data_item(1), 0);
      },
      "stream->deferred_data == NULL");
}

// ---------------------------------------------------------------------------
// Outbound items

// An item is one allocation holding its records; releasing it releases
// what a control frame's record owns (header arrays, SETTINGS entries), and
// a body that follows a SYN_STREAM or SYN_REPLY is held by value.
TEST(OutboundItemTest, FreeReleasesEveryKindOfItem) {
  using quilex::internal::ItemKind;
  using quilex::internal::new_item;
  quilex_outbound_item_free(nullptr);
  quilex::internal::free_item(nullptr);
  long before = quilex_test::live_allocations();
  const char *nv[] = {"a", "b", nullptr};
  {
    // SYN_STREAM with the body that follows it.
    quilex::internal::ItemPtr item = new_item(ItemKind::kControl);
    // quilex_frame_nv_copy makes a copy that the frame then owns, so the static strings in nv are
    // never freed.
    quilex_frame_syn_stream_init(&item->frame.syn_stream, 3, 0, 0, 0, 3,
                                 quilex_frame_nv_copy(nv));
    item->follow.body.read_callback = [](quilex_session *, int32_t, uint8_t *, size_t,
                                         int *, quilex_data_source *,
                                         void *) -> ssize_t { return 0; };
    EXPECT_FALSE(item->is_data());
    EXPECT_EQ(QUILEX_SYN_STREAM, item->type());
  }
  {
    // SYN_REPLY, released by hand and then as a record.
    quilex::internal::ItemPtr item = new_item(ItemKind::kControl);
    quilex_frame_syn_reply_init(&item->frame.syn_reply, 3, 0, 1,
                                quilex_frame_nv_copy(nv));
    // Releases what the frame owns but not the item itself, and sets nv to null. That null is what
    // keeps ItemPtr from freeing the header array a second time at the end of the block.
    quilex_outbound_item_free(item.get());
    EXPECT_EQ(nullptr, item->frame.syn_reply.nv);
  }
  {
    // SETTINGS with its entries; DATA, which owns nothing beyond itself.
    quilex::internal::ItemPtr item = new_item(ItemKind::kControl);
    quilex_settings_entry iv[] = {{4, 0, 100}};
    quilex_frame_settings_init(&item->frame.settings, 3, 0,
                               quilex_frame_iv_copy(iv, 1), 1);
    // Unlike quilex_outbound_item_free, this releases the item's own allocation too, which suits
    // the bare pointer from make_data_item.
    quilex::internal::free_item(make_data_item(1));
  }
  {
    // An item never filled in owns nothing.
    quilex::internal::ItemPtr item = new_item(ItemKind::kControl);
    // A new item starts cleared, so it can be released before any init function has run on it.
    EXPECT_EQ(0u, item->sequence);
    EXPECT_EQ(nullptr, item->ob_next);
  }
  if (quilex_test::alloc_failure_supported()) {
    EXPECT_EQ(before, quilex_test::live_allocations());
  }
}

// ---------------------------------------------------------------------------
// Stream table

TEST(StreamTableTest, OpeningCountsByOwnership) {
  for (int server = 0; server <= 1; ++server) {
    Recorder r(3);
    ASSERT_EQ(0, server ? r.make_server(3) : r.make_client(3));
    quilex_session *s = r.session;
    ASSERT_NE(nullptr, quilex_session_open_stream(s, 1, 0, 3,
                                                  QUILEX_STREAM_OPENING, nullptr));
    EXPECT_EQ(server ? 0u : 1u, SessionPeer(s).outgoing_streams());
    EXPECT_EQ(server ? 1u : 0u, SessionPeer(s).incoming_streams());
    ASSERT_NE(nullptr, quilex_session_open_stream(s, 2, 0, 3,
                                                  QUILEX_STREAM_OPENING, nullptr));
    EXPECT_EQ(1u, SessionPeer(s).outgoing_streams());
    EXPECT_EQ(1u, SessionPeer(s).incoming_streams());
    // Stream 0 belongs to neither side, and a stream that is not one's own is counted as incoming.
    // That is why the incoming count rises to 2 for client and server alike.
    ASSERT_NE(nullptr, quilex_session_open_stream(s, 0, 0, 3,
                                                  QUILEX_STREAM_OPENING, nullptr));
    EXPECT_EQ(1u, SessionPeer(s).outgoing_streams());
    EXPECT_EQ(2u, SessionPeer(s).incoming_streams());
  }
}

TEST(StreamTableTest, OpeningAnOpenIdChangesNothing) {
  Recorder r(3);
  ASSERT_EQ(0, r.make_client(3));
  quilex_session *s = r.session;
  int ud = 0;
  quilex_stream *first = quilex_session_open_stream(
      s, 1, QUILEX_FLAG_FIN, 2, QUILEX_STREAM_OPENING, &ud);
  ASSERT_NE(nullptr, first);
  // Uses a different priority, state and user data from the first call, so overwriting the
  // existing stream would show in the checks below.
  EXPECT_EQ(nullptr, quilex_session_open_stream(s, 1, 0, 5,
                                                QUILEX_STREAM_INITIAL, nullptr));
  EXPECT_EQ(1u, SessionPeer(s).outgoing_streams());
  EXPECT_EQ(0u, SessionPeer(s).incoming_streams());
  EXPECT_EQ(first, quilex_session_get_stream(s, 1));
  EXPECT_EQ(2, first->priority);
  EXPECT_EQ(&ud, first->stream_user_data);
}

TEST(StreamTableTest, NewStreamsTakeThePeersInitialWindow) {
  Recorder r(3);
  ASSERT_EQ(0, r.make_client(3));
  // The send window follows the setting announced by the peer, not the local one, because it
  // limits what this side may send.
  SessionPeer(r.session).set_peer_setting(QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, 1234);
  quilex_stream *st = quilex_session_open_stream(r.session, 1, 0, 0,
                                                 QUILEX_STREAM_OPENING, nullptr);
  ASSERT_NE(nullptr, st);
  EXPECT_EQ(1234, st->send_window);
}

TEST(StreamTableTest, CloseCallsBackWhileTheStreamIsStillFindable) {
  Recorder r(3);
  ASSERT_EQ(0, r.make_client(3));
  quilex_session *s = r.session;
  int ud = 0;
  ASSERT_NE(nullptr, quilex_session_open_stream(s, 1, 0, 3,
                                                QUILEX_STREAM_OPENING, &ud));
  bool found_during_callback = false;
  void *user_data_during_callback = nullptr;
  // Runs while the close is being reported. It looks the stream up from inside the callback, which
  // is what an application does to reach its own data one last time.
  r.on_event = [&](const std::string &e) {
    if (e.rfind("close", 0) != 0) return;
    found_during_callback = quilex_session_get_stream(s, 1) != nullptr;
    user_data_during_callback = quilex_session_get_stream_user_data(s, 1);
  };
  EXPECT_EQ(0, quilex_session_close_stream(s, 1, QUILEX_CANCEL));
  // The recorded text is the stream ID followed by the status code, and QUILEX_CANCEL is 5.
  EXPECT_EQ(std::vector<std::string>{"close 1 5"}, r.take_events());
  EXPECT_TRUE(found_during_callback);
  EXPECT_EQ(&ud, user_data_during_callback);
  EXPECT_EQ(nullptr, quilex_session_get_stream(s, 1));
  EXPECT_EQ(0u, SessionPeer(s).outgoing_streams());
  // A second close, like any close of an unknown stream, calls nothing.
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_session_close_stream(s, 1, 0));
  EXPECT_TRUE(r.events.empty());
}

TEST(StreamTableTest, IsMyStreamId) {
  Recorder client(3), server(3);
  ASSERT_EQ(0, client.make_client(3));
  ASSERT_EQ(0, server.make_server(3));
  const struct {
    int32_t id;
    int client_owns;
    int server_owns;
  } cases[] = {{0, 0, 0},          {1, 1, 0},  {2, 0, 1},
               {2147483647, 1, 0}, {-1, 0, 0}, {-2, 0, 1},
               {INT32_MIN, 0, 1}};
  for (const auto &c : cases) {
    EXPECT_EQ(c.client_owns, quilex_session_is_my_stream_id(client.session, c.id))
        << c.id;
    EXPECT_EQ(c.server_owns, quilex_session_is_my_stream_id(server.session, c.id))
        << c.id;
  }
}

TEST(StreamTableTest, ClosePushedStreamsClosesTheOpenOnesInOrder) {
  Recorder r(3);
  ASSERT_EQ(0, r.make_client(3));
  quilex_session *s = r.session;
  quilex_stream *parent = quilex_session_open_stream(
      s, 1, 0, 3, QUILEX_STREAM_OPENED, nullptr);
  ASSERT_NE(nullptr, parent);
  for (int32_t id : {2, 4, 6, 8, 10, 12}) {
    ASSERT_EQ(0, quilex_stream_add_pushed_stream(parent, id));
  }
  // Three of the six listed streams are open. The others stand for pushed streams that are already
  // gone, and they must be skipped without a callback.
  for (int32_t id : {4, 8, 12}) {
    ASSERT_NE(nullptr, quilex_session_open_stream(s, id, 0, 3,
                                                  QUILEX_STREAM_OPENING, nullptr));
  }
  quilex_session_close_pushed_streams(s, 1, QUILEX_CANCEL);
  EXPECT_EQ((std::vector<std::string>{"close 4 5", "close 8 5", "close 12 5"}),
            r.take_events());
  EXPECT_NE(nullptr, quilex_session_get_stream(s, 1));
  // Closing pushed streams does not shorten the parent's list, so it may hold IDs that are no
  // longer in the table. Code that walks it must look each one up.
  EXPECT_EQ(6u, parent->pushed.size());
  EXPECT_EQ(0u, SessionPeer(s).incoming_streams());
  quilex_session_close_pushed_streams(s, 99, QUILEX_CANCEL);  // unknown
  EXPECT_TRUE(r.events.empty());
}

TEST(StreamTableTest, CloseIfShutRdwr) {
  Recorder r(3);
  ASSERT_EQ(0, r.make_client(3));
  quilex_session *s = r.session;
  quilex_stream *st = quilex_session_open_stream(s, 1, 0, 3,
                                                 QUILEX_STREAM_OPENED, nullptr);
  quilex_stream_shutdown(st, QUILEX_SHUT_RD);
  // With one direction still open the call does nothing, yet returns 0. The return value alone
  // does not say whether the stream was closed.
  EXPECT_EQ(0, quilex_session_close_stream_if_shut_rdwr(s, st));
  EXPECT_NE(nullptr, quilex_session_get_stream(s, 1));
  quilex_stream_shutdown(st, QUILEX_SHUT_WR);
  EXPECT_EQ(0, quilex_session_close_stream_if_shut_rdwr(s, st));
  // The close has released the stream, so st must not be used from here on. The lookup goes by ID
  // instead.
  EXPECT_EQ(nullptr, quilex_session_get_stream(s, 1));
  EXPECT_EQ(std::vector<std::string>{"close 1 0"}, r.take_events());
}

TEST(StreamTableTest, OpeningFailsCleanlyWithoutMemory) {
  if (!quilex_test::alloc_failure_supported()) GTEST_SKIP() << "sanitizer build";
  Recorder r(3);
  ASSERT_EQ(0, r.make_client(3));
  quilex_session *s = r.session;
  // Fill the map up to its growth point so the 13th insert must grow it.
  for (int32_t id = 1; id <= 23; id += 2) {
    ASSERT_NE(nullptr, quilex_session_open_stream(s, id, 0, 3,
                                                  QUILEX_STREAM_OPENING, nullptr));
  }
  // Opening stream 25 needs memory for the stream and for the larger map. The two rounds fail the
  // first and then the second allocation, and neither may leave a counted or findable stream
  // behind.
  for (long n = 0; n < 2; ++n) {
    quilex_test::fail_allocations_after(n);
    EXPECT_EQ(nullptr, quilex_session_open_stream(s, 25, 0, 3,
                                                  QUILEX_STREAM_OPENING, nullptr));
    quilex_test::allow_allocations();
    EXPECT_EQ(12u, SessionPeer(s).outgoing_streams());
    EXPECT_EQ(nullptr, quilex_session_get_stream(s, 25));
  }
  // The same ID opens once memory is available again, so the failed attempts left no trace that
  // would make it look taken.
  EXPECT_NE(nullptr, quilex_session_open_stream(s, 25, 0, 3,
                                                QUILEX_STREAM_OPENING, nullptr));
}

}  // namespace
