// SPDX-License-Identifier: MIT
// Shared pieces of the frame codec tests: owners for the library's C
// records, header arrays built from strings, wire blocks built by hand, and
// byte spans that end right before an inaccessible page, so that a read past
// the bytes given faults in every build.
#ifndef QUILEX_TESTS_FRAME_TEST_SUPPORT_H
#define QUILEX_TESTS_FRAME_TEST_SUPPORT_H

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quilex_buffer.h"
#include "quilex_frame.h"
#include "quilex_helper.h"
#include "quilex_zlib.h"

namespace frame_test {

using Bytes = std::vector<uint8_t>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Bytes copied to the very end of a readable mapping, followed by a
// PROT_NONE page: one byte too far is a SIGSEGV, not a silent read.
class GuardedBytes {
 public:
  explicit GuardedBytes(const Bytes &bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = (bytes.size() + page_ - 1) / page_ + 1;
    map_len_ = (pages + 1) * page_;
    void *m = mmap(nullptr, map_len_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
      abort();
    }
    map_ = static_cast<uint8_t *>(m);
    uint8_t *guard = map_ + pages * page_;
    if (mprotect(guard, page_, PROT_NONE) != 0) {
      abort();
    }
    data_ = guard - bytes.size();
    if (!bytes.empty()) {
      memcpy(data_, bytes.data(), bytes.size());
    }
    size_ = bytes.size();
  }
  ~GuardedBytes() { munmap(map_, map_len_); }
  GuardedBytes(const GuardedBytes &) = delete;
  GuardedBytes &operator=(const GuardedBytes &) = delete;
  const uint8_t *data() const { return data_; }
  size_t size() const { return size_; }

 private:
  size_t page_ = 0;
  size_t map_len_ = 0;
  uint8_t *map_ = nullptr;
  uint8_t *data_ = nullptr;
  size_t size_ = 0;
};

// A chunked buffer holding the given bytes, with chunks of `capacity`
// bytes (default: exactly the data's length, so the chunk ends where the
// data ends and ASan sees any read beyond).
class Block {
 public:
  explicit Block(const Bytes &bytes, size_t capacity = 0) {
    quilex_buffer_init(&buf_, capacity ? capacity
                                       : (bytes.empty() ? 1 : bytes.size()));
    EXPECT_EQ(0, quilex_buffer_write(&buf_, bytes.data(), bytes.size()));
  }
  ~Block() { quilex_buffer_free(&buf_); }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  quilex_buffer *get() { return &buf_; }

 private:
  quilex_buffer buf_;
};

// A header array owning its strings: nv() is valid while this lives.
class Nv {
 public:
  explicit Nv(Pairs pairs) : pairs_(std::move(pairs)) {
    for (auto &p : pairs_) {
      ptrs_.push_back(p.first.data());
      ptrs_.push_back(p.second.data());
    }
    ptrs_.push_back(nullptr);
  }
  Nv(std::initializer_list<std::pair<std::string, std::string>> pairs)
      : Nv(Pairs(pairs)) {}
  // ptrs_ points into pairs_: a copy would point into the original.
  Nv(const Nv &) = delete;
  Nv &operator=(const Nv &) = delete;
  char **nv() { return ptrs_.data(); }
  const char **cnv() { return const_cast<const char **>(ptrs_.data()); }

 private:
  Pairs pairs_;
  std::vector<char *> ptrs_;
};

// The pairs of a NULL-terminated array.  Values keep embedded bytes only
// up to their NUL, as C strings do.
inline Pairs to_pairs(char **nv) {
  Pairs out;
  for (size_t i = 0; nv && nv[i]; i += 2) {
    out.emplace_back(nv[i], nv[i + 1]);
  }
  return out;
}

// One wire entry: name and value bytes (the value may hold NULs).
struct Entry {
  std::string name;
  std::string value;
};

inline void put_len(Bytes &out, size_t v, size_t len_size) {
  for (size_t i = len_size; i-- > 0;) {
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
}

// An uncompressed header block: count, then (length, name, length, value).
inline Bytes wire_block(const std::vector<Entry> &entries, size_t len_size) {
  Bytes out;
  put_len(out, entries.size(), len_size);
  for (const auto &e : entries) {
    put_len(out, e.name.size(), len_size);
    out.insert(out.end(), e.name.begin(), e.name.end());
    put_len(out, e.value.size(), len_size);
    out.insert(out.end(), e.value.begin(), e.value.end());
  }
  return out;
}

class Deflater {
 public:
  Deflater(uint16_t version, int comp) {
    EXPECT_EQ(0, quilex_zlib_deflate_hd_init(&z_, comp, version));
  }
  ~Deflater() { quilex_zlib_deflate_free(&z_); }
  Deflater(const Deflater &) = delete;
  Deflater &operator=(const Deflater &) = delete;
  quilex_zlib *get() { return &z_; }

 private:
  quilex_zlib z_;
};

class Inflater {
 public:
  explicit Inflater(uint16_t version) {
    EXPECT_EQ(0, quilex_zlib_inflate_hd_init(&z_, version));
  }
  ~Inflater() { quilex_zlib_inflate_free(&z_); }
  Inflater(const Inflater &) = delete;
  Inflater &operator=(const Inflater &) = delete;
  quilex_zlib *get() { return &z_; }

 private:
  quilex_zlib z_;
};

// A session-like pair of scratch buffers for the packers.
struct Scratch {
  uint8_t *buf = nullptr;
  size_t buflen = 0;
  uint8_t *nvbuf = nullptr;
  size_t nvbuflen = 0;
  Scratch() = default;
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  ~Scratch() {
    free(buf);
    free(nvbuf);
  }
  Bytes bytes(ssize_t len) const { return Bytes(buf, buf + len); }
};

inline std::string hex(const Bytes &b) {
  static const char *digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
    s += ' ';
  }
  return s;
}

}  // namespace frame_test

#endif  // QUILEX_TESTS_FRAME_TEST_SUPPORT_H
