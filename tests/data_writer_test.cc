// SPDX-License-Identifier: MIT
// DATA whose payload the application writes itself (quilex_data_writer),
// through the public API only: a client and a server session wired in
// memory, the server answering with bodies written by its write callback.
// The bytes on the wire must be exactly those a data provider produces for
// the same body, however the frames are split, and the windows, callbacks
// and stream states must come out the same.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <quilex/quilex.h>

namespace {

using Trace = std::vector<std::string>;

const char *kRequest[] = {":method", "GET", ":path", "/", ":version", "HTTP/1.1",
                          ":host", "example.org", ":scheme", "https", nullptr};
const char *kReply[] = {":status", "200", ":version", "HTTP/1.1", nullptr};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return s;
}

// The server's body for a stream, and how its write callback behaves.
struct Body {
  std::string data;
  size_t announced = 0;  // payload bytes the length callback gave out
  size_t written = 0;    // payload bytes the write callback wrote
  // The length callback says DEFERRED while this is set.
  bool defer = false;
  // The write callback takes at most this many bytes per call ...
  size_t write_max = SIZE_MAX;
  // ... and, once, stops after this many bytes of the first frame and then
  // says WOULD_BLOCK (SIZE_MAX: never).
  size_t first_stop = SIZE_MAX;
  size_t frame_pos = 0;  // bytes of the current frame written
  int write_calls = 0;
  // Results forced on the callbacks (0: behave).
  ssize_t length_result = 0;
  ssize_t write_result = 0;
};

struct Pair;

struct End {
  Pair *pair = nullptr;
  quilex_session *session = nullptr;
  std::string out;  // written by this end, not yet delivered
  size_t recv_max = SIZE_MAX;
  Trace trace;
  std::string body;  // client: the response body received
  bool closed = false;
  uint32_t close_status = 0;
};

struct Pair {
  End client, server;
  bool use_writer = true;
  uint8_t fin = QUILEX_FLAG_FIN;
  std::vector<std::unique_ptr<Body>> bodies;
  std::string wire;  // every byte the server wrote, in order
  Body *next_body = nullptr;
};

End *end_of(void *ud) { return static_cast<End *>(ud); }

ssize_t on_send(quilex_session *, const uint8_t *data, size_t len, int, void *ud) {
  End *e = end_of(ud);
  e->out.append(reinterpret_cast<const char *>(data), len);
  if (e == &e->pair->server) e->pair->wire.append(reinterpret_cast<const char *>(data), len);
  return static_cast<ssize_t>(len);
}

ssize_t body_length(quilex_session *, int32_t, size_t length, int *eof,
                    quilex_data_source *source, void *) {
  auto *b = static_cast<Body *>(source->ptr);
  if (b->length_result != 0) return b->length_result;
  if (b->defer) return QUILEX_ERR_DEFERRED;
  size_t n = std::min(length, b->data.size() - b->announced);
  b->announced += n;
  if (b->announced == b->data.size()) *eof = 1;
  return static_cast<ssize_t>(n);
}

ssize_t body_write(quilex_session *, int32_t, const uint8_t *head, size_t head_length,
                   size_t payload_length, quilex_data_source *source, void *ud) {
  auto *b = static_cast<Body *>(source->ptr);
  End *e = end_of(ud);
  ++b->write_calls;
  if (b->write_result != 0) return b->write_result;
  if (head_length > 0 && head == nullptr) return QUILEX_ERR_CALLBACK_FAILURE;
  if (head_length == 0 && head != nullptr) return QUILEX_ERR_CALLBACK_FAILURE;
  size_t room = b->write_max;
  if (b->first_stop != SIZE_MAX) {
    if (b->frame_pos == b->first_stop) {
      b->first_stop = SIZE_MAX;
      return QUILEX_ERR_WOULD_BLOCK;
    }
    room = std::min(room, b->first_stop - b->frame_pos);
  }
  // Head bytes first, then the payload from our own buffer: what writev()
  // of the two would do.
  std::string chunk(reinterpret_cast<const char *>(head), std::min(head_length, room));
  room -= chunk.size();
  if (chunk.size() == head_length) {
    size_t n = std::min(payload_length, room);
    chunk.append(b->data, b->written, n);
    b->written += n;
  }
  b->frame_pos += chunk.size();
  if (chunk.size() == head_length + payload_length) b->frame_pos = 0;
  e->out += chunk;
  e->pair->wire += chunk;
  return static_cast<ssize_t>(chunk.size());
}

ssize_t body_read(quilex_session *, int32_t, uint8_t *buf, size_t length, int *eof,
                  quilex_data_source *source, void *) {
  auto *b = static_cast<Body *>(source->ptr);
  size_t n = std::min(length, b->data.size() - b->announced);
  memcpy(buf, b->data.data() + b->announced, n);
  b->announced += n;
  b->written += n;
  if (b->announced == b->data.size()) *eof = 1;
  return static_cast<ssize_t>(n);
}

void on_request(quilex_session *session, int32_t stream_id, void *ud) {
  Pair *p = end_of(ud)->pair;
  Body *b = p->next_body;
  if (!b) return;
  p->next_body = nullptr;
  ASSERT_EQ(0, quilex_submit_syn_reply(session, 0, stream_id, kReply));
  if (p->use_writer) {
    quilex_data_writer w{};
    w.source.ptr = b;
    w.length_callback = body_length;
    w.write_callback = body_write;
    ASSERT_EQ(0, quilex_submit_data_writer(session, stream_id, p->fin, &w));
  } else {
    quilex_data_provider prd{};
    prd.source.ptr = b;
    prd.read_callback = body_read;
    ASSERT_EQ(0, quilex_submit_data(session, stream_id, p->fin, &prd));
  }
}

void on_chunk(quilex_session *, uint8_t, int32_t, const uint8_t *data, size_t len, void *ud) {
  end_of(ud)->body.append(reinterpret_cast<const char *>(data), len);
}

void on_data_send(quilex_session *, uint8_t flags, int32_t id, int32_t len, void *ud) {
  end_of(ud)->trace.push_back("data_send " + std::to_string(id) + " " + std::to_string(len) +
                              " " + std::to_string(flags));
}

void on_ctrl_send(quilex_session *, int type, quilex_frame *, void *ud) {
  end_of(ud)->trace.push_back("send " + std::to_string(type));
}

void on_close(quilex_session *, int32_t id, uint32_t status, void *ud) {
  End *e = end_of(ud);
  e->closed = true;
  e->close_status = status;
  e->trace.push_back("close " + std::to_string(id) + " " + std::to_string(status));
}

void on_invalid(quilex_session *, int type, quilex_frame *, uint32_t status, void *ud) {
  end_of(ud)->trace.push_back("invalid " + std::to_string(type) + " " + std::to_string(status));
}

class WriterPair {
 public:
  explicit WriterPair(uint16_t proto, bool use_writer = true) {
    p.use_writer = use_writer;
    p.client.pair = &p;
    p.server.pair = &p;
    quilex_session_callbacks cb{};
    cb.send_callback = on_send;
    cb.on_data_chunk_recv_callback = on_chunk;
    cb.on_data_send_callback = on_data_send;
    cb.on_control_send_callback = on_ctrl_send;
    cb.on_stream_close_callback = on_close;
    cb.on_invalid_control_recv_callback = on_invalid;
    cb.on_request_recv_callback = on_request;
    EXPECT_EQ(0, quilex_session_client_new(&p.client.session, proto, &cb, &p.client));
    EXPECT_EQ(0, quilex_session_server_new(&p.server.session, proto, &cb, &p.server));
    // A peer that overran a window would be refused, not let through.
    int slack = 0;
    EXPECT_EQ(0, quilex_session_set_option(p.client.session, QUILEX_OPT_RECV_WINDOW_SLACK,
                                           &slack, sizeof slack));
  }
  ~WriterPair() {
    quilex_session_del(p.client.session);
    quilex_session_del(p.server.session);
  }

  Body &body(std::string data) {
    p.bodies.push_back(std::make_unique<Body>());
    p.bodies.back()->data = std::move(data);
    p.next_body = p.bodies.back().get();
    return *p.bodies.back();
  }

  int request() { return quilex_submit_request(p.client.session, 3, kRequest, nullptr, nullptr); }

  // One round: each side sends, then reads what the other wrote (at most
  // recv_max bytes per call).  Whether anything moved, or a fatal error.
  int round() {
    bool moved = false;
    for (End *e : {&p.client, &p.server}) {
      size_t before = e->out.size();
      int rv = quilex_session_send(e->session);
      if (rv != 0) return rv;
      moved = moved || e->out.size() != before;
    }
    for (End *from : {&p.client, &p.server}) {
      End *to = from == &p.client ? &p.server : &p.client;
      while (!from->out.empty()) {
        size_t n = std::min(from->out.size(), to->recv_max);
        ssize_t r = quilex_session_mem_recv(
            to->session, reinterpret_cast<const uint8_t *>(from->out.data()), n);
        if (r < 0) return static_cast<int>(r);
        from->out.erase(0, n);
        moved = true;
      }
    }
    return moved ? 1 : 0;
  }

  int pump() {
    for (int i = 0; i < 100000; ++i) {
      int rv = round();
      if (rv <= 0) return rv;
    }
    return -1;
  }

  Pair p;
};

// What a data provider sends for the same body and version: the wire bytes
// and the server's trace.
struct Reference {
  std::string wire;
  Trace trace;
};

Reference reference(uint16_t proto, const std::string &data, uint8_t fin = QUILEX_FLAG_FIN) {
  WriterPair ref(proto, false);
  ref.p.fin = fin;
  ref.body(data);
  EXPECT_EQ(0, ref.request());
  EXPECT_EQ(0, ref.pump());
  return {ref.p.wire, ref.p.server.trace};
}

std::string proto_name(const testing::TestParamInfo<uint16_t> &info) {
  switch (info.param) {
    case QUILEX_PROTO_SPDY2: return "spdy2";
    case QUILEX_PROTO_SPDY3: return "spdy3";
    default: return "spdy3_1";
  }
}

class DataWriterTest : public testing::TestWithParam<uint16_t> {};

INSTANTIATE_TEST_SUITE_P(Versions, DataWriterTest,
                         testing::Values(QUILEX_PROTO_SPDY2, QUILEX_PROTO_SPDY3,
                                         QUILEX_PROTO_SPDY3_1),
                         proto_name);

// One small frame cut at every byte: the first write stops after k bytes
// of the frame (inside the head, at its end, inside the payload) and the
// transport blocks; the next send call goes on with the rest.  The client
// reads one byte at a time.
TEST_P(DataWriterTest, FrameCutAtEveryBoundarySendsTheProvidersBytes) {
  const std::string data = pattern(20);
  const Reference ref = reference(GetParam(), data);
  for (size_t k = 1; k < 8 + data.size(); ++k) {
    WriterPair w(GetParam());
    w.p.client.recv_max = 1;
    Body &b = w.body(data);
    b.first_stop = k;
    ASSERT_EQ(0, w.request());
    ASSERT_EQ(0, w.pump()) << k;
    EXPECT_EQ(ref.wire, w.p.wire) << k;
    EXPECT_EQ(ref.trace, w.p.server.trace) << k;
    EXPECT_EQ(data, w.p.client.body) << k;
    EXPECT_TRUE(w.p.client.closed) << k;
    EXPECT_EQ(0u, w.p.client.close_status);
    // The callback was offered the frame again after blocking.
    EXPECT_EQ(3, b.write_calls) << k;
  }
}

// Bodies larger than the windows, written a few bytes per call: every
// payload byte is charged once (the client refuses any overrun and the
// body would stall on a shortfall), and the frames are the provider's.
TEST_P(DataWriterTest, LargeBodiesInSmallWritesKeepTheWindows) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{4097}, size_t{200000}}) {
    for (size_t write_max : {size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{4103},
                             SIZE_MAX}) {
      if (size > 5000 && write_max < 8) continue;  // keep the test short
      const std::string data = pattern(size);
      const Reference ref = reference(GetParam(), data);
      WriterPair w(GetParam());
      Body &b = w.body(data);
      b.write_max = write_max;
      ASSERT_EQ(0, w.request());
      ASSERT_EQ(0, w.pump()) << size << " " << write_max;
      EXPECT_EQ(ref.wire.size(), w.p.wire.size()) << size << " " << write_max;
      EXPECT_TRUE(ref.wire == w.p.wire) << size << " " << write_max;
      EXPECT_EQ(ref.trace, w.p.server.trace) << size << " " << write_max;
      EXPECT_EQ(data.size(), w.p.client.body.size());
      EXPECT_TRUE(data == w.p.client.body);
      EXPECT_EQ(data.size(), b.written);
      EXPECT_TRUE(w.p.client.closed);
      EXPECT_EQ(0u, w.p.client.close_status);
    }
  }
}

// Without FIN the stream stays open for sending: the last frame has flags
// 0, as with a provider.
TEST_P(DataWriterTest, WithoutFinTheStreamStaysOpen) {
  const std::string data = pattern(5000);
  const Reference ref = reference(GetParam(), data, 0);
  WriterPair w(GetParam());
  w.p.fin = 0;
  w.body(data);
  ASSERT_EQ(0, w.request());
  ASSERT_EQ(0, w.pump());
  EXPECT_EQ(ref.wire, w.p.wire);
  EXPECT_EQ(ref.trace, w.p.server.trace);
  EXPECT_EQ(data, w.p.client.body);
  EXPECT_FALSE(w.p.client.closed);
}

// Gathered output: the frames gathered ahead of the application's frame
// go to send_callback first, so the byte stream keeps its order.
TEST_P(DataWriterTest, GatheredFramesGoAheadOfTheApplicationsFrame) {
  const std::string data = pattern(100000);
  const Reference ref = reference(GetParam(), data);
  WriterPair w(GetParam());
  int gather = 65536;
  ASSERT_EQ(0, quilex_session_set_option(w.p.server.session, QUILEX_OPT_SEND_GATHER, &gather,
                                         sizeof gather));
  Body &b = w.body(data);
  b.write_max = 5000;
  ASSERT_EQ(0, w.request());
  ASSERT_EQ(0, w.pump());
  EXPECT_TRUE(ref.wire == w.p.wire);
  EXPECT_EQ(ref.trace, w.p.server.trace);
  EXPECT_TRUE(data == w.p.client.body);
  EXPECT_TRUE(w.p.client.closed);
}

// The length callback's results: DEFERRED parks the body until
// quilex_session_resume_data(); TEMPORAL_CALLBACK_FAILURE resets the
// stream with INTERNAL_ERROR; more than asked for, or another error, is
// fatal, as is a failing write callback.
TEST_P(DataWriterTest, CallbackResultsAreThoseOfAProvider) {
  {
    WriterPair w(GetParam());
    Body &b = w.body(pattern(3000));
    b.defer = true;
    ASSERT_EQ(0, w.request());
    ASSERT_EQ(0, w.pump());
    EXPECT_TRUE(w.p.client.body.empty());
    b.defer = false;
    ASSERT_EQ(0, quilex_session_resume_data(w.p.server.session, 1));
    EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_session_resume_data(w.p.server.session, 1));
    ASSERT_EQ(0, w.pump());
    EXPECT_EQ(b.data, w.p.client.body);
    EXPECT_TRUE(w.p.client.closed);
  }
  {
    WriterPair w(GetParam());
    w.body(pattern(3000)).length_result = QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE;
    ASSERT_EQ(0, w.request());
    ASSERT_EQ(0, w.pump());
    EXPECT_TRUE(w.p.client.closed);
    EXPECT_EQ(static_cast<uint32_t>(QUILEX_INTERNAL_ERROR), w.p.client.close_status);
  }
  for (ssize_t bad : {ssize_t{QUILEX_ERR_CALLBACK_FAILURE}, ssize_t{-1}, ssize_t{1 << 20}}) {
    WriterPair w(GetParam());
    w.body(pattern(3000)).length_result = bad;
    ASSERT_EQ(0, w.request());
    EXPECT_EQ(QUILEX_ERR_CALLBACK_FAILURE, w.pump()) << bad;
  }
  for (ssize_t bad : {ssize_t{QUILEX_ERR_CALLBACK_FAILURE}, ssize_t{-1}, ssize_t{100000}}) {
    WriterPair w(GetParam());
    w.body(pattern(3000)).write_result = bad;
    ASSERT_EQ(0, w.request());
    EXPECT_EQ(QUILEX_ERR_CALLBACK_FAILURE, w.pump()) << bad;
  }
}

TEST(DataWriter, SubmissionChecksItsArguments) {
  quilex_session_callbacks cb{};
  cb.send_callback = on_send;
  quilex_session *s = nullptr;
  ASSERT_EQ(0, quilex_session_server_new(&s, QUILEX_PROTO_SPDY3_1, &cb, nullptr));
  quilex_data_writer w{};
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_submit_data_writer(s, 2, 0, nullptr));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_submit_data_writer(s, 2, 0, &w));
  w.length_callback = body_length;
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_submit_data_writer(s, 2, 0, &w));
  w.length_callback = nullptr;
  w.write_callback = body_write;
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_submit_data_writer(s, 2, 0, &w));
  w.length_callback = body_length;
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, quilex_submit_data_writer(nullptr, 2, 0, &w));
  EXPECT_EQ(0, quilex_submit_data_writer(s, 2, 0, &w));
  EXPECT_EQ(1u, quilex_session_get_outbound_queue_size(s));
  quilex_session_del(s);
}

}  // namespace
