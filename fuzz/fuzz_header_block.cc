// SPDX-License-Identifier: MIT
// Fuzz target: name/value header block parsing.
//
// Input: one mode byte, one split byte, then either an uncompressed header
// block or (mode bit) a compressed stream that is first inflated the way the
// receive path does, piece by piece, into a chunked buffer.  The mode byte
// also picks SPDY/2 or SPDY/3 widths and the chunk size of the buffer, so
// that counts and strings straddle chunk boundaries.
//
// Checked beyond memory safety: the parse result agrees with the sizing
// pass; a valid block gives a sorted array of allowed names that the
// submission checks accept; packing it again (plain and through a deflater
// and a fresh inflater) gives back the same pairs; the header-array helpers
// work on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quilex_buffer.h"
#include "fuzz_target.h"
#include "quilex_frame.h"
#include "quilex_zlib.h"

namespace {

constexpr size_t kMaxInflated = 1 << 20;
const size_t kChunkSizes[8] = {1, 2, 3, 4, 7, 16, 64, 4096};

void check(bool ok) {
  if (!ok) {
    abort();
  }
}

size_t count_pairs(char **nv) {
  size_t n = 0;
  while (nv[2 * n] != nullptr) {
    ++n;
  }
  return n;
}

int compare_pair(const void *a, const void *b) {
  const char *const *pa = static_cast<const char *const *>(a);
  const char *const *pb = static_cast<const char *const *>(b);
  int c = strcmp(pa[0], pb[0]);
  return c != 0 ? c : strcmp(pa[1], pb[1]);
}

// The same pairs, in whatever order values of one name came out.
bool same_pairs(char **a, char **b) {
  size_t n = count_pairs(a);
  if (count_pairs(b) != n) {
    return false;
  }
  const char **sa = static_cast<const char **>(malloc((2 * n + 1) * sizeof(char *)));
  const char **sb = static_cast<const char **>(malloc((2 * n + 1) * sizeof(char *)));
  memcpy(sa, a, 2 * n * sizeof(char *));
  memcpy(sb, b, 2 * n * sizeof(char *));
  qsort(sa, n, 2 * sizeof(char *), compare_pair);
  qsort(sb, n, 2 * sizeof(char *), compare_pair);
  bool same = true;
  for (size_t i = 0; i < 2 * n && same; ++i) {
    same = strcmp(sa[i], sb[i]) == 0;
  }
  free(sa);
  free(sb);
  return same;
}

void check_valid_array(char **nv) {
  for (size_t i = 0; nv[i] != nullptr; i += 2) {
    const char *name = nv[i];
    check(name[0] != '\0');
    for (const char *p = name; *p; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      check(c >= 0x20 && c <= 0x7e && !(c >= 'A' && c <= 'Z'));
    }
    check(nv[i + 1] != nullptr);
    if (i >= 2) {
      check(strcmp(nv[i - 2], name) <= 0);  // sorted by name
    }
  }
  check(quilex_frame_nv_check_null(const_cast<const char **>(nv)) == 1);
}

// Parses the block held in buf; returns the array (or null) and the result.
int parse(quilex_buffer *buf, size_t len_size, char ***nv) {
  size_t npairs = 0, nbytes = 0;
  int sized = quilex_frame_count_unpack_nv_space(&npairs, &nbytes, buf,
                                                 len_size);
  check(sized == 0 || sized == QUILEX_ERR_INVALID_FRAME);
  *nv = reinterpret_cast<char **>(&npairs);  // must be overwritten
  int r = quilex_frame_unpack_nv(nv, buf, len_size);
  if (sized != 0) {
    check(r == QUILEX_ERR_INVALID_FRAME && *nv == nullptr);
    return r;
  }
  check(r == 0 || r == QUILEX_ERR_INVALID_HEADER_BLOCK);
  check(*nv != nullptr && count_pairs(*nv) == npairs);
  return r;
}

// Packs nv with the plain packer and parses the bytes back.
void check_plain_roundtrip(char **nv, size_t len_size, size_t chunk) {
  size_t space = quilex_frame_count_nv_space(nv, len_size);
  uint8_t *bytes = static_cast<uint8_t *>(malloc(space));
  ssize_t n = quilex_frame_pack_nv(bytes, nv, len_size);
  check(n >= 0 && static_cast<size_t>(n) == space);
  quilex_buffer buf;
  quilex_buffer_init(&buf, chunk);
  check(quilex_buffer_write(&buf, bytes, space) == 0);
  char **again = nullptr;
  check(parse(&buf, len_size, &again) == 0);
  check(same_pairs(nv, again));
  quilex_frame_nv_del(again);
  quilex_buffer_free(&buf);
  free(bytes);
}

// Packs nv into a SYN_STREAM-sized frame through a deflater and inflates it
// again with a fresh inflater, as two peers would.
void check_compressed_roundtrip(char **nv, uint16_t version, int comp) {
  quilex_zlib deflater, inflater;
  check(quilex_zlib_deflate_hd_init(&deflater, comp, version) == 0);
  check(quilex_zlib_inflate_hd_init(&inflater, version) == 0);
  uint8_t *frame = nullptr, *scratch = nullptr;
  size_t framelen = 0, scratchlen = 0;
  size_t len_size = quilex_frame_get_len_size(version);
  ssize_t n = quilex_frame_alloc_pack_nv(&frame, &framelen, &scratch,
                                         &scratchlen, nv, 18, len_size,
                                         &deflater);
  check(n >= 18);
  quilex_buffer buf;
  quilex_buffer_init(&buf, 4096);
  ssize_t total = quilex_zlib_inflate_hd(&inflater, &buf, frame + 18,
                                         static_cast<size_t>(n) - 18);
  check(total >= 0 &&
        static_cast<size_t>(total) == quilex_frame_count_nv_space(nv, len_size));
  char **again = nullptr;
  check(parse(&buf, len_size, &again) == 0);
  check(same_pairs(nv, again));
  quilex_frame_nv_del(again);
  quilex_buffer_free(&buf);
  free(frame);
  free(scratch);
  quilex_zlib_deflate_free(&deflater);
  quilex_zlib_inflate_free(&inflater);
}

void exercise_helpers(char **nv) {
  char **copy = quilex_frame_nv_copy(const_cast<const char **>(nv));
  check(copy != nullptr && same_pairs(nv, copy));
  quilex_frame_nv_3to2(copy);
  quilex_frame_nv_2to3(copy);
  quilex_frame_nv_sort(copy);
  quilex_origin origin;
  int r = quilex_frame_nv_set_origin(copy, &origin);
  check(r == 0 || r == QUILEX_ERR_INVALID_ARGUMENT);
  if (r == 0) {
    check(strlen(origin.scheme) <= 255 && strlen(origin.host) <= 255);
    check(origin.port != 0);
  }
  char **norm = quilex_frame_nv_norm_copy(const_cast<const char **>(copy));
  check(norm != nullptr);
  quilex_frame_nv_del(norm);
  quilex_frame_nv_del(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const uint8_t mode = data[0];
  const uint16_t version = (mode & 1) ? 3 : 2;
  const size_t len_size = quilex_frame_get_len_size(version);
  const bool compressed = (mode & 2) != 0;
  const size_t chunk = kChunkSizes[(mode >> 2) & 7];
  const int comp = (mode >> 5) & 1;
  const size_t piece = 1 + data[1];
  const uint8_t *in = data + 2;
  const size_t inlen = size - 2;

  quilex_buffer buf;
  quilex_buffer_init(&buf, compressed ? 4096 : chunk);
  if (compressed) {
    quilex_zlib inflater;
    check(quilex_zlib_inflate_hd_init(&inflater, version) == 0);
    ssize_t total = 0;
    for (size_t off = 0; off < inlen; off += piece) {
      size_t n = inlen - off < piece ? inlen - off : piece;
      total = quilex_zlib_inflate_hd(&inflater, &buf, in + off, n);
      if (total < 0) {
        check(total == QUILEX_ERR_ZLIB);
        break;
      }
      check(static_cast<size_t>(total) == quilex_buffer_length(&buf));
      if (static_cast<size_t>(total) > kMaxInflated) {
        total = -1;  // bomb: stop here, as the receive path's limit would
        break;
      }
    }
    quilex_zlib_inflate_free(&inflater);
    if (total < 0) {
      quilex_buffer_free(&buf);
      return 0;
    }
  } else if (inlen > 0) {
    check(quilex_buffer_write(&buf, in, inlen) == 0);
  }

  char **nv = nullptr;
  int r = parse(&buf, len_size, &nv);
  if (r == 0) {
    check_valid_array(nv);
    check_plain_roundtrip(nv, len_size, chunk);
    check_compressed_roundtrip(nv, version, comp);
    exercise_helpers(nv);
  }
  quilex_frame_nv_del(nv);
  quilex_buffer_free(&buf);
  return 0;
}
