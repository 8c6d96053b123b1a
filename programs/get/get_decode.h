// SPDX-License-Identifier: MIT
// quilex-get's reading of a response body against its headers: the
// content coding (gzip and zlib-wrapped deflate, through quilex.hpp's
// GzipDecoder) and the content-length.
//
// A body is good only if it is exactly what its headers say: a compressed
// body's stream must end where the body does (no bytes after it, no end
// missing), and a content-length must be one plain decimal number.
#ifndef QUILEX_GET_DECODE_H
#define QUILEX_GET_DECODE_H

#include <quilex/quilex.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace get {

// Whether --compressed decodes this content-encoding.
bool decodable(std::string_view content_encoding);

// A content-length: one or more decimal digits and nothing else (no sign,
// space or second value), within 63 bits.
bool parse_content_length(std::string_view text, long long *out);

class ContentDecoder {
 public:
  using Sink = std::function<void(const uint8_t *data, size_t len)>;

  // Makes the decoder; false when it could not be made.
  bool start();
  bool active() const { return static_cast<bool>(gz_); }
  // Decodes one piece of the body, handing what comes out to sink.  Empty,
  // or why the body is bad ("bad content encoding: ...").
  std::string feed(std::span<const uint8_t> in, const Sink &sink);
  // At the end of the body (raw_bytes of it): empty, or why it is bad.
  // An empty body is not a compressed stream and is accepted.
  std::string finish(uint64_t raw_bytes) const;

 private:
  quilex::GzipDecoder gz_;
  bool drain_ = false;  // the last call filled the buffer: output may wait
};

}  // namespace get

#endif  // QUILEX_GET_DECODE_H
