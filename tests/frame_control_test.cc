// SPDX-License-Identifier: MIT
// Control frames without a header block: RST_STREAM, SETTINGS, PING,
// GOAWAY, WINDOW_UPDATE and CREDENTIAL.  Known wire bytes in both
// directions, and tables of malformed payloads with their truncated and
// overlong variants, read from guarded memory.
#include <functional>
#include <string>
#include <vector>

#include "frame_test_support.h"

namespace {

using namespace frame_test;

// Builds the eight-byte head of a control frame: the control bit and a 15-bit version, the type,
// the flags and a 24-bit length, all big-endian. head(3, 4, 1, 20) gives 80 03 00 04 01 00 00 14.
// The length is whatever the caller passes and is not checked against a payload, and its bits
// above the lowest 24 are dropped.
Bytes head(uint16_t version, uint16_t type, uint8_t flags, uint32_t length) {
  return {static_cast<uint8_t>(0x80 | (version >> 8)),
          static_cast<uint8_t>(version),
          static_cast<uint8_t>(type >> 8),
          static_cast<uint8_t>(type),
          flags,
          static_cast<uint8_t>(length >> 16),
          static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

// The first argument is taken by value and extended, so the caller's own bytes stay as they were.
Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------------------
// Packing
// ---------------------------------------------------------------------------

TEST(ControlPack, FixedFrames) {
  Scratch s;
  quilex_rst_stream rst;
  quilex_frame_rst_stream_init(&rst, 3, 0x12345678, QUILEX_STREAM_IN_USE);
  // The packers return the size of the whole frame, here 8 bytes of head and 8 of payload. The one
  // scratch buffer is used for every frame in this test, each written from its start over the
  // previous one.
  ASSERT_EQ(16, quilex_frame_pack_rst_stream(&s.buf, &s.buflen, &rst));
  EXPECT_EQ(hex(cat(head(3, 3, 0, 8), {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 8})),
            hex(s.bytes(16)));

  quilex_window_update wu;
  quilex_frame_window_update_init(&wu, 3, 0, 8);
  ASSERT_EQ(16, quilex_frame_pack_window_update(&s.buf, &s.buflen, &wu));
  // The head is spelled out byte by byte here, which also gives a check that does not depend on
  // head().
  EXPECT_EQ(hex({0x80, 0x03, 0x00, 0x09, 0x00, 0x00, 0x00, 0x08, 0, 0, 0, 0, 0,
                 0, 0, 8}),
            hex(s.bytes(16)));

  quilex_ping ping;
  // The ID has its top bit set and must come out whole, since a ping ID uses all 32 bits, unlike a
  // stream ID.
  quilex_frame_ping_init(&ping, 2, 0xfedcba98);
  ASSERT_EQ(12, quilex_frame_pack_ping(&s.buf, &s.buflen, &ping));
  EXPECT_EQ(hex(cat(head(2, 6, 0, 4), {0xfe, 0xdc, 0xba, 0x98})),
            hex(s.bytes(12)));

  quilex_goaway g2;
  // A SPDY/2 GOAWAY has no status field, so the status given here is not written and the frame
  // stays at 12 bytes. The same values in SPDY/3 below take 16, with the status 2 at the end.
  quilex_frame_goaway_init(&g2, 2, 9, QUILEX_GOAWAY_INTERNAL_ERROR);
  ASSERT_EQ(12, quilex_frame_pack_goaway(&s.buf, &s.buflen, &g2));
  EXPECT_EQ(hex(cat(head(2, 7, 0, 4), {0, 0, 0, 9})), hex(s.bytes(12)));
  quilex_goaway g3;
  quilex_frame_goaway_init(&g3, 3, 9, QUILEX_GOAWAY_INTERNAL_ERROR);
  ASSERT_EQ(16, quilex_frame_pack_goaway(&s.buf, &s.buflen, &g3));
  EXPECT_EQ(hex(cat(head(3, 7, 0, 8), {0, 0, 0, 9, 0, 0, 0, 2})),
            hex(s.bytes(16)));
  quilex_goaway g4;
  // The layout depends on the version, so a version that is neither 2 nor 3 is refused rather than
  // packed as one of them.
  quilex_frame_goaway_init(&g4, 4, 9, 0);
  EXPECT_EQ(QUILEX_ERR_UNSUPPORTED_VERSION,
            quilex_frame_pack_goaway(&s.buf, &s.buflen, &g4));
}

// The packers write the record's values as stored (no masking) and only the
// low 24 bits of the length.
TEST(ControlPack, ValuesAsStored) {
  Scratch s;
  quilex_window_update wu;
  quilex_frame_window_update_init(&wu, 3, -1, INT32_MIN);
  // In hex this is 0x1000010, of which the low 24 bits are 0x000010, the 00 00 10 expected in the
  // head. The return value is still 16, so it follows the fixed layout of the frame and not this
  // field.
  wu.hd.length = 16777232;  // 2^24 + 16
  ASSERT_EQ(16, quilex_frame_pack_window_update(&s.buf, &s.buflen, &wu));
  EXPECT_EQ(hex({0x80, 3, 0, 9, 0, 0, 0, 0x10, 0xff, 0xff, 0xff, 0xff, 0x80, 0,
                 0, 0}),
            hex(s.bytes(16)));
}

TEST(ControlPack, GrowsAnEmptyBuffer) {
  Scratch s;
  quilex_ping ping;
  quilex_frame_ping_init(&ping, 3, 1);
  ASSERT_EQ(12, quilex_frame_pack_ping(&s.buf, &s.buflen, &ping));
  // buflen is the capacity reserved, not the size of the frame: 12 bytes were written and 4096
  // reserved. The frame's size is known only from the return value.
  EXPECT_EQ(4096u, s.buflen);
}

TEST(ControlPack, SettingsLayouts) {
  Scratch s;
  // The second identifier needs more than the 24 bits an entry has for it, which shows what each
  // layout does with the top byte.
  quilex_settings_entry iv[] = {{4, 0x01, 100}, {0x01000007, 0x02, 0xffffffff}};
  quilex_settings f2;
  quilex_frame_settings_init(&f2, 2, 0, iv, 2);
  // Eight bytes of head, four for the entry count and two entries of eight bytes each make 28.
  ASSERT_EQ(28, quilex_frame_pack_settings(&s.buf, &s.buflen, &f2));
  EXPECT_EQ(hex(cat(head(2, 4, 0, 20),
                    {0, 0, 0, 2, 0x04, 0x00, 0x00, 0x01, 0, 0, 0, 100,
                     // SPDY/2: identifier least significant byte first
                     0x07, 0x00, 0x00, 0x02, 0xff, 0xff, 0xff, 0xff})),
            hex(s.bytes(28)));
  quilex_settings f3;
  // SPDY/3 puts the flags first and then the identifier, most significant byte first, so
  // identifier 4 with flag 1 becomes 01 00 00 04. The frame's own flag goes into the head and not
  // into the entries.
  quilex_frame_settings_init(&f3, 3, QUILEX_FLAG_SETTINGS_CLEAR_SETTINGS, iv,
                             2);
  ASSERT_EQ(28, quilex_frame_pack_settings(&s.buf, &s.buflen, &f3));
  EXPECT_EQ(hex(cat(head(3, 4, 1, 20),
                    {0, 0, 0, 2, 0x01, 0x00, 0x00, 0x04, 0, 0, 0, 100,
                     // the flags byte overwrites the identifier's top byte
                     0x02, 0x00, 0x00, 0x07, 0xff, 0xff, 0xff, 0xff})),
            hex(s.bytes(28)));
  quilex_settings empty;
  // A null array is accepted with a count of 0. The count word is still written, so the payload is
  // four bytes long and not empty.
  quilex_frame_settings_init(&empty, 3, 0, nullptr, 0);
  ASSERT_EQ(12, quilex_frame_pack_settings(&s.buf, &s.buflen, &empty));
  EXPECT_EQ(hex(cat(head(3, 4, 0, 4), {0, 0, 0, 0})), hex(s.bytes(12)));

  quilex_settings bad;
  quilex_frame_settings_init(&bad, 4, 0, iv, 2);
  EXPECT_EQ(QUILEX_ERR_UNSUPPORTED_VERSION,
            quilex_frame_pack_settings(&s.buf, &s.buflen, &bad));
  // A length that disagrees with the entries would make the packer write
  // past what it reserved; such a record is refused.
  quilex_frame_settings_init(&bad, 3, 0, iv, 2);
  bad.hd.length = 4;
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT,
            quilex_frame_pack_settings(&s.buf, &s.buflen, &bad));
  // The count works out to 2097152 entries, which need 16777220 bytes of payload, just over the
  // 24-bit maximum of 16777215. The array holds only two entries, so the refusal has to come from
  // the count alone, before any entry is read.
  quilex_frame_settings_init(&bad, 3, 0, iv, (0xffffffu - 4) / 8 + 1);
  EXPECT_EQ(QUILEX_ERR_FRAME_TOO_LARGE,
            quilex_frame_pack_settings(&s.buf, &s.buflen, &bad));
}

TEST(ControlPack, Credential) {
  Scratch s;
  uint8_t proof_bytes[] = {'p', 'r', 'f'};
  uint8_t cert_bytes[] = {1, 2, 3, 4, 5};
  // The second certificate is empty with a null pointer. It still takes four bytes in the frame, a
  // length of 0 with nothing after it.
  quilex_blob certs[] = {{cert_bytes, 5}, {nullptr, 0}};
  quilex_blob proof = {proof_bytes, 3};
  quilex_credential cred;
  quilex_frame_credential_init(&cred, 3, 0x0102, &proof, certs, 2);
  // The payload is 22 bytes: 2 for the slot, 4 + 3 for the proof, 4 + 5 for the first certificate
  // and 4 for the empty one. There is no certificate count on the wire.
  ASSERT_EQ(30, quilex_frame_pack_credential(&s.buf, &s.buflen, &cred));
  EXPECT_EQ(hex(cat(head(3, 10, 0, 22),
                    {0x01, 0x02, 0, 0, 0, 3, 'p', 'r', 'f', 0, 0, 0, 5, 1, 2, 3,
                     4, 5, 0, 0, 0, 0})),
            hex(s.bytes(30)));
  // One byte less than the contents need is enough for the record to be refused.
  cred.hd.length = 21;
  EXPECT_EQ(QUILEX_ERR_INVALID_ARGUMENT,
            quilex_frame_pack_credential(&s.buf, &s.buflen, &cred));
  // A proof that cannot fit a 24-bit length is refused, not truncated.
  quilex_blob huge = {proof_bytes, 0x1000000};
  // The blob claims 2^24 bytes but points at three, so the packer must refuse it by its length
  // before it copies anything.
  quilex_frame_credential_init(&cred, 3, 1, &huge, certs, 2);
  EXPECT_EQ(QUILEX_ERR_FRAME_TOO_LARGE,
            quilex_frame_pack_credential(&s.buf, &s.buflen, &cred));
}

// ---------------------------------------------------------------------------
// Unpacking
// ---------------------------------------------------------------------------

// Runs one unpacker on guarded copies of the head and payload, frees what
// the record owns on success, and returns the result.
using Unpacker = std::function<int(const uint8_t *, size_t, const uint8_t *,
                                   size_t)>;

// Gives all six unpackers one signature, so that a table can drive them by frame type. The default
// branch handles CREDENTIAL, so any type without a case of its own is unpacked as that.
Unpacker unpacker(uint16_t type) {
  switch (type) {
    case QUILEX_RST_STREAM:
      return [](auto h, auto hl, auto p, auto pl) {
        quilex_rst_stream f;
        return quilex_frame_unpack_rst_stream(&f, h, hl, p, pl);
      };
    case QUILEX_WINDOW_UPDATE:
      return [](auto h, auto hl, auto p, auto pl) {
        quilex_window_update f;
        return quilex_frame_unpack_window_update(&f, h, hl, p, pl);
      };
    case QUILEX_PING:
      return [](auto h, auto hl, auto p, auto pl) {
        quilex_ping f;
        return quilex_frame_unpack_ping(&f, h, hl, p, pl);
      };
    case QUILEX_GOAWAY:
      return [](auto h, auto hl, auto p, auto pl) {
        quilex_goaway f;
        return quilex_frame_unpack_goaway(&f, h, hl, p, pl);
      };
    case QUILEX_SETTINGS:
      return [](auto h, auto hl, auto p, auto pl) {
        quilex_settings f;
        const int rv = quilex_frame_unpack_settings(&f, h, hl, p, pl);
        // Entries are freed only after success. A failed unpack leaves the record without anything
        // to free, and its fields may never have been set, so it must not be passed on to the free
        // function.
        if (rv == 0) {
          quilex_frame_settings_free(&f);
        }
        return rv;
      };
    default:
      return [](auto h, auto hl, auto p, auto pl) {
        quilex_credential f;
        const int rv = quilex_frame_unpack_credential(&f, h, hl, p, pl);
        if (rv == 0) {
          quilex_frame_credential_free(&f);
        }
        return rv;
      };
  }
}

// Writes the payload's real size into the head, so the two agree and a refusal comes from the
// payload's contents or the version. Head and payload sit in separate guarded buffers, so a read
// past the end of either is caught even when the result would have been right.
int run(uint16_t type, uint16_t version, const Bytes &payload) {
  GuardedBytes h(head(version, type, 0, static_cast<uint32_t>(payload.size())));
  GuardedBytes p(payload);
  return unpacker(type)(h.data(), h.size(), p.data(), p.size());
}

// One row of the table: the payload without its head, which run() adds, and the result expected
// from the unpacker for that type.
struct WireCase {
  const char *what;
  uint16_t type;
  uint16_t version;
  Bytes payload;
  int rv;
  // Whether every strict prefix is broken (not so for several
  // certificates: a prefix ending after the first is a valid frame).
  bool prefixes_invalid = true;
};

// Feeds two tests. WireTable checks every row as it stands, while TruncatedAndOverlongVariants
// derives broken payloads from the valid rows. A new valid row is therefore also cut and extended,
// and must clear prefixes_invalid if one of its shorter forms is valid too, as the first 13 bytes
// of "credential two certs" are.
std::vector<WireCase> wire_cases() {
  // The large counts and lengths are there for the arithmetic. 2^29 entries of eight bytes are
  // 2^32 bytes, which is 0 in 32 bits, so a size computed in that width would make the bare count
  // word look like a complete frame. A proof or certificate length of 2^32 - 1 would likewise wrap
  // to a small offset once the bytes before it are added.
  return {
      {"rst", QUILEX_RST_STREAM, 3, Bytes(8, 0xff), 0},
      {"rst 7", QUILEX_RST_STREAM, 3, Bytes(7, 0), QUILEX_ERR_INVALID_FRAME},
      {"rst 9", QUILEX_RST_STREAM, 2, Bytes(9, 0), QUILEX_ERR_INVALID_FRAME},
      {"rst any version", QUILEX_RST_STREAM, 4, Bytes(8, 0), 0},
      {"window update", QUILEX_WINDOW_UPDATE, 3, Bytes(8, 0xff), 0},
      {"window update 7", QUILEX_WINDOW_UPDATE, 3, Bytes(7, 0),
       QUILEX_ERR_INVALID_FRAME},
      {"window update 9", QUILEX_WINDOW_UPDATE, 3, Bytes(9, 0),
       QUILEX_ERR_INVALID_FRAME},
      {"ping", QUILEX_PING, 2, Bytes(4, 1), 0},
      {"ping 5", QUILEX_PING, 3, Bytes(5, 0), QUILEX_ERR_INVALID_FRAME},
      {"ping 3", QUILEX_PING, 3, Bytes(3, 0), QUILEX_ERR_INVALID_FRAME},
      {"goaway v2", QUILEX_GOAWAY, 2, Bytes(4, 0), 0},
      {"goaway v3", QUILEX_GOAWAY, 3, Bytes(8, 0), 0},
      // The form deployed SPDY/2 peers send: last-good ID, then a status.
      // (Its 4-byte prefix is the defined SPDY/2 form.)
      {"goaway v2 with status", QUILEX_GOAWAY, 2, Bytes(8, 0), 0, false},
      {"goaway v2 6 bytes", QUILEX_GOAWAY, 2, Bytes(6, 0),
       QUILEX_ERR_INVALID_FRAME},
      {"goaway v2 12 bytes", QUILEX_GOAWAY, 2, Bytes(12, 0),
       QUILEX_ERR_INVALID_FRAME},
      {"goaway v3 without status", QUILEX_GOAWAY, 3, Bytes(4, 0),
       QUILEX_ERR_INVALID_FRAME},
      {"goaway v4", QUILEX_GOAWAY, 4, Bytes(8, 0),
       QUILEX_ERR_UNSUPPORTED_VERSION},
      {"settings none", QUILEX_SETTINGS, 3, {0, 0, 0, 0}, 0},
      {"settings one", QUILEX_SETTINGS, 2, {0, 0, 0, 1, 4, 0, 0, 1, 0, 0, 0, 100},
       0},
      {"settings count 2 of 1", QUILEX_SETTINGS, 3,
       {0, 0, 0, 2, 4, 0, 0, 1, 0, 0, 0, 100}, QUILEX_ERR_INVALID_FRAME},
      {"settings count 0 with an entry", QUILEX_SETTINGS, 3,
       {0, 0, 0, 0, 4, 0, 0, 1, 0, 0, 0, 100}, QUILEX_ERR_INVALID_FRAME},
      {"settings count 2^29", QUILEX_SETTINGS, 3, {0x20, 0, 0, 0},
       QUILEX_ERR_INVALID_FRAME},
      {"settings count 2^32-1", QUILEX_SETTINGS, 3,
       {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0},
       QUILEX_ERR_INVALID_FRAME},
      {"settings partial entry", QUILEX_SETTINGS, 3, {0, 0, 0, 1, 4, 0, 0},
       QUILEX_ERR_INVALID_FRAME},
      {"settings 3 bytes", QUILEX_SETTINGS, 3, {0, 0, 0},
       QUILEX_ERR_INVALID_FRAME},
      {"settings v4", QUILEX_SETTINGS, 4, {0, 0, 0, 0},
       QUILEX_ERR_UNSUPPORTED_VERSION},
      // The order of the checks: a payload too short for the count is
      // refused before the version is looked at, the version before the
      // count.
      {"settings v4 3 bytes", QUILEX_SETTINGS, 4, {0, 0, 0},
       QUILEX_ERR_INVALID_FRAME},
      {"settings v4 count 2 of 0", QUILEX_SETTINGS, 4, {0, 0, 0, 2},
       QUILEX_ERR_UNSUPPORTED_VERSION},
      {"goaway v4 short", QUILEX_GOAWAY, 4, Bytes(3, 0),
       QUILEX_ERR_UNSUPPORTED_VERSION},
      {"goaway v1", QUILEX_GOAWAY, 1, Bytes(4, 0),
       QUILEX_ERR_UNSUPPORTED_VERSION},
      // The frames with one layout in both versions take any version.
      {"window update any version", QUILEX_WINDOW_UPDATE, 4, Bytes(8, 0), 0},
      {"ping any version", QUILEX_PING, 1, Bytes(4, 0), 0},
      {"credential any version", QUILEX_CREDENTIAL, 4,
       {0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"credential minimal", QUILEX_CREDENTIAL, 3,
       {0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"credential two certs", QUILEX_CREDENTIAL, 3,
       {0, 1, 0, 0, 0, 1, 'p', 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0}, 0, false},
      {"credential first of two certs", QUILEX_CREDENTIAL, 3,
       {0, 1, 0, 0, 0, 1, 'p', 0, 0, 0, 2, 'a', 'b'}, 0},
      {"credential second cert cut", QUILEX_CREDENTIAL, 3,
       {0, 1, 0, 0, 0, 1, 'p', 0, 0, 0, 2, 'a', 'b', 0, 0, 0},
       QUILEX_ERR_INVALID_FRAME},
      {"credential ends after the proof", QUILEX_CREDENTIAL, 3,
       {0, 1, 0, 0, 0, 4, 'p', 'r', 'o', 'f'}, QUILEX_ERR_INVALID_FRAME},
      {"credential proof overruns", QUILEX_CREDENTIAL, 3,
       {0, 1, 0, 0, 0, 5, 'p', 'r', 'o', 'f'}, QUILEX_ERR_INVALID_FRAME},
      {"credential proof length 2^32-1", QUILEX_CREDENTIAL, 3,
       {0, 1, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}, QUILEX_ERR_INVALID_FRAME},
      {"credential cert overruns by one", QUILEX_CREDENTIAL, 3,
       {0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 'a', 'b'}, QUILEX_ERR_INVALID_FRAME},
      {"credential cert length 2^32-1", QUILEX_CREDENTIAL, 3,
       {0, 1, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 'a', 'b'},
       QUILEX_ERR_INVALID_FRAME},
      {"credential 1 byte after the last cert", QUILEX_CREDENTIAL, 3,
       {0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 'a', 0}, QUILEX_ERR_INVALID_FRAME},
      {"credential 3 bytes after the last cert", QUILEX_CREDENTIAL, 3,
       {0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 'a', 0, 0, 0}, QUILEX_ERR_INVALID_FRAME},
      {"credential 9 bytes", QUILEX_CREDENTIAL, 3, {0, 1, 0, 0, 0, 0, 0, 0, 0},
       QUILEX_ERR_INVALID_FRAME},
  };
}

TEST(ControlUnpack, WireTable) {
  for (const WireCase &c : wire_cases()) {
    EXPECT_EQ(c.rv, run(c.type, c.version, c.payload)) << c.what;
  }
}

// Every strict prefix of a valid payload, and the payload with one stray
// byte more, is refused; nothing leaks (the sanitizer build checks).
TEST(ControlUnpack, TruncatedAndOverlongVariants) {
  for (const WireCase &c : wire_cases()) {
    // Rows that are refused anyway have nothing to derive. Versions above 3 occur among the valid
    // rows only for frames whose layout does not depend on the version, and other rows already
    // cover those layouts.
    if (c.rv != 0 || c.version > 3 || !c.prefixes_invalid) {
      continue;
    }
    // Starts with the empty payload and stops one byte short of the whole. For a ping that means
    // 0, 1, 2 and 3 bytes, followed by 5 below.
    for (size_t n = 0; n < c.payload.size(); ++n) {
      const Bytes cut(c.payload.begin(), c.payload.begin() + n);
      const int rv = run(c.type, c.version, cut);
      EXPECT_EQ(QUILEX_ERR_INVALID_FRAME, rv) << c.what << " cut to " << n;
    }
    Bytes longer = c.payload;
    // For SETTINGS the extra byte no longer agrees with the entry count. For CREDENTIAL it could
    // only begin another certificate, and one byte is too short for the length field.
    longer.push_back(0);
    EXPECT_EQ(QUILEX_ERR_INVALID_FRAME, run(c.type, c.version, longer))
        << c.what << " plus one byte";
  }
}

TEST(ControlUnpack, HeadMustBeEightBytes) {
  for (uint16_t type : {QUILEX_RST_STREAM, QUILEX_WINDOW_UPDATE, QUILEX_PING,
                        QUILEX_GOAWAY, QUILEX_SETTINGS, QUILEX_CREDENTIAL}) {
    Bytes hd = head(3, type, 0, 8);
    // Version and type survive the cut, while the flags and the length are gone. The unpacker has
    // to go by the head size it is given and not read on to the missing fields.
    hd.resize(4);
    GuardedBytes h(hd);
    // Ten zero bytes are a valid CREDENTIAL payload, with slot 0, an empty proof and one empty
    // certificate, so for that type only the short head can be the cause of the refusal.
    GuardedBytes p(Bytes(10, 0));
    EXPECT_EQ(QUILEX_ERR_INVALID_FRAME,
              unpacker(type)(h.data(), h.size(), p.data(), p.size()))
        << type;
  }
}

TEST(ControlUnpack, Fields) {
  {
    // The flags value has no meaning for this frame but must be handed on as received.
    GuardedBytes h(head(3, QUILEX_RST_STREAM, 0xab, 8));
    GuardedBytes p(Bytes(8, 0xff));
    quilex_rst_stream f;
    ASSERT_EQ(0, quilex_frame_unpack_rst_stream(&f, h.data(), 8, p.data(), 8));
    EXPECT_EQ(3, f.hd.version);
    EXPECT_EQ(QUILEX_RST_STREAM, f.hd.type);
    EXPECT_EQ(0xab, f.hd.flags);
    EXPECT_EQ(8, f.hd.length);
    // The top bit of a stream ID is reserved and masked off, so ff ff ff ff is read as 0x7fffffff.
    // The status next to it keeps all 32 bits.
    EXPECT_EQ(0x7fffffff, f.stream_id);
    EXPECT_EQ(4294967295u, f.status_code);
  }
  {
    GuardedBytes h(head(3, QUILEX_WINDOW_UPDATE, 0, 8));
    GuardedBytes p(Bytes{0x80, 0, 0, 0, 0xff, 0xff, 0xff, 0xff});
    quilex_window_update f;
    ASSERT_EQ(0,
              quilex_frame_unpack_window_update(&f, h.data(), 8, p.data(), 8));
    // With the reserved bit removed, 80 00 00 00 is stream 0, the session itself. The delta is
    // masked in the same way and so can never be negative.
    EXPECT_EQ(0, f.stream_id);
    EXPECT_EQ(0x7fffffff, f.delta_window_size);
  }
  {
    GuardedBytes h(head(2, QUILEX_PING, 0, 4));
    GuardedBytes p(Bytes{0xff, 0xff, 0xff, 0xfe});
    quilex_ping f;
    ASSERT_EQ(0, quilex_frame_unpack_ping(&f, h.data(), 8, p.data(), 4));
    // No bit is masked in a ping ID, because the answer has to carry back exactly what was sent.
    EXPECT_EQ(0xfffffffeu, f.unique_id);
  }
  for (uint16_t version : {2, 3}) {
    GuardedBytes h(head(version, QUILEX_GOAWAY, 0, version == 2 ? 4 : 8));
    const Bytes payload = {0xff, 0, 0, 5, 0, 0, 0, 2};
    // SPDY/2 gets only the first four bytes, the last good stream ID, and SPDY/3 the status as
    // well.
    GuardedBytes p(Bytes(payload.begin(), payload.begin() + (version == 2 ? 4 : 8)));
    quilex_goaway f;
    // A value that neither version should yield. SPDY/2 has no status on the wire, so the unpacker
    // must set the field to 0 itself; if it left the field alone, 77 would remain.
    f.status_code = 77;
    ASSERT_EQ(0, quilex_frame_unpack_goaway(&f, h.data(), 8, p.data(), p.size()));
    EXPECT_EQ(0x7f000005, f.last_good_stream_id);
    EXPECT_EQ(version == 2 ? 0u : 2u, f.status_code);
  }
}

// The same entry bytes read differently in the two versions.
TEST(ControlUnpack, SettingsEntryLayouts) {
  // The entry 07 00 01 ff tells the layouts apart. SPDY/2 reads the identifier from the first
  // three bytes, lowest first, as 0x010007 with flags ff. SPDY/3 reads flags 07 and then the
  // identifier 0x0001ff.
  const Bytes payload = {0, 0, 0, 2, 0x04, 0x00, 0x00, 0x01, 0, 0, 0, 0x64,
                         0x07, 0x00, 0x01, 0xff, 0x80, 0, 0, 0};
  for (uint16_t version : {2, 3}) {
    GuardedBytes h(head(version, QUILEX_SETTINGS, 1, 20));
    GuardedBytes p(payload);
    quilex_settings f;
    ASSERT_EQ(0, quilex_frame_unpack_settings(&f, h.data(), 8, p.data(), 20));
    EXPECT_EQ(1, f.hd.flags);
    ASSERT_EQ(2u, f.niv);
    if (version == 2) {
      EXPECT_EQ(4, f.iv[0].settings_id);
      EXPECT_EQ(0x01, f.iv[0].flags);
      EXPECT_EQ(0x010007, f.iv[1].settings_id);
      EXPECT_EQ(0xff, f.iv[1].flags);
    } else {
      EXPECT_EQ(0x04, f.iv[0].flags);
      EXPECT_EQ(1, f.iv[0].settings_id);
      EXPECT_EQ(0x07, f.iv[1].flags);
      EXPECT_EQ(0x0001ff, f.iv[1].settings_id);
    }
    EXPECT_EQ(100u, f.iv[0].value);
    // A setting's value is a plain 32-bit number in both versions, so its top bit is kept.
    EXPECT_EQ(0x80000000u, f.iv[1].value);
    // A successful unpack hands the entry array to the caller, so each pass of the loop releases
    // its own before the record goes out of scope.
    quilex_frame_settings_free(&f);
  }
  // No entries: nothing to allocate, nothing to free.
  GuardedBytes h(head(3, QUILEX_SETTINGS, 0, 4));
  GuardedBytes p(Bytes{0, 0, 0, 0});
  quilex_settings f;
  ASSERT_EQ(0, quilex_frame_unpack_settings(&f, h.data(), 8, p.data(), 4));
  EXPECT_EQ(0u, f.niv);
  quilex_frame_settings_free(&f);
}

TEST(ControlUnpack, CredentialCertificates) {
  // Slot 0x0102, the proof "pq", then three certificates of 3, 0 and 1 bytes: 2 + 6 + 7 + 4 + 5 =
  // 24 bytes in all.
  const Bytes payload = {0x01, 0x02, 0, 0, 0, 2, 'p', 'q', 0, 0, 0, 3,
                         'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 1, 'z'};
  GuardedBytes h(head(3, QUILEX_CREDENTIAL, 0, 24));
  GuardedBytes p(payload);
  quilex_credential f;
  ASSERT_EQ(0, quilex_frame_unpack_credential(&f, h.data(), 8, p.data(),
                                              payload.size()));
  EXPECT_EQ(0x0102, f.slot);
  ASSERT_EQ(2u, f.proof.length);
  EXPECT_EQ(0, memcmp("pq", f.proof.data, 2));
  // The unpacker finds the number of certificates by walking the length fields until the payload
  // is used up exactly.
  ASSERT_EQ(3u, f.ncerts);
  ASSERT_EQ(3u, f.certs[0].length);
  EXPECT_EQ(0, memcmp("abc", f.certs[0].data, 3));
  // An empty certificate in the middle keeps its place in the array and does not end the walk, so
  // "z" is still found at index 2.
  EXPECT_EQ(0u, f.certs[1].length);
  ASSERT_EQ(1u, f.certs[2].length);
  EXPECT_EQ('z', f.certs[2].data[0]);
  // The record is used again below, and unpacking into it would lose the pointers it holds, so it
  // is freed first.
  quilex_frame_credential_free(&f);

  // Slot, an empty proof and one empty certificate.
  GuardedBytes h2(head(3, QUILEX_CREDENTIAL, 0, 10));
  // The shortest valid payload: two bytes of slot and two length fields of four bytes, both 0. At
  // least one certificate has to be present, even if it is empty.
  GuardedBytes p2(Bytes{0, 7, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(0, quilex_frame_unpack_credential(&f, h2.data(), 8, p2.data(), 10));
  EXPECT_EQ(7, f.slot);
  EXPECT_EQ(0u, f.proof.length);
  ASSERT_EQ(1u, f.ncerts);
  EXPECT_EQ(0u, f.certs[0].length);
  quilex_frame_credential_free(&f);
}

}  // namespace
