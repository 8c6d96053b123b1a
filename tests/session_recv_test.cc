// SPDX-License-Identifier: MIT
// The receive path and the inbound control-frame handlers, driven through
// quilex_session_mem_recv with hand-built wire bytes.
#include <malloc.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "quilex_session.h"
#include "quilex_session_recv.h"
#include "support/frame_builder.h"
#include "support/session_peer.h"
#include "support/trace.h"
#include "support/wire_peer.h"

using quilex_test::SessionPeer;

namespace quilex_test {
namespace {

using Events = std::vector<std::string>;

uint16_t wire_of(uint16_t proto) { return proto == QUILEX_PROTO_SPDY2 ? 2 : 3; }

std::string proto_name(const testing::TestParamInfo<uint16_t> &info) {
  switch (info.param) {
    case QUILEX_PROTO_SPDY2: return "spdy2";
    case QUILEX_PROTO_SPDY3: return "spdy3";
    default: return "spdy3_1";
  }
}

ssize_t feed(quilex_session *s, const RawBytes &b) {
  return quilex_session_mem_recv(s, b.data(), b.size());
}

// A session of the given role with the recorder's callbacks.
struct Endpoint {
  Endpoint(uint16_t proto, bool server) : rec(wire_of(proto)), b(wire_of(proto)) {
    const int rv = server ? rec.make_server(proto) : rec.make_client(proto);
    EXPECT_EQ(0, rv);
  }
  quilex_session *s() { return rec.session; }
  ssize_t in(const RawBytes &bytes) { return feed(rec.session, bytes); }
  // Everything the session queued, as written frames.
  std::vector<WireFrame> out() {
    std::vector<WireFrame> f = rec.send_frames();
    return f;
  }
  Events events() { return rec.take_events(); }
  // Opens a stream directly in the table, as the send path or an earlier
  // SYN_STREAM would have.
  quilex_stream *open(int32_t id, int state, uint8_t flags = 0) {
    return quilex_session_open_stream(rec.session, id, flags, 3, state, nullptr);
  }

  Recorder rec;
  FrameBuilder b;
};

class RecvTest : public testing::TestWithParam<uint16_t> {
 protected:
  uint16_t proto() const { return GetParam(); }
  uint16_t wire() const { return wire_of(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Versions, RecvTest,
                         testing::Values(QUILEX_PROTO_SPDY2, QUILEX_PROTO_SPDY3,
                                         QUILEX_PROTO_SPDY3_1),
                         proto_name);

// ---------------------------------------------------------------------------
// Splitting the input
// ---------------------------------------------------------------------------

// A conversation from client to server touching every receive state: a
// SETTINGS frame, requests with header blocks and bodies, HEADERS, PING,
// zero-length frames, an unknown control type and a NOOP.
RawBytes client_script(FrameBuilder &b) {
  RawBytes s;
  append(&s, b.settings({{QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                         {QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, 70000}}));
  append(&s, b.syn_stream(1, 0, 2, 0,
                          {{":method", "POST"}, {":path", "/upload"},
                           {"content-type", "text/plain"}}));
  append(&s, FrameBuilder::data(1, 0, 5000, 'a'));
  append(&s, b.syn_stream(3, 0, 0, QUILEX_FLAG_FIN, {{":method", "GET"}, {":path", "/"}}));
  append(&s, b.ping(1));
  append(&s, b.headers(1, 0, {{"x-trailer", std::string(300, 't')}}));
  append(&s, b.ctrl(42, 0, {1, 2, 3}));
  append(&s, b.ctrl(0, 0, {}));
  append(&s, b.noop());
  append(&s, FrameBuilder::data(1, 0, 0));
  append(&s, FrameBuilder::data(1, 0, 20000, 'b'));
  append(&s, FrameBuilder::data(1, QUILEX_FLAG_FIN, 100, 'c'));
  append(&s, b.rst_stream(3, QUILEX_CANCEL));
  return s;
}

// Feeds bytes to a fresh server session in the pieces given by cuts (the
// sizes of consecutive calls; the rest goes in one last call) and returns
// the callback trace with DATA pieces merged.
Events trace_with_cuts(uint16_t proto, const RawBytes &bytes,
                       const std::vector<size_t> &cuts, bool empty_calls = false) {
  Endpoint e(proto, true);
  size_t pos = 0;
  for (size_t c : cuts) {
    if (empty_calls) {
      EXPECT_EQ(0, quilex_session_mem_recv(e.s(), bytes.data() + pos, 0));
    }
    EXPECT_EQ(static_cast<ssize_t>(c), quilex_session_mem_recv(e.s(), bytes.data() + pos, c));
    pos += c;
  }
  EXPECT_EQ(static_cast<ssize_t>(bytes.size() - pos),
            quilex_session_mem_recv(e.s(), bytes.data() + pos, bytes.size() - pos));
  EXPECT_EQ(QUILEX_INBOUND_READ_HEAD, SessionPeer(e.s()).recv_state());
  return quilex_test::merge_data_chunks(e.events());
}

TEST_P(RecvTest, WholeInputGivesTheExpectedTrace) {
  FrameBuilder b(wire());
  const Events trace = trace_with_cuts(proto(), client_script(b), {});
  const Events expected = {
      "ctrl_recv SETTINGS",
      "ctrl_recv SYN_STREAM",
      "data_chunk 1 5000",
      "data_recv 1 5000 0",
      "ctrl_recv SYN_STREAM",
      "request_recv 3",
      "ctrl_recv PING",
      "ctrl_recv HEADERS",
      "unknown_ctrl 42",
      "unknown_ctrl 0",
      "data_recv 1 0 0",
      "data_chunk 1 20000",
      "data_recv 1 20000 0",
      "data_chunk 1 100",
      "data_recv 1 100 1",
      "request_recv 1",
      "ctrl_recv RST_STREAM",
      "close 3 5",
  };
  EXPECT_EQ(expected, trace);
}

TEST_P(RecvTest, OneBytePerCallWithEmptyCallsGivesTheSameTrace) {
  FrameBuilder b1(wire()), b2(wire());
  const RawBytes bytes = client_script(b1);
  const Events whole = trace_with_cuts(proto(), bytes, {});
  const Events bytewise =
      trace_with_cuts(proto(), client_script(b2), std::vector<size_t>(bytes.size() - 1, 1), true);
  EXPECT_EQ(whole, bytewise);
}

TEST_P(RecvTest, EverySplitPointGivesTheSameTrace) {
  FrameBuilder b(wire());
  const RawBytes bytes = client_script(b);
  const Events whole = trace_with_cuts(proto(), bytes, {});
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    ASSERT_EQ(whole, trace_with_cuts(proto(), bytes, {cut})) << "cut at " << cut;
  }
}

TEST_P(RecvTest, RandomSplitsGiveTheSameTrace) {
  FrameBuilder b(wire());
  const RawBytes bytes = client_script(b);
  const Events whole = trace_with_cuts(proto(), bytes, {});
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 50; ++round) {
    std::vector<size_t> cuts;
    size_t left = bytes.size();
    while (left > 0) {
      // Mostly small pieces, so that heads and fixed parts are split too.
      const size_t max = rng() % 4 == 0 ? 3000 : 12;
      const size_t c = std::min(left, static_cast<size_t>(rng() % max) + 1);
      cuts.push_back(c);
      left -= c;
    }
    cuts.pop_back();
    ASSERT_EQ(whole, trace_with_cuts(proto(), bytes, cuts)) << "round " << round;
  }
}

// Header blocks from a compressor whose stream announces a 2 KiB window
// but refers farther back (as a peer with a larger window, or a hostile
// one, may): within one block, and from one block into the one before.
// However the bytes are split, the session decodes both requests.
RawBytes far_reference_script(uint16_t wire_version) {
  z_stream z;
  memset(&z, 0, sizeof z);
  EXPECT_EQ(Z_OK, deflateInit2(&z, 9, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY));
  size_t dict_len = 0;
  const uint8_t *dict = quilex_zlib_dictionary(wire_version, &dict_len);
  EXPECT_EQ(Z_OK, deflateSetDictionary(&z, dict, static_cast<uInt>(dict_len)));
  std::mt19937 rng(11);
  std::string noise(3000, ' ');
  for (char &c : noise) c = static_cast<char>('a' + rng() % 26);
  FrameBuilder b(wire_version);
  auto compress = [&](const RawBytes &raw) {
    RawBytes out(raw.size() + 1024);
    z.next_in = const_cast<Bytef *>(raw.data());
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(Z_OK, deflate(&z, Z_SYNC_FLUSH));
    out.resize(out.size() - z.avail_out);
    return out;
  };
  const std::string path = wire_version == 2 ? "url" : ":path";
  RawBytes first = compress(b.raw_block({{path, "/one"}, {"a", noise}, {"b", noise}}));
  const RawBytes second = compress(b.raw_block({{path, "/two"}, {"c", noise}}));
  deflateEnd(&z);
  // Announce a 2 KiB window (CINFO 3) and fix the header check bits.
  first[0] = 0x38;
  unsigned flg = first[1] & 0xe0;
  flg += 31 - ((0x38u << 8) | flg) % 31;
  first[1] = static_cast<uint8_t>(flg);
  return concat({b.syn_stream_block(1, 0, 0, QUILEX_FLAG_FIN, first),
                 b.syn_stream_block(3, 0, 0, QUILEX_FLAG_FIN, second)});
}

TEST_P(RecvTest, FarBackReferencesGiveTheSameTraceAtEverySplit) {
  const RawBytes bytes = far_reference_script(wire());
  const Events whole = trace_with_cuts(proto(), bytes, {});
  EXPECT_EQ(Events({"ctrl_recv SYN_STREAM", "request_recv 1", "ctrl_recv SYN_STREAM",
                    "request_recv 3"}),
            whole);
  EXPECT_EQ(whole, trace_with_cuts(proto(), bytes, std::vector<size_t>(bytes.size() - 1, 1)));
  for (size_t cut = 1; cut < bytes.size(); cut += 7) {
    ASSERT_EQ(whole, trace_with_cuts(proto(), bytes, {cut})) << "cut at " << cut;
  }
}

// The bytes a real client session writes, cut at every boundary, give the
// server the same trace.
TEST_P(RecvTest, RecordedClientBytesGiveTheSameTraceAtEverySplit) {
  Recorder client(wire());
  ASSERT_EQ(0, client.make_client(proto()));
  quilex_settings_entry iv = {QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, 0, 100000};
  ASSERT_EQ(0, quilex_submit_settings(client.session, 0, &iv, 1));
  PatternSource bodies[3];
  for (int i = 0; i < 3; ++i) {
    bodies[i].total = 1500 + 700 * i;
    const std::string path = "/upload/" + std::to_string(i);
    const char *nv[] = {":method", "POST", ":path", path.c_str(), ":host", "example.org",
                        ":scheme", "https", ":version", "HTTP/1.1", nullptr};
    quilex_data_provider prd = bodies[i].provider();
    ASSERT_EQ(0, quilex_submit_request(client.session, static_cast<uint8_t>(i), nv, &prd, nullptr));
  }
  const char *get[] = {":method", "GET", ":path", "/", ":host", "example.org",
                       ":scheme", "https", ":version", "HTTP/1.1", nullptr};
  ASSERT_EQ(0, quilex_submit_request(client.session, 1, get, nullptr, nullptr));
  ASSERT_EQ(0, quilex_submit_ping(client.session));
  ASSERT_EQ(0, quilex_session_send(client.session));
  const RawBytes bytes = client.peer.bytes();
  ASSERT_GT(bytes.size(), 5000u);

  const Events whole = trace_with_cuts(proto(), bytes, {});
  EXPECT_EQ(4u, static_cast<size_t>(std::count(whole.begin(), whole.end(), "ctrl_recv SYN_STREAM")));
  EXPECT_EQ(4u, static_cast<size_t>(std::count_if(whole.begin(), whole.end(), [](const std::string &e) {
              return e.rfind("request_recv", 0) == 0;
            })));
  for (size_t cut = 1; cut < bytes.size(); ++cut) {
    ASSERT_EQ(whole, trace_with_cuts(proto(), bytes, {cut})) << "cut at " << cut;
  }
}

TEST_P(RecvTest, EmptyInputCallsNothing) {
  Endpoint e(proto(), true);
  EXPECT_EQ(0, quilex_session_mem_recv(e.s(), nullptr, 0));
  EXPECT_TRUE(e.events().empty());
}

TEST_P(RecvTest, ZeroLengthFrameEndingTheInputIsDispatchedAtOnce) {
  Endpoint e(proto(), true);
  const RawBytes unknown = e.b.ctrl(11, 0, {});
  EXPECT_EQ(8, e.in(unknown));
  EXPECT_EQ(Events({"unknown_ctrl 11"}), e.events());
  e.in(e.b.syn_stream(1, 0, 0, 0, {{":path", "/"}}));
  e.events();
  EXPECT_EQ(8, e.in(FrameBuilder::data(1, QUILEX_FLAG_FIN, 0)));
  EXPECT_EQ(Events({"data_recv 1 0 1", "request_recv 1"}), e.events());
}

// The application's DATA pieces point into the caller's input: no copy.
TEST_P(RecvTest, DataPiecesPointIntoTheInput) {
  static const uint8_t *seen;
  static size_t seen_len;
  Recorder rec(wire());
  quilex_session_callbacks cb = rec.callbacks();
  cb.on_data_chunk_recv_callback = [](quilex_session *, uint8_t, int32_t,
                                      const uint8_t *data, size_t len, void *) {
    seen = data;
    seen_len = len;
  };
  ASSERT_EQ(0, quilex_session_server_new(&rec.session, proto(), &cb, &rec));
  FrameBuilder b(wire());
  const RawBytes syn = b.syn_stream(1, 0, 0, 0, {{":path", "/"}});
  feed(rec.session, syn);
  const RawBytes data = FrameBuilder::data(1, 0, 100);
  feed(rec.session, data);
  EXPECT_EQ(data.data() + 8, seen);
  EXPECT_EQ(100u, seen_len);
}

// ---------------------------------------------------------------------------
// Unknown types and NOOP
// ---------------------------------------------------------------------------

struct UnknownSeen {
  std::vector<uint8_t> head, payload;
  int calls = 0;
};
UnknownSeen g_unknown;

void record_unknown(quilex_session *, const uint8_t *head, size_t headlen,
                    const uint8_t *payload, size_t payloadlen, void *) {
  g_unknown.head.assign(head, head + headlen);
  g_unknown.payload.assign(payload, payload + payloadlen);
  ++g_unknown.calls;
}

TEST_P(RecvTest, UnknownControlTypesReachTheirCallbackWithHeadAndPayload) {
  for (uint16_t type : {uint16_t{0}, uint16_t{11}, uint16_t{65535}}) {
    Recorder rec(wire());
    quilex_session_callbacks cb = rec.callbacks();
    cb.on_unknown_control_recv_callback = record_unknown;
    ASSERT_EQ(0, quilex_session_client_new(&rec.session, proto(), &cb, &rec));
    FrameBuilder b(wire());
    const RawBytes f = b.ctrl(type, 0x7, {9, 8, 7, 6, 5});
    g_unknown = {};
    EXPECT_EQ(static_cast<ssize_t>(f.size()), feed(rec.session, f));
    EXPECT_EQ(1, g_unknown.calls);
    EXPECT_EQ(RawBytes(f.begin(), f.begin() + 8), g_unknown.head);
    EXPECT_EQ(RawBytes({9, 8, 7, 6, 5}), g_unknown.payload);
    EXPECT_EQ(0u, quilex_session_get_outbound_queue_size(rec.session));
  }
}

TEST_P(RecvTest, NoopReachesNothing) {
  Endpoint e(proto(), false);
  EXPECT_EQ(8, e.in(e.b.noop()));
  EXPECT_EQ(4 + 8, e.in(e.b.ctrl(QUILEX_NOOP, 0, {1, 2, 3, 4})));
  EXPECT_TRUE(e.events().empty());
  EXPECT_EQ(0u, quilex_session_get_outbound_queue_size(e.s()));
}

// ---------------------------------------------------------------------------
// Frames that cannot be parsed fail the session
// ---------------------------------------------------------------------------

struct ParseErrorSeen {
  int type = -1, error = 0, calls = 0;
  RawBytes payload;
};
ParseErrorSeen g_parse;

void record_parse_error(quilex_session *, int type, const uint8_t *, size_t,
                        const uint8_t *payload, size_t payloadlen, int error, void *) {
  g_parse.type = type;
  g_parse.error = error;
  g_parse.payload.assign(payload, payload + payloadlen);
  ++g_parse.calls;
}

struct ParseErrorCase {
  const char *name;
  uint16_t type;
  int version;     // -1: the session's
  RawBytes payload;
  int error;
};

std::vector<ParseErrorCase> parse_error_cases(uint16_t wire) {
  const RawBytes four = {0, 0, 0, 1};
  const RawBytes eight = {0, 0, 0, 1, 0, 0, 0, 1};
  const size_t reply_fixed = wire == 2 ? 6 : 4;
  std::vector<ParseErrorCase> c = {
      // A header frame of its fixed part only: no header block to decode.
      {"syn_stream_fixed_part_only", QUILEX_SYN_STREAM, -1, RawBytes(10), QUILEX_ERR_INVALID_FRAME},
      // Shorter than the fixed part: only the received bytes reach the codec.
      {"syn_stream_short", QUILEX_SYN_STREAM, -1, {0, 0, 0, 1}, QUILEX_ERR_INVALID_FRAME},
      {"syn_reply_short", QUILEX_SYN_REPLY, -1, RawBytes(reply_fixed - 1), QUILEX_ERR_INVALID_FRAME},
      {"headers_fixed_part_only", QUILEX_HEADERS, -1, RawBytes(reply_fixed), QUILEX_ERR_INVALID_FRAME},
      {"syn_reply_version_4", QUILEX_SYN_REPLY, 4, RawBytes(20), QUILEX_ERR_UNSUPPORTED_VERSION},
      {"headers_version_4", QUILEX_HEADERS, 4, RawBytes(4), QUILEX_ERR_UNSUPPORTED_VERSION},
      {"syn_stream_version_4", QUILEX_SYN_STREAM, 4, RawBytes(3), QUILEX_ERR_UNSUPPORTED_VERSION},
      {"settings_version_4", QUILEX_SETTINGS, 4, {0, 0, 0, 0}, QUILEX_ERR_UNSUPPORTED_VERSION},
      {"goaway_version_1", QUILEX_GOAWAY, 1, eight, QUILEX_ERR_UNSUPPORTED_VERSION},
      {"rst_stream_short", QUILEX_RST_STREAM, -1, four, QUILEX_ERR_INVALID_FRAME},
      {"rst_stream_long", QUILEX_RST_STREAM, -1, RawBytes(12), QUILEX_ERR_INVALID_FRAME},
      {"ping_long", QUILEX_PING, -1, eight, QUILEX_ERR_INVALID_FRAME},
      {"ping_empty", QUILEX_PING, -1, {}, QUILEX_ERR_INVALID_FRAME},
      {"window_update_short", QUILEX_WINDOW_UPDATE, -1, four, QUILEX_ERR_INVALID_FRAME},
      {"settings_count_mismatch", QUILEX_SETTINGS, -1, {0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 1},
       QUILEX_ERR_INVALID_FRAME},
      {"settings_short", QUILEX_SETTINGS, -1, {0, 0}, QUILEX_ERR_INVALID_FRAME},
      {"credential_short", QUILEX_CREDENTIAL, -1, RawBytes(9), QUILEX_ERR_INVALID_FRAME},
  };
  c.push_back({"goaway_wrong_length", QUILEX_GOAWAY, -1, wire == 2 ? RawBytes(6) : four,
               QUILEX_ERR_INVALID_FRAME});
  return c;
}

TEST_P(RecvTest, UnparsableFramesReportAndFailTheSession) {
  for (const ParseErrorCase &pc : parse_error_cases(wire())) {
    SCOPED_TRACE(pc.name);
    Recorder rec(wire());
    quilex_session_callbacks cb = rec.callbacks();
    cb.on_control_parse_error_callback = record_parse_error;
    ASSERT_EQ(0, quilex_session_server_new(&rec.session, proto(), &cb, &rec));
    FrameBuilder b(wire());
    // A stream first, so that the GOAWAY carries a last-good-stream-ID.
    feed(rec.session, b.syn_stream(5, 0, 0, 0, {{":path", "/"}}));
    g_parse = {};
    const RawBytes f = b.ctrl(pc.type, 0, pc.payload, pc.version);
    // A PING behind the bad frame shows that the same call goes on.
    const RawBytes input = concat({f, b.ping(7)});
    EXPECT_EQ(static_cast<ssize_t>(input.size()), feed(rec.session, input));
    EXPECT_EQ(1, g_parse.calls);
    EXPECT_EQ(pc.type, g_parse.type);
    EXPECT_EQ(pc.error, g_parse.error);
    // Never more than what arrived.
    EXPECT_LE(g_parse.payload.size(), pc.payload.size());
    EXPECT_TRUE(SessionPeer(rec.session).goaway_state() & QUILEX_GOAWAY_CLOSE_ON_SEND);
    rec.take_events();
    std::vector<WireFrame> out = rec.send_frames();
    bool goaway = false;
    for (const WireFrame &w : out) {
      if (w.is_control && w.type == QUILEX_GOAWAY) {
        goaway = true;
        EXPECT_EQ(5, w.last_good_stream_id);
        if (wire() == 3) {
          EXPECT_EQ(uint32_t{QUILEX_GOAWAY_PROTOCOL_ERROR}, w.status_code);
        }
      }
    }
    EXPECT_TRUE(goaway);
  }
}

TEST_P(RecvTest, CorruptHeaderBlockIsAZlibParseError) {
  Recorder rec(wire());
  quilex_session_callbacks cb = rec.callbacks();
  cb.on_control_parse_error_callback = record_parse_error;
  ASSERT_EQ(0, quilex_session_server_new(&rec.session, proto(), &cb, &rec));
  FrameBuilder b(wire());
  g_parse = {};
  RawBytes garbage(40, 0xee);
  const RawBytes f = b.syn_stream_block(1, 0, 0, 0, garbage);
  EXPECT_EQ(static_cast<ssize_t>(f.size()), feed(rec.session, f));
  EXPECT_EQ(QUILEX_ERR_ZLIB, g_parse.error);
  EXPECT_EQ(0, SessionPeer(rec.session).last_peer_stream_id());
  EXPECT_TRUE(SessionPeer(rec.session).goaway_state() & QUILEX_GOAWAY_CLOSE_ON_SEND);
}

// A header block that decompresses but breaks a content rule resets only
// its stream.
TEST_P(RecvTest, InvalidHeaderBlockResetsTheStream) {
  struct Case {
    const char *name;
    RawHeaders headers;
  };
  const std::vector<Case> cases = {
      {"empty_name", {{"", "x"}}},
      {"name_in_two_entries", {{"a", "1"}, {"a", "2"}}},
      {"empty_value_segment", {{"a", std::string("x\0\0y", 4)}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint e(proto(), true);
    const RawBytes bad = e.b.syn_stream_block(1, 0, 0, 0, e.b.compress(e.b.raw_block(c.headers)));
    const RawBytes good = e.b.syn_stream(3, 0, 0, 0, {{":path", "/next"}});
    e.in(concat({bad, good}));
    EXPECT_EQ(Events({"invalid_ctrl_recv SYN_STREAM 1", "ctrl_recv SYN_STREAM"}), e.events());
    EXPECT_EQ(nullptr, quilex_session_get_stream(e.s(), 1));
    EXPECT_NE(nullptr, quilex_session_get_stream(e.s(), 3));
    EXPECT_EQ(0, SessionPeer(e.s()).goaway_state());
    std::vector<WireFrame> out = e.out();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(QUILEX_RST_STREAM, out[0].type);
    EXPECT_EQ(1, out[0].stream_id);
    EXPECT_EQ(uint32_t{QUILEX_PROTOCOL_ERROR}, out[0].status_code);
  }
}

// ---------------------------------------------------------------------------
// The receive limit
// ---------------------------------------------------------------------------

void set_limit(quilex_session *s, int limit) {
  ASSERT_EQ(0, quilex_session_set_option(s, QUILEX_OPT_MAX_RECV_CTRL_FRAME_BUFFER, &limit,
                                         sizeof(limit)));
}

struct HeadersSeen {
  std::vector<std::string> paths;
};
HeadersSeen g_headers;

void record_path(quilex_session *, int type, quilex_frame *frame, void *ud) {
  static_cast<Recorder *>(ud)->log("ctrl_recv " + frame_type_name(type));
  if (type != QUILEX_SYN_STREAM) return;
  for (char **nv = frame->syn_stream.nv; nv && *nv; nv += 2) {
    if (strcmp(nv[0], ":path") == 0) g_headers.paths.push_back(nv[1]);
  }
}

TEST_P(RecvTest, OversizedHeaderBlocksResetTheStreamAndKeepTheInflaterInStep) {
  // compressed: the block expands past the limit; stored: the frame itself
  // is longer than the limit.
  for (int comp : {1, 0}) {
    SCOPED_TRACE(comp ? "expands past the limit" : "frame above the limit");
    Recorder rec(wire());
    quilex_session_callbacks cb = rec.callbacks();
    cb.on_control_recv_callback = record_path;
    ASSERT_EQ(0, quilex_session_server_new(&rec.session, proto(), &cb, &rec));
    set_limit(rec.session, 8192);
    FrameBuilder b(wire(), comp);
    g_headers = {};
    const RawBytes big = b.syn_stream(1, 0, 0, 0, {{":path", "/big"}, {"x", std::string(9000, 'v')}});
    if (!comp) {
      EXPECT_GT(big.size() - 8, 8192u);
    }
    if (comp) {
      EXPECT_LT(big.size() - 8, 8192u);
    }
    const RawBytes next = b.syn_stream(3, 0, 0, 0, {{":path", "/next"}, {"x", std::string(100, 'v')}});
    feed(rec.session, concat({big, next}));
    EXPECT_EQ(Events({"invalid_ctrl_recv SYN_STREAM 11", "ctrl_recv SYN_STREAM"}), rec.take_events());
    EXPECT_EQ(std::vector<std::string>({"/next"}), g_headers.paths);
    EXPECT_EQ(3, SessionPeer(rec.session).last_peer_stream_id());
    std::vector<WireFrame> out = rec.send_frames();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(1, out[0].stream_id);
    EXPECT_EQ(uint32_t{QUILEX_FRAME_TOO_LARGE}, out[0].status_code);
  }
}

// A SPDY/2 peer's header names reach the application in SPDY/3 form.
TEST(RecvSpdy2, HeaderNamesAreShownInSpdy3Form) {
  Recorder rec(2);
  quilex_session_callbacks cb = rec.callbacks();
  cb.on_control_recv_callback = record_path;
  ASSERT_EQ(0, quilex_session_server_new(&rec.session, QUILEX_PROTO_SPDY2, &cb, &rec));
  FrameBuilder b(2);
  g_headers = {};
  const RawBytes f = b.syn_stream(1, 0, 0, 0, {{"method", "GET"}, {"url", "/two"}});
  EXPECT_EQ(static_cast<ssize_t>(f.size()), feed(rec.session, f));
  EXPECT_EQ(std::vector<std::string>({"/two"}), g_headers.paths);
}

// Header names in the order the application sees them.
std::vector<std::string> g_names;
void record_names(quilex_session *, int type, quilex_frame *frame, void *ud) {
  static_cast<Recorder *>(ud)->log("ctrl_recv " + frame_type_name(type));
  char **nv = type == QUILEX_SYN_STREAM  ? frame->syn_stream.nv
              : type == QUILEX_SYN_REPLY ? frame->syn_reply.nv
              : type == QUILEX_HEADERS   ? frame->headers.nv
                                         : nullptr;
  g_names.clear();
  for (; nv && *nv; nv += 2) g_names.push_back(nv[0]);
}

// SPDY/2 names become SPDY/3 ones, and the array is sorted by the new
// names, as every SPDY/3 header array is.
TEST(RecvSpdy2, TranslatedHeaderArraysAreSortedByName) {
  struct Case {
    bool server;
    int type;
    RawHeaders wire;  // sorted by SPDY/2 name, as a SPDY/2 peer sends them
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {false, QUILEX_SYN_REPLY,
       {{"accept", "*/*"}, {"content-type", "text/plain"}, {"status", "200 OK"},
        {"version", "HTTP/1.1"}},
       {":status", ":version", "accept", "content-type"}},
      {true, QUILEX_SYN_STREAM,
       {{"accept", "*/*"}, {"host", "a.example"}, {"method", "GET"}, {"scheme", "https"},
        {"url", "/"}, {"version", "HTTP/1.1"}, {"x-a", "1"}},
       {":host", ":method", ":path", ":scheme", ":version", "accept", "x-a"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    Recorder rec(2);
    quilex_session_callbacks cb = rec.callbacks();
    cb.on_control_recv_callback = record_names;
    ASSERT_EQ(0, c.server ? quilex_session_server_new(&rec.session, QUILEX_PROTO_SPDY2, &cb, &rec)
                          : quilex_session_client_new(&rec.session, QUILEX_PROTO_SPDY2, &cb, &rec));
    FrameBuilder b(2);
    RawBytes f;
    if (c.server) {
      f = b.syn_stream(1, 0, 0, QUILEX_FLAG_FIN, c.wire);
    } else {
      quilex_session_open_stream(rec.session, 1, 0, 3, QUILEX_STREAM_OPENING, nullptr);
      f = b.syn_reply(1, 0, c.wire);
    }
    g_names.clear();
    EXPECT_EQ(static_cast<ssize_t>(f.size()), feed(rec.session, f));
    EXPECT_EQ("ctrl_recv " + frame_type_name(c.type), rec.take_events().at(0));
    EXPECT_EQ(c.shown, g_names);
  }
}

// Deployed SPDY/2 peers send GOAWAY with a status code behind the
// last-good-stream-ID; it is a GOAWAY like the 4-byte form.
TEST(RecvSpdy2, GoawayWithStatusIsAccepted) {
  Recorder rec(2);
  ASSERT_EQ(0, rec.make_client(QUILEX_PROTO_SPDY2));
  for (int32_t id : {1, 3}) {
    quilex_session_open_stream(rec.session, id, 0, 3, QUILEX_STREAM_OPENED, nullptr);
  }
  FrameBuilder b(2);
  RawBytes p(8);
  quilex_put_uint32be(&p[0], 1);
  quilex_put_uint32be(&p[4], QUILEX_GOAWAY_INTERNAL_ERROR);
  const RawBytes f = b.ctrl(QUILEX_GOAWAY, 0, p);
  EXPECT_EQ(static_cast<ssize_t>(f.size()), feed(rec.session, f));
  EXPECT_EQ(Events({"ctrl_recv GOAWAY", "close 3 3"}), rec.take_events());
  EXPECT_EQ(1, SessionPeer(rec.session).peer_last_good_stream_id());
  EXPECT_EQ(0, SessionPeer(rec.session).goaway_state() & QUILEX_GOAWAY_CLOSE_ON_SEND);
  // Our own GOAWAY keeps the 4-byte SPDY/2 form.
  ASSERT_EQ(0, quilex_submit_goaway(rec.session, QUILEX_GOAWAY_OK));
  std::vector<WireFrame> out = rec.send_frames();
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(QUILEX_GOAWAY, out[0].type);
  EXPECT_EQ(4u, out[0].length);
}

TEST_P(RecvTest, OversizedSyncReplyAndHeadersAreResetToo) {
  Endpoint e(proto(), false);
  set_limit(e.s(), 8192);
  e.open(1, QUILEX_STREAM_OPENING);
  const RawHeaders big = {{"x", std::string(9000, 'v')}};
  e.in(e.b.syn_reply(1, 0, big));
  EXPECT_EQ(Events({"invalid_ctrl_recv SYN_REPLY 11"}), e.events());
  e.open(3, QUILEX_STREAM_OPENED);
  e.open(5, QUILEX_STREAM_OPENED);
  e.in(e.b.headers(3, 0, big));
  // Stream 3 is closing now; the inflater is still in step for stream 5.
  e.in(e.b.headers(5, 0, {{"ok", "1"}}));
  EXPECT_EQ(Events({"invalid_ctrl_recv HEADERS 11", "ctrl_recv HEADERS"}), e.events());
}

TEST_P(RecvTest, FramesWithoutHeaderBlockAboveTheLimitAreSkipped) {
  Recorder rec(wire());
  quilex_session_callbacks cb = rec.callbacks();
  cb.on_control_parse_error_callback = record_parse_error;
  cb.on_unknown_control_recv_callback = record_unknown;
  ASSERT_EQ(0, quilex_session_server_new(&rec.session, proto(), &cb, &rec));
  set_limit(rec.session, 8192);
  FrameBuilder b(wire());
  std::vector<std::pair<uint32_t, uint32_t>> entries(1024, {QUILEX_SETTINGS_UPLOAD_BANDWIDTH, 1});
  const RawBytes settings = b.settings(entries);
  ASSERT_EQ(8u + 8196u, settings.size());
  g_parse = {};
  g_unknown = {};
  // The SETTINGS frame fails the session, after which nothing is read: the
  // unknown frame comes first.
  feed(rec.session, concat({b.ctrl(99, 0, RawBytes(8196, 1)), settings, b.noop()}));
  EXPECT_EQ(1, g_parse.calls);
  EXPECT_EQ(QUILEX_ERR_INVALID_FRAME, g_parse.error);
  EXPECT_EQ(1, g_unknown.calls);
  EXPECT_EQ(0u, g_unknown.payload.size());
  EXPECT_EQ(0u, SessionPeer(rec.session).peer_setting(QUILEX_SETTINGS_UPLOAD_BANDWIDTH));
  // The payload buffer was never grown for the skipped frames.
  EXPECT_LE(SessionPeer(rec.session).inbound_payload_size(), 8192u);
}

// A SYN_STREAM whose header block is one hand-made stored deflate block
// holding a block of raw_len bytes: the frame's length is exactly
// 10 + 5 + raw_len, and it decompresses to raw_len bytes.  The session's
// inflater must already have seen the zlib header (a first frame from a
// storing FrameBuilder).
RawBytes stored_syn_stream(const FrameBuilder &b, int32_t id, size_t raw_len,
                           const RawBytes &tail = {}) {
  const size_t w = b.len_size();
  const RawBytes raw = b.raw_block({{"x", std::string(raw_len - (3 * w + 1), 'v')}});
  EXPECT_EQ(raw_len, raw.size());
  const uint16_t len = static_cast<uint16_t>(raw.size());
  RawBytes block = {0x00, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8),
                    static_cast<uint8_t>(~len), static_cast<uint8_t>(~len >> 8)};
  append(&block, raw);
  append(&block, tail);
  return b.syn_stream_block(id, 0, 0, 0, block);
}

// The limit is inclusive, both for a frame's length and for a header
// block's decompressed size: exactly the limit is taken, one byte more is
// refused.
TEST_P(RecvTest, ReceiveLimitTakesExactlyTheLimit) {
  constexpr size_t kLimit = 8192;
  {
    SCOPED_TRACE("frame without header block");
    Recorder rec(wire());
    quilex_session_callbacks cb = rec.callbacks();
    cb.on_unknown_control_recv_callback = record_unknown;
    ASSERT_EQ(0, quilex_session_server_new(&rec.session, proto(), &cb, &rec));
    set_limit(rec.session, kLimit);
    FrameBuilder b(wire());
    g_unknown = {};
    feed(rec.session, b.ctrl(77, 0, RawBytes(kLimit, 1)));
    EXPECT_EQ(kLimit, g_unknown.payload.size());
    feed(rec.session, b.ctrl(77, 0, RawBytes(kLimit + 1, 1)));
    EXPECT_EQ(0u, g_unknown.payload.size());
    EXPECT_EQ(2, g_unknown.calls);
  }
  {
    SCOPED_TRACE("length of a frame with header block");
    Endpoint e(proto(), true);
    set_limit(e.s(), kLimit);
    FrameBuilder stored(wire(), 0);
    e.in(stored.syn_stream(1, 0, 0, 0, {{":path", "/"}}));
    const RawBytes at = stored_syn_stream(stored, 3, kLimit - 15);
    const RawBytes above = stored_syn_stream(stored, 5, kLimit - 14);
    ASSERT_EQ(8 + kLimit, at.size());
    ASSERT_EQ(8 + kLimit + 1, above.size());
    e.in(concat({at, above, stored_syn_stream(stored, 7, 100)}));
    EXPECT_EQ(Events({"ctrl_recv SYN_STREAM", "ctrl_recv SYN_STREAM", "invalid_ctrl_recv SYN_STREAM 11",
                      "ctrl_recv SYN_STREAM"}),
              e.events());
  }
  {
    SCOPED_TRACE("decompressed size");
    Endpoint e(proto(), true);
    set_limit(e.s(), kLimit);
    const size_t fill = kLimit - (3 * e.b.len_size() + 1);
    e.in(e.b.syn_stream(1, 0, 0, 0, {{"x", std::string(fill, 'v')}}));
    e.in(e.b.syn_stream(3, 0, 0, 0, {{"x", std::string(fill + 1, 'v')}}));
    e.in(e.b.syn_stream(5, 0, 0, 0, {{"x", "small"}}));
    EXPECT_EQ(Events({"ctrl_recv SYN_STREAM", "invalid_ctrl_recv SYN_STREAM 11", "ctrl_recv SYN_STREAM"}),
              e.events());
  }
}

// A header block already over the limit is still inflated, so corrupt data
// behind the limit is still found: the session fails with a parse error
// instead of resetting only the stream.
TEST_P(RecvTest, CorruptDataBeyondTheLimitStillFailsTheSession) {
  const RawBytes garbage(16, 0xee);  // a deflate block of the reserved type
  for (bool by_length : {false, true}) {
    SCOPED_TRACE(by_length ? "frame above the limit" : "block expands past the limit");
    Endpoint e(proto(), true);
    set_limit(e.s(), 8192);
    FrameBuilder stored(wire(), 0);
    RawBytes f;
    if (by_length) {
      e.in(stored.syn_stream(1, 0, 0, 0, {{":path", "/"}}));
      f = stored_syn_stream(stored, 3, 9000, garbage);
    } else {
      RawBytes block = e.b.compress(e.b.raw_block({{"x", std::string(20000, 'v')}}));
      append(&block, garbage);
      f = e.b.syn_stream_block(1, 0, 0, 0, block);
      ASSERT_LT(f.size(), 8192u);
    }
    e.events();
    e.in(f);
    EXPECT_EQ(Events({"parse_error SYN_STREAM " + std::to_string(QUILEX_ERR_ZLIB)}), e.events());
    EXPECT_TRUE(SessionPeer(e.s()).goaway_state() & QUILEX_GOAWAY_CLOSE_ON_SEND);
    std::vector<WireFrame> out = e.out();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(QUILEX_GOAWAY, out[0].type);
  }
}

// A SYN_STREAM refused for its header block never reaches the handler: no
// stream is opened and its ID does not become the last one seen.
TEST_P(RecvTest, SynStreamRefusedForItsHeaderBlockLeavesItsIdUnused) {
  Endpoint e(proto(), true);
  set_limit(e.s(), 8192);
  e.in(e.b.syn_stream(1, 0, 0, 0, {{"x", std::string(9000, 'v')}}));
  e.in(e.b.syn_stream_block(3, 0, 0, 0, e.b.compress(e.b.raw_block({{"", "x"}}))));
  EXPECT_EQ(Events({"invalid_ctrl_recv SYN_STREAM 11", "invalid_ctrl_recv SYN_STREAM 1"}), e.events());
  EXPECT_EQ(0, SessionPeer(e.s()).last_peer_stream_id());
  EXPECT_EQ(0u, SessionPeer(e.s()).incoming_streams());
  ASSERT_EQ(0, quilex_session_fail_session(e.s(), QUILEX_GOAWAY_OK));
  bool goaway = false;
  for (const WireFrame &w : e.out()) {
    if (w.type == QUILEX_GOAWAY) {
      goaway = true;
      EXPECT_EQ(0, w.last_good_stream_id);
    }
  }
  EXPECT_TRUE(goaway);
}

// Hand-written deflate data: one fixed-Huffman block with a zero literal
// and then only back-references of length 258 at distance 1, which expands
// about 160-fold.  Used as a header block it decompresses to far more than
// any receive limit.
class BitWriter {
 public:
  void bits(uint32_t value, int count) {  // LSB first, as deflate packs
    for (int i = 0; i < count; ++i) put((value >> i) & 1);
  }
  void huffman(uint32_t code, int count) {  // MSB first: Huffman codes
    for (int i = count - 1; i >= 0; --i) put((code >> i) & 1);
  }
  RawBytes finish() {
    if (nbits_) out_.push_back(cur_);
    nbits_ = 0;
    cur_ = 0;
    return std::move(out_);
  }

 private:
  void put(uint32_t bit) {
    cur_ |= static_cast<uint8_t>(bit << nbits_);
    if (++nbits_ == 8) {
      out_.push_back(cur_);
      cur_ = 0;
      nbits_ = 0;
    }
  }
  RawBytes out_;
  uint8_t cur_ = 0;
  int nbits_ = 0;
};

RawBytes deflate_bomb(size_t approx_size) {
  BitWriter w;
  w.bits(0, 1);       // not the last block
  w.bits(1, 2);       // fixed Huffman codes
  w.huffman(0x30, 8);  // literal 0
  const size_t count = approx_size * 8 / 13;
  for (size_t i = 0; i < count; ++i) {
    w.huffman(0xc5, 8);  // length code 285: 258 bytes
    w.huffman(0, 5);     // distance code 0: distance 1
  }
  w.huffman(0, 7);  // end of block
  // An empty stored block: the sync-flush marker every header block ends
  // with, which also brings the stream back to a byte boundary.
  w.bits(0, 1);
  w.bits(0, 2);
  RawBytes out = w.finish();
  append(&out, {0x00, 0x00, 0xff, 0xff});
  return out;
}

size_t chunks_of(quilex_buffer *b) {
  size_t n = 0;
  for (quilex_buffer_chunk *c = b->root.next; c; c = c->next) ++n;
  return n;
}

bool under_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// Expanding header blocks, each fed in one call.  Memory: the session keeps
// at most the limit plus one chunk of a block, however far it expands.
// Work: past the limit, the output is still inflated (and dropped) to keep
// the inflater in step, but only up to a bound (4 times the limit, at least
// 1 MiB); a block that goes beyond fails the session with GOAWAY and is not
// inflated any further.  The work is counted in bytes the inflater produced.
TEST_P(RecvTest, ExpandingHeaderBlockCostsBoundedMemoryAndWork) {
  struct Case {
    int limit;
    size_t bomb;     // compressed size; it expands about 160-fold
    bool fails;      // beyond the bound: GOAWAY instead of RST_STREAM
    uint64_t bound;  // the most output the inflater may produce for it
  };
  const Case cases[] = {
      {8192, 4000, false, 1 << 20},             // ~640 KB: refused, in step
      {8192, 1 << 20, true, 1 << 20},           // ~160 MiB
      {0xffffff, 1 << 20, true, 4ull * 0xffffff},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + " bomb " + std::to_string(c.bomb));
    Recorder rec(wire());
    quilex_session_callbacks cb = rec.callbacks();
    cb.on_control_recv_callback = record_path;
    ASSERT_EQ(0, quilex_session_server_new(&rec.session, proto(), &cb, &rec));
    set_limit(rec.session, c.limit);
    // Stored blocks, so that the frame after the bomb does not refer back
    // into history the builder's deflater never saw.
    FrameBuilder b(wire(), 0);
    g_headers = {};
    const RawBytes first = b.syn_stream(1, 0, 0, 0, {{":path", "/first"}});
    const RawBytes bomb = b.syn_stream_block(3, 0, 0, 0, deflate_bomb(c.bomb));
    const RawBytes after = b.syn_stream(5, 0, 0, 0, {{":path", "/after"}});
    const RawBytes input = concat({first, bomb, after});

    const bool measure_heap = !under_sanitizer();
    const size_t heap_before = measure_heap ? mallinfo2().uordblks : 0;
    const uint64_t out_before = SessionPeer(rec.session).header_inflater()->zst.total_out;
    EXPECT_EQ(static_cast<ssize_t>(input.size()), feed(rec.session, input));
    const size_t heap_after = measure_heap ? mallinfo2().uordblks : 0;
    const uint64_t work = SessionPeer(rec.session).header_inflater()->zst.total_out - out_before;

    const size_t chunk = SessionPeer(rec.session).header_block()->capacity;
    EXPECT_LE(work, c.bound + 2 * chunk);
    if (c.fails) {
      // The bomb fails the session, which reads nothing after it.
      EXPECT_EQ(Events({"ctrl_recv SYN_STREAM", "parse_error SYN_STREAM -522"}),
                rec.take_events());
      EXPECT_EQ(std::vector<std::string>({"/first"}), g_headers.paths);
      EXPECT_NE(0, SessionPeer(rec.session).goaway_state() & QUILEX_GOAWAY_CLOSE_ON_SEND);
      EXPECT_GE(work, c.bound);
    } else {
      EXPECT_EQ(Events({"ctrl_recv SYN_STREAM", "invalid_ctrl_recv SYN_STREAM 11",
                        "ctrl_recv SYN_STREAM"}),
                rec.take_events());
      EXPECT_EQ(std::vector<std::string>({"/first", "/after"}), g_headers.paths);
      EXPECT_EQ(0, SessionPeer(rec.session).goaway_state() & QUILEX_GOAWAY_CLOSE_ON_SEND);
    }
    // Chunks survive resets, so their number is the most ever held.
    EXPECT_LE(chunks_of(SessionPeer(rec.session).header_block()) * chunk,
              static_cast<size_t>(c.limit) + chunk);
    if (measure_heap) {
      // The chunks themselves plus their bookkeeping (and the inflater's
      // window), nothing in proportion to what the block expands to.
      EXPECT_LT(heap_after, heap_before + static_cast<size_t>(c.limit) * 17 / 16 + 2 * chunk + 65536);
    }
  }
}

// A peer may get an oversized header block wrong now and then, and each
// costs it one stream; one that keeps sending them fails the session, and
// the block that does it is not inflated to its end.
TEST_P(RecvTest, RepeatedOversizedHeaderBlocksFailTheSession) {
  Recorder rec(wire());
  quilex_session_callbacks cb = rec.callbacks();
  cb.on_control_recv_callback = record_path;
  ASSERT_EQ(0, quilex_session_server_new(&rec.session, proto(), &cb, &rec));
  set_limit(rec.session, 8192);
  FrameBuilder b(wire(), 1);
  g_headers = {};
  // Each block compresses to a few hundred bytes and expands to 60 KB.
  const RawHeaders big = {{":path", "/big"}, {"x", std::string(60000, 'v')}};
  Events expected;
  for (int32_t id = 1; id <= 7; id += 2) {
    const uint64_t out_before = SessionPeer(rec.session).header_inflater()->zst.total_out;
    feed(rec.session, b.syn_stream(id, 0, 0, 0, big));
    const uint64_t work = SessionPeer(rec.session).header_inflater()->zst.total_out - out_before;
    if (id < 7) {
      expected.push_back("invalid_ctrl_recv SYN_STREAM 11");
      EXPECT_GE(work, 60000u);
    } else {
      // The fourth: refused as soon as it passes the limit.
      expected.push_back("parse_error SYN_STREAM -522");
      EXPECT_LE(work, 8192u + 2 * QUILEX_INFLATE_CHUNK_LENGTH);
    }
  }
  EXPECT_EQ(expected, rec.take_events());
  std::vector<WireFrame> out = rec.send_frames();
  ASSERT_EQ(4u, out.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(QUILEX_RST_STREAM, out[i].type);
    EXPECT_EQ(uint32_t{QUILEX_FRAME_TOO_LARGE}, out[i].status_code);
  }
  EXPECT_EQ(QUILEX_GOAWAY, out[3].type);
  if (wire() == 3) {
    EXPECT_EQ(uint32_t{QUILEX_GOAWAY_PROTOCOL_ERROR}, out[3].status_code);
  }
  EXPECT_TRUE(g_headers.paths.empty());
}

// ---------------------------------------------------------------------------
// SYN_STREAM
// ---------------------------------------------------------------------------

TEST_P(RecvTest, SynStreamIdRules) {
  struct Case {
    const char *name;
    bool server;
    std::vector<int32_t> ids;  // SYN_STREAM IDs in order
    Events events;             // after the last one
    int32_t rst_id;            // -1: no RST_STREAM; else its stream
    uint32_t rst_status;
    bool fails;  // GOAWAY queued
    int32_t last_peer;
  };
  const std::vector<Case> cases = {
      {"same_id_twice", true, {1, 1}, {"invalid_ctrl_recv SYN_STREAM 1"}, 1, QUILEX_PROTOCOL_ERROR, false, 1},
      {"lower_id", true, {5, 3}, {"invalid_ctrl_recv SYN_STREAM 1"}, -1, 0, true, 5},
      {"first_id_0", true, {0}, {"invalid_ctrl_recv SYN_STREAM 1"}, 0, QUILEX_PROTOCOL_ERROR, false, 0},
      {"later_id_0", true, {1, 0}, {"invalid_ctrl_recv SYN_STREAM 1"}, -1, 0, true, 1},
      {"server_gets_even", true, {2}, {"invalid_ctrl_recv SYN_STREAM 1"}, -1, 0, true, 0},
      {"client_gets_odd", false, {1}, {"invalid_ctrl_recv SYN_STREAM 1"}, -1, 0, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint e(proto(), c.server);
    if (!c.server) e.open(1, QUILEX_STREAM_OPENED);
    for (size_t i = 0; i < c.ids.size(); ++i) {
      if (i + 1 == c.ids.size()) e.events();
      const int32_t assoc = c.server ? 0 : 1;
      const uint8_t flags = c.server ? 0 : QUILEX_FLAG_UNIDIRECTIONAL;
      e.in(e.b.syn_stream(c.ids[i], assoc, 0, flags, {{":path", "/"}}));
    }
    EXPECT_EQ(c.events, e.events());
    EXPECT_EQ(c.last_peer, SessionPeer(e.s()).last_peer_stream_id());
    EXPECT_EQ(c.fails, (SessionPeer(e.s()).goaway_state() & QUILEX_GOAWAY_CLOSE_ON_SEND) != 0);
    bool rst = false, goaway = false;
    for (const WireFrame &w : e.out()) {
      if (w.type == QUILEX_RST_STREAM) {
        rst = true;
        EXPECT_EQ(c.rst_id, w.stream_id);
        EXPECT_EQ(c.rst_status, w.status_code);
      }
      if (w.type == QUILEX_GOAWAY) {
        goaway = true;
        EXPECT_EQ(c.last_peer, w.last_good_stream_id);
      }
    }
    EXPECT_EQ(c.rst_id >= 0, rst);
    EXPECT_EQ(c.fails, goaway);
  }
}

TEST_P(RecvTest, SynStreamRefusals) {
  struct Case {
    const char *name;
    bool server;
    int32_t id, assoc;
    uint8_t flags;
    int version;  // -1: the session's
    uint32_t status;
  };
  const int other = wire() == 2 ? 3 : 2;
  const std::vector<Case> cases = {
      {"foreign_version", true, 1, 0, 0, other, QUILEX_UNSUPPORTED_VERSION},
      {"server_gets_assoc", true, 1, 1, 0, -1, QUILEX_PROTOCOL_ERROR},
      {"server_gets_unidirectional", true, 1, 0, QUILEX_FLAG_UNIDIRECTIONAL, -1, QUILEX_PROTOCOL_ERROR},
      {"push_without_assoc", false, 2, 0, QUILEX_FLAG_UNIDIRECTIONAL, -1, QUILEX_INVALID_STREAM},
      {"push_not_unidirectional", false, 2, 1, 0, -1, QUILEX_PROTOCOL_ERROR},
      {"push_assoc_unknown", false, 2, 7, QUILEX_FLAG_UNIDIRECTIONAL, -1, QUILEX_PROTOCOL_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint e(proto(), c.server);
    if (!c.server) e.open(1, QUILEX_STREAM_OPENED);
    RawBytes f;
    if (c.version >= 0) {
      // Same fixed part in both versions; the head and the widths inside
      // the block say which.
      const size_t width = c.version == 2 ? 2 : 4;
      f = e.b.syn_stream_block(c.id, c.assoc, 0, c.flags,
                               e.b.compress(e.b.raw_block({{":path", "/"}}, width)));
      f[1] = static_cast<uint8_t>(c.version);
    } else {
      f = e.b.syn_stream(c.id, c.assoc, 0, c.flags, {{":path", "/"}});
    }
    e.in(f);
    EXPECT_EQ(Events({"invalid_ctrl_recv SYN_STREAM " + std::to_string(c.status)}), e.events());
    EXPECT_EQ(nullptr, quilex_session_get_stream(e.s(), c.id));
    // The ID checks come first: the refused ID still counts as used.
    EXPECT_EQ(c.id, SessionPeer(e.s()).last_peer_stream_id());
    std::vector<WireFrame> out = e.out();
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(c.id, out[0].stream_id);
    EXPECT_EQ(c.status, out[0].status_code);
  }
}

TEST_P(RecvTest, SynStreamAboveTheLocalConcurrencyLimitIsRefused) {
  Endpoint e(proto(), true);
  SessionPeer(e.s()).set_local_setting(QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS, 1);
  e.in(e.b.syn_stream(1, 0, 0, 0, {{":path", "/"}}));
  e.in(e.b.syn_stream(3, 0, 0, 0, {{":path", "/"}}));
  EXPECT_EQ(Events({"ctrl_recv SYN_STREAM", "invalid_ctrl_recv SYN_STREAM 3"}), e.events());
  EXPECT_EQ(3, SessionPeer(e.s()).last_peer_stream_id());
  EXPECT_EQ(1u, SessionPeer(e.s()).incoming_streams());
  std::vector<WireFrame> out = e.out();
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(3, out[0].stream_id);
  EXPECT_EQ(uint32_t{QUILEX_REFUSED_STREAM}, out[0].status_code);
}

TEST_P(RecvTest, SynStreamAfterGoawayIsDroppedSilently) {
  for (int how = 0; how < 3; ++how) {
    Endpoint e(proto(), true);
    e.in(e.b.syn_stream(1, 0, 0, 0, {{":path", "/"}}));
    if (how == 0) e.in(e.b.goaway(0));
    if (how == 1) quilex_session_fail_session(e.s(), QUILEX_GOAWAY_OK);
    if (how == 2) SessionPeer(e.s()).add_goaway_bits(QUILEX_GOAWAY_SENT);
    e.events();
    e.in(e.b.syn_stream(3, 0, 0, 0, {{":path", "/"}}));
    EXPECT_TRUE(e.events().empty());
    EXPECT_EQ(1, SessionPeer(e.s()).last_peer_stream_id());
    EXPECT_EQ(nullptr, quilex_session_get_stream(e.s(), 3));
    EXPECT_NE(nullptr, quilex_session_get_stream(e.s(), 1));
  }
}

TEST_P(RecvTest, SynStreamWithFinOpensHalfClosed) {
  Endpoint e(proto(), true);
  e.in(e.b.syn_stream(1, 0, 4, QUILEX_FLAG_FIN, {{":path", "/"}}));
  EXPECT_EQ(Events({"ctrl_recv SYN_STREAM", "request_recv 1"}), e.events());
  quilex_stream *st = quilex_session_get_stream(e.s(), 1);
  ASSERT_NE(nullptr, st);
  EXPECT_EQ(QUILEX_STREAM_OPENING, st->state);
  EXPECT_EQ(QUILEX_SHUT_RD, st->shut_flags);
  EXPECT_EQ(wire() == 2 ? 0 : 4, st->priority);
  EXPECT_EQ(1u, SessionPeer(e.s()).incoming_streams());
}

TEST_P(RecvTest, PushIsAcceptedAndListedOnItsRequest) {
  Endpoint e(proto(), false);
  quilex_stream *req = e.open(1, QUILEX_STREAM_OPENED);
  e.in(e.b.syn_stream(2, 1, 0, QUILEX_FLAG_UNIDIRECTIONAL, {{":path", "/pushed"}}));
  e.in(e.b.syn_stream(4, 1, 0, QUILEX_FLAG_UNIDIRECTIONAL | QUILEX_FLAG_FIN, {{":path", "/p2"}}));
  EXPECT_EQ(Events({"ctrl_recv SYN_STREAM", "ctrl_recv SYN_STREAM", "request_recv 4", "close 4 0"}),
            e.events());
  quilex_stream *push = quilex_session_get_stream(e.s(), 2);
  ASSERT_NE(nullptr, push);
  EXPECT_EQ(QUILEX_SHUT_WR, push->shut_flags);
  EXPECT_EQ(nullptr, quilex_session_get_stream(e.s(), 4));
  ASSERT_EQ(1u, req->pushed.size());
  EXPECT_EQ(2, req->pushed[0]);
}

// ---------------------------------------------------------------------------
// SYN_REPLY, HEADERS, RST_STREAM
// ---------------------------------------------------------------------------

TEST_P(RecvTest, SynReplyRules) {
  struct Case {
    const char *name;
    int32_t id;
    int state;  // -1: no stream
    uint8_t shut;
    Events events;
    int32_t rst_status;  // -1: none
  };
  const uint32_t second = wire() == 3 ? QUILEX_STREAM_IN_USE : QUILEX_PROTOCOL_ERROR;
  const std::vector<Case> cases = {
      {"no_stream", 1, -1, 0, {"invalid_ctrl_recv SYN_REPLY 1"}, QUILEX_PROTOCOL_ERROR},
      {"shut_for_reading", 1, QUILEX_STREAM_OPENING, QUILEX_SHUT_RD, {"invalid_ctrl_recv SYN_REPLY 1"},
       QUILEX_PROTOCOL_ERROR},
      {"peer_stream", 2, QUILEX_STREAM_OPENING, 0, {"invalid_ctrl_recv SYN_REPLY 1"}, QUILEX_PROTOCOL_ERROR},
      {"closing", 1, QUILEX_STREAM_CLOSING, 0, {}, -1},
      {"second_reply", 1, QUILEX_STREAM_OPENED, 0,
       {"invalid_ctrl_recv SYN_REPLY " + std::to_string(second)}, static_cast<int32_t>(second)},
      {"initial", 1, QUILEX_STREAM_INITIAL, 0,
       {"invalid_ctrl_recv SYN_REPLY " + std::to_string(second)}, static_cast<int32_t>(second)},
      {"opening", 1, QUILEX_STREAM_OPENING, 0, {"ctrl_recv SYN_REPLY"}, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint e(proto(), false);
    if (c.state >= 0) {
      quilex_stream *st = e.open(c.id, c.state);
      st->shut_flags = c.shut;
    }
    e.in(e.b.syn_reply(c.id, 0, {{":status", "200"}}));
    EXPECT_EQ(c.events, e.events());
    std::vector<WireFrame> out = e.out();
    if (c.rst_status < 0) {
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_EQ(1u, out.size());
      EXPECT_EQ(c.id, out[0].stream_id);
      EXPECT_EQ(static_cast<uint32_t>(c.rst_status), out[0].status_code);
    }
  }
}

TEST_P(RecvTest, SynReplyWithFinClosesAStreamAlreadyShutForWriting) {
  Endpoint e(proto(), false);
  quilex_stream *st = e.open(1, QUILEX_STREAM_OPENING);
  st->shut_flags = QUILEX_SHUT_WR;
  e.open(3, QUILEX_STREAM_OPENING);
  e.in(e.b.syn_reply(1, QUILEX_FLAG_FIN, {{":status", "200"}}));
  e.in(e.b.syn_reply(3, QUILEX_FLAG_FIN, {{":status", "200"}}));
  EXPECT_EQ(Events({"ctrl_recv SYN_REPLY", "close 1 0", "ctrl_recv SYN_REPLY"}), e.events());
  EXPECT_EQ(nullptr, quilex_session_get_stream(e.s(), 1));
  quilex_stream *three = quilex_session_get_stream(e.s(), 3);
  ASSERT_NE(nullptr, three);
  EXPECT_EQ(QUILEX_STREAM_OPENED, three->state);
  EXPECT_EQ(QUILEX_SHUT_RD, three->shut_flags);
}

TEST_P(RecvTest, HeadersRules) {
  struct Case {
    const char *name;
    bool server;
    int32_t id;
    int state;  // -1: no stream
    uint8_t shut;
    uint8_t flags;
    Events events;
    bool rst;  // RST_STREAM PROTOCOL_ERROR
  };
  const std::vector<Case> cases = {
      {"no_stream", false, 1, -1, 0, 0, {"invalid_ctrl_recv HEADERS 1"}, true},
      {"shut_for_reading", false, 1, QUILEX_STREAM_OPENED, QUILEX_SHUT_RD, 0,
       {"invalid_ctrl_recv HEADERS 1"}, true},
      {"own_opening", false, 1, QUILEX_STREAM_OPENING, 0, 0, {"invalid_ctrl_recv HEADERS 1"}, true},
      {"own_closing", false, 1, QUILEX_STREAM_CLOSING, 0, 0, {}, false},
      {"own_opened", false, 1, QUILEX_STREAM_OPENED, 0, 0, {"ctrl_recv HEADERS"}, false},
      {"own_opened_fin", false, 1, QUILEX_STREAM_OPENED, QUILEX_SHUT_WR, QUILEX_FLAG_FIN,
       {"ctrl_recv HEADERS", "close 1 0"}, false},
      {"peer_closing", true, 1, QUILEX_STREAM_CLOSING, 0, 0, {}, false},
      {"peer_opening", true, 1, QUILEX_STREAM_OPENING, 0, 0, {"ctrl_recv HEADERS"}, false},
      {"peer_fin", true, 1, QUILEX_STREAM_OPENING, 0, QUILEX_FLAG_FIN,
       {"ctrl_recv HEADERS", "request_recv 1"}, false},
      {"peer_fin_after_our_fin", true, 1, QUILEX_STREAM_OPENED, QUILEX_SHUT_WR, QUILEX_FLAG_FIN,
       {"ctrl_recv HEADERS", "request_recv 1", "close 1 0"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint e(proto(), c.server);
    if (c.state >= 0) e.open(c.id, c.state)->shut_flags = c.shut;
    e.in(e.b.headers(c.id, c.flags, {{"x", "y"}}));
    EXPECT_EQ(c.events, e.events());
    std::vector<WireFrame> out = e.out();
    EXPECT_EQ(c.rst ? 1u : 0u, out.size());
    if (c.rst && !out.empty()) {
      EXPECT_EQ(uint32_t{QUILEX_PROTOCOL_ERROR}, out[0].status_code);
    }
    if (c.flags & QUILEX_FLAG_FIN) {
      // Closed when both sides are done, else only shut for reading.
      const quilex_stream *st = quilex_session_get_stream(e.s(), c.id);
      if (c.shut & QUILEX_SHUT_WR) {
        EXPECT_EQ(nullptr, st);
      } else {
        ASSERT_NE(nullptr, st);
        EXPECT_EQ(QUILEX_SHUT_RD, st->shut_flags);
      }
    }
  }
}

TEST_P(RecvTest, RstStreamClosesTheStreamAfterReportingIt) {
  Endpoint e(proto(), false);
  e.open(1, QUILEX_STREAM_OPENED);
  e.in(e.b.rst_stream(1, QUILEX_INTERNAL_ERROR));
  e.in(e.b.rst_stream(9, QUILEX_CANCEL));
  EXPECT_EQ(Events({"ctrl_recv RST_STREAM", "close 1 6", "ctrl_recv RST_STREAM"}), e.events());
  EXPECT_EQ(0u, SessionPeer(e.s()).outgoing_streams());
  EXPECT_TRUE(e.out().empty());
}

TEST_P(RecvTest, CancelOfARequestClosesItsPushedStreamsOnTheServer) {
  Endpoint e(proto(), true);
  e.in(e.b.syn_stream(1, 0, 0, 0, {{":path", "/"}}));
  quilex_stream *req = quilex_session_get_stream(e.s(), 1);
  e.open(2, QUILEX_STREAM_OPENED);
  e.open(4, QUILEX_STREAM_OPENED);
  ASSERT_EQ(0, quilex_stream_add_pushed_stream(req, 2));
  ASSERT_EQ(0, quilex_stream_add_pushed_stream(req, 4));
  ASSERT_EQ(0, quilex_stream_add_pushed_stream(req, 6));  // never opened
  e.events();
  e.in(e.b.rst_stream(1, QUILEX_CANCEL));
  EXPECT_EQ(Events({"ctrl_recv RST_STREAM", "close 2 5", "close 4 5", "close 1 5"}), e.events());
  EXPECT_EQ(0u, SessionPeer(e.s()).stream_count());
}

// Only a CANCEL of the client's request ends what was pushed for it; any
// other status, or a CANCEL of a pushed stream itself, closes just the
// stream named.
TEST_P(RecvTest, OtherResetsOfARequestLeaveItsPushes) {
  struct Case {
    const char *name;
    int32_t id;
    uint32_t status;
    Events events;
  };
  const std::string internal = std::to_string(QUILEX_INTERNAL_ERROR);
  const std::vector<Case> cases = {
      {"request_internal_error", 1, QUILEX_INTERNAL_ERROR, {"ctrl_recv RST_STREAM", "close 1 " + internal}},
      {"push_cancel", 2, QUILEX_CANCEL, {"ctrl_recv RST_STREAM", "close 2 5"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint e(proto(), true);
    e.in(e.b.syn_stream(1, 0, 0, 0, {{":path", "/"}}));
    quilex_stream *req = quilex_session_get_stream(e.s(), 1);
    e.open(2, QUILEX_STREAM_OPENED);
    e.open(4, QUILEX_STREAM_OPENED);
    ASSERT_EQ(0, quilex_stream_add_pushed_stream(req, 2));
    ASSERT_EQ(0, quilex_stream_add_pushed_stream(req, 4));
    e.events();
    e.in(e.b.rst_stream(c.id, c.status));
    EXPECT_EQ(c.events, e.events());
    EXPECT_NE(nullptr, quilex_session_get_stream(e.s(), 4));
  }
}

// Handlers called directly with a record of another framing version do
// nothing at all.
TEST_P(RecvTest, HandlersIgnoreForeignVersions) {
  Endpoint e(proto(), false);
  e.open(1, QUILEX_STREAM_OPENING);
  const uint16_t other = wire() == 2 ? 3 : 2;
  quilex_frame f;
  memset(&f, 0, sizeof(f));
  quilex_frame_syn_reply_init(&f.syn_reply, other, QUILEX_FLAG_FIN, 1, nullptr);
  EXPECT_EQ(0, quilex_session_on_syn_reply_received(e.s(), &f));
  quilex_frame_headers_init(&f.headers, other, QUILEX_FLAG_FIN, 1, nullptr);
  EXPECT_EQ(0, quilex_session_on_headers_received(e.s(), &f));
  quilex_frame_rst_stream_init(&f.rst_stream, other, 1, QUILEX_CANCEL);
  EXPECT_EQ(0, quilex_session_on_rst_stream_received(e.s(), &f));
  quilex_frame_ping_init(&f.ping, other, 2);
  EXPECT_EQ(0, quilex_session_on_ping_received(e.s(), &f));
  quilex_frame_goaway_init(&f.goaway, other, 0, 0);
  EXPECT_EQ(0, quilex_session_on_goaway_received(e.s(), &f));
  quilex_frame_window_update_init(&f.window_update, other, 1, 100);
  EXPECT_EQ(0, quilex_session_on_window_update_received(e.s(), &f));
  quilex_frame_settings_init(&f.settings, other, 0, nullptr, 0);
  EXPECT_EQ(0, quilex_session_on_settings_received(e.s(), &f));
  EXPECT_TRUE(e.events().empty());
  EXPECT_EQ(0, SessionPeer(e.s()).goaway_state());
  EXPECT_EQ(QUILEX_STREAM_OPENING, quilex_session_get_stream(e.s(), 1)->state);
  EXPECT_EQ(0u, quilex_session_get_outbound_queue_size(e.s()));
}

// Fixed-layout frames carry their version only in the head; their codecs
// take any version, and a frame of a version other than the session's
// (SPDY/2 against SPDY/3, or one no SPDY has) is dropped by its handler:
// no answer, no callback, no state change, and the session goes on.
TEST_P(RecvTest, FixedFramesOfAnotherVersionAreIgnored) {
  const int other = wire() == 2 ? 3 : 2;
  RawBytes rst(8), wu(8), ping(4), settings = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9};
  quilex_put_uint32be(&rst[0], 1);
  quilex_put_uint32be(&rst[4], QUILEX_CANCEL);
  quilex_put_uint32be(&wu[0], 1);
  quilex_put_uint32be(&wu[4], 1000);
  quilex_put_uint32be(&ping[0], 1);  // the client's parity: would be echoed
  // MAX_CONCURRENT_STREAMS in either byte order of the ID.
  settings[4] = other == 2 ? QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS : 0;
  settings[7] = other == 2 ? 0 : QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS;
  const RawBytes credential = {0, 1, 0, 0, 0, 2, 'p', 'p', 0, 0, 0, 3, 'c', 'e', 'r'};
  struct Case {
    const char *name;
    uint16_t type;
    RawBytes payload;
    std::vector<int> versions;
  };
  const std::vector<Case> cases = {
      {"rst_stream", QUILEX_RST_STREAM, rst, {other, 4, 1}},
      {"window_update", QUILEX_WINDOW_UPDATE, wu, {other, 4, 1}},
      {"ping", QUILEX_PING, ping, {other, 4, 1}},
      {"credential", QUILEX_CREDENTIAL, credential, {other, 4, 1}},
      // GOAWAY and SETTINGS of an unknown version are parse errors.
      {"goaway", QUILEX_GOAWAY, RawBytes(other == 2 ? 4 : 8), {other}},
      {"settings", QUILEX_SETTINGS, settings, {other}},
  };
  for (const Case &c : cases) {
    for (int version : c.versions) {
      SCOPED_TRACE(std::string(c.name) + " version " + std::to_string(version));
      Endpoint e(proto(), true);
      e.in(e.b.syn_stream(1, 0, 0, 0, {{":path", "/"}}));
      e.events();
      const quilex_stream *st = quilex_session_get_stream(e.s(), 1);
      const int32_t window = st->send_window;
      const RawBytes f = e.b.ctrl(c.type, 0, c.payload, version);
      EXPECT_EQ(static_cast<ssize_t>(f.size()), e.in(f));
      EXPECT_TRUE(e.events().empty());
      EXPECT_TRUE(e.out().empty());
      EXPECT_EQ(0, SessionPeer(e.s()).goaway_state());
      ASSERT_EQ(st, quilex_session_get_stream(e.s(), 1));
      EXPECT_EQ(window, st->send_window);
      EXPECT_EQ(0x7fffffffu,
                SessionPeer(e.s()).peer_setting(QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS));
    }
  }
}

// ---------------------------------------------------------------------------
// PING, GOAWAY, CREDENTIAL
// ---------------------------------------------------------------------------

TEST_P(RecvTest, PingParityRules) {
  Endpoint e(proto(), true);
  e.in(e.b.ping(1));
  EXPECT_EQ(Events({"ctrl_recv PING"}), e.events());
  std::vector<WireFrame> out = e.out();
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(QUILEX_PING, out[0].type);
  EXPECT_EQ(1u, out[0].unique_id);
  e.events();

  // Two PINGs of ours (IDs 2 and 4) await their answers.
  ASSERT_EQ(0, quilex_submit_ping(e.s()));
  ASSERT_EQ(0, quilex_submit_ping(e.s()));
  ASSERT_EQ(2u, e.out().size());
  e.events();
  EXPECT_EQ(4u, SessionPeer(e.s()).last_sent_ping_id());
  e.in(e.b.ping(6));  // our parity, not one we wait for
  e.in(e.b.ping(0));
  EXPECT_TRUE(e.events().empty());
  e.in(e.b.ping(4));
  EXPECT_EQ(Events({"ctrl_recv PING"}), e.events());
  EXPECT_EQ(0u, SessionPeer(e.s()).last_sent_ping_id());
  e.in(e.b.ping(2));  // the older one still counts
  EXPECT_EQ(Events({"ctrl_recv PING"}), e.events());
  e.in(e.b.ping(2));  // answered already
  EXPECT_TRUE(e.events().empty());
  EXPECT_TRUE(e.out().empty());
}

// A keepalive may send PINGs faster than they come back: the echo of any of
// the last 8 sent is reported, in whatever order the echoes arrive.
TEST_P(RecvTest, EchoOfEveryOutstandingPingIsReported) {
  Endpoint e(proto(), false);
  std::vector<uint32_t> sent;
  e.rec.on_frame = [&](const std::string &which, int type, quilex_frame *frame) {
    if (which == "send" && type == QUILEX_PING) sent.push_back(frame->ping.unique_id);
  };
  for (int i = 0; i < 9; ++i) ASSERT_EQ(0, quilex_submit_ping(e.s()));
  ASSERT_EQ(9u, e.out().size());
  ASSERT_EQ(9u, sent.size());
  e.events();
  // Newest first; the oldest was pushed out by the ninth.
  for (int i = 8; i >= 0; --i) e.in(e.b.ping(sent[static_cast<size_t>(i)]));
  EXPECT_EQ(Events(8, "ctrl_recv PING"), e.events());
  EXPECT_EQ(0u, SessionPeer(e.s()).last_sent_ping_id());
  EXPECT_TRUE(e.out().empty());
}

// The peer never processed, and never will, the streams this endpoint
// opened above the GOAWAY's last-good-stream-ID: they close at once with
// REFUSED_STREAM, after the GOAWAY is reported, in ascending order.  The
// others (and the peer's own streams) stay open and finish normally.
TEST_P(RecvTest, GoawayRefusesOwnStreamsAboveLastGood) {
  Endpoint e(proto(), false);
  for (int32_t id : {7, 1, 5, 3}) e.open(id, QUILEX_STREAM_OPENED);
  e.open(2, QUILEX_STREAM_OPENED, QUILEX_FLAG_UNIDIRECTIONAL);  // pushed
  e.in(e.b.goaway(3, QUILEX_GOAWAY_INTERNAL_ERROR));
  EXPECT_EQ(Events({"ctrl_recv GOAWAY", "close 5 3", "close 7 3"}), e.events());
  EXPECT_EQ(3, SessionPeer(e.s()).peer_last_good_stream_id());
  EXPECT_EQ(QUILEX_GOAWAY_RECEIVED, SessionPeer(e.s()).goaway_state());
  for (int32_t id : {1, 2, 3}) EXPECT_NE(nullptr, quilex_session_get_stream(e.s(), id)) << id;
  EXPECT_EQ(1, quilex_session_want_read(e.s()));
  // A stream at or below last-good finishes normally.
  e.in(FrameBuilder::data(3, QUILEX_FLAG_FIN, 10));
  EXPECT_EQ(Events({"data_chunk 3 10", "data_recv 3 10 1"}), e.events());
  // A later GOAWAY with a lower last-good refuses the rest of ours.
  e.in(e.b.goaway(0));
  EXPECT_EQ(Events({"ctrl_recv GOAWAY", "close 1 3", "close 3 3"}), e.events());
  EXPECT_EQ(0, SessionPeer(e.s()).peer_last_good_stream_id());
  EXPECT_NE(nullptr, quilex_session_get_stream(e.s(), 2));
  EXPECT_TRUE(e.out().empty());
}

// With every stream refused the application is done with the connection.
TEST_P(RecvTest, GoawayRefusingEveryStreamEndsTheWait) {
  Endpoint e(proto(), false);
  e.open(1, QUILEX_STREAM_OPENING);
  e.in(e.b.goaway(0));
  EXPECT_EQ(Events({"ctrl_recv GOAWAY", "close 1 3"}), e.events());
  EXPECT_EQ(0, quilex_session_want_read(e.s()));
  EXPECT_EQ(0, quilex_session_want_write(e.s()));
}

TEST_P(RecvTest, CredentialIsReported) {
  Endpoint e(proto(), true);
  RawBytes p = {0, 1, 0, 0, 0, 2, 'p', 'p', 0, 0, 0, 3, 'c', 'e', 'r'};
  e.in(e.b.ctrl(QUILEX_CREDENTIAL, 0, p));
  EXPECT_EQ(Events({"ctrl_recv CREDENTIAL"}), e.events());
}

// ---------------------------------------------------------------------------
// DATA admission and end of frame
// ---------------------------------------------------------------------------

TEST_P(RecvTest, DataRules) {
  struct Case {
    const char *name;
    bool server;
    int32_t id;
    int state;  // -1: no stream
    uint8_t shut;
    uint8_t flags;
    Events events;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"no_stream", true, 1, -1, 0, 0, {}, false},
      {"stream_0", true, 0, -1, 0, 0, {}, false},
      {"peer_closing", true, 1, QUILEX_STREAM_CLOSING, 0, 0, {}, false},
      {"own_closing", false, 1, QUILEX_STREAM_CLOSING, 0, 0, {}, false},
      {"closing_and_shut", true, 1, QUILEX_STREAM_CLOSING, QUILEX_SHUT_RD, 0, {}, false},
      {"shut_for_reading", true, 1, QUILEX_STREAM_OPENING, QUILEX_SHUT_RD, 0, {}, true},
      {"own_before_reply", false, 1, QUILEX_STREAM_OPENING, 0, 0, {}, true},
      {"peer_stream", true, 1, QUILEX_STREAM_OPENING, 0, 0,
       {"data_chunk 1 10", "data_recv 1 10 0"}, false},
      {"peer_fin", true, 1, QUILEX_STREAM_OPENING, QUILEX_SHUT_WR, QUILEX_FLAG_FIN,
       {"data_chunk 1 10", "data_recv 1 10 1", "request_recv 1", "close 1 0"}, false},
      {"own_fin", false, 1, QUILEX_STREAM_OPENED, 0, QUILEX_FLAG_FIN,
       {"data_chunk 1 10", "data_recv 1 10 1"}, false},
      {"own_fin_after_our_fin", false, 1, QUILEX_STREAM_OPENED, QUILEX_SHUT_WR, QUILEX_FLAG_FIN,
       {"data_chunk 1 10", "data_recv 1 10 1", "close 1 0"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint e(proto(), c.server);
    if (c.state >= 0) e.open(c.id, c.state)->shut_flags = c.shut;
    e.in(FrameBuilder::data(c.id, c.flags, 10));
    EXPECT_EQ(c.events, e.events());
    EXPECT_EQ(c.fails, (SessionPeer(e.s()).goaway_state() & QUILEX_GOAWAY_CLOSE_ON_SEND) != 0);
    if (!c.fails && c.events.empty()) {
      EXPECT_EQ(0u, quilex_session_get_outbound_queue_size(e.s()));
    }
  }
}

// The application may close a stream while one of its DATA frames is
// only half received (here: it resets the stream and the RST_STREAM is
// written between two receive calls).  The rest of the frame finds the
// stream gone: its bytes are still handed over, but no frame is reported
// and nothing is counted for the closed stream.
TEST_P(RecvTest, StreamClosedWhileItsDataFrameArrives) {
  for (uint8_t flags : {uint8_t{0}, uint8_t{QUILEX_FLAG_FIN}}) {
    SCOPED_TRACE(flags ? "with FIN" : "without FIN");
    Endpoint e(proto(), true);
    e.open(1, QUILEX_STREAM_OPENING);
    const RawBytes data = FrameBuilder::data(1, flags, 100);
    ASSERT_EQ(48, quilex_session_mem_recv(e.s(), data.data(), 48));
    ASSERT_EQ(0, quilex_submit_rst_stream(e.s(), 1, QUILEX_CANCEL));
    ASSERT_EQ(1u, e.out().size());
    EXPECT_EQ(nullptr, quilex_session_get_stream(e.s(), 1));
    ASSERT_EQ(60, quilex_session_mem_recv(e.s(), data.data() + 48, 60));
    EXPECT_EQ(Events({"data_chunk 1 40", "before_send RST_STREAM", "send RST_STREAM", "close 1 5",
                      "data_chunk 1 60"}),
              e.events());
    EXPECT_EQ(0u, quilex_session_get_outbound_queue_size(e.s()));
    EXPECT_EQ(0, SessionPeer(e.s()).goaway_state());
    // The next frame is read as usual.
    e.in(e.b.ping(1));
    EXPECT_EQ(Events({"ctrl_recv PING"}), e.events());
  }
}

// ---------------------------------------------------------------------------
// Out of memory
// ---------------------------------------------------------------------------

// A control frame larger than usual grows the payload buffer for itself
// only: once it is handled the buffer is back to its usual size.
TEST_P(RecvTest, PayloadBufferReturnsToItsUsualSizeAfterALargeFrame) {
  Endpoint e(proto(), true);
  const size_t usual = SessionPeer(e.s()).inbound_payload_size();
  std::vector<std::pair<uint32_t, uint32_t>> entries(600, {QUILEX_SETTINGS_ROUND_TRIP_TIME, 5});
  const RawBytes big = e.b.settings(entries);
  // Byte by byte: the buffer never holds much more than what arrived.
  for (size_t i = 0; i + 1 < big.size(); ++i) {
    ASSERT_EQ(1, quilex_session_mem_recv(e.s(), &big[i], 1));
    ASSERT_LE(SessionPeer(e.s()).inbound_payload_size(), std::max(usual, 2 * (i + 1)));
  }
  ASSERT_EQ(1, quilex_session_mem_recv(e.s(), &big.back(), 1));
  EXPECT_EQ(Events({"ctrl_recv SETTINGS"}), e.events());
  EXPECT_EQ(5u, SessionPeer(e.s()).peer_setting(QUILEX_SETTINGS_ROUND_TRIP_TIME));
  EXPECT_EQ(usual, SessionPeer(e.s()).inbound_payload_size());
  e.in(e.b.ping(1));
  EXPECT_EQ(Events({"ctrl_recv PING"}), e.events());
  EXPECT_EQ(usual, SessionPeer(e.s()).inbound_payload_size());
}

// Every allocation the receive path makes (payload buffer, header block
// chunks, zlib, nv arrays, streams, queued answers) fails in turn: the call
// reports QUILEX_ERR_NO_MEMORY, nothing leaks, and the session can still be
// deleted.
TEST_P(RecvTest, EveryAllocationFailureIsReportedAsNoMemory) {
  if (!alloc_failure_supported()) GTEST_SKIP() << "allocation hooks need the plain allocator";
  FrameBuilder b(wire());
  RawBytes input = client_script(b);
  std::vector<std::pair<uint32_t, uint32_t>> many(600, {QUILEX_SETTINGS_ROUND_TRIP_TIME, 1});
  append(&input, b.settings(many));                                   // payload growth
  append(&input, b.syn_stream(5, 0, 0, 0, {{"x", std::string(9000, 'y')}}));  // chunks
  append(&input, b.syn_stream(5, 0, 0, 0, {{":path", "/"}}));         // RST_STREAM
  append(&input, FrameBuilder::data(5, 0, 40000));                    // WINDOW_UPDATE
  append(&input, b.ping(9));                                          // PING echo
  append(&input, b.ctrl(QUILEX_RST_STREAM, 0, {1}));                  // GOAWAY
  Recorder *rec = nullptr;
  long live_before = 0;
  int runs = 0;
  // Each run starts from a fresh session and must leave nothing behind
  // once that session is deleted.
  auto finish = [&] {
    if (!rec) return;
    delete rec;
    rec = nullptr;
    EXPECT_EQ(live_before, live_allocations()) << "run " << runs;
  };
  // Named, so that their own storage outlives the last comparison.
  const std::function<void()> reset = [&] {
    finish();
    ++runs;
    live_before = live_allocations();
    rec = new Recorder(wire());
    ASSERT_EQ(0, rec->make_server(proto()));
  };
  const std::function<int()> op = [&] {
    const ssize_t n = quilex_session_mem_recv(rec->session, input.data(), input.size());
    return n < 0 ? static_cast<int>(n) : (n == static_cast<ssize_t>(input.size()) ? 0 : -1);
  };
  const std::function<void(int)> check = [&](int rv) {
    EXPECT_EQ(QUILEX_ERR_NO_MEMORY, rv) << "run " << runs;
    finish();
  };
  const size_t failures = sweep_allocation_failures(reset, op, check);
  EXPECT_GT(failures, 10u);
  finish();
}

// A GOAWAY closes this endpoint's streams above its last-good-stream-ID in
// order, from a list made for the purpose: when that list cannot be made
// the receive call says QUILEX_ERR_NO_MEMORY and leaks nothing; when it
// can, the three streams are refused (status 3) in ascending order.
TEST_P(RecvTest, GoawayRefusingStreamsReportsNoMemory) {
  if (!alloc_failure_supported()) GTEST_SKIP() << "allocation hooks need the plain allocator";
  const RawBytes in = FrameBuilder(wire()).goaway(1);
  std::unique_ptr<Endpoint> e;
  long live_before = 0;
  const std::function<void()> reset = [&] {
    e.reset();
    live_before = live_allocations();
    e = std::make_unique<Endpoint>(proto(), false);
    for (int32_t id : {1, 3, 5, 7}) e->open(id, QUILEX_STREAM_OPENED);
  };
  const std::function<int()> op = [&] {
    const ssize_t n = quilex_session_mem_recv(e->s(), in.data(), in.size());
    return n < 0 ? static_cast<int>(n) : 0;
  };
  const std::function<void(int)> check = [&](int rv) {
    EXPECT_EQ(QUILEX_ERR_NO_MEMORY, rv);
    e.reset();
    EXPECT_EQ(live_before, live_allocations());
  };
  EXPECT_GE(sweep_allocation_failures(reset, op, check), 1u);
  EXPECT_EQ(Events({"ctrl_recv GOAWAY", "close 3 3", "close 5 3", "close 7 3"}), e->events());
  EXPECT_NE(nullptr, quilex_session_get_stream(e->s(), 1));
}

TEST(InboundState, NamesEveryState) {
  EXPECT_STREQ("READ_HEAD", quilex_inbound_state_name(QUILEX_INBOUND_READ_HEAD));
  EXPECT_STREQ("READ_PAYLOAD", quilex_inbound_state_name(QUILEX_INBOUND_READ_PAYLOAD));
  EXPECT_STREQ("SKIP_PAYLOAD", quilex_inbound_state_name(QUILEX_INBOUND_SKIP_PAYLOAD));
  EXPECT_STREQ("READ_FIXED_PART", quilex_inbound_state_name(QUILEX_INBOUND_READ_FIXED_PART));
  EXPECT_STREQ("READ_HEADER_BLOCK", quilex_inbound_state_name(QUILEX_INBOUND_READ_HEADER_BLOCK));
  EXPECT_STREQ("UNKNOWN", quilex_inbound_state_name(99));
}

// ---------------------------------------------------------------------------
// quilex_session_recv and its transport callback
// ---------------------------------------------------------------------------

struct Transport {
  std::vector<ssize_t> script;  // results, in order; a positive one reads bytes
  RawBytes bytes;
  size_t pos = 0, calls = 0;
};
Transport g_transport;

ssize_t scripted_recv(quilex_session *, uint8_t *buf, size_t length, int, void *) {
  EXPECT_EQ(16384u, length);
  if (g_transport.calls >= g_transport.script.size()) return QUILEX_ERR_WOULD_BLOCK;
  const ssize_t r = g_transport.script[g_transport.calls++];
  if (r <= 0 || r > static_cast<ssize_t>(length)) return r;
  const size_t n = std::min(static_cast<size_t>(r), g_transport.bytes.size() - g_transport.pos);
  memcpy(buf, g_transport.bytes.data() + g_transport.pos, n);
  g_transport.pos += n;
  return static_cast<ssize_t>(n);
}

TEST_P(RecvTest, RecvReadsUntilTheTransportHasNothing) {
  struct Case {
    std::vector<ssize_t> script;
    int result;
    size_t calls;
  };
  const std::vector<Case> cases = {
      {{3, 5, 4, 0}, 0, 4},
      {{6, QUILEX_ERR_WOULD_BLOCK}, 0, 2},
      {{12, QUILEX_ERR_EOF}, QUILEX_ERR_EOF, 2},
      {{0}, 0, 1},
      {{-1}, QUILEX_ERR_CALLBACK_FAILURE, 1},
      {{QUILEX_ERR_INVALID_ARGUMENT}, QUILEX_ERR_CALLBACK_FAILURE, 1},
      {{16385}, QUILEX_ERR_CALLBACK_FAILURE, 1},
  };
  for (const Case &c : cases) {
    Recorder rec(wire());
    quilex_session_callbacks cb = rec.callbacks();
    cb.recv_callback = scripted_recv;
    ASSERT_EQ(0, quilex_session_server_new(&rec.session, proto(), &cb, &rec));
    FrameBuilder b(wire());
    g_transport = {};
    g_transport.script = c.script;
    g_transport.bytes = b.ping(1);
    EXPECT_EQ(c.result, quilex_session_recv(rec.session));
    EXPECT_EQ(c.calls, g_transport.calls);
    const bool whole = g_transport.pos == 12;
    EXPECT_EQ(whole ? Events({"ctrl_recv PING"}) : Events(), rec.take_events());
  }
}

}  // namespace
}  // namespace quilex_test
