// SPDX-License-Identifier: MIT
// Fuzz target: every control frame unpacker.
//
// Input: one selector byte, then the 8 header bytes and the payload of one
// frame.  The receive path always hands an unpacker a head whose length
// field matches the payload it passes, with the control bit set, so the
// target does the same (the version, type and flags bytes stay the fuzzer's).
// A frame that unpacks is packed again and unpacked once more: the record
// must come back unchanged, and a failed unpack must leave nothing allocated
// (LeakSanitizer checks that).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_target.h"
#include "quilex_frame.h"

namespace {

enum Kind {
  kRstStream,
  kWindowUpdate,
  kPing,
  kGoaway,
  kSettings,
  kCredential,
  kSynStreamFixed,
  kSynReplyFixed,
  kHeadersFixed,
  kKinds
};

void check(bool ok) {
  if (!ok) {
    abort();
  }
}

bool same_hd(const quilex_control_header &a, const quilex_control_header &b) {
  return a.version == b.version && a.type == b.type && a.flags == b.flags &&
         a.length == b.length;
}

bool same_blob(const quilex_blob &a, const quilex_blob &b) {
  return a.length == b.length &&
         (a.length == 0 || memcmp(a.data, b.data, a.length) == 0);
}

// Packs `in`, then unpacks the result into `out` with the same unpacker.
template <typename Rec, typename Pack, typename Unpack>
void repack(const Rec &in, Rec *out, Pack pack, Unpack unpack) {
  uint8_t *buf = nullptr;
  size_t buflen = 0;
  ssize_t n = pack(&buf, &buflen, &in);
  check(n >= 8);
  check(static_cast<size_t>(n) == 8 + static_cast<size_t>(in.hd.length));
  check(unpack(out, buf, 8, buf + 8, static_cast<size_t>(n) - 8) == 0);
  free(buf);
}

void fuzz_one(int kind, const uint8_t *head, const uint8_t *payload,
              size_t len) {
  switch (kind) {
    case kRstStream: {
      quilex_rst_stream a, b;
      int r = quilex_frame_unpack_rst_stream(&a, head, 8, payload, len);
      check(r == 0 || r == QUILEX_ERR_INVALID_FRAME);
      if (r == 0) {
        check(a.stream_id >= 0);
        repack(a, &b, quilex_frame_pack_rst_stream,
               quilex_frame_unpack_rst_stream);
        check(same_hd(a.hd, b.hd) && a.stream_id == b.stream_id &&
              a.status_code == b.status_code);
      }
      break;
    }
    case kWindowUpdate: {
      quilex_window_update a, b;
      int r = quilex_frame_unpack_window_update(&a, head, 8, payload, len);
      check(r == 0 || r == QUILEX_ERR_INVALID_FRAME);
      if (r == 0) {
        check(a.stream_id >= 0 && a.delta_window_size >= 0);
        repack(a, &b, quilex_frame_pack_window_update,
               quilex_frame_unpack_window_update);
        check(same_hd(a.hd, b.hd) && a.stream_id == b.stream_id &&
              a.delta_window_size == b.delta_window_size);
      }
      break;
    }
    case kPing: {
      quilex_ping a, b;
      int r = quilex_frame_unpack_ping(&a, head, 8, payload, len);
      check(r == 0 || r == QUILEX_ERR_INVALID_FRAME);
      if (r == 0) {
        repack(a, &b, quilex_frame_pack_ping, quilex_frame_unpack_ping);
        check(same_hd(a.hd, b.hd) && a.unique_id == b.unique_id);
      }
      break;
    }
    case kGoaway: {
      quilex_goaway a, b;
      int r = quilex_frame_unpack_goaway(&a, head, 8, payload, len);
      check(r == 0 || r == QUILEX_ERR_INVALID_FRAME ||
            r == QUILEX_ERR_UNSUPPORTED_VERSION);
      if (r == 0) {
        check(a.hd.version == 2 || a.hd.version == 3);
        check(a.last_good_stream_id >= 0);
        // SPDY/2 defines a 4-byte GOAWAY, but the 8-byte form deployed
        // SPDY/2 peers send (status code behind the ID) is read too; this
        // endpoint writes only the 4-byte form, so repack that.
        check(a.hd.version == 3 || len == 8 || a.status_code == 0);
        if (a.hd.version == 2 && len == 8) {
          a.hd.length = 4;
          a.status_code = 0;
        }
        repack(a, &b, quilex_frame_pack_goaway, quilex_frame_unpack_goaway);
        check(same_hd(a.hd, b.hd) &&
              a.last_good_stream_id == b.last_good_stream_id &&
              a.status_code == b.status_code);
      }
      break;
    }
    case kSettings: {
      quilex_settings a, b;
      int r = quilex_frame_unpack_settings(&a, head, 8, payload, len);
      check(r == 0 || r == QUILEX_ERR_INVALID_FRAME ||
            r == QUILEX_ERR_UNSUPPORTED_VERSION);
      if (r == 0) {
        check(len == 4 + 8 * a.niv);
        repack(a, &b, quilex_frame_pack_settings,
               quilex_frame_unpack_settings);
        check(same_hd(a.hd, b.hd) && a.niv == b.niv);
        for (size_t i = 0; i < a.niv; ++i) {
          check(a.iv[i].settings_id == b.iv[i].settings_id &&
                a.iv[i].flags == b.iv[i].flags &&
                a.iv[i].value == b.iv[i].value);
          check(a.iv[i].settings_id >= 0 && a.iv[i].settings_id <= 0xffffff);
        }
        quilex_frame_settings_free(&a);
        quilex_frame_settings_free(&b);
      }
      break;
    }
    case kCredential: {
      quilex_credential a, b;
      int r = quilex_frame_unpack_credential(&a, head, 8, payload, len);
      check(r == 0 || r == QUILEX_ERR_INVALID_FRAME);
      if (r == 0) {
        check(a.ncerts >= 1);
        size_t total = 6 + a.proof.length;
        for (size_t i = 0; i < a.ncerts; ++i) {
          total += 4 + a.certs[i].length;
        }
        check(total == len);
        repack(a, &b, quilex_frame_pack_credential,
               quilex_frame_unpack_credential);
        check(same_hd(a.hd, b.hd) && a.slot == b.slot &&
              same_blob(a.proof, b.proof) && a.ncerts == b.ncerts);
        for (size_t i = 0; i < a.ncerts; ++i) {
          check(same_blob(a.certs[i], b.certs[i]));
        }
        quilex_frame_credential_free(&a);
        quilex_frame_credential_free(&b);
      }
      break;
    }
    case kSynStreamFixed: {
      quilex_syn_stream a;
      int r = quilex_frame_unpack_syn_stream_without_nv(&a, head, 8, payload,
                                                        len);
      check(r == 0 || r == QUILEX_ERR_INVALID_FRAME);
      if (r == 0) {
        check(len == 10 && a.nv == nullptr);
        check(a.stream_id >= 0 && a.assoc_stream_id >= 0);
        check(a.pri <= (a.hd.version == 3 ? 7 : 3));
        quilex_frame_syn_stream_free(&a);
      }
      break;
    }
    case kSynReplyFixed:
    case kHeadersFixed: {
      quilex_syn_reply a;
      quilex_headers h;
      int r = kind == kSynReplyFixed
                  ? quilex_frame_unpack_syn_reply_without_nv(&a, head, 8,
                                                            payload, len)
                  : quilex_frame_unpack_headers_without_nv(&h, head, 8,
                                                          payload, len);
      check(r == 0 || r == QUILEX_ERR_INVALID_FRAME ||
            r == QUILEX_ERR_UNSUPPORTED_VERSION);
      if (r == 0) {
        const quilex_control_header &hd = kind == kSynReplyFixed ? a.hd : h.hd;
        check(hd.version == 2 || hd.version == 3);
        check(len == (hd.version == 2 ? 6u : 4u));
        if (kind == kSynReplyFixed) {
          check(a.nv == nullptr && a.stream_id >= 0);
          quilex_frame_syn_reply_free(&a);
        } else {
          check(h.nv == nullptr && h.stream_id >= 0);
          quilex_frame_headers_free(&h);
        }
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 9) {
    return 0;
  }
  int kind = data[0] % kKinds;
  size_t len = size - 9;
  if (len > 0xffffff) {
    return 0;
  }
  // Head and payload in their own allocations of exact size, so that any
  // read past either one lands in a redzone.
  uint8_t *head = static_cast<uint8_t *>(malloc(8));
  memcpy(head, data + 1, 8);
  head[0] |= 0x80;
  head[5] = static_cast<uint8_t>(len >> 16);
  head[6] = static_cast<uint8_t>(len >> 8);
  head[7] = static_cast<uint8_t>(len);
  uint8_t *payload = static_cast<uint8_t *>(malloc(len ? len : 1));
  memcpy(payload, data + 9, len);
  fuzz_one(kind, head, payload, len);
  free(payload);
  free(head);
  return 0;
}
