// SPDX-License-Identifier: MIT
/*
 * quilex_frame: the SPDY/2 and SPDY/3 frame codec.
 *
 * Record constructors and destructors, the shared helpers, name/value header
 * blocks (packing, parsing, the header-array utilities) and the packers and
 * unpackers of every control frame.  The records and protocol constants live
 * in <quilex/quilex.h>.
 *
 * The codec is pure: packers read a record and write bytes into a caller's
 * grow-only scratch buffer (quilex_reserve_buffer), unpackers read bytes and
 * fill a record.  Nothing here knows about sessions.  Only framing versions
 * 2 and 3 exist here: a SPDY/3.1 session frames with version 3.
 */
#ifndef QUILEX_FRAME_H
#define QUILEX_FRAME_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <quilex/quilex.h>
#include "quilex_helper.h"

/* The header deflater (quilex_zlib.h) and the chunked buffer that holds a
 * decompressed header block (quilex_buffer.h). */
struct quilex_zlib;
struct quilex_buffer;

/* Size of the frame header that starts every frame. */
#define QUILEX_FRAME_HEAD_LENGTH 8
/* The largest payload a 24-bit length field carries, and the largest frame. */
#define QUILEX_MAX_FRAME_PAYLOAD_LENGTH 0xffffff
#define QUILEX_MAX_FRAME_LENGTH (QUILEX_MAX_FRAME_PAYLOAD_LENGTH + 8)
/* Fixed parts (header included) of the frames that carry a header block. */
#define QUILEX_SYN_STREAM_FIXED_LENGTH 18
#define QUILEX_SPDY2_SYN_REPLY_FIXED_LENGTH 14
#define QUILEX_SPDY3_SYN_REPLY_FIXED_LENGTH 12
#define QUILEX_SPDY2_HEADERS_FIXED_LENGTH 14
#define QUILEX_SPDY3_HEADERS_FIXED_LENGTH 12

/* ------------------------------------------------------------------------ */
/* Constructors and destructors                                             */
/* ------------------------------------------------------------------------ */

/*
 * Each constructor clears the whole record, sets hd.version, hd.type,
 * hd.flags and hd.length as the frame type prescribes, and stores the
 * fields.  Pointers handed in (nv, iv, certs) become the record's; the proof
 * blob and the data provider are copied by value.  The header-frame
 * constructors leave hd.length 0: the packer sets it.
 *
 * Each destructor releases what the record owns (the nv array, the iv
 * array, the proof, every certificate and the certificate array) but never
 * the record itself.  The destructors of records that own nothing do
 * nothing.
 */
void quilex_frame_syn_stream_init(quilex_syn_stream *frame,
                                  uint16_t version,
                                  uint8_t flags,
                                  int32_t stream_id,
                                  int32_t assoc_stream_id,
                                  uint8_t pri, char **nv);
void quilex_frame_syn_stream_free(quilex_syn_stream *frame);

void quilex_frame_syn_reply_init(quilex_syn_reply *frame,
                                 uint16_t version, uint8_t flags,
                                 int32_t stream_id, char **nv);
void quilex_frame_syn_reply_free(quilex_syn_reply *frame);

void quilex_frame_headers_init(quilex_headers *frame,
                               uint16_t version, uint8_t flags,
                               int32_t stream_id, char **nv);
void quilex_frame_headers_free(quilex_headers *frame);

/* hd.length 8. */
void quilex_frame_rst_stream_init(quilex_rst_stream *frame,
                                  uint16_t version,
                                  int32_t stream_id,
                                  uint32_t status_code);
void quilex_frame_rst_stream_free(quilex_rst_stream *frame);

/* hd.length 4 + 8 * niv.  iv (may be NULL when niv is 0) becomes the
 * record's. */
void quilex_frame_settings_init(quilex_settings *frame,
                                uint16_t version, uint8_t flags,
                                quilex_settings_entry *iv,
                                size_t niv);
void quilex_frame_settings_free(quilex_settings *frame);

/* hd.length 4. */
void quilex_frame_ping_init(quilex_ping *frame, uint16_t version,
                            uint32_t unique_id);
void quilex_frame_ping_free(quilex_ping *frame);

/* hd.length 4 for version 2 (status_code is then not stored and stays 0),
 * 8 for version 3, 0 for any other version. */
void quilex_frame_goaway_init(quilex_goaway *frame,
                              uint16_t version,
                              int32_t last_good_stream_id,
                              uint32_t status_code);
void quilex_frame_goaway_free(quilex_goaway *frame);

/* hd.length 8. */
void quilex_frame_window_update_init(
    quilex_window_update *frame, uint16_t version, int32_t stream_id,
    int32_t delta_window_size);
void quilex_frame_window_update_free(
    quilex_window_update *frame);

/* hd.length 6 + proof length + the sum of (4 + length) over the
 * certificates.  *proof is copied (its bytes become the record's); certs
 * (the array and every certificate's bytes) becomes the record's. */
void quilex_frame_credential_init(quilex_credential *frame,
                                  uint16_t version,
                                  uint16_t slot,
                                  const quilex_blob *proof,
                                  quilex_blob *certs,
                                  size_t ncerts);
void quilex_frame_credential_free(quilex_credential *frame);

/* An outgoing DATA item as the session queues it: the application's
 * provider (copied), the stream, and whether the stream ends with it. */
typedef struct {
  quilex_data_provider provider; /* where the payload comes from */
  int32_t stream_id;
  uint8_t flags; /* QUILEX_FLAG_FIN or 0: whether the last frame ends the stream */
  uint8_t eof;   /* set by the send path when the provider reported the end */
} quilex_data;

/* Copies *data_prd; eof starts at 0. */
void quilex_frame_data_init(quilex_data *frame,
                            int32_t stream_id, uint8_t flags,
                            const quilex_data_provider *data_prd);
void quilex_frame_data_free(quilex_data *frame);

/* ------------------------------------------------------------------------ */
/* Shared helpers                                                           */
/* ------------------------------------------------------------------------ */

/* first_byte & 0x80: non-zero for a control frame, 0 for DATA. */
int quilex_frame_is_ctrl_frame(uint8_t first_byte);

/* Width of counts and lengths inside a header block: 2 for version 2, 4 for
 * version 3, 0 for any other version. */
size_t quilex_frame_get_len_size(uint16_t version);

/* Offset from the start of the frame at which the compressed header block
 * begins: 18 for SYN_STREAM (any version), 14/12 for SYN_REPLY and HEADERS
 * in version 2/3, -1 otherwise. */
ssize_t quilex_frame_nv_offset(quilex_frame_type type,
                               uint16_t version);

/* A fresh malloc'ed copy of niv entries, owned by the caller, or NULL when
 * memory runs out.  A copy of 0 entries is a valid, freeable, non-NULL
 * pointer. */
quilex_settings_entry *quilex_frame_iv_copy(
    const quilex_settings_entry *iv, size_t niv);

/* Sorts the entries in place by settings_id, ascending. */
void quilex_frame_iv_sort(quilex_settings_entry *iv, size_t niv);

/* ------------------------------------------------------------------------ */
/* Name/value header blocks                                                 */
/* ------------------------------------------------------------------------ */

/*
 * Byte length of the uncompressed block quilex_frame_pack_nv() writes for
 * the sorted array nv: runs of adjacent pairs with the same name merge into
 * one entry whose value is the run's non-empty values joined by NUL.
 * len_size is 2 (SPDY/2) or 4 (SPDY/3); any other width is a programming
 * error (assertion).  Saturates at SIZE_MAX instead of wrapping.
 */
size_t quilex_frame_count_nv_space(char **nv, size_t len_size);

/* Packs the sorted array nv into buf, which holds at least
 * quilex_frame_count_nv_space(nv, len_size) bytes.  Returns the bytes
 * written.  The caller makes sure every count and length fits len_size
 * bytes (quilex_frame_alloc_pack_nv does).  len_size as for
 * quilex_frame_count_nv_space. */
ssize_t quilex_frame_pack_nv(uint8_t *buf, char **nv,
                             size_t len_size);

/*
 * Packs nv into the scratch buffer *nvbuf_ptr and compresses it with the
 * deflater into the frame buffer *buf_ptr at nv_offset.  Both buffers are
 * grown with quilex_reserve_buffer.  Returns the frame length (nv_offset +
 * compressed length); the caller writes bytes 0 .. nv_offset-1.  Errors:
 *  - QUILEX_ERR_FRAME_TOO_LARGE: the frame would exceed 0x1000007 bytes,
 *    or a name, a joined value or the number of entries does not fit the
 *    block's len_size-byte fields (65,535 in SPDY/2);
 *  - QUILEX_ERR_NO_MEMORY, QUILEX_ERR_ZLIB;
 *  - QUILEX_ERR_UNSUPPORTED_VERSION: len_size is neither 2 nor 4.
 * A refused or failed pack leaves the deflater's history as it was (a block
 * that might not fit is tried on a copy of the deflater first), so the
 * connection's later header blocks still decode at the peer.  Only
 * QUILEX_ERR_ZLIB from the deflater itself leaves it unusable.
 */
ssize_t quilex_frame_alloc_pack_nv(
    uint8_t **buf_ptr, size_t *buflen_ptr, uint8_t **nvbuf_ptr,
    size_t *nvbuflen_ptr, char **nv, size_t nv_offset, size_t len_size,
    struct quilex_zlib *deflater);

/* Sizes the decompressed block held in `in`: *nvlen_ptr receives the
 * number of pairs, *buflen_ptr the bytes of the single-block array
 * (pointer slots included).  0 or QUILEX_ERR_INVALID_FRAME (the block's
 * counts and lengths do not match its size); QUILEX_ERR_UNSUPPORTED_VERSION
 * for a len_size other than 2 and 4. */
int quilex_frame_count_unpack_nv_space(size_t *nvlen_ptr,
                                       size_t *buflen_ptr,
                                       struct quilex_buffer *in,
                                       size_t len_size);

/*
 * Parses the decompressed block in `in` into a new single-block array,
 * sorted by name.  Returns 0 with *nv_ptr set; QUILEX_ERR_INVALID_FRAME
 * (structure) or QUILEX_ERR_NO_MEMORY with *nv_ptr set to NULL;
 * QUILEX_ERR_INVALID_HEADER_BLOCK (a content rule broken) with *nv_ptr set
 * to the parsed array, which the caller frees.  A len_size other than 2 and
 * 4 gives QUILEX_ERR_UNSUPPORTED_VERSION.
 */
int quilex_frame_unpack_nv(char ***nv_ptr, struct quilex_buffer *in,
                           size_t len_size);

/* Sorts the pairs of nv in place by name (byte-wise). */
void quilex_frame_nv_sort(char **nv);

/* A single-block copy of nv up to its first NULL entry, or NULL when memory
 * runs out.  Release with quilex_frame_nv_del. */
char **quilex_frame_nv_copy(const char **nv);

/* Releases a single-block array (NULL accepted). */
void quilex_frame_nv_del(char **nv);

/* Lower-cases 'A'..'Z' in every name, in place. */
void quilex_frame_nv_downcase(char **nv);

/* Copy, lower-case the names, sort.  NULL when memory runs out. */
char **quilex_frame_nv_norm_copy(const char **nv);

/* The library's copy of an application's array: checked as
 * quilex_frame_nv_check_null does, then copied into one block with the
 * names lower-cased and the pairs sorted.  0 with *copy_ptr set (release
 * with quilex_frame_nv_del); QUILEX_ERR_INVALID_ARGUMENT for a NULL or
 * unacceptable array, with nothing allocated; QUILEX_ERR_NO_MEMORY. */
int quilex_frame_nv_checked_copy(char ***copy_ptr, const char **nv);

/* Translate the special header names between SPDY/2 ("host", "method",
 * "url", "scheme", "status", "version") and SPDY/3 (":host", ...) in place;
 * translated names point at static strings.  No re-sorting.  Return the
 * number of names translated. */
size_t quilex_frame_nv_2to3(char **nv);
size_t quilex_frame_nv_3to2(char **nv);

/* Fills origin from the first usable ":scheme" and ":host" pairs (port from
 * the host's ":port" part, else 443).  0 or QUILEX_ERR_INVALID_ARGUMENT. */
int quilex_frame_nv_set_origin(char **nv, quilex_origin *origin);

/* 1 when the application's array is acceptable: every name non-empty and
 * made of bytes 0x20..0x7E, every value non-NULL.  Else 0 (also for a NULL
 * array; an array holding only the terminating NULL is acceptable). */
int quilex_frame_nv_check_null(const char **nv);

/* ------------------------------------------------------------------------ */
/* Stream frames: SYN_STREAM, SYN_REPLY, HEADERS                            */
/* ------------------------------------------------------------------------ */

/*
 * Packers: pack and compress the record's nv (normalised; SPDY/2 names for
 * version 2) behind the fixed part, write the fixed part, set hd.length to
 * the frame length minus 8, and return the frame length.  Errors:
 * QUILEX_ERR_UNSUPPORTED_VERSION and those of quilex_frame_alloc_pack_nv;
 * hd.length is then unchanged.
 */
ssize_t quilex_frame_pack_syn_stream(uint8_t **buf_ptr,
                                     size_t *buflen_ptr,
                                     uint8_t **nvbuf_ptr,
                                     size_t *nvbuflen_ptr,
                                     quilex_syn_stream *frame,
                                     struct quilex_zlib *deflater);
ssize_t quilex_frame_pack_syn_reply(uint8_t **buf_ptr,
                                    size_t *buflen_ptr,
                                    uint8_t **nvbuf_ptr,
                                    size_t *nvbuflen_ptr,
                                    quilex_syn_reply *frame,
                                    struct quilex_zlib *deflater);
ssize_t quilex_frame_pack_headers(uint8_t **buf_ptr,
                                  size_t *buflen_ptr,
                                  uint8_t **nvbuf_ptr,
                                  size_t *nvbuflen_ptr,
                                  quilex_headers *frame,
                                  struct quilex_zlib *deflater);

/*
 * Unpackers: head/headlen are the 8 header bytes, payload/payloadlen the rest
 * of the fixed part (never the compressed block); `in` holds the
 * decompressed header block.  0 or a negative error.  The record owns
 * something after a call only on success or QUILEX_ERR_INVALID_HEADER_BLOCK
 * (release with the destructor); the _without_nv variants leave nv NULL.
 */
int quilex_frame_unpack_syn_stream(quilex_syn_stream *frame,
                                   const uint8_t *head,
                                   size_t headlen,
                                   const uint8_t *payload,
                                   size_t payloadlen,
                                   struct quilex_buffer *in);
int quilex_frame_unpack_syn_stream_without_nv(
    quilex_syn_stream *frame, const uint8_t *head, size_t headlen,
    const uint8_t *payload, size_t payloadlen);
int quilex_frame_unpack_syn_reply(quilex_syn_reply *frame,
                                  const uint8_t *head,
                                  size_t headlen,
                                  const uint8_t *payload,
                                  size_t payloadlen,
                                  struct quilex_buffer *in);
int quilex_frame_unpack_syn_reply_without_nv(
    quilex_syn_reply *frame, const uint8_t *head, size_t headlen,
    const uint8_t *payload, size_t payloadlen);
int quilex_frame_unpack_headers(quilex_headers *frame,
                                const uint8_t *head,
                                size_t headlen,
                                const uint8_t *payload,
                                size_t payloadlen,
                                struct quilex_buffer *in);
int quilex_frame_unpack_headers_without_nv(
    quilex_headers *frame, const uint8_t *head, size_t headlen,
    const uint8_t *payload, size_t payloadlen);

/* ------------------------------------------------------------------------ */
/* Control frames without a header block                                    */
/* ------------------------------------------------------------------------ */

/*
 * Packers: write the frame at the start of *buf_ptr (grown with
 * quilex_reserve_buffer) and return its length: 16 for RST_STREAM and
 * WINDOW_UPDATE, 12 for PING, 12/16 for GOAWAY in version 2/3, 8 + hd.length
 * for SETTINGS, 14 + proof + sum(4 + cert) for CREDENTIAL.  Errors:
 * QUILEX_ERR_NO_MEMORY; QUILEX_ERR_UNSUPPORTED_VERSION (GOAWAY, SETTINGS);
 * for SETTINGS and CREDENTIAL, QUILEX_ERR_FRAME_TOO_LARGE when the entries or
 * blobs make a payload longer than 0xffffff bytes and
 * QUILEX_ERR_INVALID_ARGUMENT when hd.length disagrees with them (a record
 * not built by its constructor).  The record is never changed.
 */
ssize_t quilex_frame_pack_rst_stream(
    uint8_t **buf_ptr, size_t *buflen_ptr, const quilex_rst_stream *frame);
ssize_t quilex_frame_pack_window_update(
    uint8_t **buf_ptr, size_t *buflen_ptr, const quilex_window_update *frame);
ssize_t quilex_frame_pack_ping(uint8_t **buf_ptr,
                               size_t *buflen_ptr,
                               const quilex_ping *frame);
ssize_t quilex_frame_pack_goaway(uint8_t **buf_ptr,
                                 size_t *buflen_ptr,
                                 const quilex_goaway *frame);
ssize_t quilex_frame_pack_settings(uint8_t **buf_ptr,
                                   size_t *buflen_ptr,
                                   const quilex_settings *frame);
ssize_t quilex_frame_pack_credential(
    uint8_t **buf_ptr, size_t *buflen_ptr, const quilex_credential *frame);

/*
 * Unpackers: head (headlen must be 8) and the whole payload.
 * 0, or QUILEX_ERR_INVALID_FRAME, QUILEX_ERR_UNSUPPORTED_VERSION (GOAWAY,
 * SETTINGS) or QUILEX_ERR_NO_MEMORY.  On failure nothing is left allocated
 * and the record needs no destructor.
 */
int quilex_frame_unpack_rst_stream(quilex_rst_stream *frame,
                                   const uint8_t *head,
                                   size_t headlen,
                                   const uint8_t *payload,
                                   size_t payloadlen);
int quilex_frame_unpack_window_update(
    quilex_window_update *frame, const uint8_t *head, size_t headlen,
    const uint8_t *payload, size_t payloadlen);
int quilex_frame_unpack_ping(quilex_ping *frame,
                             const uint8_t *head, size_t headlen,
                             const uint8_t *payload,
                             size_t payloadlen);
int quilex_frame_unpack_goaway(quilex_goaway *frame,
                               const uint8_t *head,
                               size_t headlen,
                               const uint8_t *payload,
                               size_t payloadlen);
int quilex_frame_unpack_settings(quilex_settings *frame,
                                 const uint8_t *head,
                                 size_t headlen,
                                 const uint8_t *payload,
                                 size_t payloadlen);
int quilex_frame_unpack_credential(quilex_credential *frame,
                                   const uint8_t *head,
                                   size_t headlen,
                                   const uint8_t *payload,
                                   size_t payloadlen);

/* Wire helpers shared by the codec's source files.  The byte-order ones are
 * the inline helpers of quilex_helper.h, so the hot header-block paths do
 * not call through out-of-line functions. */
namespace quilex::frame {

using quilex::internal::get16;
using quilex::internal::get32;
using quilex::internal::put16;
using quilex::internal::put32;

/* Writes the 8-byte control header: the version with the control bit, the
 * type, then the length word whose top byte is overwritten by the flags, so
 * only the low 24 bits of the length reach the wire. */
inline void pack_ctrl_hd(uint8_t *p, const quilex_control_header *hd) {
  put16(p, static_cast<uint32_t>(hd->version) | 0x8000u);
  put16(p + 2, hd->type);
  put32(p + 4, static_cast<uint32_t>(hd->length));
  p[4] = hd->flags;
}

/* Reads an 8-byte control header (the caller checked there are 8 bytes). */
inline void unpack_ctrl_hd(quilex_control_header *hd, const uint8_t *p) {
  hd->version = static_cast<uint16_t>(get16(p) & 0x7fffu);
  hd->type = static_cast<uint16_t>(get16(p + 2));
  hd->flags = p[4];
  hd->length = static_cast<int32_t>(get32(p + 4) & 0xffffffu);
}

/* Payload length of a CREDENTIAL frame (slot, proof length field, proof,
 * then a length field and the bytes of each certificate), saturated at
 * SIZE_MAX instead of wrapping. */
size_t credential_payload_length(const quilex_blob *proof,
                                 const quilex_blob *certs, size_t ncerts);

}  // namespace quilex::frame

namespace quilex::internal {

/* The packers of quilex_frame_pack_* and quilex_frame_alloc_pack_nv, writing
 * the frame at out (quilex_helper.h): the send path packs a batch of frames
 * one behind the other straight into its gather buffer with them.  Same
 * results as the public functions. */
ssize_t pack_nv_frame(const FrameOut &out, uint8_t **nvbuf_ptr,
                      size_t *nvbuflen_ptr, char **nv, size_t nv_offset,
                      size_t len_size, struct quilex_zlib *deflater);
ssize_t pack_syn_stream(const FrameOut &out, uint8_t **nvbuf_ptr,
                        size_t *nvbuflen_ptr, quilex_syn_stream *frame,
                        struct quilex_zlib *deflater);
ssize_t pack_syn_reply(const FrameOut &out, uint8_t **nvbuf_ptr,
                       size_t *nvbuflen_ptr, quilex_syn_reply *frame,
                       struct quilex_zlib *deflater);
ssize_t pack_headers(const FrameOut &out, uint8_t **nvbuf_ptr,
                     size_t *nvbuflen_ptr, quilex_headers *frame,
                     struct quilex_zlib *deflater);
ssize_t pack_rst_stream(const FrameOut &out, const quilex_rst_stream *frame);
ssize_t pack_window_update(const FrameOut &out,
                           const quilex_window_update *frame);
ssize_t pack_ping(const FrameOut &out, const quilex_ping *frame);
ssize_t pack_goaway(const FrameOut &out, const quilex_goaway *frame);
ssize_t pack_settings(const FrameOut &out, const quilex_settings *frame);
ssize_t pack_credential(const FrameOut &out, const quilex_credential *frame);

/* quilex_frame_nv_2to3 and then quilex_frame_nv_sort, with the same result,
 * for an array sorted by its SPDY/2 names, as a parsed header block is. */
void nv_2to3_sorted(char **nv);
/* quilex_frame_nv_3to2 and then quilex_frame_nv_sort, with the same result,
 * for an array sorted by its SPDY/3 names, as a frame record's is. */
void nv_3to2_sorted(char **nv);

}  // namespace quilex::internal

#endif /* QUILEX_FRAME_H */
