// SPDX-License-Identifier: MIT
/*
 * quilex_helper: error messages, big-endian wire integers, grow-only scratch
 * buffers and the library's internal assertion.
 *
 * The C++ helpers (the fatal-code test, inline byte order, free-on-scope-exit
 * owners for malloc'ed memory) are at the end.
 */
#ifndef QUILEX_HELPER_H
#define QUILEX_HELPER_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <quilex/quilex.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Not an error: passed only between the client-certificate step and the send
 * path to say "a CREDENTIAL frame was queued in front of this SYN_STREAM".  It
 * never reaches the application; quilex_strerror() does not know it. */
#ifndef QUILEX_ERR_CREDENTIAL_QUEUED
#define QUILEX_ERR_CREDENTIAL_QUEUED (-101)
#endif

/*
 * Always-on internal invariant check.  A failure is a bug in the library or a
 * broken precondition of a caller, never something a peer can cause: it
 * prints the condition text, the file and the line to stderr and aborts.
 * Unlike assert() it is not compiled out by NDEBUG.
 */
#define QUILEX_ASSERT(cond)                                                  \
  do {                                                                       \
    if (!(cond)) {                                                           \
      fprintf(stderr, "quilex: assertion \"%s\" failed at %s:%d\n", #cond,  \
              __FILE__, __LINE__);                                           \
      abort();                                                               \
    }                                                                        \
  } while (0)

/* Stores v at p, most significant byte first.  p needs no alignment. */
void quilex_put_uint16be(uint8_t *p, uint16_t v);
void quilex_put_uint32be(uint8_t *p, uint32_t v);

/* Reads a big-endian unsigned integer at p (no alignment needed).  Callers
 * mask away bits they do not want (the top bit of a stream ID, the flags
 * byte in front of a 24-bit length). */
uint16_t quilex_get_uint16(const uint8_t *p);
uint32_t quilex_get_uint32(const uint8_t *p);

/*
 * Makes the scratch buffer *buf_ptr (of *buflen_ptr bytes; may be NULL with
 * size 0) hold at least min_length bytes.  When it must grow, a fresh block
 * of min_length rounded up to a multiple of 4096 replaces it: the old
 * contents are NOT carried over.  The buffer never shrinks.  Returns 0, or
 * QUILEX_ERR_NO_MEMORY with the buffer and its size untouched.
 */
int quilex_reserve_buffer(uint8_t **buf_ptr, size_t *buflen_ptr,
                          size_t min_length);

#ifdef __cplusplus
}

namespace quilex::internal {

/* Whether a result is fatal: an error below QUILEX_ERR_FATAL, after which
 * the session is of no further use and the code goes back to the
 * application as it is.  Every other negative result is handled where it
 * arises (the frame dropped, the stream reset, the session failed). */
inline bool is_fatal(ssize_t rv) { return rv < QUILEX_ERR_FATAL; }

/* Big-endian wire integers, inline for the codec and the session's hot
 * paths; quilex_get_uint16 and friends wrap these.  Byte by
 * byte, so alignment never matters. */
inline void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline uint32_t get16(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 8) | p[1];
}

inline uint32_t get32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) |
         (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

/* Owns memory from malloc/realloc and frees it on scope exit unless
 * released.  Used by constructors that build several blocks: each early
 * return frees what was built, and the last line hands everything over. */
template <typename T>
class FreeOnExit {
 public:
  explicit FreeOnExit(T *p = nullptr) noexcept : p_(p) {}
  ~FreeOnExit() { free(p_); }
  FreeOnExit(const FreeOnExit &) = delete;
  FreeOnExit &operator=(const FreeOnExit &) = delete;

  T *get() const noexcept { return p_; }
  T *operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  void reset(T *p = nullptr) noexcept {
    free(p_);
    p_ = p;
  }
  [[nodiscard]] T *release() noexcept {
    T *p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  T *p_;
};

/* Runs a callable on scope exit unless dismissed: for releases that are not
 * a plain free() (zlib streams, embedded containers). */
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) noexcept : f_(f) {}
  ~ScopeExit() {
    if (active_) f_();
  }
  ScopeExit(const ScopeExit &) = delete;
  ScopeExit &operator=(const ScopeExit &) = delete;
  void dismiss() noexcept { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

/* Where a packer writes one frame: at offset in a growable buffer owned by
 * the caller.  At offset 0 the buffer is scratch and grows as
 * quilex_reserve_buffer grows it, dropping its contents; past 0 the bytes in
 * front of the frame (frames packed before it) are kept when it grows, so
 * frames can be packed one after the other straight into one buffer. */
struct FrameOut {
  uint8_t **buf;
  size_t *size;
  size_t offset = 0;

  /* The frame's first byte with room for n bytes behind it, or nullptr
   * (out of memory, the buffer as it was). */
  [[nodiscard]] uint8_t *reserve(size_t n) const;
};

/* Grows a realloc'd array so that it holds at least need elements,
 * doubling its capacity from first; the elements it holds stay.  On
 * QUILEX_ERR_NO_MEMORY the array is as it was. */
template <typename T>
int grow_array(T **items, size_t *capacity, size_t need, size_t first) {
  if (need <= *capacity) return 0;
  size_t size = *capacity ? *capacity : first;
  while (size < need) {
    if (size > SIZE_MAX / 2 / sizeof(T)) return QUILEX_ERR_NO_MEMORY;
    size *= 2;
  }
  auto *grown = static_cast<T *>(realloc(*items, size * sizeof(T)));
  if (grown == nullptr) return QUILEX_ERR_NO_MEMORY;
  *items = grown;
  *capacity = size;
  return 0;
}

}  // namespace quilex::internal

#endif /* __cplusplus */

#endif /* QUILEX_HELPER_H */
