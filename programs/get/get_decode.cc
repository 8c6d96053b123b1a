// SPDX-License-Identifier: MIT
#include "get_decode.h"

namespace get {

bool decodable(std::string_view ce) {
  return ce == "gzip" || ce == "deflate" || ce == "x-gzip";
}

bool parse_content_length(std::string_view text, long long *out) {
  if (text.empty() || text.size() > 18) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

bool ContentDecoder::start() { return gz_.init() == 0; }

// The decoder writes at most the room it is given, so it is called until it
// has taken the whole piece and stopped filling the buffer.  Bytes offered
// after its stream ended are not part of the body.
std::string ContentDecoder::feed(std::span<const uint8_t> in, const Sink &sink) {
  uint8_t out[65536];
  while (!in.empty() || drain_) {
    if (gz_.finished()) break;
    quilex::GzipDecoder::Result r = gz_.inflate(out, in);
    if (r.written > 0) sink(out, r.written);
    if (r.rv != 0) return "bad content encoding: the compressed body is corrupt";
    in = in.subspan(r.consumed);
    drain_ = r.written == sizeof out;
    if (r.consumed == 0 && r.written == 0) break;
  }
  if (in.empty()) return std::string();
  if (gz_.finished()) {
    return "bad content encoding: " + std::to_string(in.size()) +
           " bytes after the end of the compressed body";
  }
  return "bad content encoding: the decoder stopped taking input";
}

std::string ContentDecoder::finish(uint64_t raw_bytes) const {
  if (!gz_ || raw_bytes == 0 || gz_.finished()) return std::string();
  return "bad content encoding: the body ended before its compressed stream did (" +
         std::to_string(raw_bytes) + " compressed bytes)";
}

}  // namespace get
