// SPDX-License-Identifier: MIT
// Error messages, byte-order helpers and scratch-buffer growth.
//
// Every integer on the SPDY wire is big-endian and may sit at any offset of
// a frame, so the helpers assemble values byte by byte: no unaligned loads,
// no dependence on the host's byte order.
#include "quilex_helper.h"

#include <stdlib.h>

const char *quilex_version(void) { return QUILEX_VERSION; }

const char *quilex_strerror(int error_code) {
  switch (error_code) {
    case 0:
      return "Success";
    case QUILEX_ERR_INVALID_ARGUMENT:
      return "Invalid argument";
    case QUILEX_ERR_ZLIB:
      return "Zlib error";
    case QUILEX_ERR_UNSUPPORTED_VERSION:
      return "Unsupported SPDY version";
    case QUILEX_ERR_WOULD_BLOCK:
      return "Operation would block";
    case QUILEX_ERR_PROTOCOL:
      return "Protocol error";
    case QUILEX_ERR_INVALID_FRAME:
      return "Invalid frame octets";
    case QUILEX_ERR_EOF:
      return "EOF";
    case QUILEX_ERR_DEFERRED:
      return "Data transfer deferred";
    case QUILEX_ERR_NO_STREAM_ID:
      return "No more Stream ID available";
    case QUILEX_ERR_STREAM_CLOSED:
      return "Stream was already closed or invalid";
    case QUILEX_ERR_STREAM_CLOSING:
      return "Stream is closing";
    case QUILEX_ERR_STREAM_SEND_CLOSED:
      return "The transmission is not allowed for this stream";
    case QUILEX_ERR_INVALID_STREAM_ID:
      return "Stream ID is invalid";
    case QUILEX_ERR_INVALID_STREAM_STATE:
      return "Invalid stream state";
    case QUILEX_ERR_DATA_ALREADY_DEFERRED:
      return "Another DATA frame has already been deferred";
    case QUILEX_ERR_SYN_STREAM_NOT_ALLOWED:
      return "SYN_STREAM is not allowed";
    case QUILEX_ERR_GOAWAY_ALREADY_SENT:
      return "GOAWAY has already been sent";
    case QUILEX_ERR_INVALID_HEADER_BLOCK:
      return "Invalid header block";
    case QUILEX_ERR_INVALID_STATE:
      return "Invalid state";
    case QUILEX_ERR_GZIP:
      return "Gzip error";
    case QUILEX_ERR_TEMPORAL_CALLBACK_FAILURE:
      return "The user callback function failed due to the temporal error";
    case QUILEX_ERR_FRAME_TOO_LARGE:
      return "The length of the frame is too large";
    case QUILEX_ERR_NO_MEMORY:
      return "Out of memory";
    case QUILEX_ERR_CALLBACK_FAILURE:
      return "The user callback function failed";
    default:
      return "Unknown error code";
  }
}

void quilex_put_uint16be(uint8_t *p, uint16_t v) { quilex::internal::put16(p, v); }

void quilex_put_uint32be(uint8_t *p, uint32_t v) { quilex::internal::put32(p, v); }

uint16_t quilex_get_uint16(const uint8_t *p) {
  return static_cast<uint16_t>(quilex::internal::get16(p));
}

uint32_t quilex_get_uint32(const uint8_t *p) { return quilex::internal::get32(p); }

int quilex_reserve_buffer(uint8_t **buf_ptr, size_t *buflen_ptr,
                          size_t min_length) {
  if (*buflen_ptr >= min_length) {
    return 0;
  }
  // Round up to whole 4096-byte pages so that a frame a little longer than
  // the last one does not cost another allocation.  A request so large that
  // the rounding would wrap cannot be met at all.
  if (min_length > SIZE_MAX - 4095) {
    return QUILEX_ERR_NO_MEMORY;
  }
  size_t new_length = (min_length + 4095) & ~static_cast<size_t>(4095);
  // The contents are scratch: a fresh block is cheaper than realloc copying
  // bytes nobody reads again.
  uint8_t *block = static_cast<uint8_t *>(malloc(new_length));
  if (block == nullptr) {
    return QUILEX_ERR_NO_MEMORY;
  }
  free(*buf_ptr);
  *buf_ptr = block;
  *buflen_ptr = new_length;
  return 0;
}

namespace quilex::internal {

uint8_t *FrameOut::reserve(size_t n) const {
  if (batch != nullptr) return batch->ReserveMore(n);
  if (n > SIZE_MAX - offset) return nullptr;
  if (*size >= offset && *size - offset >= n) return *buf + offset;
  if (offset == 0) {
    if (*buf == nullptr && n <= small) {
      *buf = static_cast<uint8_t *>(malloc(small));
      if (*buf == nullptr) return nullptr;
      *size = small;
      return *buf;
    }
    return quilex_reserve_buffer(buf, size, n) == 0 ? *buf : nullptr;
  }
  // Frames already packed in front stay: the buffer grows in place.
  if (grow_array(buf, size, offset + n, 4096) != 0) return nullptr;
  return *buf + offset;
}

}  // namespace quilex::internal
