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

#include <memory>
#include <utility>

#include <quilex/quilex.h>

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

/* An owning, growable array of trivially copyable elements: the one owner
 * of its malloc'ed block, released with the array.  Growth reports failure
 * through a [[nodiscard]] result and leaves the array as it was; the
 * capacity doubles (from First elements, or what the first request needs)
 * and never shrinks until Reset(). */
template <typename T, size_t First = 16>
class Vector {
  static_assert(__is_trivially_copyable(T), "Vector moves elements with realloc");

 public:
  Vector() noexcept = default;
  ~Vector() { free(data_); }
  Vector(const Vector &) = delete;
  Vector &operator=(const Vector &) = delete;

  T *data() noexcept { return data_; }
  const T *data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  T &operator[](size_t i) noexcept { return data_[i]; }
  const T &operator[](size_t i) const noexcept { return data_[i]; }

  /* Room for n more elements behind the last: where the first goes, or
   * nullptr when memory is short. */
  [[nodiscard]] T *ReserveMore(size_t n) noexcept {
    if (n > SIZE_MAX / sizeof(T) - size_) return nullptr;
    const size_t need = size_ + n;
    if (need > capacity_) {
      size_t grown = capacity_ ? capacity_ : First;
      while (grown < need) {
        grown = grown > SIZE_MAX / sizeof(T) / 2 ? need : grown * 2;
      }
      auto *block = static_cast<T *>(realloc(data_, grown * sizeof(T)));
      if (block == nullptr) return nullptr;
      data_ = block;
      capacity_ = grown;
    }
    return data_ + size_;
  }
  /* Counts n elements written behind the last, in room ReserveMore gave. */
  void Extend(size_t n) noexcept { size_ += n; }
  /* Appends v; false when memory is short. */
  [[nodiscard]] bool Push(const T &v) noexcept {
    T *at = ReserveMore(1);
    if (at == nullptr) return false;
    *at = v;
    ++size_;
    return true;
  }
  /* Empties the array, keeping its block for reuse. */
  void Clear() noexcept { size_ = 0; }
  /* Empties the array and releases its block. */
  void Reset() noexcept {
    free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  T *data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

/* free() as a deleter, for a malloc'ed block held by a std::unique_ptr. */
struct FreeDeleter {
  void operator()(void *p) const noexcept { free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

/* A byte block and its size with one owner, released with it: the
 * session's frame buffer, header scratch and receive payload buffer.  No
 * larger than the pointer and size it replaces.  Growth reports failure
 * through a [[nodiscard]] result and leaves the buffer as it was. */
class Buffer {
 public:
  Buffer() noexcept = default;
  ~Buffer() { free(data_); }
  Buffer(const Buffer &) = delete;
  Buffer &operator=(const Buffer &) = delete;
  Buffer(Buffer &&other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  Buffer &operator=(Buffer &&other) noexcept {
    if (this != &other) {
      free(data_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }

  uint8_t *data() const noexcept { return data_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return data_ == nullptr; }

  /* Makes an empty buffer a block of exactly n bytes (n > 0). */
  [[nodiscard]] bool Init(size_t n) noexcept {
    auto *block = static_cast<uint8_t *>(malloc(n));
    if (block == nullptr) return false;
    free(data_);
    data_ = block;
    size_ = n;
    return true;
  }
  /* Holds at least n bytes, as quilex_reserve_buffer grows a scratch
   * buffer: whole pages, the contents dropped. */
  [[nodiscard]] bool Reserve(size_t n) noexcept {
    return quilex_reserve_buffer(&data_, &size_, n) == 0;
  }
  /* Becomes n bytes long, keeping the first min(n, size()) bytes. */
  [[nodiscard]] bool Resize(size_t n) noexcept {
    auto *block = static_cast<uint8_t *>(realloc(data_, n));
    if (block == nullptr) return false;
    data_ = block;
    size_ = n;
    return true;
  }
  /* Releases the block. */
  void Reset() noexcept {
    free(data_);
    data_ = nullptr;
    size_ = 0;
  }
  /* Hands the block over (the buffer is then empty). */
  [[nodiscard]] MallocPtr<uint8_t> Release() noexcept {
    size_ = 0;
    return MallocPtr<uint8_t>(std::exchange(data_, nullptr));
  }
  /* Takes over a block of n bytes, releasing its own. */
  void Adopt(MallocPtr<uint8_t> block, size_t n) noexcept {
    free(data_);
    data_ = block.release();
    size_ = data_ ? n : 0;
  }

  /* For the codec's (buffer, size) interfaces, which grow a scratch block
   * in place (quilex_reserve_buffer): where the buffer keeps its pointer
   * and its size.  They may replace the block; the buffer stays its
   * owner. */
  uint8_t **data_slot() noexcept { return &data_; }
  size_t *size_slot() noexcept { return &size_; }

 private:
  uint8_t *data_ = nullptr;
  size_t size_ = 0;
};

/* Where a packer writes one frame: at offset in a growable buffer owned by
 * the caller, or at the end of a Vector of frames (batch).  At offset 0 the buffer is scratch and grows as
 * quilex_reserve_buffer grows it, dropping its contents; past 0 the bytes in
 * front of the frame (frames packed before it) are kept when it grows, so
 * frames can be packed one after the other straight into one buffer. */
struct FrameOut {
  uint8_t **buf = nullptr;
  size_t *size = nullptr;
  size_t offset = 0;
  /* When set, the frame goes behind the bytes already in it (buf, size and
   * offset are not used); the caller counts it in with Extend(). */
  Vector<uint8_t> *batch = nullptr;
  /* When nonzero and the buffer holds no block (a session releases its
   * frame buffer when it goes idle), a frame of at most `small` bytes gets
   * a block of exactly `small` bytes instead of whole 4096-byte pages:
   * small blocks come from the allocator's per-thread cache, so making the
   * buffer again for the next request's frames costs little. */
  size_t small = 0;

  /* Frames packed at the start of buf, one at a time. */
  static FrameOut into(Buffer &buf) { return FrameOut{buf.data_slot(), buf.size_slot()}; }

  /* The frame's first byte with room for n bytes behind it, or nullptr
   * (out of memory, the buffer as it was). */
  [[nodiscard]] uint8_t *reserve(size_t n) const;
  /* The frame's first byte, once reserve() has made room for it. */
  uint8_t *start() const {
    return batch != nullptr ? batch->data() + batch->size() : *buf + offset;
  }
};

/* Grows a realloc'd array so that it holds at least need elements,
 * doubling its capacity from first; the elements it holds stay.  On
 * QUILEX_ERR_NO_MEMORY the array is as it was. */
template <typename T>
[[nodiscard]] int grow_array(T **items, size_t *capacity, size_t need, size_t first) {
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

#endif /* QUILEX_HELPER_H */
