// SPDX-License-Identifier: MIT
/*
 * quilex_frame_control: the control frames without a header block:
 * RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE and CREDENTIAL.
 *
 * Packers reserve exactly the frame's length in the caller's scratch buffer
 * (whose old contents are not kept), clear it and write the fields.
 * Unpackers check every length before they read a byte, and free whatever
 * they allocated when they fail.
 */
#include <stdlib.h>
#include <string.h>

#include "quilex_frame.h"
#include "quilex_helper.h"

using quilex::frame::get32;
using quilex::frame::pack_ctrl_hd;
using quilex::frame::put16;
using quilex::frame::put32;
using quilex::frame::unpack_ctrl_hd;
using quilex::internal::FrameOut;

namespace {

/* Reserves and clears len bytes, then writes the control header.  The
 * frame's first byte, or nullptr when the buffer cannot grow. */
uint8_t *start_frame(const FrameOut &out, size_t len,
                     const quilex_control_header *hd) {
  uint8_t *b = out.reserve(len);
  if (b == nullptr) {
    return nullptr;
  }
  memset(b, 0, len);
  pack_ctrl_hd(b, hd);
  return b;
}

/* Every unpacker reads the 8-byte head; a shorter one never came from the
 * wire and must not be read. */
inline bool head_ok(size_t headlen) {
  return headlen == QUILEX_FRAME_HEAD_LENGTH;
}

}  // namespace

/* ------------------------------------------------------------------------ */
/* Packers                                                                  */
/* ------------------------------------------------------------------------ */

namespace quilex::internal {

ssize_t pack_rst_stream(const FrameOut &out, const quilex_rst_stream *frame) {
  constexpr size_t len = 16;
  uint8_t *b = start_frame(out, len, &frame->hd);
  if (b == nullptr) {
    return QUILEX_ERR_NO_MEMORY;
  }
  put32(b + 8, static_cast<uint32_t>(frame->stream_id));
  put32(b + 12, frame->status_code);
  return len;
}

ssize_t pack_window_update(const FrameOut &out, const quilex_window_update *frame) {
  constexpr size_t len = 16;
  uint8_t *b = start_frame(out, len, &frame->hd);
  if (b == nullptr) {
    return QUILEX_ERR_NO_MEMORY;
  }
  put32(b + 8, static_cast<uint32_t>(frame->stream_id));
  put32(b + 12, static_cast<uint32_t>(frame->delta_window_size));
  return len;
}

ssize_t pack_ping(const FrameOut &out, const quilex_ping *frame) {
  constexpr size_t len = 12;
  uint8_t *b = start_frame(out, len, &frame->hd);
  if (b == nullptr) {
    return QUILEX_ERR_NO_MEMORY;
  }
  put32(b + 8, frame->unique_id);
  return len;
}

ssize_t pack_goaway(const FrameOut &out, const quilex_goaway *frame) {
  size_t len;
  if (frame->hd.version == QUILEX_PROTO_SPDY2) {
    len = 12;
  } else if (frame->hd.version == QUILEX_PROTO_SPDY3) {
    len = 16;
  } else {
    return QUILEX_ERR_UNSUPPORTED_VERSION;
  }
  uint8_t *b = start_frame(out, len, &frame->hd);
  if (b == nullptr) {
    return QUILEX_ERR_NO_MEMORY;
  }
  put32(b + 8, static_cast<uint32_t>(frame->last_good_stream_id));
  if (len == 16) {
    /* Only SPDY/3 GOAWAY carries a status. */
    put32(b + 12, frame->status_code);
  }
  return static_cast<ssize_t>(len);
}

ssize_t pack_settings(const FrameOut &out, const quilex_settings *frame) {
  const uint16_t version = frame->hd.version;
  if (version != QUILEX_PROTO_SPDY2 && version != QUILEX_PROTO_SPDY3) {
    return QUILEX_ERR_UNSUPPORTED_VERSION;
  }
  /* The entries are written from niv; a length field that disagrees with
   * them would make the reservation too small for what is written. */
  if (frame->niv > (QUILEX_MAX_FRAME_PAYLOAD_LENGTH - 4) / 8) {
    return QUILEX_ERR_FRAME_TOO_LARGE;
  }
  const size_t payloadlen = 4 + 8 * frame->niv;
  if (frame->hd.length < 0 ||
      static_cast<size_t>(frame->hd.length) != payloadlen) {
    return QUILEX_ERR_INVALID_ARGUMENT;
  }
  const size_t len = QUILEX_FRAME_HEAD_LENGTH + payloadlen;
  uint8_t *b = start_frame(out, len, &frame->hd);
  if (b == nullptr) {
    return QUILEX_ERR_NO_MEMORY;
  }
  uint8_t *p = b + 8;
  put32(p, static_cast<uint32_t>(frame->niv));
  p += 4;
  for (size_t i = 0; i < frame->niv; ++i, p += 8) {
    const quilex_settings_entry &iv = frame->iv[i];
    const auto id = static_cast<uint32_t>(iv.settings_id);
    if (version == QUILEX_PROTO_SPDY2) {
      /* SPDY/2 stores the 24-bit identifier least significant byte first
       * (an accident of the first implementations that the draft kept). */
      p[0] = static_cast<uint8_t>(id);
      p[1] = static_cast<uint8_t>(id >> 8);
      p[2] = static_cast<uint8_t>(id >> 16);
      p[3] = iv.flags;
    } else {
      put32(p, id);
      p[0] = iv.flags;
    }
    put32(p + 4, iv.value);
  }
  return static_cast<ssize_t>(len);
}

ssize_t pack_credential(const FrameOut &out, const quilex_credential *frame) {
  const size_t payloadlen = quilex::frame::credential_payload_length(
      &frame->proof, frame->certs, frame->ncerts);
  if (payloadlen > QUILEX_MAX_FRAME_PAYLOAD_LENGTH) {
    return QUILEX_ERR_FRAME_TOO_LARGE;
  }
  if (frame->hd.length < 0 ||
      static_cast<size_t>(frame->hd.length) != payloadlen) {
    return QUILEX_ERR_INVALID_ARGUMENT;
  }
  const size_t len = QUILEX_FRAME_HEAD_LENGTH + payloadlen;
  uint8_t *b = start_frame(out, len, &frame->hd);
  if (b == nullptr) {
    return QUILEX_ERR_NO_MEMORY;
  }
  uint8_t *p = b + 8;
  put16(p, frame->slot);
  put32(p + 2, static_cast<uint32_t>(frame->proof.length));
  p += 6;
  if (frame->proof.length > 0) {
    memcpy(p, frame->proof.data, frame->proof.length);
    p += frame->proof.length;
  }
  for (size_t i = 0; i < frame->ncerts; ++i) {
    const quilex_blob &cert = frame->certs[i];
    put32(p, static_cast<uint32_t>(cert.length));
    p += 4;
    if (cert.length > 0) {
      memcpy(p, cert.data, cert.length);
      p += cert.length;
    }
  }
  return static_cast<ssize_t>(len);
}

}  // namespace quilex::internal

ssize_t quilex_frame_pack_rst_stream(uint8_t **buf_ptr, size_t *buflen_ptr,
                                     const quilex_rst_stream *frame) {
  return quilex::internal::pack_rst_stream(FrameOut{buf_ptr, buflen_ptr}, frame);
}

ssize_t quilex_frame_pack_window_update(uint8_t **buf_ptr, size_t *buflen_ptr,
                                        const quilex_window_update *frame) {
  return quilex::internal::pack_window_update(FrameOut{buf_ptr, buflen_ptr}, frame);
}

ssize_t quilex_frame_pack_ping(uint8_t **buf_ptr, size_t *buflen_ptr,
                               const quilex_ping *frame) {
  return quilex::internal::pack_ping(FrameOut{buf_ptr, buflen_ptr}, frame);
}

ssize_t quilex_frame_pack_goaway(uint8_t **buf_ptr, size_t *buflen_ptr,
                                 const quilex_goaway *frame) {
  return quilex::internal::pack_goaway(FrameOut{buf_ptr, buflen_ptr}, frame);
}

ssize_t quilex_frame_pack_settings(uint8_t **buf_ptr, size_t *buflen_ptr,
                                   const quilex_settings *frame) {
  return quilex::internal::pack_settings(FrameOut{buf_ptr, buflen_ptr}, frame);
}

ssize_t quilex_frame_pack_credential(uint8_t **buf_ptr, size_t *buflen_ptr,
                                     const quilex_credential *frame) {
  return quilex::internal::pack_credential(FrameOut{buf_ptr, buflen_ptr}, frame);
}

/* ------------------------------------------------------------------------ */
/* Unpackers                                                                */
/* ------------------------------------------------------------------------ */

int quilex_frame_unpack_rst_stream(quilex_rst_stream *frame,
                                   const uint8_t *head, size_t headlen,
                                   const uint8_t *payload, size_t payloadlen) {
  if (!head_ok(headlen) || payloadlen != 8) {
    return QUILEX_ERR_INVALID_FRAME;
  }
  unpack_ctrl_hd(&frame->hd, head);
  frame->stream_id = static_cast<int32_t>(get32(payload) & 0x7fffffffu);
  frame->status_code = get32(payload + 4);
  return 0;
}

int quilex_frame_unpack_window_update(quilex_window_update *frame,
                                      const uint8_t *head, size_t headlen,
                                      const uint8_t *payload,
                                      size_t payloadlen) {
  if (!head_ok(headlen) || payloadlen != 8) {
    return QUILEX_ERR_INVALID_FRAME;
  }
  unpack_ctrl_hd(&frame->hd, head);
  frame->stream_id = static_cast<int32_t>(get32(payload) & 0x7fffffffu);
  frame->delta_window_size =
      static_cast<int32_t>(get32(payload + 4) & 0x7fffffffu);
  return 0;
}

int quilex_frame_unpack_ping(quilex_ping *frame, const uint8_t *head,
                             size_t headlen, const uint8_t *payload,
                             size_t payloadlen) {
  if (!head_ok(headlen) || payloadlen != 4) {
    return QUILEX_ERR_INVALID_FRAME;
  }
  unpack_ctrl_hd(&frame->hd, head);
  frame->unique_id = get32(payload);
  return 0;
}

int quilex_frame_unpack_goaway(quilex_goaway *frame, const uint8_t *head,
                               size_t headlen, const uint8_t *payload,
                               size_t payloadlen) {
  if (!head_ok(headlen)) {
    return QUILEX_ERR_INVALID_FRAME;
  }
  unpack_ctrl_hd(&frame->hd, head);
  if (frame->hd.version == QUILEX_PROTO_SPDY2) {
    /* SPDY/2 defines only the last-good-stream-ID, but deployed SPDY/2
     * peers also send the status code that SPDY/3 added behind it. */
    if (payloadlen != 4 && payloadlen != 8) {
      return QUILEX_ERR_INVALID_FRAME;
    }
    frame->status_code = payloadlen == 8 ? get32(payload + 4) : 0;
  } else if (frame->hd.version == QUILEX_PROTO_SPDY3) {
    if (payloadlen != 8) {
      return QUILEX_ERR_INVALID_FRAME;
    }
    frame->status_code = get32(payload + 4);
  } else {
    return QUILEX_ERR_UNSUPPORTED_VERSION;
  }
  frame->last_good_stream_id =
      static_cast<int32_t>(get32(payload) & 0x7fffffffu);
  return 0;
}

int quilex_frame_unpack_settings(quilex_settings *frame, const uint8_t *head,
                                 size_t headlen, const uint8_t *payload,
                                 size_t payloadlen) {
  if (!head_ok(headlen) || payloadlen < 4) {
    return QUILEX_ERR_INVALID_FRAME;
  }
  unpack_ctrl_hd(&frame->hd, head);
  const uint16_t version = frame->hd.version;
  if (version != QUILEX_PROTO_SPDY2 && version != QUILEX_PROTO_SPDY3) {
    return QUILEX_ERR_UNSUPPORTED_VERSION;
  }
  /* The count must describe the payload exactly.  Dividing instead of
   * multiplying keeps a huge count from wrapping into a match. */
  const uint32_t niv = get32(payload);
  const size_t rest = payloadlen - 4;
  if (rest % 8 != 0 || rest / 8 != niv) {
    return QUILEX_ERR_INVALID_FRAME;
  }
  frame->niv = niv;
  frame->iv = nullptr;
  if (niv == 0) {
    /* An empty SETTINGS frame is valid and needs no memory. */
    return 0;
  }
  auto *iv = static_cast<quilex_settings_entry *>(
      malloc(niv * sizeof(quilex_settings_entry)));
  if (iv == nullptr) {
    return QUILEX_ERR_NO_MEMORY;
  }
  const uint8_t *p = payload + 4;
  for (size_t i = 0; i < niv; ++i, p += 8) {
    if (version == QUILEX_PROTO_SPDY2) {
      /* Little-endian 24-bit identifier, then the flags. */
      iv[i].settings_id = static_cast<int32_t>(
          p[0] | (static_cast<uint32_t>(p[1]) << 8) |
          (static_cast<uint32_t>(p[2]) << 16));
      iv[i].flags = p[3];
    } else {
      iv[i].flags = p[0];
      iv[i].settings_id = static_cast<int32_t>(get32(p) & 0xffffffu);
    }
    iv[i].value = get32(p + 4);
  }
  frame->iv = iv;
  return 0;
}

namespace {

/* A zero-length blob holds no memory, so an empty proof or certificate can
 * never fail for want of it. */
int copy_blob(quilex_blob *blob, const uint8_t *src, size_t len) {
  blob->length = len;
  blob->data = nullptr;
  if (len == 0) {
    return 0;
  }
  blob->data = static_cast<uint8_t *>(malloc(len));
  if (blob->data == nullptr) {
    return QUILEX_ERR_NO_MEMORY;
  }
  memcpy(blob->data, src, len);
  return 0;
}

/*
 * Counts the certificates in the rest of a CREDENTIAL payload (rest bytes at
 * p): a sequence of (32-bit length, bytes) that must fill it exactly and hold
 * at least one certificate.  0 when the layout is broken.
 */
size_t count_certs(const uint8_t *p, size_t rest) {
  size_t count = 0;
  size_t off = 0;
  while (off < rest) {
    if (rest - off < 4) {
      return 0;
    }
    const uint32_t certlen = get32(p + off);
    if (certlen > rest - off - 4) {
      return 0;
    }
    off += 4 + static_cast<size_t>(certlen);
    ++count;
  }
  return count;
}

}  // namespace

int quilex_frame_unpack_credential(quilex_credential *frame,
                                   const uint8_t *head, size_t headlen,
                                   const uint8_t *payload, size_t payloadlen) {
  /* Slot, proof length and at least one certificate length. */
  if (!head_ok(headlen) || payloadlen < 10) {
    return QUILEX_ERR_INVALID_FRAME;
  }
  unpack_ctrl_hd(&frame->hd, head);
  frame->slot = static_cast<uint16_t>(quilex::frame::get16(payload));
  const uint32_t prooflen = get32(payload + 2);
  if (prooflen > payloadlen - 6) {
    return QUILEX_ERR_INVALID_FRAME;
  }
  const uint8_t *certs_at = payload + 6 + prooflen;
  const size_t rest = payloadlen - 6 - prooflen;
  /* The certificates are walked before anything is allocated, so a broken
   * frame costs no allocation at all. */
  const size_t ncerts = count_certs(certs_at, rest);
  if (ncerts == 0) {
    return QUILEX_ERR_INVALID_FRAME;
  }
  quilex_blob proof;
  if (copy_blob(&proof, payload + 6, prooflen) != 0) {
    return QUILEX_ERR_NO_MEMORY;
  }
  auto *certs = static_cast<quilex_blob *>(malloc(ncerts * sizeof(quilex_blob)));
  if (certs == nullptr) {
    free(proof.data);
    return QUILEX_ERR_NO_MEMORY;
  }
  const uint8_t *p = certs_at;
  for (size_t i = 0; i < ncerts; ++i) {
    const uint32_t certlen = get32(p);
    if (copy_blob(&certs[i], p + 4, certlen) != 0) {
      for (size_t k = 0; k < i; ++k) {
        free(certs[k].data);
      }
      free(certs);
      free(proof.data);
      return QUILEX_ERR_NO_MEMORY;
    }
    p += 4 + static_cast<size_t>(certlen);
  }
  frame->proof = proof;
  frame->certs = certs;
  frame->ncerts = ncerts;
  return 0;
}
