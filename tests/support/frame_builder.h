// SPDX-License-Identifier: MIT
// Wire bytes as a peer would send them, built by hand so that receive tests
// control every field: lengths that lie, foreign versions, raw header blocks
// (invalid ones included), oversized and expanding blocks.
//
// Header blocks are compressed with the builder's own deflater, so all
// header frames fed to one session must come from one builder (they share
// one compression history, as on a real connection).
#ifndef QUILEX_TESTS_SUPPORT_FRAME_BUILDER_H
#define QUILEX_TESTS_SUPPORT_FRAME_BUILDER_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include <quilex/quilex.h>

#include "quilex_frame.h"
#include "quilex_helper.h"
#include "quilex_zlib.h"

namespace quilex_test {

using RawBytes = std::vector<uint8_t>;
using RawHeaders = std::vector<std::pair<std::string, std::string>>;

inline void append(RawBytes *out, const RawBytes &in) {
  out->insert(out->end(), in.begin(), in.end());
}

inline RawBytes concat(std::initializer_list<RawBytes> parts) {
  RawBytes out;
  for (const RawBytes &p : parts) append(&out, p);
  return out;
}

class FrameBuilder {
 public:
  // version: the framing version (2 or 3) written into control heads.
  // comp: compress header blocks (level 9, as a server does) or store them
  // (level 0, as a client does).
  explicit FrameBuilder(uint16_t version, int comp = 1) : version_(version) {
    ok_ = quilex_zlib_deflate_hd_init(&deflater_, comp, version) == 0;
  }
  ~FrameBuilder() {
    if (ok_) quilex_zlib_deflate_free(&deflater_);
  }
  FrameBuilder(const FrameBuilder &) = delete;
  FrameBuilder &operator=(const FrameBuilder &) = delete;

  bool ok() const { return ok_; }
  uint16_t version() const { return version_; }
  size_t len_size() const { return version_ == 2 ? 2 : 4; }

  // An uncompressed header block, entries in the given order (no merging,
  // no sorting: tests may write what a well-behaved peer never would).
  // len_size 0: the builder's version's width.
  RawBytes raw_block(const RawHeaders &headers, size_t len_size = 0) const {
    const size_t w = len_size ? len_size : this->len_size();
    RawBytes b;
    put_len(&b, headers.size(), w);
    for (const auto &[name, value] : headers) {
      put_len(&b, name.size(), w);
      b.insert(b.end(), name.begin(), name.end());
      put_len(&b, value.size(), w);
      b.insert(b.end(), value.begin(), value.end());
    }
    return b;
  }

  // The raw block compressed with the builder's deflater (sync flush).
  RawBytes compress(const RawBytes &raw) {
    RawBytes out(quilex_zlib_deflate_hd_bound(&deflater_, raw.size()));
    const ssize_t n = quilex_zlib_deflate_hd(&deflater_, out.data(), out.size(),
                                             raw.data(), raw.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }

  // A control frame: head (with an optional version override) and payload.
  // length_override replaces the length field only.
  RawBytes ctrl(uint16_t type, uint8_t flags, const RawBytes &payload,
                int version_override = -1, long length_override = -1) const {
    RawBytes f(8);
    const uint16_t v =
        version_override < 0 ? version_ : static_cast<uint16_t>(version_override);
    quilex_put_uint16be(&f[0], v);
    f[0] |= 0x80;
    quilex_put_uint16be(&f[2], type);
    const uint32_t len = length_override < 0
                             ? static_cast<uint32_t>(payload.size())
                             : static_cast<uint32_t>(length_override);
    quilex_put_uint32be(&f[4], len);
    f[4] = flags;
    append(&f, payload);
    return f;
  }

  RawBytes syn_stream_fixed(int32_t id, int32_t assoc, uint8_t pri) const {
    RawBytes p(10);
    quilex_put_uint32be(&p[0], static_cast<uint32_t>(id));
    quilex_put_uint32be(&p[4], static_cast<uint32_t>(assoc));
    p[8] = static_cast<uint8_t>(version_ == 2 ? pri << 6 : pri << 5);
    return p;
  }
  RawBytes reply_fixed(int32_t id) const {
    RawBytes p(version_ == 2 ? 6 : 4);
    quilex_put_uint32be(&p[0], static_cast<uint32_t>(id));
    return p;
  }

  RawBytes syn_stream_block(int32_t id, int32_t assoc, uint8_t pri,
                            uint8_t flags, const RawBytes &compressed) const {
    return ctrl(QUILEX_SYN_STREAM, flags,
                concat({syn_stream_fixed(id, assoc, pri), compressed}));
  }
  RawBytes syn_stream(int32_t id, int32_t assoc, uint8_t pri, uint8_t flags,
                      const RawHeaders &headers) {
    return syn_stream_block(id, assoc, pri, flags, compress(raw_block(headers)));
  }
  RawBytes syn_reply(int32_t id, uint8_t flags, const RawHeaders &headers) {
    return ctrl(QUILEX_SYN_REPLY, flags,
                concat({reply_fixed(id), compress(raw_block(headers))}));
  }
  RawBytes headers(int32_t id, uint8_t flags, const RawHeaders &headers) {
    return ctrl(QUILEX_HEADERS, flags,
                concat({reply_fixed(id), compress(raw_block(headers))}));
  }
  RawBytes rst_stream(int32_t id, uint32_t status) const {
    RawBytes p(8);
    quilex_put_uint32be(&p[0], static_cast<uint32_t>(id));
    quilex_put_uint32be(&p[4], status);
    return ctrl(QUILEX_RST_STREAM, 0, p);
  }
  RawBytes settings(const std::vector<std::pair<uint32_t, uint32_t>> &entries,
                    uint8_t flags = 0) const {
    RawBytes p(4);
    quilex_put_uint32be(&p[0], static_cast<uint32_t>(entries.size()));
    for (const auto &[id, value] : entries) {
      RawBytes e(8);
      if (version_ == 2) {
        // SPDY/2 writes the 24-bit ID little-endian, then the flags byte.
        e[0] = static_cast<uint8_t>(id);
        e[1] = static_cast<uint8_t>(id >> 8);
        e[2] = static_cast<uint8_t>(id >> 16);
      } else {
        quilex_put_uint32be(&e[0], id);
        e[0] = 0;
      }
      quilex_put_uint32be(&e[4], value);
      append(&p, e);
    }
    return ctrl(QUILEX_SETTINGS, flags, p);
  }
  RawBytes ping(uint32_t id) const {
    RawBytes p(4);
    quilex_put_uint32be(&p[0], id);
    return ctrl(QUILEX_PING, 0, p);
  }
  RawBytes goaway(int32_t last_good, uint32_t status = 0) const {
    RawBytes p(version_ == 2 ? 4 : 8);
    quilex_put_uint32be(&p[0], static_cast<uint32_t>(last_good));
    if (version_ != 2) quilex_put_uint32be(&p[4], status);
    return ctrl(QUILEX_GOAWAY, 0, p);
  }
  RawBytes window_update(int32_t id, int32_t delta) const {
    RawBytes p(8);
    quilex_put_uint32be(&p[0], static_cast<uint32_t>(id));
    quilex_put_uint32be(&p[4], static_cast<uint32_t>(delta));
    return ctrl(QUILEX_WINDOW_UPDATE, 0, p);
  }
  RawBytes noop() const { return ctrl(QUILEX_NOOP, 0, {}); }

  static RawBytes data(int32_t id, uint8_t flags, const RawBytes &payload) {
    RawBytes f(8);
    quilex_put_uint32be(&f[0], static_cast<uint32_t>(id) & 0x7fffffff);
    quilex_put_uint32be(&f[4], static_cast<uint32_t>(payload.size()));
    f[4] = flags;
    append(&f, payload);
    return f;
  }
  static RawBytes data(int32_t id, uint8_t flags, size_t length,
                       uint8_t fill = 'x') {
    return data(id, flags, RawBytes(length, fill));
  }

 private:
  static void put_len(RawBytes *b, size_t v, size_t width) {
    if (width == 2) {
      b->push_back(static_cast<uint8_t>(v >> 8));
      b->push_back(static_cast<uint8_t>(v));
    } else {
      for (int s = 24; s >= 0; s -= 8) b->push_back(static_cast<uint8_t>(v >> s));
    }
  }

  uint16_t version_;
  bool ok_ = false;
  quilex_zlib deflater_;
};

}  // namespace quilex_test

#endif  // QUILEX_TESTS_SUPPORT_FRAME_BUILDER_H
