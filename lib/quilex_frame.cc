// SPDX-License-Identifier: MIT
/*
 * quilex_frame: frame records, the helpers the codec and the session share,
 * and the stream frames that carry a header block (SYN_STREAM, SYN_REPLY,
 * HEADERS).
 *
 * Header blocks are in quilex_frame_nv.cc, the other control frames in
 * quilex_frame_control.cc.
 */
#include "quilex_frame.h"

#include <stdlib.h>
#include <string.h>

#include "quilex_helper.h"

using quilex::frame::get32;
using quilex::frame::pack_ctrl_hd;
using quilex::frame::put32;
using quilex::frame::unpack_ctrl_hd;

/* ------------------------------------------------------------------------ */
/* Constructors and destructors                                             */
/* ------------------------------------------------------------------------ */

namespace {

// Writes only the four header fields, so each constructor clears its record with memset first and
// calls this second; the other order would wipe the header again. The length is stored as given,
// so constructors whose length can grow with their input bound it before the call.
void init_hd(quilex_control_header *hd, uint16_t version, uint16_t type,
             uint8_t flags, int32_t length) {
  hd->version = version;
  hd->type = type;
  hd->flags = flags;
  hd->length = length;
}

}  // namespace

// There is no parameter for the CREDENTIAL slot, so the memset leaves slot at 0, a number that
// quilex_client_cert_vector_find returns for no match. A caller that wants to name a slot sets
// frame->slot after this call and before packing.
void quilex_frame_syn_stream_init(quilex_syn_stream *frame, uint16_t version,
                                  uint8_t flags, int32_t stream_id,
                                  int32_t assoc_stream_id, uint8_t pri,
                                  char **nv) {
  memset(frame, 0, sizeof(*frame));
  init_hd(&frame->hd, version, QUILEX_SYN_STREAM, flags, 0);
  frame->stream_id = stream_id;
  frame->assoc_stream_id = assoc_stream_id;
  frame->pri = pri;
  frame->nv = nv;
}

// The nv pointer is released but not cleared, so the destructor may run only once per filled
// record. A record whose nv is still NULL, as the _without_nv unpackers leave it, is fine because
// quilex_frame_nv_del accepts NULL.
void quilex_frame_syn_stream_free(quilex_syn_stream *frame) {
  quilex_frame_nv_del(frame->nv);
}

void quilex_frame_syn_reply_init(quilex_syn_reply *frame, uint16_t version,
                                 uint8_t flags, int32_t stream_id, char **nv) {
  memset(frame, 0, sizeof(*frame));
  init_hd(&frame->hd, version, QUILEX_SYN_REPLY, flags, 0);
  frame->stream_id = stream_id;
  frame->nv = nv;
}

void quilex_frame_syn_reply_free(quilex_syn_reply *frame) {
  quilex_frame_nv_del(frame->nv);
}

void quilex_frame_headers_init(quilex_headers *frame, uint16_t version,
                               uint8_t flags, int32_t stream_id, char **nv) {
  memset(frame, 0, sizeof(*frame));
  init_hd(&frame->hd, version, QUILEX_HEADERS, flags, 0);
  frame->stream_id = stream_id;
  frame->nv = nv;
}

void quilex_frame_headers_free(quilex_headers *frame) {
  quilex_frame_nv_del(frame->nv);
}

void quilex_frame_rst_stream_init(quilex_rst_stream *frame, uint16_t version,
                                  int32_t stream_id, uint32_t status_code) {
  memset(frame, 0, sizeof(*frame));
  // The payload is two 4-byte words, the stream ID and the status code, hence 8.
  init_hd(&frame->hd, version, QUILEX_RST_STREAM, 0, 8);
  frame->stream_id = stream_id;
  frame->status_code = status_code;
}

void quilex_frame_rst_stream_free(quilex_rst_stream *) {}

void quilex_frame_settings_init(quilex_settings *frame, uint16_t version,
                                uint8_t flags, quilex_settings_entry *iv,
                                size_t niv) {
  memset(frame, 0, sizeof(*frame));
  /* A count that does not fit the 24-bit length is refused by the packer;
   * keep the stored length from wrapping into a plausible value. */
  const size_t length = niv <= (QUILEX_MAX_FRAME_PAYLOAD_LENGTH - 4) / 8
                            ? 4 + 8 * niv
                            : static_cast<size_t>(INT32_MAX);
  // The largest count that fits is (16777215 - 4) / 8 = 2097151 entries, giving a length of
  // 16777212. One entry more would need 16777220, so INT32_MAX is stored instead, a value no
  // 24-bit length can equal.
  init_hd(&frame->hd, version, QUILEX_SETTINGS, flags,
          static_cast<int32_t>(length));
  frame->niv = niv;
  frame->iv = iv;
}

// The entries must come from malloc, as those of quilex_frame_iv_copy do. A NULL iv from an empty
// SETTINGS frame is accepted by free.
void quilex_frame_settings_free(quilex_settings *frame) { free(frame->iv); }

void quilex_frame_ping_init(quilex_ping *frame, uint16_t version,
                            uint32_t unique_id) {
  memset(frame, 0, sizeof(*frame));
  init_hd(&frame->hd, version, QUILEX_PING, 0, 4);
  frame->unique_id = unique_id;
}

void quilex_frame_ping_free(quilex_ping *) {}

void quilex_frame_goaway_init(quilex_goaway *frame, uint16_t version,
                              int32_t last_good_stream_id,
                              uint32_t status_code) {
  memset(frame, 0, sizeof(*frame));
  // A version other than 2 or 3 keeps length 0 and drops the status code. The constructor cannot
  // report an error, so the record is still built and the version is left for the packer to
  // refuse.
  int32_t length = 0;
  if (version == QUILEX_PROTO_SPDY2) {
    length = 4;
  } else if (version == QUILEX_PROTO_SPDY3) {
    length = 8;
    /* SPDY/2 GOAWAY has no status field. */
    frame->status_code = status_code;
  }
  init_hd(&frame->hd, version, QUILEX_GOAWAY, 0, length);
  frame->last_good_stream_id = last_good_stream_id;
}

void quilex_frame_goaway_free(quilex_goaway *) {}

void quilex_frame_window_update_init(quilex_window_update *frame,
                                     uint16_t version, int32_t stream_id,
                                     int32_t delta_window_size) {
  memset(frame, 0, sizeof(*frame));
  init_hd(&frame->hd, version, QUILEX_WINDOW_UPDATE, 0, 8);
  frame->stream_id = stream_id;
  frame->delta_window_size = delta_window_size;
}

void quilex_frame_window_update_free(quilex_window_update *) {}

size_t quilex::frame::credential_payload_length(const quilex_blob *proof,
                                               const quilex_blob *certs,
                                               size_t ncerts) {
  // The 6 fixed bytes are the 2-byte slot and the 4-byte proof length. With a 10-byte proof and
  // certificates of 20 and 30 bytes the total is 6 + 10 + (4 + 20) + (4 + 30) = 74.
  size_t total = 6;
  // The test subtracts from SIZE_MAX rather than adding first, so the check itself cannot wrap.
  // Once the total reaches SIZE_MAX it stays there: a further positive n saturates again and an n
  // of 0 changes nothing.
  auto add = [&total](size_t n) {
    total = total > SIZE_MAX - n ? SIZE_MAX : total + n;
  };
  add(proof->length);
  for (size_t i = 0; i < ncerts; ++i) {
    add(4);
    add(certs[i].length);
  }
  return total;
}

void quilex_frame_credential_init(quilex_credential *frame, uint16_t version,
                                  uint16_t slot, const quilex_blob *proof,
                                  quilex_blob *certs, size_t ncerts) {
  memset(frame, 0, sizeof(*frame));
  const size_t length =
      quilex::frame::credential_payload_length(proof, certs, ncerts);
  /* Lengths beyond the 24-bit field are refused by the packer; the stored
   * value must not wrap into a small, plausible one. */
  init_hd(&frame->hd, version, QUILEX_CREDENTIAL, 0,
          length <= QUILEX_MAX_FRAME_PAYLOAD_LENGTH
              ? static_cast<int32_t>(length)
              : INT32_MAX);
  frame->slot = slot;
  // This copies the blob's pointer and length, not its bytes. The caller may discard its own
  // quilex_blob structure but must not free the data, since quilex_frame_credential_free does
  // that.
  frame->proof = *proof;
  frame->certs = certs;
  frame->ncerts = ncerts;
}

// The certificates' bytes go before the array, because the array holds the only pointers to them
// that the record has. With ncerts 0 the loop is skipped and a NULL array is harmless to free.
void quilex_frame_credential_free(quilex_credential *frame) {
  free(frame->proof.data);
  for (size_t i = 0; i < frame->ncerts; ++i) {
    free(frame->certs[i].data);
  }
  free(frame->certs);
}

void quilex_frame_data_init(quilex_data *frame, int32_t stream_id,
                            uint8_t flags,
                            const quilex_data_provider *data_prd) {
  memset(frame, 0, sizeof(*frame));
  frame->stream_id = stream_id;
  frame->flags = flags;
  // The provider is dereferenced here, so data_prd must not be NULL. Whatever the copied provider
  // refers to stays with the caller, as quilex_frame_data_free releases nothing.
  frame->provider = *data_prd;
}

void quilex_frame_data_free(quilex_data *) {}

/* ------------------------------------------------------------------------ */
/* Shared helpers                                                           */
/* ------------------------------------------------------------------------ */

int quilex_frame_is_ctrl_frame(uint8_t first_byte) { return first_byte & 0x80; }

// The names are string literals, so the caller must not free them. An unknown type gives NULL,
// which has to be checked before the result is printed.
const char *quilex_frame_type_name(int type) {
  switch (type) {
    case QUILEX_SYN_STREAM: return "SYN_STREAM";
    case QUILEX_SYN_REPLY: return "SYN_REPLY";
    case QUILEX_RST_STREAM: return "RST_STREAM";
    case QUILEX_SETTINGS: return "SETTINGS";
    case QUILEX_NOOP: return "NOOP";
    case QUILEX_PING: return "PING";
    case QUILEX_GOAWAY: return "GOAWAY";
    case QUILEX_HEADERS: return "HEADERS";
    case QUILEX_WINDOW_UPDATE: return "WINDOW_UPDATE";
    case QUILEX_CREDENTIAL: return "CREDENTIAL";
    default: return nullptr;
  }
}

// The 0 for other versions doubles as the version check: the packers and
// quilex_frame_unpack_syn_stream turn it into QUILEX_ERR_UNSUPPORTED_VERSION.
size_t quilex_frame_get_len_size(uint16_t version) {
  switch (version) {
    case QUILEX_PROTO_SPDY2:
      return 2;
    case QUILEX_PROTO_SPDY3:
      return 4;
    default:
      return 0;
  }
}

// The type is tested before the version, so SYN_STREAM yields 18 even for an unknown version, and
// callers handling that frame must check the version themselves. HEADERS shares the SYN_REPLY
// constants because the two fixed parts are equally long.
ssize_t quilex_frame_nv_offset(quilex_frame_type type, uint16_t version) {
  switch (type) {
    case QUILEX_SYN_STREAM:
      return QUILEX_SYN_STREAM_FIXED_LENGTH;
    case QUILEX_SYN_REPLY:
    case QUILEX_HEADERS:
      if (version == QUILEX_PROTO_SPDY2) {
        return QUILEX_SPDY2_SYN_REPLY_FIXED_LENGTH;
      }
      if (version == QUILEX_PROTO_SPDY3) {
        return QUILEX_SPDY3_SYN_REPLY_FIXED_LENGTH;
      }
      return -1;
    default:
      return -1;
  }
}

quilex_settings_entry *quilex_frame_iv_copy(const quilex_settings_entry *iv,
                                            size_t niv) {
  // Without this bound the multiplication below could wrap, giving a small block that the copy
  // would overrun. The caller sees the same NULL as for exhausted memory.
  if (niv > SIZE_MAX / sizeof(quilex_settings_entry)) {
    return nullptr;
  }
  /* An empty SETTINGS frame is legal: its copy is still a real, freeable
   * block, since callers read NULL as "out of memory". */
  const size_t size = niv == 0 ? 1 : niv * sizeof(quilex_settings_entry);
  auto *copy = static_cast<quilex_settings_entry *>(malloc(size));
  if (copy == nullptr) {
    return nullptr;
  }
  // With no entries iv may be NULL, and memcpy must not be given a null pointer even for 0 bytes.
  if (niv > 0) {
    memcpy(copy, iv, niv * sizeof(quilex_settings_entry));
  }
  return copy;
}

namespace {

// Each comparison yields 0 or 1, so the difference is -1, 0 or 1: IDs 4 and 7 give 0 - 1 = -1,
// which places 4 first.
int compare_iv(const void *lhs, const void *rhs) {
  const auto *a = static_cast<const quilex_settings_entry *>(lhs);
  const auto *b = static_cast<const quilex_settings_entry *>(rhs);
  /* Compare rather than subtract: identifiers are 32-bit signed in the
   * record and their difference could overflow. */
  return (a->settings_id > b->settings_id) - (a->settings_id < b->settings_id);
}

}  // namespace

// qsort is not stable, so entries with the same settings_id may end up in either order; code that
// depends on the order of duplicates must resolve them before sorting. The guard also keeps a NULL
// iv of an empty list away from qsort.
void quilex_frame_iv_sort(quilex_settings_entry *iv, size_t niv) {
  if (niv > 1) {
    qsort(iv, niv, sizeof(quilex_settings_entry), compare_iv);
  }
}

/* ------------------------------------------------------------------------ */
/* SYN_STREAM, SYN_REPLY, HEADERS                                           */
/* ------------------------------------------------------------------------ */

ssize_t quilex_frame_pack_syn_stream(uint8_t **buf_ptr, size_t *buflen_ptr,
                                     uint8_t **nvbuf_ptr, size_t *nvbuflen_ptr,
                                     quilex_syn_stream *frame,
                                     struct quilex_zlib *deflater) {
  return quilex::internal::pack_syn_stream(
      quilex::internal::FrameOut{buf_ptr, buflen_ptr}, nvbuf_ptr, nvbuflen_ptr,
      frame, deflater);
}

ssize_t quilex::internal::pack_syn_stream(const FrameOut &out,
                                          uint8_t **nvbuf_ptr,
                                          size_t *nvbuflen_ptr,
                                          quilex_syn_stream *frame,
                                          struct quilex_zlib *deflater) {
  const size_t len_size = quilex_frame_get_len_size(frame->hd.version);
  if (len_size == 0) {
    return QUILEX_ERR_UNSUPPORTED_VERSION;
  }
  const ssize_t framelen = pack_nv_frame(out, nvbuf_ptr, nvbuflen_ptr, frame->nv,
                                         QUILEX_SYN_STREAM_FIXED_LENGTH,
                                         len_size, deflater);
  if (framelen < 0) {
    return framelen;
  }
  frame->hd.length = static_cast<int32_t>(framelen - QUILEX_FRAME_HEAD_LENGTH);
  uint8_t *buf = out.start();
  memset(buf, 0, QUILEX_SYN_STREAM_FIXED_LENGTH);
  pack_ctrl_hd(buf, &frame->hd);
  put32(buf + 8, static_cast<uint32_t>(frame->stream_id));
  put32(buf + 12, static_cast<uint32_t>(frame->assoc_stream_id));
  if (frame->hd.version == QUILEX_PROTO_SPDY3) {
    /* SPDY/3: 3 priority bits, then the CREDENTIAL slot. */
    buf[16] = static_cast<uint8_t>(frame->pri << 5);
    buf[17] = frame->slot;
  } else {
    /* SPDY/2: 2 priority bits; byte 17 is unused. */
    buf[16] = static_cast<uint8_t>(frame->pri << 6);
  }
  return framelen;
}

namespace {

/* SYN_REPLY and HEADERS share one layout: stream ID, in SPDY/2 two unused
 * bytes, then the block. */
ssize_t pack_reply_like(const quilex::internal::FrameOut &out,
                        uint8_t **nvbuf_ptr, size_t *nvbuflen_ptr,
                        quilex_control_header *hd, int32_t stream_id,
                        char **nv, quilex_frame_type type,
                        struct quilex_zlib *deflater) {
  const size_t len_size = quilex_frame_get_len_size(hd->version);
  if (len_size == 0) {
    return QUILEX_ERR_UNSUPPORTED_VERSION;
  }
  const auto offset = static_cast<size_t>(quilex_frame_nv_offset(type, hd->version));
  const ssize_t framelen = quilex::internal::pack_nv_frame(
      out, nvbuf_ptr, nvbuflen_ptr, nv, offset, len_size, deflater);
  if (framelen < 0) {
    return framelen;
  }
  hd->length = static_cast<int32_t>(framelen - QUILEX_FRAME_HEAD_LENGTH);
  uint8_t *buf = out.start();
  memset(buf, 0, offset);
  pack_ctrl_hd(buf, hd);
  put32(buf + 8, static_cast<uint32_t>(stream_id));
  return framelen;
}

}  // namespace

ssize_t quilex::internal::pack_syn_reply(const FrameOut &out,
                                         uint8_t **nvbuf_ptr,
                                         size_t *nvbuflen_ptr,
                                         quilex_syn_reply *frame,
                                         struct quilex_zlib *deflater) {
  return pack_reply_like(out, nvbuf_ptr, nvbuflen_ptr, &frame->hd,
                         frame->stream_id, frame->nv, QUILEX_SYN_REPLY,
                         deflater);
}

ssize_t quilex::internal::pack_headers(const FrameOut &out,
                                       uint8_t **nvbuf_ptr,
                                       size_t *nvbuflen_ptr,
                                       quilex_headers *frame,
                                       struct quilex_zlib *deflater) {
  return pack_reply_like(out, nvbuf_ptr, nvbuflen_ptr, &frame->hd,
                         frame->stream_id, frame->nv, QUILEX_HEADERS, deflater);
}

ssize_t quilex_frame_pack_syn_reply(uint8_t **buf_ptr, size_t *buflen_ptr,
                                    uint8_t **nvbuf_ptr, size_t *nvbuflen_ptr,
                                    quilex_syn_reply *frame,
                                    struct quilex_zlib *deflater) {
  return quilex::internal::pack_syn_reply(
      quilex::internal::FrameOut{buf_ptr, buflen_ptr}, nvbuf_ptr, nvbuflen_ptr,
      frame, deflater);
}

ssize_t quilex_frame_pack_headers(uint8_t **buf_ptr, size_t *buflen_ptr,
                                  uint8_t **nvbuf_ptr, size_t *nvbuflen_ptr,
                                  quilex_headers *frame,
                                  struct quilex_zlib *deflater) {
  return quilex::internal::pack_headers(
      quilex::internal::FrameOut{buf_ptr, buflen_ptr}, nvbuf_ptr, nvbuflen_ptr,
      frame, deflater);
}

int quilex_frame_unpack_syn_stream_without_nv(quilex_syn_stream *frame,
                                              const uint8_t *head,
                                              size_t headlen,
                                              const uint8_t *payload,
                                              size_t payloadlen) {
  /* The head is read as 8 bytes; anything else never came from a frame. */
  if (headlen != QUILEX_FRAME_HEAD_LENGTH) {
    return QUILEX_ERR_INVALID_FRAME;
  }
  // The head is decoded before the payload is checked, so hd is filled even when a wrong payload
  // length is reported. quilex_frame_unpack_syn_stream relies on this to look at the version after
  // a failure.
  unpack_ctrl_hd(&frame->hd, head);
  // Exactly 10 bytes are expected: two 4-byte stream IDs, the priority byte and the slot byte.
  // hd.length is not compared, since it also counts the compressed block that is not part of
  // payload.
  if (payloadlen != QUILEX_SYN_STREAM_FIXED_LENGTH - QUILEX_FRAME_HEAD_LENGTH) {
    return QUILEX_ERR_INVALID_FRAME;
  }
  // The top bit is reserved and masked off, so the ID is never negative: 0x80000005 is read as 5.
  frame->stream_id = static_cast<int32_t>(get32(payload) & 0x7fffffffu);
  frame->assoc_stream_id =
      static_cast<int32_t>(get32(payload + 4) & 0x7fffffffu);
  // This reverses the packer's shifts: a byte of 0xA0 gives priority 5 in SPDY/3, and 0xC0 gives 3
  // in SPDY/2.
  if (frame->hd.version == QUILEX_PROTO_SPDY3) {
    frame->pri = static_cast<uint8_t>(payload[8] >> 5);
    frame->slot = payload[9];
  } else {
    /* Any other version is read with the SPDY/2 layout, so that the session
     * can still name the stream it refuses. */
    frame->pri = static_cast<uint8_t>(payload[8] >> 6);
    frame->slot = 0;
  }
  frame->nv = nullptr;
  return 0;
}

int quilex_frame_unpack_syn_stream(quilex_syn_stream *frame,
                                   const uint8_t *head, size_t headlen,
                                   const uint8_t *payload, size_t payloadlen,
                                   struct quilex_buffer *in) {
  const int rv = quilex_frame_unpack_syn_stream_without_nv(
      frame, head, headlen, payload, payloadlen);
  // The head length is tested instead of rv because hd is set only when the head had 8 bytes;
  // otherwise the version would be read from a field this call never wrote.
  if (headlen == QUILEX_FRAME_HEAD_LENGTH) {
    /* An unknown version wins over a wrong length. */
    const size_t len_size = quilex_frame_get_len_size(frame->hd.version);
    if (len_size == 0) {
      return QUILEX_ERR_UNSUPPORTED_VERSION;
    }
    if (rv != 0) {
      return rv;
    }
    // The parsed array is stored in the record even when the result is
    // QUILEX_ERR_INVALID_HEADER_BLOCK, so the caller must still run the destructor in that case.
    return quilex_frame_unpack_nv(&frame->nv, in, len_size);
  }
  return rv;
}

namespace {

int unpack_reply_like_without_nv(quilex_control_header *hd,
                                 int32_t *stream_id, char ***nv,
                                 quilex_frame_type type, const uint8_t *head,
                                 size_t headlen, const uint8_t *payload,
                                 size_t payloadlen) {
  if (headlen != QUILEX_FRAME_HEAD_LENGTH) {
    return QUILEX_ERR_INVALID_FRAME;
  }
  unpack_ctrl_hd(hd, head);
  // The offset lookup also serves as the version check, and it comes before the length check
  // because the expected length depends on it. Unlike SYN_STREAM, an unknown version is refused
  // here before stream_id and nv are written.
  const ssize_t fixed = quilex_frame_nv_offset(type, hd->version);
  if (fixed < 0) {
    return QUILEX_ERR_UNSUPPORTED_VERSION;
  }
  // After removing the 8-byte head this leaves 14 - 8 = 6 bytes in SPDY/2, of which the last two
  // are ignored, and 12 - 8 = 4 in SPDY/3.
  if (payloadlen != static_cast<size_t>(fixed) - QUILEX_FRAME_HEAD_LENGTH) {
    return QUILEX_ERR_INVALID_FRAME;
  }
  *stream_id = static_cast<int32_t>(get32(payload) & 0x7fffffffu);
  *nv = nullptr;
  return 0;
}

}  // namespace

int quilex_frame_unpack_syn_reply_without_nv(quilex_syn_reply *frame,
                                             const uint8_t *head,
                                             size_t headlen,
                                             const uint8_t *payload,
                                             size_t payloadlen) {
  return unpack_reply_like_without_nv(&frame->hd, &frame->stream_id,
                                      &frame->nv, QUILEX_SYN_REPLY, head,
                                      headlen, payload, payloadlen);
}

int quilex_frame_unpack_syn_reply(quilex_syn_reply *frame, const uint8_t *head,
                                  size_t headlen, const uint8_t *payload,
                                  size_t payloadlen, struct quilex_buffer *in) {
  const int rv = quilex_frame_unpack_syn_reply_without_nv(
      frame, head, headlen, payload, payloadlen);
  if (rv != 0) {
    return rv;
  }
  // A zero rv means the version is 2 or 3, so the width passed here is 2 or 4 and needs no check
  // of its own.
  return quilex_frame_unpack_nv(&frame->nv, in,
                                quilex_frame_get_len_size(frame->hd.version));
}

int quilex_frame_unpack_headers_without_nv(quilex_headers *frame,
                                           const uint8_t *head, size_t headlen,
                                           const uint8_t *payload,
                                           size_t payloadlen) {
  return unpack_reply_like_without_nv(&frame->hd, &frame->stream_id,
                                      &frame->nv, QUILEX_HEADERS, head,
                                      headlen, payload, payloadlen);
}

int quilex_frame_unpack_headers(quilex_headers *frame, const uint8_t *head,
                                size_t headlen, const uint8_t *payload,
                                size_t payloadlen, struct quilex_buffer *in) {
  // The fixed part is checked before the header block is parsed, so a failure here allocates
  // nothing and the caller has nothing to release.
  const int rv = quilex_frame_unpack_headers_without_nv(
      frame, head, headlen, payload, payloadlen);
  if (rv != 0) {
    return rv;
  }
  return quilex_frame_unpack_nv(&frame->nv, in,
                                quilex_frame_get_len_size(frame->hd.version));
}
