// SPDX-License-Identifier: MIT
// Frame records and shared helpers, and the stream frames that carry a
// header block: SYN_STREAM, SYN_REPLY and HEADERS, packed through a real
// deflater and read back through a real inflater.
#include <string>
#include <vector>

#include "frame_test_support.h"

namespace {

using namespace frame_test;
using std::string;

// ---------------------------------------------------------------------------
// Helpers and constructors
// ---------------------------------------------------------------------------

TEST(FrameHelpers, TypeNames) {
  // Spot checks of the name table. A number with no name yields a null pointer, not a placeholder
  // string, so a caller must test the result before printing it.
  EXPECT_STREQ("SYN_STREAM", quilex_frame_type_name(QUILEX_SYN_STREAM));
  EXPECT_STREQ("NOOP", quilex_frame_type_name(QUILEX_NOOP));
  EXPECT_STREQ("CREDENTIAL", quilex_frame_type_name(QUILEX_CREDENTIAL));
  for (int type : {0, 11, -1, 0xffff}) {
    EXPECT_EQ(nullptr, quilex_frame_type_name(type)) << type;
  }
}

TEST(FrameHelpers, IsCtrlFrame) {
  // Only the top bit of the first byte decides. 0x80 has just that bit and 0x7f has all the
  // others. The positive cases compare against zero because any nonzero value counts as true.
  EXPECT_NE(0, quilex_frame_is_ctrl_frame(0x80));
  EXPECT_NE(0, quilex_frame_is_ctrl_frame(0xff));
  EXPECT_EQ(0, quilex_frame_is_ctrl_frame(0x7f));
  EXPECT_EQ(0, quilex_frame_is_ctrl_frame(0x00));
}

TEST(FrameHelpers, LenSize) {
  // SPDY/2 writes counts and string lengths in 2 bytes and SPDY/3 in 4. Zero is the answer for an
  // unsupported version, so it must not be used as a width unchecked.
  EXPECT_EQ(2u, quilex_frame_get_len_size(2));
  EXPECT_EQ(4u, quilex_frame_get_len_size(3));
  EXPECT_EQ(0u, quilex_frame_get_len_size(4));
  EXPECT_EQ(0u, quilex_frame_get_len_size(1));
}

// Offsets count from the start of the frame, including its 8-byte head. SYN_STREAM has 10 fixed
// payload bytes, so 8 + 10 = 18, and SYN_REPLY has 6 or 4, giving 14 or 12. SYN_STREAM answers 18
// even for version 4, while the other types answer -1 there, as do types with no header block.
TEST(FrameHelpers, NvOffset) {
  struct {
    quilex_frame_type type;
    uint16_t version;
    ssize_t offset;
  } const cases[] = {
      {QUILEX_SYN_STREAM, 2, 18}, {QUILEX_SYN_STREAM, 3, 18},
      {QUILEX_SYN_STREAM, 4, 18}, {QUILEX_SYN_REPLY, 2, 14},
      {QUILEX_SYN_REPLY, 3, 12},  {QUILEX_SYN_REPLY, 4, -1},
      {QUILEX_HEADERS, 2, 14},    {QUILEX_HEADERS, 3, 12},
      {QUILEX_HEADERS, 4, -1},    {QUILEX_PING, 3, -1},
      {QUILEX_SETTINGS, 2, -1},   {QUILEX_NOOP, 2, -1},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.offset, quilex_frame_nv_offset(c.type, c.version))
        << c.type << " v" << c.version;
  }
}

TEST(FrameRecords, Constructors) {
  quilex_settings settings;
  // With no entries the payload is just the 4-byte count.
  quilex_frame_settings_init(&settings, 3, QUILEX_FLAG_SETTINGS_CLEAR_SETTINGS,
                             nullptr, 0);
  EXPECT_EQ(4, settings.hd.length);
  EXPECT_EQ(QUILEX_SETTINGS, settings.hd.type);
  EXPECT_EQ(QUILEX_FLAG_SETTINGS_CLEAR_SETTINGS, settings.hd.flags);
  quilex_frame_settings_free(&settings);
  // The array comes from the C heap because the record takes it over and its destructor releases
  // it. A stack array here would be freed wrongly.
  auto *iv = static_cast<quilex_settings_entry *>(
      calloc(3, sizeof(quilex_settings_entry)));
  quilex_frame_settings_init(&settings, 2, 0, iv, 3);
  // 4 bytes of count plus 3 entries of 8 bytes each: 4 + 24 = 28.
  EXPECT_EQ(28, settings.hd.length);
  EXPECT_EQ(iv, settings.iv);
  quilex_frame_settings_free(&settings);  // frees iv

  quilex_goaway goaway;
  // The SPDY/2 GOAWAY carries only the last stream id. The status argument 2 is dropped and the
  // field reads 0, so no stale or unsent value shows in the record.
  quilex_frame_goaway_init(&goaway, 2, 7, 2);
  EXPECT_EQ(4, goaway.hd.length);
  EXPECT_EQ(0u, goaway.status_code);
  EXPECT_EQ(7, goaway.last_good_stream_id);
  quilex_frame_goaway_init(&goaway, 3, 7, 2);
  EXPECT_EQ(8, goaway.hd.length);
  EXPECT_EQ(2u, goaway.status_code);
  // The constructor returns nothing, so an unknown version shows up only as a length of 0.
  quilex_frame_goaway_init(&goaway, 4, 7, 2);
  EXPECT_EQ(0, goaway.hd.length);

  quilex_rst_stream rst;
  quilex_frame_rst_stream_init(&rst, 3, 5, QUILEX_CANCEL);
  EXPECT_EQ(8, rst.hd.length);
  EXPECT_EQ(0, rst.hd.flags);
  quilex_ping ping;
  quilex_frame_ping_init(&ping, 2, 9);
  EXPECT_EQ(4, ping.hd.length);
  quilex_window_update wu;
  quilex_frame_window_update_init(&wu, 3, 1, 100);
  EXPECT_EQ(8, wu.hd.length);
  EXPECT_EQ(QUILEX_WINDOW_UPDATE, wu.hd.type);

  // Proof and certificate bytes each need their own heap block, since the destructor releases them
  // one by one.
  quilex_blob proof = {static_cast<uint8_t *>(malloc(3)), 3};
  auto *certs = static_cast<quilex_blob *>(malloc(2 * sizeof(quilex_blob)));
  certs[0] = {static_cast<uint8_t *>(malloc(5)), 5};
  // An empty certificate still costs its length field on the wire, and the destructor must cope
  // with its null data.
  certs[1] = {nullptr, 0};
  quilex_credential cred;
  quilex_frame_credential_init(&cred, 3, 1, &proof, certs, 2);
  // 2 bytes of slot, then a 4-byte length before each blob: 2 + (4 + 3) + (4 + 5) + (4 + 0) = 22.
  EXPECT_EQ(22, cred.hd.length);
  EXPECT_EQ(proof.data, cred.proof.data);
  quilex_frame_credential_free(&cred);  // frees proof, certs and the array

  quilex_syn_stream syn;
  // A leftover value is planted so that the check below proves the constructor clears the slot.
  // Callers that want a slot must therefore set it after the init call.
  syn.slot = 9;
  quilex_frame_syn_stream_init(&syn, 3, QUILEX_FLAG_FIN, 1, 0, 3, nullptr);
  EXPECT_EQ(0, syn.slot);
  // The size of the compressed block is unknown until packing, so the length starts at 0 and the
  // packer fills it in.
  EXPECT_EQ(0, syn.hd.length);
  EXPECT_EQ(QUILEX_FLAG_FIN, syn.hd.flags);
  quilex_frame_syn_stream_free(&syn);

  quilex_data_provider prd;
  prd.source.fd = 42;
  prd.read_callback = nullptr;
  quilex_data data;
  // Set beforehand to show that the constructor resets it.
  data.eof = 1;
  quilex_frame_data_init(&data, 3, QUILEX_FLAG_FIN, &prd);
  // The provider's contents are carried into the record, not just noted as present.
  EXPECT_EQ(42, data.provider.source.fd);
  EXPECT_EQ(0, data.eof);
  EXPECT_EQ(3, data.stream_id);
  quilex_frame_data_free(&data);
}

TEST(FrameRecords, IvSortAndCopy) {
  // Each entry has its own flags and value, so the checks catch a sort that moves the ids but
  // leaves the other fields behind.
  quilex_settings_entry iv[] = {{7, 1, 70}, {4, 2, 40}, {1, 3, 10}};
  quilex_frame_iv_sort(iv, 3);
  EXPECT_EQ(1, iv[0].settings_id);
  EXPECT_EQ(3, iv[0].flags);
  EXPECT_EQ(10u, iv[0].value);
  EXPECT_EQ(4, iv[1].settings_id);
  EXPECT_EQ(40u, iv[1].value);
  EXPECT_EQ(7, iv[2].settings_id);
  EXPECT_EQ(70u, iv[2].value);
  // Identifiers far apart sort without overflow.
  quilex_settings_entry far[] = {{INT32_MAX, 0, 0}, {INT32_MIN, 0, 0}};
  // A comparator that subtracts would fail here: INT32_MAX - INT32_MIN wraps to -1 in 32 bits,
  // which claims the larger id comes first.
  quilex_frame_iv_sort(far, 2);
  EXPECT_EQ(INT32_MIN, far[0].settings_id);

  // Copying zero entries still returns a block that must be freed, so a null result does not mean
  // an empty list.
  quilex_settings_entry *empty = quilex_frame_iv_copy(iv, 0);
  EXPECT_NE(nullptr, empty);
  free(empty);
  quilex_settings_entry *copy = quilex_frame_iv_copy(iv, 2);
  ASSERT_NE(nullptr, copy);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(iv[i].settings_id, copy[i].settings_id);
    EXPECT_EQ(iv[i].flags, copy[i].flags);
    EXPECT_EQ(iv[i].value, copy[i].value);
  }
  free(copy);
}

// ---------------------------------------------------------------------------
// Packing stream frames
// ---------------------------------------------------------------------------

const Pairs kRequest = {{":host", "example.org"}, {":method", "GET"},
                        {":path", "/index.html"}, {":scheme", "https"},
                        {":version", "HTTP/1.1"}, {"accept", "*/*"}};

// Inflates frame bytes [offset, len) with the peer's inflater and parses
// the block.
Pairs read_block(quilex_zlib *inflater, const uint8_t *frame, size_t offset,
                 size_t len, size_t len_size) {
  // The inflater keeps its history from one block to the next, so this helper has to see each
  // block of a connection once, in the order they were packed.
  quilex_buffer out;
  quilex_buffer_init(&out, 4096);
  Pairs pairs;
  EXPECT_GE(quilex_zlib_inflate_hd(inflater, &out, frame + offset, len - offset),
            0);
  char **nv = nullptr;
  EXPECT_EQ(0, quilex_frame_unpack_nv(&nv, &out, len_size));
  // The strings are copied out before the array is deleted, so the result outlives both the array
  // and the buffer.
  pairs = to_pairs(nv);
  quilex_frame_nv_del(nv);
  quilex_buffer_free(&out);
  return pairs;
}

uint32_t wire_length(const uint8_t *frame) {
  // The length is a 24-bit big-endian number in bytes 5 to 7, after the flags byte. Bytes 01 02 03
  // give 0x010203 = 66051.
  return (uint32_t{frame[5]} << 16) | (uint32_t{frame[6]} << 8) | frame[7];
}

TEST(StreamFramePack, SynStreamFixedPart) {
  struct {
    uint16_t version;
    uint8_t pri;
    uint8_t slot;
    // Priority sits in the top bits of this byte: 3 bits in SPDY/3, so 5 << 5 = 0xa0, and 2 bits
    // in SPDY/2, so 3 << 6 = 0xc0. Priority 9 << 5 is 0x120, of which the byte keeps 0x20.
    uint8_t byte16;
    uint8_t byte17;
  } const cases[] = {
      {3, 5, 2, 0xa0, 0x02},
      {2, 3, 2, 0xc0, 0x00},  // SPDY/2 has no slot
      {3, 9, 0, 0x20, 0x00},  // only 3 bits reach the wire
      {3, 0, 255, 0x00, 0xff},
  };
  for (const auto &c : cases) {
    // Version and priority are folded into one number to name the failing case: version 3 with
    // priority 5 shows as 305.
    SCOPED_TRACE(c.version * 100 + c.pri);
    Deflater deflater(c.version, 1);
    Inflater inflater(c.version);
    Scratch s;
    Nv nv(kRequest);
    // SPDY/2 names have no leading colon. Without it "accept" no longer belongs after "host", so
    // the array has to be sorted again after the conversion.
    if (c.version == 2) {
      quilex_frame_nv_3to2(nv.nv());
      quilex_frame_nv_sort(nv.nv());
    }
    quilex_syn_stream frame;
    // 0x7fffffff is the largest 31-bit stream id, which proves that no bit of it is lost next to
    // the reserved top bit.
    quilex_frame_syn_stream_init(&frame, c.version, QUILEX_FLAG_FIN, 0x7fffffff,
                                 3, c.pri, nv.nv());
    // Must follow the init call, which sets the slot to 0.
    frame.slot = c.slot;
    // The scratch pointers and sizes are passed by address so that the packer can allocate or grow
    // them. The frame therefore has to be read through s.buf after the call, not through a pointer
    // taken before it.
    const ssize_t len = quilex_frame_pack_syn_stream(
        &s.buf, &s.buflen, &s.nvbuf, &s.nvbuflen, &frame, deflater.get());
    ASSERT_GT(len, 18);
    const uint8_t *b = s.buf;
    EXPECT_EQ(0x80, b[0]);
    EXPECT_EQ(c.version, b[1]);
    EXPECT_EQ(0, b[2]);
    EXPECT_EQ(QUILEX_SYN_STREAM, b[3]);
    EXPECT_EQ(QUILEX_FLAG_FIN, b[4]);
    // The packer writes the payload length back into the record: the total it returned less the
    // 8-byte head. The wire must carry the same number.
    EXPECT_EQ(len - 8, frame.hd.length);
    EXPECT_EQ(static_cast<uint32_t>(len - 8), wire_length(b));
    EXPECT_EQ(hex({0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 3}), hex(Bytes(b + 8, b + 16)));
    EXPECT_EQ(c.byte16, b[16]);
    EXPECT_EQ(c.byte17, b[17]);
    // Taken from the array as it stands after any conversion, because that is what was packed.
    Pairs expect = to_pairs(nv.nv());
    EXPECT_EQ(expect, read_block(inflater.get(), b, 18, len,
                                 quilex_frame_get_len_size(c.version)));
  }
}

TEST(StreamFramePack, ReplyAndHeadersBlockOffset) {
  for (uint16_t version : {2, 3}) {
    for (quilex_frame_type type : {QUILEX_SYN_REPLY, QUILEX_HEADERS}) {
      SCOPED_TRACE(version * 100 + type);
      // A zlib stream writes its header once, at its start. Each combination needs a fresh
      // deflater, or the check of the block's first byte would fail from the second frame on.
      Deflater deflater(version, 1);
      Inflater inflater(version);
      Scratch s;
      Nv nv({{"content-type", "text/html"}, {"status", "200 OK"},
             {"version", "HTTP/1.1"}});
      ssize_t len;
      // Copied out of the record because each record lives only inside its own branch.
      int32_t length_field;
      if (type == QUILEX_SYN_REPLY) {
        quilex_syn_reply frame;
        quilex_frame_syn_reply_init(&frame, version, 0, 5, nv.nv());
        len = quilex_frame_pack_syn_reply(&s.buf, &s.buflen, &s.nvbuf,
                                          &s.nvbuflen, &frame, deflater.get());
        length_field = frame.hd.length;
      } else {
        quilex_headers frame;
        quilex_frame_headers_init(&frame, version, QUILEX_FLAG_FIN, 5, nv.nv());
        len = quilex_frame_pack_headers(&s.buf, &s.buflen, &s.nvbuf,
                                        &s.nvbuflen, &frame, deflater.get());
        length_field = frame.hd.length;
      }
      // The stream id ends at byte 12. SPDY/2 then has 2 unused bytes before the block, and these
      // are written as zero.
      const size_t offset = version == 2 ? 14 : 12;
      ASSERT_GT(len, static_cast<ssize_t>(offset));
      EXPECT_EQ(len - 8, length_field);
      EXPECT_EQ(static_cast<uint32_t>(len - 8), wire_length(s.buf));
      EXPECT_EQ(type, s.buf[3]);
      EXPECT_EQ(hex({0, 0, 0, 5}), hex(Bytes(s.buf + 8, s.buf + 12)));
      if (version == 2) {
        EXPECT_EQ(0, s.buf[12]);
        EXPECT_EQ(0, s.buf[13]);
      }
      // The compressed block starts right at the offset: a zlib header.
      EXPECT_EQ(0x38, s.buf[offset]);
      EXPECT_EQ(to_pairs(nv.nv()),
                read_block(inflater.get(), s.buf, offset, len,
                           quilex_frame_get_len_size(version)));
    }
  }
}

TEST(StreamFramePack, UnsupportedVersion) {
  Deflater deflater(3, 1);
  Scratch s;
  Nv nv({{"a", "b"}});
  quilex_syn_stream syn;
  quilex_frame_syn_stream_init(&syn, 4, 0, 1, 0, 0, nv.nv());
  // An arbitrary mark: finding it again after the refusal proves that the packer changes the
  // length only on success.
  syn.hd.length = 77;
  EXPECT_EQ(QUILEX_ERR_UNSUPPORTED_VERSION,
            quilex_frame_pack_syn_stream(&s.buf, &s.buflen, &s.nvbuf,
                                         &s.nvbuflen, &syn, deflater.get()));
  EXPECT_EQ(77, syn.hd.length);
  quilex_syn_reply reply;
  // Version 1 tries the side below the supported range, while the other two records use 4, above
  // it.
  quilex_frame_syn_reply_init(&reply, 1, 0, 1, nv.nv());
  EXPECT_EQ(QUILEX_ERR_UNSUPPORTED_VERSION,
            quilex_frame_pack_syn_reply(&s.buf, &s.buflen, &s.nvbuf,
                                        &s.nvbuflen, &reply, deflater.get()));
  quilex_headers headers;
  quilex_frame_headers_init(&headers, 4, 0, 1, nv.nv());
  EXPECT_EQ(QUILEX_ERR_UNSUPPORTED_VERSION,
            quilex_frame_pack_headers(&s.buf, &s.buflen, &s.nvbuf,
                                      &s.nvbuflen, &headers, deflater.get()));
}

// A refused SPDY/2 array leaves the record's length alone.
TEST(StreamFramePack, RefusedArrayKeepsLength) {
  Deflater deflater(2, 0);
  Scratch s;
  // A SPDY/2 length field has 2 bytes and holds at most 65535, so a value of 70000 bytes cannot be
  // written.
  Nv nv({{"a", string(70000, 'x')}});
  quilex_syn_reply reply;
  quilex_frame_syn_reply_init(&reply, 2, 0, 1, nv.nv());
  EXPECT_EQ(QUILEX_ERR_FRAME_TOO_LARGE,
            quilex_frame_pack_syn_reply(&s.buf, &s.buflen, &s.nvbuf,
                                        &s.nvbuflen, &reply, deflater.get()));
  // Still the 0 set by the constructor.
  EXPECT_EQ(0, reply.hd.length);
}

// ---------------------------------------------------------------------------
// Unpacking stream frames
// ---------------------------------------------------------------------------

Bytes head(uint16_t version, uint16_t type, uint8_t flags, uint32_t length) {
  // The first byte combines the control bit with the high bits of the version. Version 3 and
  // length 100 give 80 03 at the front and 00 00 64 at the end. The length is whatever the caller
  // states and is not tied to any payload, so tests can make the two disagree.
  return {static_cast<uint8_t>(0x80 | (version >> 8)),
          static_cast<uint8_t>(version),
          static_cast<uint8_t>(type >> 8),
          static_cast<uint8_t>(type),
          flags,
          static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

// Calls the _without_nv unpacker of a type on guarded head and payload
// bytes; frees what the record then owns.
int unpack_fixed(uint16_t type, const Bytes &hd, const Bytes &payload) {
  // Both spans end at an inaccessible page, so an unpacker that reads a field before checking the
  // size crashes instead of returning an error.
  GuardedBytes h(hd), p(payload);
  switch (type) {
    case QUILEX_SYN_STREAM: {
      quilex_syn_stream f;
      return quilex_frame_unpack_syn_stream_without_nv(&f, h.data(), h.size(),
                                                       p.data(), p.size());
    }
    case QUILEX_SYN_REPLY: {
      quilex_syn_reply f;
      return quilex_frame_unpack_syn_reply_without_nv(&f, h.data(), h.size(),
                                                      p.data(), p.size());
    }
    default: {
      quilex_headers f;
      return quilex_frame_unpack_headers_without_nv(&f, h.data(), h.size(),
                                                    p.data(), p.size());
    }
  }
}

// The fixed part must be exactly the type's length for the version: every
// other payload count (shorter or longer) is refused before it is read.
TEST(StreamFrameUnpack, FixedPartLengths) {
  struct {
    uint16_t type;
    uint16_t version;
    size_t fixed;  // payload bytes of the fixed part
  } const cases[] = {
      {QUILEX_SYN_STREAM, 2, 10}, {QUILEX_SYN_STREAM, 3, 10},
      {QUILEX_SYN_REPLY, 2, 6},   {QUILEX_SYN_REPLY, 3, 4},
      {QUILEX_HEADERS, 2, 6},     {QUILEX_HEADERS, 3, 4},
  };
  for (const auto &c : cases) {
    // The range 0 to 12 covers every fixed size in the table, 4, 6 and 10, with wrong sizes on
    // both sides of each.
    for (size_t n = 0; n <= 12; ++n) {
      SCOPED_TRACE(std::to_string(c.type) + " v" + std::to_string(c.version) +
                   " payload " + std::to_string(n));
      const Bytes payload(n, 0x01);
      // The head claims 100 bytes while only the fixed part is passed. That is normal for these
      // unpackers, since the rest of the frame is the compressed block.
      EXPECT_EQ(n == c.fixed ? 0 : QUILEX_ERR_INVALID_FRAME,
                unpack_fixed(c.type, head(c.version, c.type, 0, 100), payload));
    }
  }
}

TEST(StreamFrameUnpack, HeadMustBeEightBytes) {
  for (uint16_t type : {QUILEX_SYN_STREAM, QUILEX_SYN_REPLY, QUILEX_HEADERS}) {
    Bytes hd = head(3, type, 0, 100);
    hd.pop_back();
    EXPECT_EQ(QUILEX_ERR_INVALID_FRAME, unpack_fixed(type, hd, Bytes(11, 0)));
  }
}

TEST(StreamFrameUnpack, SynStreamFields) {
  // Both ids have the reserved top bit set and must come back without it: 0x80000001 reads as 1
  // and 0xffffffff as 0x7fffffff. The last two bytes hold priority and slot.
  const Bytes payload = {0x80, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0x07};
  GuardedBytes p(payload);
  for (uint16_t version : {2, 3, 4}) {
    GuardedBytes h(head(version, QUILEX_SYN_STREAM, 0x03, 100));
    quilex_syn_stream f;
    ASSERT_EQ(0, quilex_frame_unpack_syn_stream_without_nv(
                     &f, h.data(), 8, p.data(), p.size()));
    EXPECT_EQ(version, f.hd.version);
    EXPECT_EQ(QUILEX_SYN_STREAM, f.hd.type);
    EXPECT_EQ(0x03, f.hd.flags);
    EXPECT_EQ(100, f.hd.length);
    EXPECT_EQ(1, f.stream_id);
    EXPECT_EQ(0x7fffffff, f.assoc_stream_id);
    // The byte 0xff gives 0xff >> 5 = 7 with three priority bits and 0xff >> 6 = 3 with two.
    // Version 4 follows the two-bit layout and, like SPDY/2, reports slot 0.
    EXPECT_EQ(version == 3 ? 7 : 3, f.pri);
    EXPECT_EQ(version == 3 ? 7 : 0, f.slot);
    EXPECT_EQ(nullptr, f.nv);
  }
}

TEST(StreamFrameUnpack, ReplyFields) {
  GuardedBytes h2(head(2, QUILEX_SYN_REPLY, 1, 30));
  // The bytes 0xaa and 0xbb fill the unused field of SPDY/2. They are nonzero to show that the
  // reader ignores them.
  GuardedBytes p2(Bytes{0xff, 0xff, 0xff, 0xfe, 0xaa, 0xbb});
  quilex_syn_reply r;
  ASSERT_EQ(0, quilex_frame_unpack_syn_reply_without_nv(&r, h2.data(), 8,
                                                        p2.data(), 6));
  EXPECT_EQ(0x7ffffffe, r.stream_id);
  EXPECT_EQ(1, r.hd.flags);
  EXPECT_EQ(nullptr, r.nv);
  GuardedBytes h3(head(3, QUILEX_HEADERS, 0, 30));
  GuardedBytes p3(Bytes{0, 0, 0, 9});
  quilex_headers hh;
  ASSERT_EQ(0, quilex_frame_unpack_headers_without_nv(&hh, h3.data(), 8,
                                                      p3.data(), 4));
  EXPECT_EQ(9, hh.stream_id);
}

// An unknown version: SYN_REPLY and HEADERS refuse it in both variants;
// the full SYN_STREAM unpacker refuses it even when the length is wrong,
// while its fixed-part variant reads it with the SPDY/2 layout.
TEST(StreamFrameUnpack, UnknownVersion) {
  // An empty block would itself be an error, so getting the version error from the full unpackers
  // shows that the version is checked before the block.
  quilex_buffer empty;
  quilex_buffer_init(&empty, 4096);
  // 4 and 6 are the valid fixed sizes of SPDY/3 and SPDY/2, and 0 fits neither. The same answer
  // for all three shows that the version is judged before the length.
  for (size_t n : {size_t{4}, size_t{6}, size_t{0}}) {
    GuardedBytes p(Bytes(n, 0));
    GuardedBytes hr(head(4, QUILEX_SYN_REPLY, 0, 30));
    quilex_syn_reply r;
    EXPECT_EQ(QUILEX_ERR_UNSUPPORTED_VERSION,
              quilex_frame_unpack_syn_reply(&r, hr.data(), 8, p.data(), n,
                                            &empty));
    EXPECT_EQ(QUILEX_ERR_UNSUPPORTED_VERSION,
              quilex_frame_unpack_syn_reply_without_nv(&r, hr.data(), 8,
                                                       p.data(), n));
    GuardedBytes hh(head(4, QUILEX_HEADERS, 0, 30));
    quilex_headers h;
    EXPECT_EQ(QUILEX_ERR_UNSUPPORTED_VERSION,
              quilex_frame_unpack_headers(&h, hh.data(), 8, p.data(), n,
                                          &empty));
    EXPECT_EQ(QUILEX_ERR_UNSUPPORTED_VERSION,
              quilex_frame_unpack_headers_without_nv(&h, hh.data(), 8,
                                                     p.data(), n));
  }
  GuardedBytes hs(head(4, QUILEX_SYN_STREAM, 0, 30));
  // 10 is the right fixed size and 9 is one short.
  for (size_t n : {size_t{10}, size_t{9}}) {
    GuardedBytes p(Bytes(n, 0));
    quilex_syn_stream s;
    EXPECT_EQ(QUILEX_ERR_UNSUPPORTED_VERSION,
              quilex_frame_unpack_syn_stream(&s, hs.data(), 8, p.data(), n,
                                             &empty));
  }
  quilex_buffer_free(&empty);
}

// A header frame that ends with its fixed part leaves an empty decompressed
// block, which lacks even the count.
TEST(StreamFrameUnpack, EmptyBlock) {
  quilex_buffer empty;
  quilex_buffer_init(&empty, 4096);
  GuardedBytes hs(head(3, QUILEX_SYN_STREAM, 0, 10));
  GuardedBytes ps(Bytes(10, 0));
  quilex_syn_stream s;
  // The count alone needs 4 bytes in SPDY/3, or 2 in the SPDY/2 case below, and the buffer holds
  // none.
  EXPECT_EQ(QUILEX_ERR_INVALID_FRAME,
            quilex_frame_unpack_syn_stream(&s, hs.data(), 8, ps.data(), 10,
                                           &empty));
  GuardedBytes hr(head(2, QUILEX_SYN_REPLY, 0, 6));
  GuardedBytes pr(Bytes(6, 0));
  quilex_syn_reply r;
  EXPECT_EQ(QUILEX_ERR_INVALID_FRAME,
            quilex_frame_unpack_syn_reply(&r, hr.data(), 8, pr.data(), 6,
                                          &empty));
  quilex_buffer_free(&empty);
}

// A content error hands the parsed array to the record, whose destructor
// frees it (the sanitizer build checks that nothing leaks).
TEST(StreamFrameUnpack, InvalidHeaderBlockOwnedByRecord) {
  for (uint16_t version : {2, 3}) {
    const size_t len_size = quilex_frame_get_len_size(version);
    // The block is well formed and only the capital letter in the name breaks the rules, so
    // parsing finishes and the content check fails. With 4-byte lengths it is 4 + 4 + 3 + 4 + 1 =
    // 16 bytes, with 2-byte lengths 10.
    Block block(wire_block({{"Bad", "x"}}, len_size));
    GuardedBytes hh(head(version, QUILEX_HEADERS, 0, 40));
    GuardedBytes ph(Bytes(version == 2 ? 6 : 4, 0));
    quilex_headers h;
    ASSERT_EQ(QUILEX_ERR_INVALID_HEADER_BLOCK,
              quilex_frame_unpack_headers(&h, hh.data(), 8, ph.data(),
                                          ph.size(), block.get()));
    // This error differs from the others: the caller still has an array to free, and can look at
    // it first.
    ASSERT_NE(nullptr, h.nv);
    EXPECT_STREQ("Bad", h.nv[0]);
    quilex_frame_headers_free(&h);
  }
}

// Packed by one side, read by the other: the record comes back whole.
TEST(StreamFrameRoundTrip, AllTypesBothVersions) {
  for (uint16_t version : {2, 3}) {
    // SPDY/3 runs with the compression argument 1 and SPDY/2 with 0, so both settings are
    // exercised.
    Deflater deflater(version, version == 3);
    // One deflater and one inflater serve all rounds, as on a real connection. Later blocks may
    // refer back to earlier ones, so every packed frame has to be inflated, in order.
    Inflater inflater(version);
    Scratch s;
    quilex_buffer block;
    quilex_buffer_init(&block, 4096);
    for (int round = 0; round < 3; ++round) {
      // Two values of one name merge into one entry and split again.
      Nv nv({{"accept", "a"}, {"cookie", "c1"}, {"cookie", "c2"},
             {"x-round", std::to_string(round)}});
      // SYN_STREAM
      quilex_syn_stream syn;
      // The ids run 1, 3, 5 over the rounds.
      quilex_frame_syn_stream_init(&syn, version, QUILEX_FLAG_UNIDIRECTIONAL,
                                   2 * round + 1, 0, 2, nv.nv());
      // SPDY/2 has no slot on the wire, so a nonzero value would not come back and the comparison
      // below would fail.
      syn.slot = version == 3 ? 4 : 0;
      ssize_t len = quilex_frame_pack_syn_stream(
          &s.buf, &s.buflen, &s.nvbuf, &s.nvbuflen, &syn, deflater.get());
      ASSERT_GT(len, 18);
      // Drops the previous frame's decompressed bytes. Otherwise the unpacker would start at the
      // old block.
      quilex_buffer_reset(&block);
      ASSERT_GE(quilex_zlib_inflate_hd(inflater.get(), &block, s.buf + 18,
                                       len - 18),
                0);
      quilex_syn_stream got;
      // Only the 10 fixed bytes are passed as payload, and the header block arrives separately,
      // already inflated.
      ASSERT_EQ(0, quilex_frame_unpack_syn_stream(&got, s.buf, 8, s.buf + 8, 10,
                                                  &block));
      EXPECT_EQ(syn.hd.length, got.hd.length);
      EXPECT_EQ(syn.hd.flags, got.hd.flags);
      EXPECT_EQ(syn.stream_id, got.stream_id);
      EXPECT_EQ(syn.pri, got.pri);
      EXPECT_EQ(syn.slot, got.slot);
      EXPECT_EQ((Pairs{{"accept", "a"}, {"cookie", "c1"}, {"cookie", "c2"},
                       {"x-round", std::to_string(round)}}),
                to_pairs(got.nv));
      // Only the unpacked record is freed, because its array was allocated for it. The packed one
      // borrows its strings from nv, which releases them itself.
      quilex_frame_syn_stream_free(&got);
      // HEADERS
      quilex_headers hd;
      quilex_frame_headers_init(&hd, version, QUILEX_FLAG_FIN, 2 * round + 1,
                                nv.nv());
      len = quilex_frame_pack_headers(&s.buf, &s.buflen, &s.nvbuf, &s.nvbuflen,
                                      &hd, deflater.get());
      const size_t offset = version == 2 ? 14 : 12;
      quilex_buffer_reset(&block);
      ASSERT_GE(quilex_zlib_inflate_hd(inflater.get(), &block, s.buf + offset,
                                       len - offset),
                0);
      quilex_headers goth;
      // offset - 8 is the fixed part without the head: 6 bytes in SPDY/2 and 4 in SPDY/3.
      ASSERT_EQ(0, quilex_frame_unpack_headers(&goth, s.buf, 8, s.buf + 8,
                                               offset - 8, &block));
      EXPECT_EQ(hd.stream_id, goth.stream_id);
      EXPECT_EQ(QUILEX_FLAG_FIN, goth.hd.flags);
      // Four pairs, not three: the merged cookie entry has been split into its two values again.
      EXPECT_EQ(4u, to_pairs(goth.nv).size());
      quilex_frame_headers_free(&goth);
    }
    quilex_buffer_free(&block);
  }
}

}  // namespace
