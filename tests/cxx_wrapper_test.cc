// SPDX-License-Identifier: MIT
// The header-only C++ wrapper: RAII owners, handler callbacks, header
// arrays from string_view pairs, data providers from callables.
#include <quilex/quilex.hpp>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Compresses the whole string in one deflate call. The output buffer must therefore hold the
// complete stream, or Z_FINISH would not return Z_STREAM_END.
Bytes gzip(const std::string &plain) {
  // Value-initialised so that zalloc, zfree and opaque are null, which tells zlib to use its own
  // allocator. In windowBits below, 15 is the largest window and the added 16 asks for a gzip
  // header and trailer instead of the zlib ones.
  z_stream zs{};
  EXPECT_EQ(Z_OK, deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16,
                               8, Z_DEFAULT_STRATEGY));
  // deflateBound has to follow deflateInit2, because the bound depends on the chosen parameters
  // and wrapper. The vector starts at that upper limit and is cut to total_out afterwards.
  Bytes out(deflateBound(&zs, plain.size()) + 32);
  // next_in lacks const in zlib's default build. deflate reads the input without writing to it, so
  // the cast leaves plain unchanged.
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(Z_STREAM_END, deflate(&zs, Z_FINISH));
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(CxxErrors, MessagesAndFatalDivide) {
  EXPECT_STREQ("Out of memory", quilex::error_message(QUILEX_ERR_NO_MEMORY));
  // These two run at compile time, so is_fatal has to stay constexpr or the test stops building.
  static_assert(quilex::is_fatal(QUILEX_ERR_CALLBACK_FAILURE));
  static_assert(!quilex::is_fatal(QUILEX_ERR_INVALID_ARGUMENT));
}

TEST(CxxGzip, DecodesInPiecesThroughSpans) {
  std::string body;
  for (int i = 0; i < 500; ++i) body += "chunk " + std::to_string(i) + "\n";
  const Bytes gz = gzip(body);
  // A default-constructed decoder holds no C object and converts to false. init() creates the
  // object, and its result has to be checked before inflate is used.
  quilex::GzipDecoder decoder;
  EXPECT_FALSE(decoder);
  ASSERT_EQ(0, decoder.init());
  ASSERT_TRUE(decoder);

  std::string plain;
  uint8_t out[100];
  std::span<const uint8_t> in(gz);
  int rv = 0;
  // The body is 4890 bytes (10 lines of 8, 90 of 9 and 400 of 10), so a 100-byte buffer needs at
  // least 49 calls. The guard only stops a decoder that makes no progress from hanging the test.
  for (int guard = 0; guard < 100000; ++guard) {
    // At most 13 bytes are offered per call, so the gzip header and the compressed blocks arrive
    // split at arbitrary places. min() keeps first() within the span when fewer remain.
    auto r = decoder.inflate(out, in.first(std::min<size_t>(in.size(), 13)));
    rv = r.rv;
    // Both counts are checked before they are used: written sizes the append, and a consumed
    // beyond in.size() would make subspan undefined.
    ASSERT_LE(r.written, sizeof(out));
    ASSERT_LE(r.consumed, in.size());
    plain.append(reinterpret_cast<char *>(out), r.written);
    in = in.subspan(r.consumed);
    // Empty input is not enough to stop, since the decoder can still hold output that did not fit
    // into the 100 bytes.
    if (rv != 0 || (in.empty() && r.written == 0)) break;
  }
  EXPECT_EQ(0, rv);
  EXPECT_EQ(body, plain);
  EXPECT_TRUE(decoder.finished());
  // Past the end: the C decoder's answer, unchanged.
  EXPECT_EQ(QUILEX_ERR_GZIP, decoder.inflate(out, {}).rv);
}

TEST(CxxGzip, MoveTransfersOwnership) {
  quilex::GzipDecoder a;
  ASSERT_EQ(0, a.init());
  // Kept only to compare addresses. Ownership stays with whichever wrapper holds the pointer.
  quilex_gzip *raw = a.get();
  quilex::GzipDecoder b(std::move(a));
  EXPECT_EQ(raw, b.get());
  EXPECT_EQ(nullptr, a.get());
  quilex::GzipDecoder c;
  ASSERT_EQ(0, c.init());
  c = std::move(b);  // c's own decoder is deleted, b's taken over
  EXPECT_EQ(raw, c.get());
  ASSERT_EQ(0, c.init());  // re-init replaces (and frees) the held one
  EXPECT_TRUE(c);
}

// Walks a C header array up to its null pointer and copies the strings, so the result does not
// depend on the array's lifetime. nv itself must not be null. An empty string is an ordinary entry
// and does not end the walk.
std::vector<std::string> flatten(const char **nv) {
  std::vector<std::string> out;
  for (; *nv != nullptr; ++nv) out.emplace_back(*nv);
  return out;
}

TEST(CxxHeaders, StringViewPairsBecomeTheCArray) {
  const std::string host = "example.org:443";
  const quilex::Header headers[] = {
      {":method", "GET"}, {":path", "/index.html"}, {":host", host},
      {"x-empty", ""}};
  // Four pairs become eight strings followed by a null pointer. The empty value of x-empty keeps
  // its place; dropping it would shift names and values against each other.
  quilex::detail::NvArray nv;
  ASSERT_EQ(0, nv.build(headers));
  EXPECT_EQ((std::vector<std::string>{":method", "GET", ":path", "/index.html",
                                      ":host", "example.org:443", "x-empty",
                                      ""}),
            flatten(nv.get()));

  quilex::detail::NvArray empty;
  ASSERT_EQ(0, empty.build({}));
  // No headers still gives a real array whose first entry is the terminator, so C code can walk
  // the result without a special case.
  EXPECT_EQ(nullptr, empty.get()[0]);
}

TEST(CxxHeaders, ViewsAreNotReadPastTheirEnd) {
  // string_views into a larger string: only the viewed bytes are copied.
  const std::string backing = "namevalueTRAILING";
  // name covers bytes 0 to 3 and value bytes 4 to 8 of backing, with no NUL after either. Passing
  // data() straight to C would read "namevalueTRAILING" for the name, so build has to copy and
  // terminate.
  std::string_view name(backing.data(), 4), value(backing.data() + 4, 5);
  const quilex::Header headers[] = {{name, value}};
  quilex::detail::NvArray nv;
  ASSERT_EQ(0, nv.build(headers));
  EXPECT_EQ((std::vector<std::string>{"name", "value"}), flatten(nv.get()));
}

TEST(CxxHeaders, LargeSetsUseOneHeapBlock) {
  std::vector<std::string> names, values;
  std::vector<quilex::Header> headers;
  // The text comes to 1090 bytes of names and 4000 of values, or 5290 with the 200 terminators,
  // far more than the small sets above.
  for (int i = 0; i < 100; ++i) {
    names.push_back("x-header-" + std::to_string(i));
    values.push_back(std::string(40, static_cast<char>('a' + i % 26)));
  }
  // A second loop, because the headers are views into the strings. Growing names or values moves
  // the string objects, and a short string such as "x-header-0" may keep its characters inside the
  // object, so views taken earlier could dangle.
  for (int i = 0; i < 100; ++i) headers.push_back({names[i], values[i]});
  quilex::detail::NvArray nv;
  ASSERT_EQ(0, nv.build(headers));
  std::vector<std::string> flat = flatten(nv.get());
  ASSERT_EQ(200u, flat.size());
  for (int i = 0; i < 100; ++i) {
    // Header i sits at 2i and 2i + 1: header 27 is flat[54] and flat[55], its value being forty
    // times 'b' (27 % 26 = 1).
    EXPECT_EQ(names[i], flat[2 * i]);
    EXPECT_EQ(values[i], flat[2 * i + 1]);
  }
}

TEST(CxxHeaders, EmbeddedNulIsRefusedNotCut) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL, giving lengths 5 and 3. Built from a plain const
  // char * the strings would stop at "x-a" and "v", and there would be nothing to refuse.
  const std::string bad_name = "x-a\0b"s;
  const std::string bad_value = "v\0w"s;
  const quilex::Header h1[] = {{bad_name, "v"}};
  const quilex::Header h2[] = {{"x-a", bad_value}};
  quilex::detail::NvArray nv;
  // A C string ends at its first NUL, so copying this name would turn it into a different header,
  // "x-a". Names and values are tested apart, so a check on just one of them fails here.
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, nv.build(h1));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, nv.build(h2));
}

TEST(CxxHeaders, HeaderViewIteratesLibraryArrays) {
  // Writable arrays, because the view is given the char ** form and string literals do not convert
  // to char * in C++.
  char n1[] = ":status", v1[] = "200 OK", n2[] = "server", v2[] = "quilex";
  char *nv[] = {n1, v1, n2, v2, nullptr};
  std::vector<std::pair<std::string, std::string>> seen;
  for (auto [name, value] : quilex::HeaderView(nv)) {
    seen.emplace_back(name, value);
  }
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                {":status", "200 OK"}, {"server", "quilex"}}),
            seen);
  // A null array and an array holding just the terminator both count as empty.
  EXPECT_TRUE(quilex::HeaderView(nullptr).empty());
  char *none[] = {nullptr};
  EXPECT_TRUE(quilex::HeaderView(none).empty());
  // Equal iterators mean that a range-for over an empty view runs no iteration.
  EXPECT_EQ(quilex::HeaderView(none).begin(), quilex::HeaderView(none).end());
}

// A handler implementing a few callbacks: only their slots are set.
struct PartialHandler {
  std::string sent;
  int32_t closed_stream = 0;
  uint32_t close_status = 0;
  Bytes chunk;
  ssize_t on_send(quilex::SessionRef, std::span<const uint8_t> data) {
    sent.append(data.begin(), data.end());
    // The return value is the number of bytes taken, as in the C callback. Returning the full size
    // reports a complete write.
    return static_cast<ssize_t>(data.size());
  }
  void on_stream_close(quilex::SessionRef, int32_t stream_id,
                       uint32_t status) {
    closed_stream = stream_id;
    close_status = status;
  }
  void on_data_chunk_recv(quilex::SessionRef, uint8_t, int32_t,
                          std::span<const uint8_t> data) {
    // assign replaces the earlier content, so chunk holds the latest delivery, unlike sent, which
    // accumulates.
    chunk.assign(data.begin(), data.end());
  }
};

TEST(CxxCallbacks, OnlyImplementedSlotsAreSet) {
  // The table is built from the type alone, without an object. Which slots are filled depends on
  // the members PartialHandler has: three are set, and the other fourteen must be null so that the
  // library sees them as not provided.
  quilex_session_callbacks cb = quilex::detail::make_callbacks<PartialHandler>();
  EXPECT_NE(nullptr, cb.send_callback);
  EXPECT_NE(nullptr, cb.on_stream_close_callback);
  EXPECT_NE(nullptr, cb.on_data_chunk_recv_callback);
  EXPECT_EQ(nullptr, cb.recv_callback);
  EXPECT_EQ(nullptr, cb.on_control_recv_callback);
  EXPECT_EQ(nullptr, cb.on_invalid_control_recv_callback);
  EXPECT_EQ(nullptr, cb.on_data_recv_callback);
  EXPECT_EQ(nullptr, cb.before_control_send_callback);
  EXPECT_EQ(nullptr, cb.on_control_send_callback);
  EXPECT_EQ(nullptr, cb.on_control_not_send_callback);
  EXPECT_EQ(nullptr, cb.on_data_send_callback);
  EXPECT_EQ(nullptr, cb.on_request_recv_callback);
  EXPECT_EQ(nullptr, cb.get_credential_proof_callback);
  EXPECT_EQ(nullptr, cb.get_credential_cert_count_callback);
  EXPECT_EQ(nullptr, cb.get_credential_cert_callback);
  EXPECT_EQ(nullptr, cb.on_control_parse_error_callback);
  EXPECT_EQ(nullptr, cb.on_unknown_control_recv_callback);

  // The slots deliver the C arguments to the handler in user_data.
  PartialHandler h;
  const uint8_t wire[] = {'a', 'b', 'c'};
  // The slots are called directly, without a session. That works because these handlers ignore
  // their SessionRef. The result 3 is on_send's own return value, passed back through the slot.
  EXPECT_EQ(3, cb.send_callback(nullptr, wire, 3, 0, &h));
  EXPECT_EQ("abc", h.sent);
  cb.on_stream_close_callback(nullptr, 5, QUILEX_CANCEL, &h);
  EXPECT_EQ(5, h.closed_stream);
  EXPECT_EQ(uint32_t{QUILEX_CANCEL}, h.close_status);
  // Pointer wire + 1 with length 2 must arrive as a span over 'b' and 'c'. A slot that ignored
  // either argument would give a different chunk.
  cb.on_data_chunk_recv_callback(nullptr, 0, 1, wire + 1, 2, &h);
  EXPECT_EQ((Bytes{'b', 'c'}), h.chunk);
}

// Every callback, recorded by name.
struct FullHandler {
  // Each member adds a distinct text, most with some of its arguments, so two swapped slots or a
  // mixed-up argument show as a difference in the final comparison.
  std::vector<std::string> calls;
  ssize_t on_send(quilex::SessionRef, std::span<const uint8_t> d) {
    calls.push_back("send");
    return static_cast<ssize_t>(d.size());
  }
  ssize_t on_recv(quilex::SessionRef, std::span<uint8_t> buf) {
    calls.push_back("recv");
    // A negative library code may be returned in place of a byte count. The test passes 8 bytes,
    // so the next lines run: one byte stored, 1 returned.
    if (buf.empty()) return QUILEX_ERR_WOULD_BLOCK;
    buf[0] = 'z';
    return 1;
  }
  void on_control_recv(quilex::SessionRef, int type, quilex_frame &f) {
    calls.push_back("control_recv " + std::to_string(type) + " " +
                    std::to_string(f.ping.unique_id));
  }
  void on_invalid_control_recv(quilex::SessionRef, int, quilex_frame &,
                               uint32_t status) {
    calls.push_back("invalid " + std::to_string(status));
  }
  void on_data_chunk_recv(quilex::SessionRef, uint8_t, int32_t,
                          std::span<const uint8_t> d) {
    calls.push_back("chunk " + std::to_string(d.size()));
  }
  void on_data_recv(quilex::SessionRef, uint8_t flags, int32_t id,
                    int32_t len) {
    // flags is a uint8_t, which to_string takes as an int, so it is printed as a number and not as
    // a character.
    calls.push_back("data " + std::to_string(flags) + " " +
                    std::to_string(id) + " " + std::to_string(len));
  }
  void before_control_send(quilex::SessionRef, int, quilex_frame &) {
    calls.push_back("before");
  }
  void on_control_send(quilex::SessionRef, int, quilex_frame &) {
    calls.push_back("sent");
  }
  void on_control_not_send(quilex::SessionRef, int, quilex_frame &, int e) {
    calls.push_back("not_sent " + std::to_string(e));
  }
  void on_data_send(quilex::SessionRef, uint8_t, int32_t, int32_t len) {
    calls.push_back("data_sent " + std::to_string(len));
  }
  void on_stream_close(quilex::SessionRef, int32_t id, uint32_t) {
    calls.push_back("close " + std::to_string(id));
  }
  void on_request_recv(quilex::SessionRef, int32_t id) {
    calls.push_back("request " + std::to_string(id));
  }
  ssize_t get_credential_proof(quilex::SessionRef, const quilex_origin &o,
                               std::span<uint8_t> proof) {
    // The span's size is recorded to show what the slot makes of a null buffer with length 0: the
    // expected text ends in 0.
    calls.push_back(std::string("proof ") + o.host + " " +
                    std::to_string(proof.size()));
    return 4;
  }
  ssize_t get_credential_cert_count(quilex::SessionRef, const quilex_origin &) {
    calls.push_back("count");
    return 2;
  }
  ssize_t get_credential_cert(quilex::SessionRef, const quilex_origin &,
                              size_t index, std::span<uint8_t> cert) {
    calls.push_back("cert " + std::to_string(index) + " " +
                    std::to_string(cert.size()));
    return 3;
  }
  void on_control_parse_error(quilex::SessionRef, int type,
                              std::span<const uint8_t> head,
                              std::span<const uint8_t> payload, int e) {
    calls.push_back("parse_error " + std::to_string(type) + " " +
                    std::to_string(head.size()) + " " +
                    std::to_string(payload.size()) + " " + std::to_string(e));
  }
  void on_unknown_control_recv(quilex::SessionRef,
                               std::span<const uint8_t> head,
                               std::span<const uint8_t> payload) {
    calls.push_back("unknown " + std::to_string(head.size()) + " " +
                    std::to_string(payload.size()));
  }
};

TEST(CxxCallbacks, EverySlotReachesItsMember) {
  quilex_session_callbacks cb = quilex::detail::make_callbacks<FullHandler>();
  FullHandler h;
  void *ud = &h;
  uint8_t buf[8] = {};
  quilex_frame frame{};
  // A recognisable id, read back by on_control_recv. It shows that the frame pointer given to the
  // slot reaches the member as a reference to the same frame: type 6 and id 7 give "control_recv 6
  // 7".
  frame.ping.unique_id = 7;
  quilex_origin origin{};
  // Fills in the host, which get_credential_proof reads and the expected "proof example.org 0"
  // contains.
  ASSERT_EQ(0, quilex_origin_set(&origin, "https", "example.org", 443));

  EXPECT_EQ(8, cb.send_callback(nullptr, buf, 8, 0, ud));
  EXPECT_EQ(1, cb.recv_callback(nullptr, buf, 8, 0, ud));
  // The span passed to on_recv covers the caller's buffer itself, so the byte stored by the
  // handler is visible here. A slot passing a temporary copy would leave 0.
  EXPECT_EQ('z', buf[0]);
  cb.on_control_recv_callback(nullptr, QUILEX_PING, &frame, ud);
  cb.on_invalid_control_recv_callback(nullptr, QUILEX_SYN_REPLY, &frame,
                                      QUILEX_PROTOCOL_ERROR, ud);
  cb.on_data_chunk_recv_callback(nullptr, 0, 1, buf, 5, ud);
  cb.on_data_recv_callback(nullptr, QUILEX_FLAG_FIN, 1, 5, ud);
  cb.before_control_send_callback(nullptr, QUILEX_PING, &frame, ud);
  cb.on_control_send_callback(nullptr, QUILEX_PING, &frame, ud);
  cb.on_control_not_send_callback(nullptr, QUILEX_SYN_STREAM, &frame,
                                  QUILEX_ERR_STREAM_CLOSED, ud);
  cb.on_data_send_callback(nullptr, 0, 1, 4096, ud);
  cb.on_stream_close_callback(nullptr, 3, 0, ud);
  cb.on_request_recv_callback(nullptr, 3, ud);
  // The credential callbacks' length-query call: a null buffer arrives as an
  // empty span.
  EXPECT_EQ(4, cb.get_credential_proof_callback(nullptr, &origin, nullptr, 0,
                                                ud));
  EXPECT_EQ(2, cb.get_credential_cert_count_callback(nullptr, &origin, ud));
  // buf has 8 bytes but the length given is 3, and the record "cert 1 3" shows that the span
  // follows the length argument.
  EXPECT_EQ(3, cb.get_credential_cert_callback(nullptr, &origin, 1, buf, 3,
                                               ud));
  // Head and payload are two separate pointer and length pairs. Sizes 8 and 0 here, and 8 and 2 in
  // the next call, would reveal them being exchanged.
  cb.on_control_parse_error_callback(nullptr, QUILEX_SETTINGS, buf, 8, nullptr,
                                     0, QUILEX_ERR_INVALID_FRAME, ud);
  cb.on_unknown_control_recv_callback(nullptr, buf, 8, buf, 2, ud);

  // The records are compared as one ordered list, so a slot that calls its member twice or not at
  // all also fails. A new callback needs a member, a call above and an entry at the same position
  // here.
  EXPECT_EQ((std::vector<std::string>{
                "send", "recv", "control_recv 6 7", "invalid 1", "chunk 5",
                "data 1 1 5", "before", "sent", "not_sent -510",
                "data_sent 4096", "close 3", "request 3",
                "proof example.org 0", "count", "cert 1 3",
                "parse_error 4 8 0 -506", "unknown 8 2"}),
            h.calls);
}

TEST(CxxDataProvider, AnyCallableFeedsTheReadCallback) {
  std::string body = "hello, world";
  size_t pos = 0;
  auto read = [&](quilex::SessionRef, int32_t stream_id,
                  std::span<uint8_t> buf, bool &eof) -> ssize_t {
    EXPECT_EQ(9, stream_id);
    // With 12 bytes of body and a 5-byte buffer the reads return 5, 5 and 2.
    size_t n = std::min(buf.size(), body.size() - pos);
    std::memcpy(buf.data(), body.data() + pos, n);
    pos += n;
    // eof is set by the read that delivers the last byte, so no further empty read is needed. The
    // lambda sees a bool while the C side has an int, and the wrapper carries the value across.
    eof = pos == body.size();
    return static_cast<ssize_t>(n);
  };
  quilex::DataProvider prd = quilex::make_data_provider(read);
  ASSERT_NE(nullptr, prd.read_callback);
  // The library calls through its own copy of the provider.
  quilex_data_provider copy = prd;
  std::string out;
  int eof = 0;
  uint8_t buf[5];
  while (!eof) {
    // The source passed is the copy's, not prd's. Whatever make_data_provider stores must
    // therefore still lead to the callable after a plain struct copy.
    ssize_t n = copy.read_callback(nullptr, 9, buf, sizeof(buf), &eof,
                                   &copy.source, nullptr);
    // Stops the test on an error code or an empty read. Either would otherwise keep the loop
    // running with eof unset.
    ASSERT_GT(n, 0);
    out.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
  }
  EXPECT_EQ(body, out);
}

TEST(CxxDataProvider, ErrorCodesPassThrough) {
  // A class with operator() instead of a lambda. It leaves the bool untouched, so eof must still
  // be 0 after the call.
  struct Deferred {
    ssize_t operator()(quilex::SessionRef, int32_t, std::span<uint8_t>,
                       bool &) {
      return QUILEX_ERR_DEFERRED;
    }
  } deferred;
  quilex::DataProvider prd = quilex::make_data_provider(deferred);
  int eof = 0;
  uint8_t buf[4];
  EXPECT_EQ(QUILEX_ERR_DEFERRED,
            prd.read_callback(nullptr, 1, buf, 4, &eof, &prd.source, nullptr));
  EXPECT_EQ(0, eof);
}

}  // namespace

// Sessions through the wrapper: created from a handler, fed string_view
// headers, bytes delivered to the handler's on_send.
namespace {

struct WireHandler {
  Bytes wire;
  std::vector<int> sent_types;
  std::vector<std::pair<std::string, std::string>> sent_headers;
  ssize_t on_send(quilex::SessionRef, std::span<const uint8_t> data) {
    // Appends, because one send() may reach on_send several times and the tests look at the stream
    // as a whole.
    wire.insert(wire.end(), data.begin(), data.end());
    return static_cast<ssize_t>(data.size());
  }
  void on_control_send(quilex::SessionRef, int type, quilex_frame &frame) {
    sent_types.push_back(type);
    // The type decides which member of the frame may be read; syn_stream is meaningful for this
    // type alone.
    if (type == QUILEX_SYN_STREAM) {
      for (auto [name, value] : quilex::HeaderView(frame.syn_stream.nv)) {
        // Copied into strings, so the pairs can be compared after send() has returned, whatever
        // happens to the frame.
        sent_headers.emplace_back(name, value);
      }
    }
  }
};

// The views point to string literals, which live as long as the program, so the array can be
// shared by the tests below.
const quilex::Header kRequest[] = {{":method", "GET"},
                                   {":path", "/index.html"},
                                   {":scheme", "https"},
                                   {":version", "HTTP/1.1"},
                                   {":host", "example.org"}};

TEST(CxxSession, ClientSendsARequestToTheHandler) {
  for (uint16_t version :
       {QUILEX_PROTO_SPDY2, QUILEX_PROTO_SPDY3, QUILEX_PROTO_SPDY3_1}) {
    // The handler is declared before the session so that it is destroyed after it. The session
    // keeps calling h, so h must stay alive and in place for the session's lifetime.
    WireHandler h;
    quilex::Session session;
    EXPECT_FALSE(session);
    ASSERT_EQ(0, quilex::Session::client(&session, version, h));
    ASSERT_TRUE(session);
    EXPECT_EQ(0, session.submit_request(3, kRequest));
    // Submitting just queues the request. send() is what drives on_send, and with the queue empty
    // want_write turns false again.
    EXPECT_TRUE(session.want_write());
    ASSERT_EQ(0, session.send());
    EXPECT_FALSE(session.want_write());
    // A frame starts with an 8-byte head, so more than 8 bytes means the indexes below exist and
    // something follows the head.
    ASSERT_GT(h.wire.size(), 8u);
    // The top bit of byte 0 marks a control frame. The rest of that byte is the high part of the
    // version, zero for versions 2 and 3. Byte 3 is the low byte of the frame type.
    EXPECT_EQ(0x80, h.wire[0]);
    EXPECT_EQ(QUILEX_SYN_STREAM, h.wire[3]);
    EXPECT_EQ(std::vector<int>{QUILEX_SYN_STREAM}, h.sent_types);
    // The library stores names sorted; every header we gave is there.
    for (const quilex::Header &want : kRequest) {
      std::pair<std::string, std::string> p(want.name, want.value);
      bool found = false;
      for (const auto &got : h.sent_headers) found = found || got == p;
      EXPECT_TRUE(found) << want.name;
    }
  }
}

// A connection class that makes its own sessions, passing itself as
// user_data, and a subclass that handles the callbacks: the table from
// callbacks_for reaches the subclass through the base pointer, also where
// the base does not start the object.
struct OtherBase {
  // The virtual destructor and the data member give this base a size of its own, so ConnBase,
  // listed second, lies at a different address from the whole object.
  virtual ~OtherBase() = default;
  int unrelated = 7;
};
struct ConnBase {
  Bytes wire;
  quilex_session *session = nullptr;
  // The destructor body runs before wire is destroyed, so the session goes first and its buffer
  // after it.
  ~ConnBase() { quilex_session_del(session); }
  ConnBase() = default;
  // A copy would hold the same session pointer, and both destructors would delete it. Deleting the
  // copy operations also keeps the compiler from generating moves, so the address given out as
  // user_data stays that of the connection.
  ConnBase(const ConnBase &) = delete;
  ConnBase &operator=(const ConnBase &) = delete;
  int start(const quilex_session_callbacks &cb) {
    // Here this is a ConnBase *, and that address becomes the void * user_data. A callback has to
    // convert it back to ConnBase * first and then step to the derived class; casting straight to
    // DerivedConn * would be off by the base's offset.
    return quilex_session_client_new(&session, QUILEX_PROTO_SPDY3_1, &cb, this);
  }
};
struct DerivedConn final : OtherBase, ConnBase {
  std::vector<int> sent_types;
  ssize_t on_send(quilex::SessionRef, std::span<const uint8_t> data) {
    wire.insert(wire.end(), data.begin(), data.end());
    return static_cast<ssize_t>(data.size());
  }
  void on_control_send(quilex::SessionRef, int type, quilex_frame &) {
    sent_types.push_back(type);
  }
};

TEST(CxxCallbacks, TableForAHandlerReachedThroughItsBase) {
  DerivedConn c;
  // Checks the premise: if both addresses were equal, a table without the pointer adjustment would
  // pass as well.
  ASSERT_NE(static_cast<void *>(&c), static_cast<void *>(static_cast<ConnBase *>(&c)));
  // The first argument is the class whose members fill the slots, the second the type user_data
  // points to. They must match what start() passes.
  const quilex_session_callbacks cb = quilex::callbacks_for<DerivedConn, ConnBase>();
  EXPECT_NE(nullptr, cb.send_callback);
  EXPECT_NE(nullptr, cb.on_control_send_callback);
  EXPECT_EQ(nullptr, cb.on_stream_close_callback);
  ASSERT_EQ(0, c.start(cb));
  // A non-owning handle on the session. ConnBase still deletes it, so s must not be used after c
  // is gone.
  quilex::SessionRef s(c.session);
  EXPECT_EQ(0, s.submit_request(3, kRequest));
  ASSERT_EQ(0, s.send());
  ASSERT_GT(c.wire.size(), 8u);
  EXPECT_EQ(QUILEX_SYN_STREAM, c.wire[3]);
  EXPECT_EQ(std::vector<int>{QUILEX_SYN_STREAM}, c.sent_types);
  // A handler reached at the wrong offset could write over the other base, so its value is checked
  // too.
  EXPECT_EQ(7, c.unrelated);
}

// Handlers made of lambdas: callable data members count as members.
template <class Send, class Sent>
struct LambdaHandler {
  // Closure types have no name that could be written here, hence the template parameters. The
  // member names matter: make_callbacks goes by them when it fills the slots.
  Send on_send;
  Sent on_control_send;
};
// Lets both closure types be deduced from the braces in LambdaHandler h{...}, without relying on
// the compiler to deduce aggregates by itself.
template <class Send, class Sent>
LambdaHandler(Send, Sent) -> LambdaHandler<Send, Sent>;

TEST(CxxSession, HandlerOfLambdas) {
  size_t bytes = 0;
  int syn_streams = 0;
  LambdaHandler h{
      [&](quilex::SessionRef, std::span<const uint8_t> d) -> ssize_t {
        bytes += d.size();
        return static_cast<ssize_t>(d.size());
      },
      [&](quilex::SessionRef, int type, quilex_frame &) {
        // The comparison adds 1 or 0, so other control frames leave the count alone.
        syn_streams += type == QUILEX_SYN_STREAM;
      }};
  quilex_session_callbacks cb = quilex::detail::make_callbacks<decltype(h)>();
  EXPECT_NE(nullptr, cb.send_callback);
  EXPECT_NE(nullptr, cb.on_control_send_callback);
  EXPECT_EQ(nullptr, cb.on_stream_close_callback);

  quilex::Session session;
  ASSERT_EQ(0, quilex::Session::client(&session, QUILEX_PROTO_SPDY3_1, h));
  ASSERT_EQ(0, session.submit_request(0, kRequest));
  ASSERT_EQ(0, session.send());
  EXPECT_GT(bytes, 8u);
  EXPECT_EQ(1, syn_streams);
}

TEST(CxxSession, ReadyCArraysPassThrough) {
  WireHandler viewed, passed;
  // Two sessions and not two requests on one: a second request would carry another stream id and
  // meet a header compressor that already has history, so its bytes would differ even for equal
  // headers.
  quilex::Session a, b;
  ASSERT_EQ(0, quilex::Session::client(&a, QUILEX_PROTO_SPDY3, viewed));
  ASSERT_EQ(0, quilex::Session::client(&b, QUILEX_PROTO_SPDY3, passed));
  const char *nv[] = {":method", "GET",      ":path", "/index.html",
                      ":scheme", "https",    ":version", "HTTP/1.1",
                      ":host",   "example.org", nullptr};
  ASSERT_EQ(0, a.submit_request(3, kRequest));
  ASSERT_EQ(0, b.submit_request(3, nv));
  ASSERT_EQ(0, a.send());
  ASSERT_EQ(0, b.send());
  // Same headers, same fresh compressor: the same bytes.
  EXPECT_EQ(viewed.wire, passed.wire);
}

TEST(CxxSession, PassThroughCallsGiveTheCResults) {
  WireHandler h;
  quilex::Session session;
  ASSERT_EQ(0, quilex::Session::client(&session, QUILEX_PROTO_SPDY3, h));
  quilex_session *raw = session.get();
  EXPECT_EQ(quilex_session_get_pri_lowest(raw), session.pri_lowest());
  // SPDY/3 has a three-bit priority with 0 as the highest, so the lowest is 7. The fixed number
  // also catches the case where wrapper and C call agree on a wrong answer.
  EXPECT_EQ(7, session.pri_lowest());
  EXPECT_EQ(0, session.set_option(QUILEX_OPT_MANUAL_WINDOW_UPDATE, 1));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, session.set_option(12345, 1));
  EXPECT_EQ(0, session.submit_ping());
  const quilex_settings_entry iv[] = {
      {QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS, QUILEX_ID_FLAG_SETTINGS_NONE,
       100}};
  EXPECT_EQ(0, session.submit_settings(QUILEX_FLAG_SETTINGS_NONE, iv));
  // The ping and the settings are still waiting, as send() has not been called yet.
  EXPECT_EQ(2u, session.outbound_queue_size());
  // No stream has been opened, so there is nothing to read user data from and nothing to attach it
  // to. The getter reports that with null, the setter with an error code.
  EXPECT_EQ(nullptr, session.stream_user_data(1));
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT, session.set_stream_user_data(1, &h));
  ASSERT_EQ(0, session.send());
  // The test does not depend on the order in which the two frames go out. Sorted by type value,
  // SETTINGS (4) comes before PING (6).
  std::sort(h.sent_types.begin(), h.sent_types.end());
  EXPECT_EQ((std::vector<int>{QUILEX_SETTINGS, QUILEX_PING}), h.sent_types);
}

TEST(CxxSession, ErrorsAreTheCApisOwn) {
  WireHandler h;
  quilex::Session session;
  EXPECT_EQ(QUILEX_ERR_UNSUPPORTED_VERSION,
            quilex::Session::client(&session, 7, h));
  // A failed creation leaves the Session empty, and the same object can then be used for the
  // server below.
  EXPECT_FALSE(session);
  ASSERT_EQ(0, quilex::Session::server(&session, QUILEX_PROTO_SPDY3, h));
  const quilex::Header empty_name[] = {{"", "x"}};
  quilex_session *raw = session.get();
  // What the C call says about the same array.
  const char *nv[] = {"", "x", nullptr};
  // The expected code is taken from the C function and not written down. The test asks that both
  // forms agree and that the answer is an error.
  int c_rv = quilex_submit_syn_reply(raw, 0, 1, nv);
  EXPECT_EQ(c_rv, session.submit_syn_reply(0, 1, empty_name));
  EXPECT_NE(0, c_rv);
}

TEST(CxxSession, OwnershipMovesAndReleases) {
  WireHandler h;
  quilex::Session a;
  ASSERT_EQ(0, quilex::Session::client(&a, QUILEX_PROTO_SPDY3, h));
  quilex_session *raw = a.get();
  quilex::Session b = std::move(a);
  EXPECT_EQ(raw, b.get());
  EXPECT_FALSE(a);
  // Creating into a Session that holds one deletes the old one.
  ASSERT_EQ(0, quilex::Session::client(&b, QUILEX_PROTO_SPDY3, h));
  // raw now names a deleted session and must not be used again, so what is checked is that b holds
  // something.
  EXPECT_TRUE(b);
  quilex_session *released = b.release();
  EXPECT_FALSE(b);
  // release() gives up ownership without deleting, so leaving this call out would leak the
  // session.
  quilex_session_del(released);  // now the caller's to delete
}

TEST(CxxSession, DataFromACallable) {
  WireHandler h;
  quilex::Session session;
  ASSERT_EQ(0, quilex::Session::client(&session, QUILEX_PROTO_SPDY3, h));
  std::string body(10000, 'b');
  size_t pos = 0;
  auto read = [&](quilex::SessionRef, int32_t, std::span<uint8_t> buf,
                  bool &eof) -> ssize_t {
    size_t n = std::min(buf.size(), body.size() - pos);
    std::memcpy(buf.data(), body.data() + pos, n);
    pos += n;
    eof = pos == body.size();
    return static_cast<ssize_t>(n);
  };
  quilex::DataProvider prd = quilex::make_data_provider(read);
  const quilex::Header post[] = {{":method", "POST"},
                                 {":path", "/upload"},
                                 {":scheme", "https"},
                                 {":version", "HTTP/1.1"},
                                 {":host", "example.org"}};
  ASSERT_EQ(0, session.submit_request(0, post, &prd));
  ASSERT_EQ(0, session.send());
  // One send() is enough to take the whole body: 10000 bytes fit into the initial 64 KiB window,
  // so the transfer does not wait for a peer.
  EXPECT_EQ(body.size(), pos);
  // The SYN_STREAM and then DATA frames of at most 4096 bytes each: the
  // payload bytes on the wire add up to the body.
  size_t off = 0, data_bytes = 0, frames = 0;
  while (off + 8 <= h.wire.size()) {
    // Bytes 5 to 7 of the head hold the payload length with the high byte first: 00 10 00 gives
    // 0x10 << 8 = 4096. The loop condition guarantees that the 8 head bytes are there.
    size_t len = (size_t{h.wire[off + 5]} << 16) | (h.wire[off + 6] << 8) |
                 h.wire[off + 7];
    // A clear top bit means a DATA frame. Control frames, here the SYN_STREAM, are stepped over by
    // their length.
    if ((h.wire[off] & 0x80) == 0) {
      data_bytes += len;
      ++frames;
      EXPECT_LE(len, 4096u);
    }
    off += 8 + len;
  }
  // Equal only if the last frame ends exactly where the wire ends; a cut frame or stray bytes
  // would leave a difference.
  EXPECT_EQ(h.wire.size(), off);
  EXPECT_EQ(body.size(), data_bytes);
  // 10000 bytes split into 4096, 4096 and 1808.
  EXPECT_EQ(3u, frames);
}

// A body the application writes itself: the writer object sizes each frame
// and writes the library's head and its own payload into the same wire the
// handler's on_send fills, a few bytes per call.
TEST(CxxSession, DataWrittenByTheApplication) {
  WireHandler h;
  quilex::Session session;
  ASSERT_EQ(0, quilex::Session::client(&session, QUILEX_PROTO_SPDY3, h));
  struct Writer {
    // Points to the handler's buffer, so the frames written here and those from on_send end up in
    // one stream in the order they were sent.
    Bytes *wire;
    std::string body = std::string(10000, 'w');
    // Two counters, because a frame's size is settled before its bytes go out: sized runs ahead in
    // length(), and written follows in write().
    size_t sized = 0, written = 0;
    ssize_t length(quilex::SessionRef, int32_t stream_id, size_t max, bool &eof) {
      EXPECT_EQ(1, stream_id);
      size_t n = std::min(max, body.size() - sized);
      sized += n;
      // True for the frame that takes the last byte, the third one with 1808 bytes. That is how
      // the library learns which DATA frame ends the body.
      eof = sized == body.size();
      return static_cast<ssize_t>(n);
    }
    ssize_t write(quilex::SessionRef, int32_t, std::span<const uint8_t> head,
                  size_t payload) {
      // At most 5 bytes per call, so heads are split too.
      size_t n = std::min<size_t>(head.size(), 5);
      wire->insert(wire->end(), head.begin(), head.begin() + static_cast<long>(n));
      // Payload may start only once the rest of the head is out. For an 8-byte head the first call
      // writes 5 head bytes; the next gets the remaining 3 and adds 2 of payload. After that head
      // is empty, n starts at 0 and a call writes up to 5 payload bytes.
      if (n == head.size()) {
        size_t m = std::min(payload, 5 - n);
        wire->insert(wire->end(), body.begin() + static_cast<long>(written),
                     body.begin() + static_cast<long>(written + m));
        // Counts through the whole body and not per frame, so the next frame continues where the
        // last one stopped.
        written += m;
        n += m;
      }
      // Head and payload bytes are counted together. The library works out from the sum what is
      // left for the next call.
      return static_cast<ssize_t>(n);
    }
  } writer{&h.wire};
  const quilex::Header post[] = {{":method", "POST"},
                                 {":path", "/upload"},
                                 {":scheme", "https"},
                                 {":version", "HTTP/1.1"},
                                 {":host", "example.org"}};
  // A SYN_STREAM without FIN: the body follows.
  ASSERT_EQ(0, session.submit_syn_stream(0, 0, 0, post));
  // The opening frame goes out first, so that stream 1, a client's first stream, exists when a
  // body is submitted for it.
  ASSERT_EQ(0, session.send());
  quilex::DataWriter w = quilex::make_data_writer(writer);
  ASSERT_EQ(0, session.submit_data_writer(1, QUILEX_FLAG_FIN, w));
  ASSERT_EQ(0, session.send());
  EXPECT_EQ(writer.body.size(), writer.written);
  size_t off = 0, frames = 0;
  std::string payload;
  uint8_t last_flags = 0;
  while (off + 8 <= h.wire.size()) {
    size_t len = (size_t{h.wire[off + 5]} << 16) | (h.wire[off + 6] << 8) |
                 h.wire[off + 7];
    if ((h.wire[off] & 0x80) == 0) {
      // Byte 3 is the low byte of the stream id in a DATA frame, where a control frame has its
      // type.
      EXPECT_EQ(1, h.wire[off + 3]);
      payload.append(reinterpret_cast<const char *>(h.wire.data() + off + 8), len);
      // Overwritten by every DATA frame, so the value left after the loop is that of the last one,
      // which has to carry FIN.
      last_flags = h.wire[off + 4];
      ++frames;
    }
    off += 8 + len;
  }
  EXPECT_EQ(h.wire.size(), off);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 10000 characters.
  EXPECT_TRUE(writer.body == payload);
  EXPECT_EQ(3u, frames);
  EXPECT_EQ(QUILEX_FLAG_FIN, last_flags);
}

}  // namespace

// A whole exchange through the wrapper: a client and a server session wired
// in memory, every callback a member of a handler object, the response body
// gzip-coded by the server and decoded by the client's GzipDecoder as DATA
// arrives.
namespace {

// One direction of the connection. push only stores the bytes, and run() delivers them later, so
// neither session is entered from inside the other's send callback.
struct Pipe {
  Bytes bytes;
  ssize_t push(std::span<const uint8_t> d) {
    bytes.insert(bytes.end(), d.begin(), d.end());
    return static_cast<ssize_t>(d.size());
  }
};

// Answers one request. on_control_recv records its headers, on_request_recv submits the response,
// and reader then hands out body as the session asks for data. to_client must be set before the
// session sends, and body filled before the request arrives.
struct ServerHandler {
  Pipe *to_client = nullptr;
  Bytes body;  // gzip-coded
  size_t pos = 0;
  std::vector<std::pair<std::string, std::string>> request;
  // The provider's callable lives here, as long as the session.
  std::function<ssize_t(quilex::SessionRef, int32_t, std::span<uint8_t>,
                        bool &)>
      reader;
  quilex::DataProvider provider{};

  ssize_t on_send(quilex::SessionRef, std::span<const uint8_t> d) {
    return to_client->push(d);
  }
  void on_control_recv(quilex::SessionRef, int type, quilex_frame &frame) {
    if (type != QUILEX_SYN_STREAM) return;
    for (auto [name, value] : quilex::HeaderView(frame.syn_stream.nv)) {
      request.emplace_back(name, value);
    }
  }
  void on_request_recv(quilex::SessionRef session, int32_t stream_id) {
    // Captures this, so the handler must not be copied or moved once a request has come in. pos is
    // not reset here, so the body is served once per handler.
    reader = [this](quilex::SessionRef, int32_t, std::span<uint8_t> buf,
                    bool &eof) -> ssize_t {
      size_t n = std::min(buf.size(), body.size() - pos);
      std::memcpy(buf.data(), body.data() + pos, n);
      pos += n;
      eof = pos == body.size();
      return static_cast<ssize_t>(n);
    };
    // Made after reader has been assigned, since the provider is built on that object.
    provider = quilex::make_data_provider(reader);
    const quilex::Header response[] = {{":status", "200 OK"},
                                       {":version", "HTTP/1.1"},
                                       {"content-encoding", "gzip"}};
    // Called from inside a receive callback. The response is queued here and leaves with the
    // server's next send() in run().
    EXPECT_EQ(0, session.submit_response(stream_id, response, &provider));
  }
};

struct ClientHandler {
  Pipe *to_server = nullptr;
  // Must be initialised before the first DATA frame arrives; the test does so before creating the
  // sessions.
  quilex::GzipDecoder decoder;
  std::string plain;
  std::string status;
  int32_t closed = 0;
  int decode_error = 0;

  ssize_t on_send(quilex::SessionRef, std::span<const uint8_t> d) {
    return to_server->push(d);
  }
  void on_control_recv(quilex::SessionRef, int type, quilex_frame &frame) {
    if (type != QUILEX_SYN_REPLY) return;
    for (auto [name, value] : quilex::HeaderView(frame.syn_reply.nv)) {
      // SPDY/2 names this header "status", later versions ":status".
      if (name == ":status" || name == "status") status = value;
    }
  }
  void on_data_chunk_recv(quilex::SessionRef, uint8_t, int32_t,
                          std::span<const uint8_t> data) {
    uint8_t out[64];  // small on purpose: several steps per chunk
    // A full buffer can mean that more output is waiting. If a chunk decodes to 150 bytes, the
    // steps write 64, 64 and 22, and the short one ends the loop. With exactly 128 a third step
    // writes 0 and ends it.
    for (;;) {
      auto r = decoder.inflate(out, data);
      if (r.rv != 0) {
        // The callback returns void, so the error is kept for the test to check at the end.
        decode_error = r.rv;
        return;
      }
      plain.append(reinterpret_cast<char *>(out), r.written);
      data = data.subspan(r.consumed);
      // Checked before another round, because inflating past the end of the stream gives
      // QUILEX_ERR_GZIP, which would be recorded as a decode error.
      if (decoder.finished()) return;
      // Input used up and output room left over: nothing is pending.
      if (data.empty() && r.written < sizeof(out)) return;
    }
  }
  void on_stream_close(quilex::SessionRef, int32_t stream_id, uint32_t) {
    closed = stream_id;
  }
};

// Moves bytes both ways until neither session has anything to do.
void run(quilex::Session &client, Pipe &c2s, quilex::Session &server,
         Pipe &s2c) {
  // The limit turns two sessions that keep answering each other into a failure instead of a hang.
  // The ASSERT macros need a void function and return from run() alone, so the calling test goes
  // on to its own checks.
  for (int round = 0; round < 1000; ++round) {
    // Both sides send before the pipes are examined. Whatever the last round's receiving queued,
    // such as a response or a WINDOW_UPDATE, is in a pipe by then, so two empty pipes mean there
    // is nothing left to deliver.
    ASSERT_EQ(0, client.send());
    ASSERT_EQ(0, server.send());
    if (c2s.bytes.empty() && s2c.bytes.empty()) return;
    Bytes in;
    // Swapping empties the pipe before delivery, so bytes pushed while the session is receiving
    // would go into the pipe and not into the buffer being read.
    in.swap(c2s.bytes);
    ASSERT_EQ(static_cast<ssize_t>(in.size()), server.mem_recv(in));
    // Without this the next swap would put the bytes already given to the server into s2c, and the
    // client's own output would come back to it.
    in.clear();
    in.swap(s2c.bytes);
    ASSERT_EQ(static_cast<ssize_t>(in.size()), client.mem_recv(in));
  }
  FAIL() << "no quiescence";
}

class CxxExchange : public ::testing::TestWithParam<uint16_t> {};

TEST_P(CxxExchange, GzipBodyDecodedAsItArrives) {
  // Poorly compressible, so that the coded body exceeds the initial 64 KiB
  // window and the exchange needs WINDOW_UPDATEs (SPDY/3 and later).
  std::string body;
  // The fixed start value makes the body the same in every run. The unsigned arithmetic wraps at
  // 32 bits by definition.
  uint32_t x = 12345;
  while (body.size() < 200000) {
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat quickly, so the shift drops eight of them. What
    // remains has at most 8 digits, and with the separator the body ends up between 200000 and
    // 200008 bytes.
    body += std::to_string(x >> 8) + (x % 7 == 0 ? "\n" : " ");
  }
  // Pipes, handlers and sessions are declared in this order so that they are destroyed in reverse:
  // the sessions go first, while the handlers and pipes they point to still exist.
  Pipe c2s, s2c;
  ServerHandler sh;
  sh.to_client = &s2c;
  sh.body = gzip(body);
  ClientHandler ch;
  ch.to_server = &c2s;
  ASSERT_EQ(0, ch.decoder.init());
  quilex::Session client, server;
  ASSERT_EQ(0, quilex::Session::client(&client, GetParam(), ch));
  ASSERT_EQ(0, quilex::Session::server(&server, GetParam(), sh));

  ASSERT_EQ(0, client.submit_request(0, kRequest));
  run(client, c2s, server, s2c);

  // Checks the premise of the test: a coded body that fitted into the first window would pass
  // without flow control being used.
  EXPECT_GT(sh.body.size(), 65536u);
  EXPECT_EQ(sh.body.size(), sh.pos);
  EXPECT_EQ("200 OK", ch.status);
  EXPECT_EQ(0, ch.decode_error);
  EXPECT_TRUE(ch.decoder.finished());
  EXPECT_EQ(body, ch.plain);
  // The client's first stream has id 1, and closed would still be 0 if the close callback had not
  // run.
  EXPECT_EQ(1, ch.closed);
  bool saw_path = false;
  for (const auto &[name, value] : sh.request) {
    // The path arrives as "url" under SPDY/2 and as ":path" later, so both names are accepted.
    saw_path = saw_path || ((name == ":path" || name == "url") &&
                            value == "/index.html");
  }
  EXPECT_TRUE(saw_path);
  EXPECT_FALSE(client.want_write());
  EXPECT_FALSE(server.want_write());
}

INSTANTIATE_TEST_SUITE_P(Versions, CxxExchange,
                         ::testing::Values(QUILEX_PROTO_SPDY2,
                                           QUILEX_PROTO_SPDY3,
                                           QUILEX_PROTO_SPDY3_1),
                         [](const auto &param_info) {
                           // Test names may contain only letters, digits and underscores and must
                           // differ from each other, hence "spdy3_1". Another version added to the
                           // list needs its own case, or it would share the default name.
                           switch (param_info.param) {
                             case 2: return std::string("spdy2");
                             case 3: return std::string("spdy3");
                             default: return std::string("spdy3_1");
                           }
                         });

}  // namespace
