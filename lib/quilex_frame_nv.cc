// SPDX-License-Identifier: MIT
/*
 * quilex_frame_nv: name/value header blocks.
 *
 * A header set travels as an `nv` array (names and values alternating, NULL
 * at the end).  On the wire a SPDY header block is a count followed by that
 * many (name length, name, value length, value) entries, every count and
 * length 16 bits wide in SPDY/2 and 32 bits in SPDY/3.  One entry carries one
 * name; several values of that name are joined with NUL bytes in its value.
 *
 * Every array this file allocates is one block: the pointer slots first, then
 * the string bytes, so one free() releases it.
 */
#include <stdlib.h>
#include <string.h>

#include <array>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quilex_buffer.h"
#include "quilex_frame.h"
#include "quilex_helper.h"
#include "quilex_zlib.h"

using quilex::frame::get16;
using quilex::frame::get32;
using quilex::frame::put16;
using quilex::frame::put32;

namespace {

/* ------------------------------------------------------------------------ */
/* Character classes                                                        */
/* ------------------------------------------------------------------------ */

/* Names in a received block: printable ASCII without upper case (SPDY
 * header names are lower case on the wire). */
constexpr std::array<bool, 256> make_name_table() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7e; ++c) {
    t[c] = !(c >= 'A' && c <= 'Z');
  }
  return t;
}

/* Value bytes other than the NUL separators: TAB, printable ASCII and every
 * byte with the top bit set (so UTF-8 passes); other control bytes and DEL
 * are refused, which keeps CR/LF injection out of any HTTP/1 translation. */
constexpr std::array<bool, 256> make_value_table() {
  std::array<bool, 256> t{};
  t[0x09] = true;
  for (int c = 0x20; c <= 0x7e; ++c) {
    t[c] = true;
  }
  for (int c = 0x80; c <= 0xff; ++c) {
    t[c] = true;
  }
  return t;
}

constexpr std::array<bool, 256> kValidNameByte = make_name_table();
constexpr std::array<bool, 256> kValidValueByte = make_value_table();

/* ------------------------------------------------------------------------ */
/* Counting and packing                                                     */
/* ------------------------------------------------------------------------ */

inline size_t sat_add(size_t a, size_t b) {
  return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

/* What a pack of the array would produce. */
struct NvMeasure {
  size_t total = 0;     /* bytes of the block, saturated at SIZE_MAX */
  size_t entries = 0;   /* entries (runs of one name) */
  size_t max_field = 0; /* the longest name or joined value */
};

/*
 * Walks the sorted array once, merging every run of adjacent pairs with the
 * same name.  Equal names are those with equal length and bytes: comparing
 * against the previous name only is what makes "sorted" a precondition.
 */
NvMeasure measure_nv(char **nv, size_t len_size) {
  NvMeasure m;
  m.total = len_size;
  const char *prev = nullptr;
  size_t prevlen = 0;
  size_t joined = 0; /* length of the current entry's joined value */
  for (size_t i = 0; nv[i]; i += 2) {
    const char *name = nv[i];
    const size_t namelen = strlen(name);
    const size_t vallen = strlen(nv[i + 1]);
    if (prev && namelen == prevlen && memcmp(prev, name, namelen) == 0) {
      if (vallen > 0) {
        /* A NUL separates it from an earlier non-empty value. */
        const size_t add = sat_add(vallen, joined > 0 ? 1 : 0);
        joined = sat_add(joined, add);
        m.total = sat_add(m.total, add);
      }
    } else {
      ++m.entries;
      m.total = sat_add(m.total, sat_add(2 * len_size, sat_add(namelen, vallen)));
      if (namelen > m.max_field) {
        m.max_field = namelen;
      }
      joined = vallen;
      prev = name;
      prevlen = namelen;
    }
    if (joined > m.max_field) {
      m.max_field = joined;
    }
  }
  return m;
}

inline void put_len(uint8_t *p, size_t v, size_t len_size) {
  if (len_size == 2) {
    put16(p, static_cast<uint32_t>(v));
  } else {
    put32(p, static_cast<uint32_t>(v));
  }
}

/* Copies n bytes; header names and values are mostly short, and a call
 * to memcpy would cost more than the copy.  Overlapping loads and stores
 * stay within the n bytes of each side. */
inline void small_copy(uint8_t *dst, const char *src, size_t n) {
  if (n > 16) {
    memcpy(dst, src, n);
  } else if (n >= 8) {
    uint64_t a, b;
    memcpy(&a, src, 8);
    memcpy(&b, src + n - 8, 8);
    memcpy(dst, &a, 8);
    memcpy(dst + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a, b;
    memcpy(&a, src, 4);
    memcpy(&b, src + n - 4, 4);
    memcpy(dst, &a, 4);
    memcpy(dst + n - 4, &b, 4);
  } else if (n > 0) {
    dst[0] = static_cast<uint8_t>(src[0]);
    dst[n / 2] = static_cast<uint8_t>(src[n / 2]);
    dst[n - 1] = static_cast<uint8_t>(src[n - 1]);
  }
}

/*
 * Packs the sorted array into buf, writing at most cap bytes.  Returns the
 * measure of what was written, or overflow when cap was too small (buf then
 * holds nothing usable).  Counting and writing in one walk means every
 * string is measured once: the header hot path runs this once per frame
 * into the session's scratch buffer, which is usually already large enough.
 */
struct PackResult {
  NvMeasure m;
  bool overflow = false;
};

PackResult pack_bounded(uint8_t *buf, size_t cap, char **nv, size_t len_size) {
  PackResult r;
  if (cap < len_size) {
    r.overflow = true;
    return r;
  }
  size_t used = len_size;
  const char *prev = nullptr;
  size_t prevlen = 0;
  uint8_t *vallen_at = nullptr; /* where the current entry's value length is */
  size_t joined = 0;
  for (size_t i = 0; nv[i]; i += 2) {
    const char *name = nv[i];
    const char *value = nv[i + 1];
    const size_t namelen = strlen(name);
    const size_t vallen = strlen(value);
    if (prev && namelen == prevlen && memcmp(prev, name, namelen) == 0) {
      /* Same name as the entry being written: append a non-empty value,
       * after a NUL if the entry's value is not empty so far. */
      if (vallen == 0) {
        continue;
      }
      const size_t sep = joined > 0 ? 1 : 0;
      if (cap - used < sat_add(vallen, sep)) {
        r.overflow = true;
        return r;
      }
      uint8_t *p = buf + used;
      if (sep) {
        *p++ = '\0';
      }
      small_copy(p, value, vallen);
      used += sep + vallen;
      joined += sep + vallen;
      put_len(vallen_at, joined, len_size);
    } else {
      if (cap - used < sat_add(2 * len_size, sat_add(namelen, vallen))) {
        r.overflow = true;
        return r;
      }
      uint8_t *p = buf + used;
      put_len(p, namelen, len_size);
      p += len_size;
      small_copy(p, name, namelen);
      p += namelen;
      vallen_at = p;
      put_len(p, vallen, len_size);
      p += len_size;
      small_copy(p, value, vallen);
      used += 2 * len_size + namelen + vallen;
      joined = vallen;
      prev = name;
      prevlen = namelen;
      ++r.m.entries;
      if (namelen > r.m.max_field) {
        r.m.max_field = namelen;
      }
    }
    if (joined > r.m.max_field) {
      r.m.max_field = joined;
    }
  }
  put_len(buf, r.m.entries, len_size);
  r.m.total = used;
  return r;
}

/* Header blocks have 16-bit (SPDY/2) or 32-bit (SPDY/3) counts and lengths.
 * Any other width would have the packer write 4-byte fields into room
 * counted for narrower ones, and the parser read fields without moving. */
inline bool valid_len_size(size_t len_size) {
  return len_size == 2 || len_size == 4;
}

}  // namespace

size_t quilex_frame_count_nv_space(char **nv, size_t len_size) {
  QUILEX_ASSERT(len_size == 2 || len_size == 4);
  return measure_nv(nv, len_size).total;
}

ssize_t quilex_frame_pack_nv(uint8_t *buf, char **nv, size_t len_size) {
  QUILEX_ASSERT(len_size == 2 || len_size == 4);
  /* The caller promises room for the counted length. */
  const PackResult r = pack_bounded(buf, SIZE_MAX, nv, len_size);
  return static_cast<ssize_t>(r.m.total);
}

ssize_t quilex_frame_alloc_pack_nv(uint8_t **buf_ptr, size_t *buflen_ptr,
                                   uint8_t **nvbuf_ptr, size_t *nvbuflen_ptr,
                                   char **nv, size_t nv_offset,
                                   size_t len_size,
                                   struct quilex_zlib *deflater) {
  return quilex::internal::pack_nv_frame(
      quilex::internal::FrameOut{buf_ptr, buflen_ptr}, nvbuf_ptr, nvbuflen_ptr,
      nv, nv_offset, len_size, deflater);
}

namespace quilex::internal {

ssize_t pack_nv_frame(const FrameOut &out, uint8_t **nvbuf_ptr,
                      size_t *nvbuflen_ptr, char **nv, size_t nv_offset,
                      size_t len_size, struct quilex_zlib *deflater) {
  if (!valid_len_size(len_size)) {
    return QUILEX_ERR_UNSUPPORTED_VERSION;
  }
  /*
   * A name, joined value or entry count that does not fit the block's
   * len_size-byte fields cannot be carried at all (SPDY/2's 16-bit fields
   * stop at 65,535).  Such an array is refused before the deflater sees it,
   * rather than sent with a truncated length that would desynchronise the
   * peer.  A block past 4 GiB is refused too: no frame could carry it and
   * zlib takes at most that much input per call.
   */
  const size_t field_max = len_size == 2 ? 0xffffu : 0xffffffffu;
  auto too_large = [field_max](const NvMeasure &m) {
    return m.entries > field_max || m.max_field > field_max ||
           m.total > 0xffffffffu;
  };
  /* Pack straight into the scratch buffer; only when it is too small,
   * count, grow it (its old contents need not survive) and pack again. */
  PackResult r = pack_bounded(*nvbuf_ptr, *nvbuflen_ptr, nv, len_size);
  if (r.overflow) {
    const NvMeasure m = measure_nv(nv, len_size);
    if (too_large(m)) {
      return QUILEX_ERR_FRAME_TOO_LARGE;
    }
    if (quilex_reserve_buffer(nvbuf_ptr, nvbuflen_ptr, m.total) != 0) {
      return QUILEX_ERR_NO_MEMORY;
    }
    r = pack_bounded(*nvbuf_ptr, *nvbuflen_ptr, nv, len_size);
    QUILEX_ASSERT(!r.overflow && r.m.total == m.total);
  }
  if (too_large(r.m)) {
    return QUILEX_ERR_FRAME_TOO_LARGE;
  }
  const size_t nvlen = r.m.total;
  const size_t bound = quilex_zlib_deflate_hd_bound(deflater, nvlen);
  if (bound > SIZE_MAX - nv_offset) {
    return QUILEX_ERR_FRAME_TOO_LARGE;
  }
  uint8_t *const frame = out.reserve(nv_offset + bound);
  if (frame == nullptr) {
    return QUILEX_ERR_NO_MEMORY;
  }
  /*
   * Whether the frame fits its 24-bit length is known only after
   * compressing, and the compressed block enters the deflater's history.
   * The peer never sees a refused frame, so later blocks that refer back
   * into it would decode wrongly on its side.  So when the worst case might
   * not fit, the block is first compressed by a copy of the deflater; only
   * a block that fits is then compressed for real (zlib is deterministic:
   * the same state and input give the same bytes).  The state of a header
   * deflater is small (2 KiB window, memory level 1), and only blocks of
   * many megabytes take this path.
   */
  if (nv_offset + bound > QUILEX_MAX_FRAME_LENGTH) {
    /* Everything of the deflater but its zlib stream is plain data; the
     * stream is duplicated by zlib (on failure it leaves nothing to end). */
    quilex_zlib trial = *deflater;
    const int zr = deflateCopy(&trial.zst, &deflater->zst);
    if (zr != Z_OK) {
      return zr == Z_MEM_ERROR ? QUILEX_ERR_NO_MEMORY : QUILEX_ERR_ZLIB;
    }
    const ssize_t trial_len = quilex_zlib_deflate_hd(
        &trial, frame + nv_offset, bound, *nvbuf_ptr, nvlen);
    deflateEnd(&trial.zst);
    if (trial_len < 0) {
      return trial_len;
    }
    if (nv_offset + static_cast<size_t>(trial_len) > QUILEX_MAX_FRAME_LENGTH) {
      return QUILEX_ERR_FRAME_TOO_LARGE;
    }
  }
  const ssize_t zlen = quilex_zlib_deflate_hd(deflater, frame + nv_offset,
                                              bound, *nvbuf_ptr, nvlen);
  if (zlen < 0) {
    return zlen;
  }
  const size_t framelen = nv_offset + static_cast<size_t>(zlen);
  /* The worst case fits, or the trial showed that this block does. */
  QUILEX_ASSERT(framelen <= QUILEX_MAX_FRAME_LENGTH);
  return static_cast<ssize_t>(framelen);
}

}  // namespace quilex::internal

/* ------------------------------------------------------------------------ */
/* Parsing a received block                                                 */
/* ------------------------------------------------------------------------ */

namespace {

/* Loads 8 bytes without alignment or aliasing assumptions. */
inline uint64_t load64(const uint8_t *p) {
  uint64_t w;
  memcpy(&w, p, sizeof(w));
  return w;
}

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;
constexpr uint64_t kLows = 0x7f7f7f7f7f7f7f7full;
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

/* Selects the first n (0 to 7) bytes of a loaded word, in memory order. */
inline uint64_t first_bytes(size_t n) {
  if constexpr (kLittleEndian) {
    return (uint64_t{1} << (8 * n)) - 1;
  } else {
    return ~(~uint64_t{0} >> (8 * n));
  }
}

/* Index, in memory order, of the first byte whose bits are set in x != 0. */
inline size_t first_set_byte(uint64_t x) {
  if constexpr (kLittleEndian) {
    return static_cast<size_t>(std::countr_zero(x)) / 8;
  } else {
    return static_cast<size_t>(std::countl_zero(x)) / 8;
  }
}

/*
 * Byte-class tests eight bytes at a time.  t holds the low seven bits of
 * every byte, so adding a constant below 0x80 to it never carries into the
 * next byte, and the top bit of each byte of t + (0x80 - k) says exactly
 * whether that byte's low bits are k or more.
 */

/* Flags the bytes that are not plain value bytes (0x20-0x7E, 0x80-0xFF):
 * control bytes, NUL separators, TAB and DEL all go to the slow path. */
constexpr uint64_t value_flags(uint64_t w) {
  const uint64_t t = w & kLows;
  const uint64_t below_20 = ~(t + 0x60 * kOnes);
  const uint64_t is_7f = t + kOnes;
  return (below_20 | is_7f) & ~w & kHighs;
}

/* Flags the bytes a name may not hold: anything outside 0x20-0x7E, and the
 * upper-case letters. */
constexpr uint64_t name_flags(uint64_t w) {
  const uint64_t t = w & kLows;
  const uint64_t below_20 = ~(t + 0x60 * kOnes);
  const uint64_t is_7f = t + kOnes;
  const uint64_t upper = (t + 0x3f * kOnes) & ~(t + 0x25 * kOnes);
  return (w | below_20 | is_7f | upper) & kHighs;
}

/* The word tests agree with the byte tables for every byte value in every
 * position, whatever its neighbours (no carry crosses a byte boundary). */
constexpr bool word_tests_match_tables() {
  for (int pos = 0; pos < 8; ++pos) {
    for (int b = 0; b < 256; ++b) {
      for (uint64_t filler : {uint64_t{0x61}, uint64_t{0x00}, uint64_t{0xff},
                              uint64_t{0x7f}, uint64_t{0x20}}) {
        uint64_t w = 0;
        for (int k = 0; k < 8; ++k) {
          w |= (k == pos ? static_cast<uint64_t>(b) : filler) << (8 * k);
        }
        const uint64_t bit = uint64_t{0x80} << (8 * pos);
        const bool plain = b >= 0x20 && b != 0x7f;
        if (((value_flags(w) & bit) != 0) == plain) {
          return false;
        }
        if (((name_flags(w) & bit) != 0) == kValidNameByte[b]) {
          return false;
        }
        /* A plain value byte is a valid value byte (the slow path decides
         * the rest). */
        if (plain && !kValidValueByte[b]) {
          return false;
        }
      }
    }
  }
  return true;
}
static_assert(word_tests_match_tables());

/*
 * The next three read whole words, up to 7 bytes past the end of the
 * string, and mask off what lies beyond: the parsed array keeps 8 bytes of
 * initialised padding after its strings so that such reads stay inside it.
 */

/* True when every byte is a plain value byte. */
inline bool plain_value(const uint8_t *v, size_t len) {
  for (size_t i = 0; i < len; i += 8) {
    uint64_t f = value_flags(load64(v + i));
    if (len - i < 8) {
      f &= first_bytes(len - i);
    }
    if (f) {
      return false;
    }
  }
  return true;
}

inline bool valid_name(const uint8_t *name, size_t len) {
  uint64_t f = 0;
  for (size_t i = 0; i < len; i += 8) {
    uint64_t w = name_flags(load64(name + i));
    if (len - i < 8) {
      w &= first_bytes(len - i);
    }
    f |= w;
  }
  return len > 0 && f == 0;
}

/* Byte order of two names of known length (valid names hold no NUL, so
 * this is the order strcmp gives). */
inline int compare_names(const uint8_t *a, size_t alen, const uint8_t *b,
                         size_t blen) {
  const size_t n = alen < blen ? alen : blen;
  for (size_t i = 0; i < n; i += 8) {
    uint64_t x = load64(a + i) ^ load64(b + i);
    if (n - i < 8) {
      x &= first_bytes(n - i);
    }
    if (x) {
      const size_t k = i + first_set_byte(x);
      return a[k] < b[k] ? -1 : 1;
    }
  }
  return (alen > blen) - (alen < blen);
}

/* Selects the last n (1 to 7) bytes of a loaded word, in memory order. */
inline uint64_t last_bytes(size_t n) {
  if constexpr (kLittleEndian) {
    return ~uint64_t{0} << (8 * (8 - n));
  } else {
    return (uint64_t{1} << (8 * n)) - 1;
  }
}

/*
 * The same tests for bytes that lie in the decompression buffer, where
 * only [lo, hi) may be read.  Whole words cover the string; the last,
 * partial one is read as the word that ends with the string (overlapping
 * bytes already seen) or, for strings under 8 bytes, as a word starting
 * or ending at the string inside [lo, hi), with the other bytes masked
 * off.  Only a block of under 8 bytes is read byte by byte.
 */
template <uint64_t (*Flags)(uint64_t)>
inline uint64_t span_flags(const uint8_t *s, size_t len, const uint8_t *lo,
                           const uint8_t *hi) {
  if (len >= 8) {
    uint64_t f = 0;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
      f |= Flags(load64(s + i));
    }
    if (i < len) {
      f |= Flags(load64(s + len - 8));
    }
    return f;
  }
  if (len == 0) {
    return 0;
  }
  if (hi - s >= 8) {
    return Flags(load64(s)) & first_bytes(len) & kHighs;
  }
  if (static_cast<size_t>(s - lo) + len >= 8) {
    return Flags(load64(s + len - 8)) & last_bytes(len) & kHighs;
  }
  uint64_t f = 0;
  for (size_t i = 0; i < len; ++i) {
    f |= Flags(s[i]) & 0x80;
  }
  return f;
}

#if defined(__SSE2__)
/*
 * Sixteen bytes at a time where the CPU has SSE2 (every x86-64).  Each test
 * gives a 16-bit mask, bit i for byte i, of the bytes that fail it.
 * Unsigned comparisons are made with min/max: min(v, k) == v is v <= k.
 */
inline __m128i load16(const uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

/* Bytes that are not plain value bytes: 0x00-0x1F and 0x7F. */
inline int value_bad16(__m128i v) {
  const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  const __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f));
  return _mm_movemask_epi8(_mm_or_si128(low, del));
}

/* Bytes a name may not hold: 0x00-0x1F, 0x7F-0xFF and 'A'-'Z'. */
inline int name_bad16(__m128i v) {
  const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v);
  const __m128i high = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x7f)), v);
  const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('A'));
  const __m128i upper = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(25)), d);
  return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(low, high), upper));
}

/*
 * The failing bytes of a string inside [lo, hi), read in 16-byte blocks
 * that never leave [lo, hi): a long string ends with the block that ends
 * with it; a short one is read in one block starting or ending at it, the
 * other bytes masked off.  False when the string is too close to both ends
 * (a block of under 16 bytes); the caller then uses the word tests.
 */
template <int (*Bad)(__m128i)>
inline bool bad16(const uint8_t *s, size_t len, const uint8_t *lo,
                  const uint8_t *hi, int *bad) {
  if (len >= 16) {
    int m = 0;
    size_t i = 0;
    for (; i + 16 <= len; i += 16) {
      m |= Bad(load16(s + i));
    }
    if (i < len) {
      m |= Bad(load16(s + len - 16));
    }
    *bad = m;
    return true;
  }
  if (hi - s >= 16) {
    *bad = Bad(load16(s)) & ((1 << len) - 1);
    return true;
  }
  if (static_cast<size_t>(s - lo) + len >= 16) {
    *bad = Bad(load16(s + len - 16)) & (0xffff << (16 - len)) & 0xffff;
    return true;
  }
  return false;
}
#endif

inline bool plain_value_span(const uint8_t *v, size_t len, const uint8_t *lo,
                             const uint8_t *hi) {
#if defined(__SSE2__)
  int bad;
  if (bad16<value_bad16>(v, len, lo, hi, &bad)) {
    return bad == 0;
  }
#endif
  return span_flags<value_flags>(v, len, lo, hi) == 0;
}

inline bool valid_name_span(const uint8_t *name, size_t len,
                            const uint8_t *lo, const uint8_t *hi) {
  if (len == 0) {
    return false;
  }
#if defined(__SSE2__)
  int bad;
  if (bad16<name_bad16>(name, len, lo, hi, &bad)) {
    return bad == 0;
  }
#endif
  return span_flags<name_flags>(name, len, lo, hi) == 0;
}

/* compare_names for names inside [lo, hi). */
inline int compare_names_span(const uint8_t *a, size_t alen, const uint8_t *b,
                              size_t blen, const uint8_t *hi) {
  const size_t n = alen < blen ? alen : blen;
#if defined(__SSE2__)
  if (n < 16 && hi - a >= 16 && hi - b >= 16) {
    const int same = _mm_movemask_epi8(_mm_cmpeq_epi8(load16(a), load16(b)));
    const int diff = ~same & ((1 << n) - 1);
    if (diff) {
      const size_t k = static_cast<size_t>(std::countr_zero(
          static_cast<unsigned>(diff)));
      return a[k] < b[k] ? -1 : 1;
    }
    return (alen > blen) - (alen < blen);
  }
#endif
  size_t i = 0;
  for (; i < n; i += 8) {
    uint64_t x;
    if (n - i >= 8) {
      x = load64(a + i) ^ load64(b + i);
    } else if (hi - (a + i) >= 8 && hi - (b + i) >= 8) {
      x = (load64(a + i) ^ load64(b + i)) & first_bytes(n - i);
    } else {
      break;
    }
    if (x) {
      const size_t k = i + first_set_byte(x);
      return a[k] < b[k] ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  return (alen > blen) - (alen < blen);
}

/* Number of NUL bytes among n: a word with no zero byte is skipped whole
 * (w - 1 borrows into a byte's top bit only below a zero byte, and ~w keeps
 * only bytes that had it clear). */
inline size_t count_nul_bytes(const uint8_t *p, size_t n) {
  size_t count = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t w = load64(p + i);
    if ((w - kOnes) & ~w & kHighs) {
      for (size_t k = 0; k < 8; ++k) {
        count += p[i + k] == 0;
      }
    }
  }
  for (; i < n; ++i) {
    count += p[i] == 0;
  }
  return count;
}

/* A decompressed block that lies in one contiguous run of bytes: the usual
 * case, since a block shorter than a buffer chunk sits in the first chunk. */
class SpanSource {
 public:
  static constexpr bool kContiguous = true;
  SpanSource(const uint8_t *p, size_t len) : begin_(p), p_(p), end_(p + len) {}
  const uint8_t *peek() const { return p_; }
  const uint8_t *lo() const { return begin_; }
  const uint8_t *hi() const { return end_; }
  void rewind() { p_ = begin_; }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  uint32_t read_len(size_t len_size) {
    const uint32_t v = len_size == 2 ? get16(p_) : get32(p_);
    p_ += len_size;
    return v;
  }
  void skip(size_t n) { p_ += n; }
  size_t count_nul(size_t n) {
    const size_t count = count_nul_bytes(p_, n);
    p_ += n;
    return count;
  }
  void copy(uint8_t *dst, size_t n) {
    if (n > 0) {
      memcpy(dst, p_, n);
      p_ += n;
    }
  }

 private:
  const uint8_t *begin_;
  const uint8_t *p_;
  const uint8_t *end_;
};

/* A block spread over several chunks, read through the buffer's reader.  The
 * reader does not know where the data ends; remaining_ does, and every read
 * is checked against it first. */
class ChunkSource {
 public:
  static constexpr bool kContiguous = false;
  const uint8_t *peek() const { return nullptr; }
  const uint8_t *lo() const { return nullptr; }
  const uint8_t *hi() const { return nullptr; }
  explicit ChunkSource(quilex_buffer *in) : in_(in) { rewind(); }
  void rewind() {
    quilex_buffer_reader_init(&reader_, in_);
    remaining_ = quilex_buffer_length(in_);
  }
  size_t remaining() const { return remaining_; }
  uint32_t read_len(size_t len_size) {
    remaining_ -= len_size;
    return len_size == 2 ? quilex_buffer_reader_uint16(&reader_)
                         : quilex_buffer_reader_uint32(&reader_);
  }
  void skip(size_t n) {
    remaining_ -= n;
    quilex_buffer_reader_advance(&reader_, n);
  }
  size_t count_nul(size_t n) {
    remaining_ -= n;
    return quilex_buffer_reader_count(&reader_, n, 0);
  }
  void copy(uint8_t *dst, size_t n) {
    remaining_ -= n;
    quilex_buffer_reader_data(&reader_, dst, n);
  }

 private:
  quilex_buffer *in_;
  quilex_buffer_reader reader_;
  size_t remaining_ = 0;
};

/*
 * First pass: checks the structure (every length within the bytes left, no
 * byte left over) and sizes the array.  Every length is compared with what
 * remains before anything is read or skipped, so a peer's length can never
 * move the reader past the decompressed data.
 */
/* What the first pass learnt about a block. */
struct Scan {
  size_t pairs = 0;
  size_t bytes = 0; /* of the array as sized by the block's strings */
  /* Every name valid, every value plain (no NUL, TAB or forbidden byte)
   * and the names strictly increasing: the common case, in which the
   * second pass only lays the array out and nothing needs sorting. */
  bool simple = false;
};

/*
 * First pass: checks the structure (every length within the bytes left, no
 * byte left over) and sizes the array.  Every length is compared with what
 * remains before anything is read or skipped, so a peer's length can never
 * move the reader past the decompressed data.  On a contiguous block the
 * content rules are checked here too, without reading past any string.
 */
template <typename Source>
int count_space(Source &src, size_t len_size, Scan *scan) {
  if (src.remaining() < len_size) {
    return QUILEX_ERR_INVALID_FRAME;
  }
  const uint32_t n = src.read_len(len_size);
  size_t pairs = 0;
  size_t strbytes = 0;
  bool simple = Source::kContiguous;
  const uint8_t *prev = nullptr;
  size_t prevlen = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (src.remaining() < len_size) {
      return QUILEX_ERR_INVALID_FRAME;
    }
    const uint32_t namelen = src.read_len(len_size);
    if (namelen > src.remaining()) {
      return QUILEX_ERR_INVALID_FRAME;
    }
    if constexpr (Source::kContiguous) {
      const uint8_t *name = src.peek();
      if (simple) {
        simple = valid_name_span(name, namelen, src.lo(), src.hi()) &&
                 (prev == nullptr || compare_names_span(prev, prevlen, name,
                                                        namelen, src.hi()) < 0);
      }
      prev = name;
      prevlen = namelen;
    }
    src.skip(namelen);
    if (src.remaining() < len_size) {
      return QUILEX_ERR_INVALID_FRAME;
    }
    const uint32_t vallen = src.read_len(len_size);
    if (vallen > src.remaining()) {
      return QUILEX_ERR_INVALID_FRAME;
    }
    if (Source::kContiguous &&
        plain_value_span(src.peek(), vallen, src.lo(), src.hi())) {
      src.skip(vallen);
      pairs += 1;
    } else {
      simple = false;
      pairs += src.count_nul(vallen) + 1;
    }
    /* Both terms are bounded by the block's length, so no overflow. */
    strbytes += static_cast<size_t>(namelen) + 1 + vallen + 1;
  }
  if (src.remaining() != 0) {
    return QUILEX_ERR_INVALID_FRAME;
  }
  /* pairs never exceeds the block's length, far below this limit. */
  if (pairs > (SIZE_MAX / sizeof(char *) - 1) / 2 ||
      strbytes > SIZE_MAX - (2 * pairs + 1) * sizeof(char *)) {
    return QUILEX_ERR_INVALID_FRAME;
  }
  scan->pairs = pairs;
  scan->bytes = strbytes + (2 * pairs + 1) * sizeof(char *);
  scan->simple = simple;
  return 0;
}

/* Insertion sort for the usual handful of pairs; qsort beyond.  Pairs with
 * equal names keep their order: HTTP gives meaning to the order of a
 * header's values.  qsort is not stable, so equal names are ordered by the
 * address of their values, which in the library's one-block arrays is the
 * order the values were laid out in. */
int compare_pair(const void *lhs, const void *rhs) {
  auto *l = static_cast<char *const *>(lhs);
  auto *r = static_cast<char *const *>(rhs);
  int c = strcmp(l[0], r[0]);
  if (c != 0) {
    return c;
  }
  auto lv = reinterpret_cast<uintptr_t>(l[1]);
  auto rv = reinterpret_cast<uintptr_t>(r[1]);
  return (lv > rv) - (lv < rv);
}

constexpr size_t kInsertionSortMax = 16;

/* A pair being sorted, with a key made of the first K bytes of its name as
 * a big-endian number, zero past the name's end. */
struct SortPair {
  uint64_t key;
  char *name;
  char *value;
};

/* Whether a's name sorts after b's, in strcmp order.  Keys order the names
 * as strcmp orders their first K bytes; equal keys ending in a zero byte
 * belong to equal names, which keep their order. */
template <size_t K>
inline bool name_after(const SortPair &a, const SortPair &b) {
  if (a.key != b.key) {
    return a.key > b.key;
  }
  return (a.key & 0xff) != 0 && strcmp(a.name + K, b.name + K) > 0;
}

/* Stable insertion sort of keyed pairs (at most kInsertionSortMax), written
 * back to nv only if any moved.  Each name's leading bytes are read once;
 * most comparisons are then one integer comparison, and an array already in
 * order costs one per pair. */
template <size_t K>
void insertion_sort(SortPair *pairs, size_t npairs, char **nv) {
  bool moved = false;
  for (size_t i = 1; i < npairs; ++i) {
    const SortPair p = pairs[i];
    size_t j = i;
    for (; j > 0 && name_after<K>(pairs[j - 1], p); --j) {
      pairs[j] = pairs[j - 1];
    }
    if (j != i) {
      pairs[j] = p;
      moved = true;
    }
  }
  if (!moved) {
    return;
  }
  for (size_t i = 0; i < npairs; ++i) {
    nv[2 * i] = pairs[i].name;
    nv[2 * i + 1] = pairs[i].value;
  }
}

/* The 4-byte key of a name of unknown length, read without passing its
 * terminator. */
inline uint64_t name_key4(const char *name) {
  uint64_t key = 0;
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<uint8_t>(name[i]);
    if (c == 0) {
      return key << (8 * (4 - i));
    }
    key = key << 8 | c;
  }
  return key;
}

/* The 8-byte key of a name of known length len > 0 that has at least 8
 * readable bytes from its start. */
inline uint64_t name_key8(const char *name, size_t len) {
  uint64_t w;
  memcpy(&w, name, sizeof(w));
  if constexpr (kLittleEndian) {
    w = __builtin_bswap64(w);
  }
  return len >= 8 ? w : w & ~(~uint64_t{0} >> (8 * len));
}

void sort_pairs(char **nv, size_t npairs) {
  if (npairs > kInsertionSortMax) {
    /* Arrays already in order are left as they are. */
    for (size_t i = 1; i < npairs; ++i) {
      if (compare_pair(&nv[2 * (i - 1)], &nv[2 * i]) > 0) {
        qsort(nv, npairs, 2 * sizeof(char *), compare_pair);
        return;
      }
    }
    return;
  }
  SortPair pairs[kInsertionSortMax];
  for (size_t i = 0; i < npairs; ++i) {
    pairs[i] = SortPair{name_key4(nv[2 * i]), nv[2 * i], nv[2 * i + 1]};
  }
  insertion_sort<4>(pairs, npairs, nv);
}

inline uint32_t get_len(const uint8_t *p, size_t len_size) {
  return len_size == 2 ? get16(p) : get32(p);
}

struct FillResult {
  bool valid = true;
  /* Entries came in strictly increasing name order: the array is then
   * already sorted and can hold no name twice.  Senders sort their headers,
   * so this is the usual case and saves the sort and the duplicate scan. */
  bool ordered = true;
};

/*
 * Second pass.  The block's entries (everything after the count) have been
 * copied whole into `area`, with 8 bytes of padding after them.  The
 * structure was verified by the first pass.
 *
 * First every name and value is checked and the slots are filled, reading
 * the area as it came; then every string is terminated in place: a name's
 * NUL goes over the first byte of the value length that follows it, a
 * value's NUL over the first byte of the next name length (or the padding),
 * each written after that length was read.  (Checking first also keeps the
 * word loads of the checks from waiting on those one-byte stores.)
 */
FillResult fill_nv(uint8_t *area, size_t arealen, uint32_t n, size_t len_size,
                   char **slots, size_t npairs) {
  FillResult r;
  char **slot = slots;
  const uint8_t *p = area;
  const uint8_t *prev = nullptr;
  size_t prevlen = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t namelen = get_len(p, len_size);
    uint8_t *name = area + (p - area) + len_size;
    p = name + namelen;
    const uint32_t vallen = get_len(p, len_size);
    uint8_t *value = name + namelen + len_size;
    p = value + vallen;

    const bool name_ok = valid_name(name, namelen);
    r.valid &= name_ok;
    if (prev != nullptr && name_ok) {
      r.ordered &= compare_names(prev, prevlen, name, namelen) < 0;
    }
    prev = name;
    prevlen = namelen;

    char *seg = reinterpret_cast<char *>(value);
    if (vallen > 0 && !plain_value(value, vallen)) {
      /* Every NUL ends one value and the terminator ends the last.  No
       * segment may be empty, though the whole value may be. */
      for (uint32_t k = 0; k < vallen; ++k) {
        const uint8_t c = value[k];
        if (c == 0) {
          r.valid &= reinterpret_cast<char *>(&value[k]) != seg;
          *slot++ = reinterpret_cast<char *>(name);
          *slot++ = seg;
          seg = reinterpret_cast<char *>(&value[k + 1]);
        } else {
          r.valid &= kValidValueByte[c];
        }
      }
      r.valid &= seg != reinterpret_cast<const char *>(p);
    }
    *slot++ = reinterpret_cast<char *>(name);
    *slot++ = seg;
  }
  *slot = nullptr;
  /* The first pass saw the same structure and counted the same NULs. */
  QUILEX_ASSERT(static_cast<size_t>(p - area) == arealen);
  QUILEX_ASSERT(static_cast<size_t>(slot - slots) == 2 * npairs);

  uint8_t *q = area;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t namelen = get_len(q, len_size);
    if (i > 0) {
      *q = '\0'; /* ends the previous value */
    }
    q += len_size + namelen;
    const uint32_t vallen = get_len(q, len_size);
    *q = '\0'; /* ends the name */
    q += len_size + vallen;
  }
  *q = '\0'; /* ends the last value, in the padding */
  return r;
}

/* Second pass for a block the first pass found simple: only the layout
 * (one pair per entry), terminating the strings in place as fill_nv does. */
void layout_nv(uint8_t *area, size_t arealen, uint32_t n, size_t len_size,
               char **slots) {
  uint8_t *p = area;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t namelen = get_len(p, len_size);
    if (i > 0) {
      *p = '\0'; /* ends the previous value */
    }
    uint8_t *name = p + len_size;
    p = name + namelen;
    const uint32_t vallen = get_len(p, len_size);
    *p = '\0'; /* ends the name */
    uint8_t *value = p + len_size;
    p = value + vallen;
    slots[2 * i] = reinterpret_cast<char *>(name);
    slots[2 * i + 1] = reinterpret_cast<char *>(value);
  }
  QUILEX_ASSERT(static_cast<size_t>(p - area) == arealen);
  *p = '\0'; /* ends the last value, in the padding */
  slots[2 * static_cast<size_t>(n)] = nullptr;
}

/* Bytes of padding after a parsed array's strings: the spare byte for the
 * last value's terminator and slack for word reads past a string's end. */
constexpr size_t kParsePadding = 8;

/* unpack_simple found the block needs the general two-pass parse, or
 * could not allocate the array. */
constexpr int kParseInGeneral = 1;
constexpr int kParseNoMemory = 2;

/* The one-pass parse pads its array to a full vector register, so that
 * the checks read every string in one block of 16 bytes or whole blocks. */
constexpr size_t kSimplePadding = 16;

/*
 * One pass for the usual block, in one contiguous run: every name valid and
 * greater than the one before, every value plain (so one pair per entry).
 * The array is sized from the entry count, the entries are copied, then
 * checked, laid out and terminated in place in a single walk (each NUL
 * written after the length it covers was read).  The result is the array
 * the general parse makes of such a block.  Anything else (a broken
 * structure, a content rule broken, a value of several pieces) gives
 * kParseInGeneral with nothing allocated, and the general parse then
 * decides from the start; kParseNoMemory says the array could not be
 * allocated, before anything was checked.
 */
int unpack_simple(const uint8_t *block, size_t total, char ***nv_ptr,
                  size_t len_size) {
  if (total < len_size) {
    return kParseInGeneral;
  }
  const uint32_t n = get_len(block, len_size);
  const size_t arealen = total - len_size;
  /* Every entry takes at least its two lengths, so n is bounded by the
   * block's length and the sizes below cannot overflow. */
  if (n > arealen / (2 * len_size)) {
    return kParseInGeneral;
  }
  const size_t slots_size = (2 * static_cast<size_t>(n) + 1) * sizeof(char *);
  auto *slots =
      static_cast<char **>(malloc(slots_size + arealen + kSimplePadding));
  if (slots == nullptr) {
    return kParseNoMemory;
  }
  uint8_t *area = reinterpret_cast<uint8_t *>(slots) + slots_size;
  if (arealen > 0) {
    memcpy(area, block + len_size, arealen);
  }
  memset(area + arealen, 0, kSimplePadding);
  uint8_t *const end = area + arealen;
  /* The checks may read up to here; what lies past a string is masked off,
   * so the terminators written behind the walk do not matter to them. */
  const uint8_t *const readable = end + kSimplePadding;
  uint8_t *p = area;
  const uint8_t *prev = nullptr;
  size_t prevlen = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (static_cast<size_t>(end - p) < len_size) {
      free(slots);
      return kParseInGeneral;
    }
    const uint32_t namelen = get_len(p, len_size);
    if (i > 0) {
      *p = '\0'; /* ends the previous value */
    }
    uint8_t *name = p + len_size;
    if (namelen > static_cast<size_t>(end - name) ||
        !valid_name_span(name, namelen, area, readable) ||
        (prev != nullptr &&
         compare_names_span(prev, prevlen, name, namelen, readable) >= 0)) {
      free(slots);
      return kParseInGeneral;
    }
    prev = name;
    prevlen = namelen;
    p = name + namelen;
    if (static_cast<size_t>(end - p) < len_size) {
      free(slots);
      return kParseInGeneral;
    }
    const uint32_t vallen = get_len(p, len_size);
    *p = '\0'; /* ends the name */
    uint8_t *value = p + len_size;
    if (vallen > static_cast<size_t>(end - value) ||
        !plain_value_span(value, vallen, area, readable)) {
      free(slots);
      return kParseInGeneral;
    }
    slots[2 * i] = reinterpret_cast<char *>(name);
    slots[2 * i + 1] = reinterpret_cast<char *>(value);
    p = value + vallen;
  }
  if (p != end) {
    free(slots);
    return kParseInGeneral;
  }
  *p = '\0'; /* ends the last value, in the padding */
  slots[2 * static_cast<size_t>(n)] = nullptr;
  *nv_ptr = slots;
  return 0;
}

template <typename Source>
int unpack_nv_from(Source &src, char ***nv_ptr, size_t len_size) {
  if constexpr (Source::kContiguous) {
    const int rv = unpack_simple(src.peek(), src.remaining(), nv_ptr, len_size);
    if (rv == kParseNoMemory) {
      /* A broken structure is reported as such, as the general parse
       * does before it allocates. */
      Scan scan;
      const int structure = count_space(src, len_size, &scan);
      return structure != 0 ? structure : QUILEX_ERR_NO_MEMORY;
    }
    if (rv != kParseInGeneral) {
      return rv;
    }
  }
  Scan scan;
  const int rv = count_space(src, len_size, &scan);
  if (rv != 0) {
    return rv;
  }
  const size_t npairs = scan.pairs;
  src.rewind();
  const size_t total = src.remaining();
  const uint32_t n = src.read_len(len_size);
  /* Slots, then the entries as they came (the count stripped), then the
   * padding.  Both sizes are bounded by the block's length. */
  const size_t slots_size = (2 * npairs + 1) * sizeof(char *);
  const size_t arealen = total - len_size;
  constexpr size_t kPadding = kParsePadding;
  if (slots_size > SIZE_MAX - kPadding ||
      arealen > SIZE_MAX - kPadding - slots_size) {
    return QUILEX_ERR_NO_MEMORY;
  }
  auto *slots =
      static_cast<char **>(malloc(slots_size + arealen + kPadding));
  if (slots == nullptr) {
    return QUILEX_ERR_NO_MEMORY;
  }
  auto *area = reinterpret_cast<uint8_t *>(slots) + slots_size;
  src.copy(area, arealen);
  memset(area + arealen, 0, kPadding);
  *nv_ptr = slots;
  if (scan.simple) {
    QUILEX_ASSERT(npairs == n);
    layout_nv(area, arealen, n, len_size, slots);
    return 0;
  }
  const FillResult r = fill_nv(area, arealen, n, len_size, slots, npairs);
  if (!r.valid) {
    return QUILEX_ERR_INVALID_HEADER_BLOCK;
  }
  if (r.ordered) {
    return 0;
  }
  sort_pairs(slots, npairs);
  /* A name may occur in one entry only.  After sorting, pairs from one
   * entry share the name pointer; equal strings behind different pointers
   * come from two entries. */
  for (size_t i = 1; i < npairs; ++i) {
    const char *a = slots[2 * (i - 1)];
    const char *b = slots[2 * i];
    if (a != b && strcmp(a, b) == 0) {
      return QUILEX_ERR_INVALID_HEADER_BLOCK;
    }
  }
  return 0;
}

/* The block's bytes when they lie in one chunk, else null. */
const uint8_t *contiguous_block(quilex_buffer *in) {
  const size_t len = quilex_buffer_length(in);
  if (len == 0 || len > quilex_buffer_capacity(in) || in->root.next == nullptr) {
    return nullptr;
  }
  return in->root.next->data;
}

}  // namespace

int quilex_frame_count_unpack_nv_space(size_t *nvlen_ptr, size_t *buflen_ptr,
                                       struct quilex_buffer *in,
                                       size_t len_size) {
  if (!valid_len_size(len_size)) {
    return QUILEX_ERR_UNSUPPORTED_VERSION;
  }
  Scan scan;
  int rv;
  if (const uint8_t *p = contiguous_block(in)) {
    SpanSource src(p, quilex_buffer_length(in));
    rv = count_space(src, len_size, &scan);
  } else {
    ChunkSource src(in);
    rv = count_space(src, len_size, &scan);
  }
  if (rv == 0) {
    *nvlen_ptr = scan.pairs;
    *buflen_ptr = scan.bytes;
  }
  return rv;
}

int quilex_frame_unpack_nv(char ***nv_ptr, struct quilex_buffer *in,
                           size_t len_size) {
  *nv_ptr = nullptr;
  if (!valid_len_size(len_size)) {
    return QUILEX_ERR_UNSUPPORTED_VERSION;
  }
  if (const uint8_t *p = contiguous_block(in)) {
    SpanSource src(p, quilex_buffer_length(in));
    return unpack_nv_from(src, nv_ptr, len_size);
  }
  ChunkSource src(in);
  return unpack_nv_from(src, nv_ptr, len_size);
}

/* ------------------------------------------------------------------------ */
/* Array helpers                                                            */
/* ------------------------------------------------------------------------ */

void quilex_frame_nv_sort(char **nv) {
  size_t n = 0;
  while (nv[n]) {
    ++n;
  }
  sort_pairs(nv, n / 2);
}

char **quilex_frame_nv_copy(const char **nv) {
  size_t n = 0;
  size_t bytes = 0;
  for (; nv[n]; ++n) {
    bytes = sat_add(bytes, sat_add(strlen(nv[n]), 1));
  }
  if (n + 1 > SIZE_MAX / sizeof(char *)) {
    return nullptr;
  }
  const size_t slots_size = (n + 1) * sizeof(char *);
  if (bytes > SIZE_MAX - slots_size) {
    return nullptr;
  }
  auto *copy = static_cast<char **>(malloc(slots_size + bytes));
  if (copy == nullptr) {
    return nullptr;
  }
  char *str = reinterpret_cast<char *>(copy + n + 1);
  for (size_t i = 0; i < n; ++i) {
    const size_t len = strlen(nv[i]) + 1;
    memcpy(str, nv[i], len);
    copy[i] = str;
    str += len;
  }
  copy[n] = nullptr;
  return copy;
}

void quilex_frame_nv_del(char **nv) { free(nv); }

namespace {

/* For the names an application gives: the top bit of every byte outside
 * 0x20-0x7E, and of every upper-case letter (as in name_flags). */
constexpr uint64_t unprintable_flags(uint64_t w) {
  const uint64_t t = w & kLows;
  const uint64_t below_20 = ~(t + 0x60 * kOnes);
  const uint64_t is_7f = t + kOnes;
  return (w | below_20 | is_7f) & kHighs;
}

constexpr uint64_t upper_flags(uint64_t w) {
  const uint64_t t = w & kLows;
  return (t + 0x3f * kOnes) & ~(t + 0x25 * kOnes) & ~w & kHighs;
}

constexpr bool app_name_tests_match() {
  for (int b = 0; b < 256; ++b) {
    const uint64_t w = static_cast<uint64_t>(b) * kOnes;
    const bool printable = b >= 0x20 && b <= 0x7e;
    const bool upper = b >= 'A' && b <= 'Z';
    if ((unprintable_flags(w) == 0) != printable || (upper_flags(w) != 0) != upper ||
        (name_flags(w) == 0) != (printable && !upper)) {
      return false;
    }
  }
  return true;
}
static_assert(app_name_tests_match());

/* What a name of len > 0 bytes holds, read a word at a time without
 * leaving it (the last word overlaps the one before, or short names are
 * read in overlapping halves or repeated bytes, so every lane holds one of
 * the name's bytes). */
struct NameBytes {
  bool printable;
  bool upper;
};

inline NameBytes inspect_name(const char *name, size_t len) {
  uint64_t bad = 0;
  uint64_t upper = 0;
  auto add = [&](uint64_t w) {
    bad |= unprintable_flags(w);
    upper |= upper_flags(w);
  };
  if (len >= 8) {
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
      add(load64(reinterpret_cast<const uint8_t *>(name) + i));
    }
    if (i < len) {
      add(load64(reinterpret_cast<const uint8_t *>(name) + len - 8));
    }
  } else if (len >= 4) {
    uint32_t lo, hi;
    memcpy(&lo, name, 4);
    memcpy(&hi, name + len - 4, 4);
    add(lo | uint64_t{hi} << 32);
  } else {
    uint64_t w = static_cast<uint8_t>(name[0]) |
                 uint64_t{static_cast<uint8_t>(name[len / 2])} << 8 |
                 uint64_t{static_cast<uint8_t>(name[len - 1])} << 16;
    w |= w << 24;
    w |= w << 48;
    add(w);
  }
  return NameBytes{bad == 0, upper != 0};
}

}  // namespace

int quilex_frame_nv_checked_copy(char ***copy_ptr, const char **nv) {
  *copy_ptr = nullptr;
  if (nv == nullptr) {
    return QUILEX_ERR_INVALID_ARGUMENT;
  }
  /* One walk checks the array and measures it; the lengths of the first
   * strings are kept for the copy, so that a usual array is read once
   * before it is copied. */
  constexpr size_t kKeptLengths = 2 * kInsertionSortMax;
  size_t lens[kKeptLengths];
  size_t n = 0;
  size_t bytes = 0;
  bool upper = false;
  for (; nv[n]; n += 2) {
    const char *name = nv[n];
    const char *value = nv[n + 1];
    if (value == nullptr) {
      return QUILEX_ERR_INVALID_ARGUMENT;
    }
    const size_t namelen = strlen(name);
    if (namelen == 0) {
      return QUILEX_ERR_INVALID_ARGUMENT;
    }
    const NameBytes nb = inspect_name(name, namelen);
    if (!nb.printable) {
      return QUILEX_ERR_INVALID_ARGUMENT;
    }
    upper |= nb.upper;
    const size_t vallen = strlen(value);
    if (n < kKeptLengths) {
      lens[n] = namelen;
      lens[n + 1] = vallen;
    }
    bytes = sat_add(bytes, sat_add(sat_add(namelen, vallen), 2));
  }
  /* Room for the slots, the strings, and 8 bytes of padding so that every
   * name's first word can be read whole for its sort key. */
  constexpr size_t kPadding = 8;
  if (n + 1 > SIZE_MAX / sizeof(char *)) {
    return QUILEX_ERR_NO_MEMORY;
  }
  const size_t slots_size = (n + 1) * sizeof(char *);
  if (bytes > SIZE_MAX - slots_size - kPadding) {
    return QUILEX_ERR_NO_MEMORY;
  }
  auto *copy = static_cast<char **>(malloc(slots_size + bytes + kPadding));
  if (copy == nullptr) {
    return QUILEX_ERR_NO_MEMORY;
  }
  char *str = reinterpret_cast<char *>(copy + n + 1);
  for (size_t i = 0; i < n; ++i) {
    const size_t len = i < kKeptLengths ? lens[i] : strlen(nv[i]);
    small_copy(reinterpret_cast<uint8_t *>(str), nv[i], len);
    str[len] = '\0';
    copy[i] = str;
    str += len + 1;
  }
  memset(str, 0, kPadding);
  copy[n] = nullptr;
  if (upper) {
    quilex_frame_nv_downcase(copy);
  }
  const size_t npairs = n / 2;
  if (npairs <= kInsertionSortMax) {
    SortPair pairs[kInsertionSortMax];
    for (size_t i = 0; i < npairs; ++i) {
      pairs[i] = SortPair{name_key8(copy[2 * i], lens[2 * i]), copy[2 * i], copy[2 * i + 1]};
    }
    insertion_sort<8>(pairs, npairs, copy);
  } else {
    sort_pairs(copy, npairs);
  }
  *copy_ptr = copy;
  return 0;
}

void quilex_frame_nv_downcase(char **nv) {
  for (size_t i = 0; nv[i]; i += 2) {
    for (char *p = nv[i]; *p; ++p) {
      if (*p >= 'A' && *p <= 'Z') {
        *p = static_cast<char>(*p + 0x20);
      }
    }
  }
}

char **quilex_frame_nv_norm_copy(const char **nv) {
  char **copy = quilex_frame_nv_copy(nv);
  if (copy != nullptr) {
    quilex_frame_nv_downcase(copy);
    quilex_frame_nv_sort(copy);
  }
  return copy;
}

namespace {

/* SPDY/3 marks its special headers with a colon; SPDY/2 does not. */
struct NamePair {
  const char *spdy3;
  const char *spdy2;
};

constexpr NamePair kNamePairs[] = {
    {":host", "host"},     {":method", "method"}, {":path", "url"},
    {":scheme", "scheme"}, {":status", "status"}, {":version", "version"},
};

/* nv_2to3_sorted orders renamed pairs by their row. */
constexpr bool spdy3_names_in_order() {
  for (size_t i = 1; i < std::size(kNamePairs); ++i) {
    const char *a = kNamePairs[i - 1].spdy3;
    const char *b = kNamePairs[i].spdy3;
    size_t k = 0;
    while (a[k] != 0 && a[k] == b[k]) ++k;
    if (static_cast<unsigned char>(a[k]) >= static_cast<unsigned char>(b[k])) {
      return false;
    }
  }
  return true;
}
static_assert(spdy3_names_in_order());

/* The row of kNamePairs whose SPDY/2 name is name, else the number of rows.
 * The first byte (and for 's' the second) picks the only row the name can
 * be; then the rest is compared. */
inline size_t spdy2_row(const char *name) {
  size_t row;
  switch (name[0]) {
    case 'h': row = 0; break;
    case 'm': row = 1; break;
    case 'u': row = 2; break;
    case 's': row = name[1] == 'c' ? 3 : 4; break;
    case 'v': row = 5; break;
    default: return std::size(kNamePairs);
  }
  const char *from = kNamePairs[row].spdy2;
  for (size_t k = 1;; ++k) {
    if (name[k] != from[k]) return std::size(kNamePairs);
    if (name[k] == 0) return row;
  }
}

/* spdy2_row's choice of row by the first bytes matches the table. */
constexpr bool spdy2_rows_match() {
  constexpr char kFirst[] = {'h', 'm', 'u', 's', 's', 'v'};
  static_assert(std::size(kFirst) == std::size(kNamePairs));
  for (size_t row = 0; row < std::size(kNamePairs); ++row) {
    if (kNamePairs[row].spdy2[0] != kFirst[row]) return false;
  }
  return kNamePairs[3].spdy2[1] == 'c' && kNamePairs[4].spdy2[1] != 'c';
}
static_assert(spdy2_rows_match());

/* The row of kNamePairs whose SPDY/3 name is name, else the number of rows;
 * as spdy2_row, by the byte after the colon (and for 's' the next). */
inline size_t spdy3_row(const char *name) {
  if (name[0] != ':') return std::size(kNamePairs);
  size_t row;
  switch (name[1]) {
    case 'h': row = 0; break;
    case 'm': row = 1; break;
    case 'p': row = 2; break;
    case 's': row = name[2] == 'c' ? 3 : 4; break;
    case 'v': row = 5; break;
    default: return std::size(kNamePairs);
  }
  const char *from = kNamePairs[row].spdy3;
  for (size_t k = 2;; ++k) {
    if (name[k] != from[k]) return std::size(kNamePairs);
    if (name[k] == 0) return row;
  }
}

constexpr bool spdy3_rows_match() {
  constexpr char kSecond[] = {'h', 'm', 'p', 's', 's', 'v'};
  static_assert(std::size(kSecond) == std::size(kNamePairs));
  for (size_t row = 0; row < std::size(kNamePairs); ++row) {
    if (kNamePairs[row].spdy3[0] != ':' || kNamePairs[row].spdy3[1] != kSecond[row]) {
      return false;
    }
  }
  return kNamePairs[3].spdy3[2] == 'c' && kNamePairs[4].spdy3[2] != 'c';
}
static_assert(spdy3_rows_match());

constexpr bool names_before(const char *a, const char *b) {
  size_t k = 0;
  while (a[k] != 0 && a[k] == b[k]) ++k;
  return static_cast<unsigned char>(a[k]) < static_cast<unsigned char>(b[k]);
}

/* Where each row's SPDY/2 name comes in strcmp order among the SPDY/2
 * names ("url" sorts last but one). */
constexpr std::array<size_t, std::size(kNamePairs)> spdy2_ranks() {
  std::array<size_t, std::size(kNamePairs)> rank{};
  for (size_t i = 0; i < rank.size(); ++i) {
    for (size_t j = 0; j < rank.size(); ++j) {
      if (names_before(kNamePairs[j].spdy2, kNamePairs[i].spdy2)) ++rank[i];
    }
  }
  return rank;
}
constexpr auto kSpdy2Rank = spdy2_ranks();

size_t translate_names(char **nv, bool to_spdy3) {
  size_t translated = 0;
  for (size_t i = 0; nv[i]; i += 2) {
    /* This runs for every header of every frame: the first bytes pick the
     * one row a name can match. */
    const size_t row = to_spdy3 ? spdy2_row(nv[i]) : spdy3_row(nv[i]);
    if (row == std::size(kNamePairs)) continue;
    /* A static string: never written (names are lower case already) and
     * never freed, since the array is released as one block. */
    const NamePair &pair = kNamePairs[row];
    nv[i] = const_cast<char *>(to_spdy3 ? pair.spdy3 : pair.spdy2);
    ++translated;
  }
  return translated;
}

/*
 * Renames an array sorted by its names into the other version's names and
 * leaves it sorted as quilex_frame_nv_sort would: only the renamed pairs
 * are out of place after renaming, the others keep their order.  Those are
 * taken out, put in order by where their new name sorts among the table's
 * names, and merged back.  Towards SPDY/3 every renamed name starts with
 * ':', so a name that does not is settled by its first byte; towards SPDY/2
 * a differing first byte settles most.  Equal names keep the order they
 * had, as the stable sort gives them.  Larger arrays are renamed and sorted
 * as a whole.
 */
template <bool kToSpdy3>
void rename_sorted(char **nv) {
  size_t n = 0;
  while (nv[n]) ++n;
  const size_t npairs = n / 2;
  if (npairs > kInsertionSortMax) {
    if (translate_names(nv, kToSpdy3) != 0) sort_pairs(nv, npairs);
    return;
  }
  struct Pair {
    char *name;
    char *value;
    size_t index;
    size_t rank; /* renamed ones: where the new name sorts in the table */
  };
  Pair kept[kInsertionSortMax];
  Pair renamed[kInsertionSortMax];
  size_t nkept = 0;
  size_t nrenamed = 0;
  for (size_t i = 0; i < npairs; ++i) {
    char *name = nv[2 * i];
    const size_t row = kToSpdy3 ? spdy2_row(name) : spdy3_row(name);
    if (row == std::size(kNamePairs)) {
      kept[nkept++] = Pair{name, nv[2 * i + 1], i, 0};
      continue;
    }
    const size_t rank = kToSpdy3 ? row : kSpdy2Rank[row];
    Pair p{const_cast<char *>(kToSpdy3 ? kNamePairs[row].spdy3 : kNamePairs[row].spdy2),
           nv[2 * i + 1], i, rank};
    size_t j = nrenamed++;
    for (; j > 0 && renamed[j - 1].rank > rank; --j) renamed[j] = renamed[j - 1];
    renamed[j] = p;
  }
  if (nrenamed == 0) return;
  size_t k = 0;
  size_t r = 0;
  char **out = nv;
  while (k < nkept || r < nrenamed) {
    bool take_renamed;
    if (k == nkept) {
      take_renamed = true;
    } else if (r == nrenamed) {
      take_renamed = false;
    } else {
      const auto a = static_cast<uint8_t>(renamed[r].name[0]);
      const auto b = static_cast<uint8_t>(kept[k].name[0]);
      if (a != b) {
        take_renamed = a < b;
      } else {
        const int c = strcmp(renamed[r].name, kept[k].name);
        take_renamed = c < 0 || (c == 0 && renamed[r].index < kept[k].index);
      }
    }
    const Pair &p = take_renamed ? renamed[r++] : kept[k++];
    *out++ = p.name;
    *out++ = p.value;
  }
}

}  // namespace

namespace quilex::internal {

void nv_2to3_sorted(char **nv) { rename_sorted<true>(nv); }

void nv_3to2_sorted(char **nv) { rename_sorted<false>(nv); }

}  // namespace quilex::internal

size_t quilex_frame_nv_2to3(char **nv) { return translate_names(nv, true); }

size_t quilex_frame_nv_3to2(char **nv) { return translate_names(nv, false); }

namespace {

/* Reads the port after the colon of a ":host" value: optional white space,
 * an optional '+', then decimal digits worth 1 to 65535; whatever follows
 * the digits is ignored.  Returns 0 when there is no usable port. */
uint32_t parse_port(const char *p) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
    ++p;
  }
  if (*p == '+') {
    ++p;
  }
  if (*p < '0' || *p > '9') {
    return 0;
  }
  uint32_t port = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    port = port * 10 + static_cast<uint32_t>(*p - '0');
    if (port > 65535) {
      return 0;
    }
  }
  return port;
}

}  // namespace

int quilex_frame_nv_set_origin(char **nv, quilex_origin *origin) {
  bool have_scheme = false;
  bool have_host = false;
  constexpr size_t kMaxField = sizeof(origin->host) - 1;
  static_assert(sizeof(origin->host) == sizeof(origin->scheme));
  for (size_t i = 0; nv[i] && !(have_scheme && have_host); i += 2) {
    const char *name = nv[i];
    const char *value = nv[i + 1];
    if (!have_scheme && strcmp(name, ":scheme") == 0) {
      const size_t len = strlen(value);
      if (len <= kMaxField) {
        memcpy(origin->scheme, value, len + 1);
        have_scheme = true;
      }
    } else if (!have_host && strcmp(name, ":host") == 0) {
      const char *colon = strchr(value, ':');
      size_t hostlen;
      uint32_t port;
      if (colon != nullptr) {
        port = parse_port(colon + 1);
        if (port == 0) {
          continue;
        }
        hostlen = static_cast<size_t>(colon - value);
      } else {
        port = 443;
        hostlen = strlen(value);
      }
      if (hostlen > kMaxField) {
        continue;
      }
      /* The port is stored only with an accepted host, so a passed-over
       * pair leaves no trace in the origin. */
      memcpy(origin->host, value, hostlen);
      origin->host[hostlen] = '\0';
      origin->port = static_cast<uint16_t>(port);
      have_host = true;
    }
  }
  return have_scheme && have_host ? 0 : QUILEX_ERR_INVALID_ARGUMENT;
}

int quilex_frame_nv_check_null(const char **nv) {
  /* No array at all is not an array an application may submit. */
  if (nv == nullptr) {
    return 0;
  }
  for (size_t i = 0; nv[i]; i += 2) {
    const char *name = nv[i];
    if (name[0] == '\0' || nv[i + 1] == nullptr) {
      return 0;
    }
    for (const char *p = name; *p; ++p) {
      const auto c = static_cast<uint8_t>(*p);
      if (c < 0x20 || c > 0x7e) {
        return 0;
      }
    }
  }
  return 1;
}
