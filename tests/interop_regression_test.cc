// SPDX-License-Identifier: MIT
// What an independent SPDY implementation puts on the wire, fed to a client
// session byte for byte.  The interop matrix (interop/) runs the real peer,
// spdy-transport; these cases pin the frames it showed us, so a change that
// would break that peer fails here first:
//
// - header blocks from a plain zlib deflater primed with the draft's
//   dictionary, with a 2 KiB window (what spdy-transport uses) or zlib's
//   default 32 KiB, stored (its default, level 0) or compressed, two
//   blocks on one stream, a header with NUL-joined values and one of 9000
//   bytes (so the block spans several chunks of the inflate buffer);
// - WINDOW_UPDATE frames on a SPDY/2 session (SPDY/2 has none; the peer
//   sends them anyway) and SETTINGS with FLAG_SETTINGS_PERSIST_VALUE and the
//   SPDY/2 byte order of the identifier.
#include <stdint.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <quilex/quilex.h>

#include "quilex_zlib.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Recorder {
  std::vector<Headers> replies;   // header arrays of the SYN_REPLYs received
  std::vector<int> parse_errors;  // on_control_parse_error_callback codes
  std::vector<uint32_t> invalid;  // on_invalid_control_recv_callback statuses
  std::vector<quilex_settings_entry> settings;
  std::vector<std::string> data;  // DATA payload per chunk callback
};

Recorder *rec(void *user_data) { return static_cast<Recorder *>(user_data); }

ssize_t discard_send(quilex_session *, const uint8_t *, size_t length, int, void *) {
  return static_cast<ssize_t>(length);
}

void on_recv(quilex_session *, int type, quilex_frame *frame, void *user_data) {
  if (type == QUILEX_SYN_REPLY) {
    Headers h;
    for (char **p = frame->syn_reply.nv; p[0] != nullptr; p += 2) h.emplace_back(p[0], p[1]);
    rec(user_data)->replies.push_back(std::move(h));
  } else if (type == QUILEX_SETTINGS) {
    for (size_t i = 0; i < frame->settings.niv; ++i) {
      rec(user_data)->settings.push_back(frame->settings.iv[i]);
    }
  }
}

void on_parse_error(quilex_session *, int, const uint8_t *, size_t, const uint8_t *, size_t,
                    int error_code, void *user_data) {
  rec(user_data)->parse_errors.push_back(error_code);
}

void on_invalid(quilex_session *, int, quilex_frame *, uint32_t status, void *user_data) {
  rec(user_data)->invalid.push_back(status);
}

void on_chunk(quilex_session *, uint8_t, int32_t, const uint8_t *data, size_t len,
              void *user_data) {
  rec(user_data)->data.emplace_back(reinterpret_cast<const char *>(data), len);
}

// A client session of `proto` with two GET requests sent (streams 1 and 3).
struct Client {
  Recorder r;
  quilex_session *session = nullptr;

  explicit Client(uint16_t proto) {
    quilex_session_callbacks cb;
    memset(&cb, 0, sizeof(cb));
    cb.send_callback = discard_send;
    cb.on_control_recv_callback = on_recv;
    cb.on_control_parse_error_callback = on_parse_error;
    cb.on_invalid_control_recv_callback = on_invalid;
    cb.on_data_chunk_recv_callback = on_chunk;
    EXPECT_EQ(0, quilex_session_client_new(&session, proto, &cb, &r));
    const char *nv[] = {":method", "GET", ":path", "/", ":version", "HTTP/1.1",
                        ":host", "127.0.0.1:1", ":scheme", "http", nullptr};
    EXPECT_EQ(0, quilex_submit_request(session, 0, nv, nullptr, nullptr));
    EXPECT_EQ(0, quilex_submit_request(session, 0, nv, nullptr, nullptr));
    EXPECT_EQ(0, quilex_session_send(session));
  }
  ~Client() { quilex_session_del(session); }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // Feeds the bytes whole or one byte per call.
  void feed(const std::vector<uint8_t> &wire, bool bytewise) {
    if (!bytewise) {
      ASSERT_EQ(static_cast<ssize_t>(wire.size()),
                quilex_session_mem_recv(session, wire.data(), wire.size()));
      return;
    }
    for (uint8_t b : wire) ASSERT_EQ(1, quilex_session_mem_recv(session, &b, 1));
  }
};

void put16(std::vector<uint8_t> &v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
void put32(std::vector<uint8_t> &v, uint32_t x) {
  put16(v, x >> 16);
  put16(v, x & 0xffff);
}

void control_head(std::vector<uint8_t> &v, uint16_t framing, uint16_t type, uint8_t flags,
                  uint32_t length) {
  put16(v, 0x8000u | framing);
  put16(v, type);
  v.push_back(flags);
  v.push_back(static_cast<uint8_t>(length >> 16));
  put16(v, length & 0xffff);
}

// The uncompressed name/value block: 16-bit counts and lengths on SPDY/2,
// 32-bit on SPDY/3.
std::vector<uint8_t> nv_block(uint16_t framing, const Headers &h) {
  std::vector<uint8_t> v;
  auto len = [&](size_t n) {
    if (framing == 2) put16(v, static_cast<uint32_t>(n));
    else put32(v, static_cast<uint32_t>(n));
  };
  len(h.size());
  for (const auto &[name, value] : h) {
    len(name.size());
    v.insert(v.end(), name.begin(), name.end());
    len(value.size());
    v.insert(v.end(), value.begin(), value.end());
  }
  return v;
}

// A deflater that is not ours: zlib itself, primed with the dictionary of
// the version, each block ended with a sync flush as SPDY requires.
class ForeignDeflater {
 public:
  ForeignDeflater(uint16_t framing, int level, int window_bits) {
    memset(&z_, 0, sizeof(z_));
    EXPECT_EQ(Z_OK, deflateInit2(&z_, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY));
    size_t dict_len = 0;
    const uint8_t *dict = quilex_zlib_dictionary(framing, &dict_len);
    EXPECT_NE(nullptr, dict);
    EXPECT_EQ(Z_OK, deflateSetDictionary(&z_, dict, static_cast<uInt>(dict_len)));
  }
  ~ForeignDeflater() { deflateEnd(&z_); }
  ForeignDeflater(const ForeignDeflater &) = delete;
  ForeignDeflater &operator=(const ForeignDeflater &) = delete;

  std::vector<uint8_t> block(std::vector<uint8_t> in) {
    std::vector<uint8_t> out(deflateBound(&z_, in.size()) + 64);
    z_.next_in = in.data();
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(Z_OK, deflate(&z_, Z_SYNC_FLUSH));
    EXPECT_EQ(0u, z_.avail_in);
    // A copy of the produced part rather than resize(): resize's growth path
    // trips a false -Wstringop-overflow in g++ 12 with the sanitizers at -O2.
    const size_t produced = out.size() - z_.avail_out;
    return std::vector<uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced));
  }

 private:
  z_stream z_;
};

std::string proto_name(uint16_t proto) {
  return proto == QUILEX_PROTO_SPDY2 ? "spdy2" : proto == QUILEX_PROTO_SPDY3 ? "spdy3" : "spdy3_1";
}

struct BlockCase {
  uint16_t proto;
  int level;        // 0: stored blocks, spdy-transport's default
  int window_bits;  // 11: spdy-transport's window
  bool bytewise;
};

class ForeignHeaderBlocks : public testing::TestWithParam<BlockCase> {};

// Two SYN_REPLYs whose header blocks continue one foreign zlib stream: the
// second refers back into the first when compressed.  Both decode, with the
// NUL-joined value and the 9000-byte value intact, and nothing is refused.
TEST_P(ForeignHeaderBlocks, SynRepliesFromZlibDecode) {
  const BlockCase c = GetParam();
  const uint16_t framing = c.proto == QUILEX_PROTO_SPDY2 ? 2 : 3;
  const std::string status = framing == 2 ? "status" : ":status";
  const std::string version = framing == 2 ? "version" : ":version";
  const std::string multi("alpha\0beta\0gamma", 16);
  const std::string big(9000, 'b');
  // Names sorted, as the drafts ask of senders.
  const Headers first = {{status, "200 OK"}, {version, "HTTP/1.1"}, {"x-big", big},
                         {"x-multi", multi}};
  const Headers second = {{status, "404 Not Found"}, {version, "HTTP/1.1"},
                          {"x-multi", multi}};

  Client client(c.proto);
  ForeignDeflater deflater(framing, c.level, c.window_bits);
  std::vector<uint8_t> wire;
  int32_t id = 1;
  for (const Headers *h : {&first, &second}) {
    std::vector<uint8_t> block = deflater.block(nv_block(framing, *h));
    const uint32_t fixed = framing == 2 ? 6 : 4;  // SPDY/2 keeps 2 unused bytes
    control_head(wire, framing, QUILEX_SYN_REPLY, 0, fixed + static_cast<uint32_t>(block.size()));
    put32(wire, static_cast<uint32_t>(id));
    if (framing == 2) put16(wire, 0);
    wire.insert(wire.end(), block.begin(), block.end());
    id += 2;
  }
  client.feed(wire, c.bytewise);

  EXPECT_TRUE(client.r.parse_errors.empty());
  EXPECT_TRUE(client.r.invalid.empty());
  ASSERT_EQ(2u, client.r.replies.size());
  // The library hands out SPDY/3 names on every version, sorted by name,
  // and one pair per value of a NUL-joined header (in no promised order).
  const Headers want_first = {{":status", "200 OK"}, {":version", "HTTP/1.1"}, {"x-big", big},
                              {"x-multi", "alpha"}, {"x-multi", "beta"}, {"x-multi", "gamma"}};
  const Headers want_second = {{":status", "404 Not Found"}, {":version", "HTTP/1.1"},
                               {"x-multi", "alpha"}, {"x-multi", "beta"}, {"x-multi", "gamma"}};
  auto sorted = [](Headers h) {
    std::sort(h.begin(), h.end());
    return h;
  };
  EXPECT_EQ(want_first, sorted(client.r.replies[0]));
  EXPECT_EQ(want_second, sorted(client.r.replies[1]));
  EXPECT_EQ(":status", client.r.replies[0].front().first);
}

std::vector<BlockCase> block_cases() {
  std::vector<BlockCase> out;
  for (uint16_t proto : {QUILEX_PROTO_SPDY2, QUILEX_PROTO_SPDY3, QUILEX_PROTO_SPDY3_1}) {
    for (int level : {0, 6}) {
      for (int bits : {11, 15}) {
        for (bool bytewise : {false, true}) out.push_back({proto, level, bits, bytewise});
      }
    }
  }
  return out;
}

std::string block_case_name(const testing::TestParamInfo<BlockCase> &param) {
  const BlockCase &c = param.param;
  return proto_name(c.proto) + (c.level == 0 ? "_stored" : "_deflated") + "_window" +
         std::to_string(c.window_bits) + (c.bytewise ? "_bytewise" : "_whole");
}

INSTANTIATE_TEST_SUITE_P(Peers, ForeignHeaderBlocks, testing::ValuesIn(block_cases()),
                         block_case_name);

// spdy-transport sends WINDOW_UPDATE on SPDY/2 too, where the frame type
// does not exist and the library has no flow control: the session ignores
// it (no parse error, no GOAWAY) and goes on with the next frame.  Its
// SETTINGS come with FLAG_SETTINGS_PERSIST_VALUE and, on SPDY/2, the
// identifier least significant byte first.
TEST(ForeignControlFrames, Spdy2WindowUpdateIgnoredAndSettingsRead) {
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "bytewise" : "whole");
    Client client(QUILEX_PROTO_SPDY2);
    // SETTINGS: one entry, INITIAL_WINDOW_SIZE (7) = 1048576, PERSIST_VALUE.
    std::vector<uint8_t> wire;
    control_head(wire, 2, QUILEX_SETTINGS, 0, 12);
    put32(wire, 1);
    const uint8_t entry[] = {0x07, 0x00, 0x00, 0x01};
    wire.insert(wire.end(), entry, entry + 4);
    put32(wire, 1048576);
    // WINDOW_UPDATE for stream 1, delta 65536, with a SPDY/2 header.
    control_head(wire, 2, QUILEX_WINDOW_UPDATE, 0, 8);
    put32(wire, 1);
    put32(wire, 65536);
    // Then a SYN_REPLY with FIN for stream 1 and a DATA frame for stream 3.
    ForeignDeflater deflater(2, 0, 11);
    std::vector<uint8_t> block =
        deflater.block(nv_block(2, {{"status", "200 OK"}, {"version", "HTTP/1.1"}}));
    control_head(wire, 2, QUILEX_SYN_REPLY, QUILEX_FLAG_FIN, 6 + static_cast<uint32_t>(block.size()));
    put32(wire, 1);
    put16(wire, 0);
    wire.insert(wire.end(), block.begin(), block.end());
    block = deflater.block(nv_block(2, {{"status", "200 OK"}, {"version", "HTTP/1.1"}}));
    control_head(wire, 2, QUILEX_SYN_REPLY, 0, 6 + static_cast<uint32_t>(block.size()));
    put32(wire, 3);
    put16(wire, 0);
    wire.insert(wire.end(), block.begin(), block.end());
    put32(wire, 3);
    wire.push_back(QUILEX_FLAG_FIN);
    wire.push_back(0);
    put16(wire, 2);
    wire.push_back('o');
    wire.push_back('k');
    client.feed(wire, bytewise);

    EXPECT_TRUE(client.r.parse_errors.empty());
    EXPECT_TRUE(client.r.invalid.empty());
    ASSERT_EQ(1u, client.r.settings.size());
    EXPECT_EQ(QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, client.r.settings[0].settings_id);
    EXPECT_EQ(QUILEX_FLAG_SETTINGS_PERSIST_VALUE, client.r.settings[0].flags);
    EXPECT_EQ(1048576u, client.r.settings[0].value);
    EXPECT_EQ(2u, client.r.replies.size());
    std::string body;
    for (const std::string &d : client.r.data) body += d;
    EXPECT_EQ("ok", body);
    // Nothing to answer: no GOAWAY or RST_STREAM waits to be sent.
    EXPECT_EQ(0u, quilex_session_get_outbound_queue_size(client.session));
  }
}

}  // namespace
