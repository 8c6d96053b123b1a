// SPDX-License-Identifier: MIT
// quilex-demo: packs a few SPDY frames with the library's codec, compresses
// a request's header block and parses everything back through a fresh
// inflater, printing each step.
#include <quilex/quilex.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quilex_buffer.h"
#include "quilex_frame.h"
#include "quilex_zlib.h"

namespace {

// The library returns null for a type it has no name for, and null must not reach printf's %s, so
// such a type prints as "unknown".
const char *type_name(uint16_t type) {
  const char *name = quilex_frame_type_name(type);
  return name ? name : "unknown";
}

// The names are string literals, so the caller has nothing to free. An id without a case prints as
// "unknown" instead of failing, since a peer may send any id.
const char *settings_name(int32_t id) {
  switch (id) {
    case QUILEX_SETTINGS_UPLOAD_BANDWIDTH: return "UPLOAD_BANDWIDTH";
    case QUILEX_SETTINGS_DOWNLOAD_BANDWIDTH: return "DOWNLOAD_BANDWIDTH";
    case QUILEX_SETTINGS_ROUND_TRIP_TIME: return "ROUND_TRIP_TIME";
    case QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS: return "MAX_CONCURRENT_STREAMS";
    case QUILEX_SETTINGS_CURRENT_CWND: return "CURRENT_CWND";
    case QUILEX_SETTINGS_DOWNLOAD_RETRANS_RATE: return "DOWNLOAD_RETRANS_RATE";
    case QUILEX_SETTINGS_INITIAL_WINDOW_SIZE: return "INITIAL_WINDOW_SIZE";
    case QUILEX_SETTINGS_CLIENT_CERTIFICATE_VECTOR_SIZE: return "CLIENT_CERTIFICATE_VECTOR_SIZE";
    default: return "unknown";
  }
}

// Hex of the first bytes of a frame, 16 to a line, at most `limit`.
void print_hex(const uint8_t *data, size_t len, size_t limit) {
  // Clamping first keeps the loop inside the frame when it is shorter than the limit; an empty
  // frame prints nothing at all.
  const size_t n = len < limit ? len : limit;
  for (size_t i = 0; i < n; ++i) {
    std::printf("%s%02x", i % 16 == 0 ? "    " : " ", data[i]);
    // A row ends after its 16th byte or after the last byte shown. With n = 18 the breaks come
    // after i = 15 and i = 17; with n = 48 both conditions hold at i = 47, yet only one newline is
    // printed.
    if (i % 16 == 15 || i + 1 == n) std::printf("\n");
  }
  if (n < len) std::printf("    ... (%zu more bytes)\n", len - n);
}

// Reads the first eight bytes without looking at len, so the frame must hold at least a complete
// control frame header. The callers here pass only frames whose packing succeeded.
void print_frame(const char *what, const uint8_t *frame, size_t len) {
  // Every control frame starts with the control bit, the version, the type,
  // the flags and a 24-bit payload length.
  const uint16_t version = static_cast<uint16_t>(((frame[0] & 0x7f) << 8) | frame[1]);
  const uint16_t type = static_cast<uint16_t>((frame[2] << 8) | frame[3]);
  // The length shares its 32-bit word with the flags in frame[4], so it starts at frame[5], high
  // byte first: 00 01 2c gives 256 + 44 = 300.
  const uint32_t length = (uint32_t{frame[5]} << 16) | (uint32_t{frame[6]} << 8) | frame[7];
  std::printf("%s: %s, SPDY/%u framing, flags 0x%02x, %zu bytes on the wire (payload %u)\n", what,
              type_name(type), version, frame[4], len, length);
  print_hex(frame, len, 48);
}

// nv is a flat list of name, value, name, value, ended by a null in a name's place. A name without
// a value would make the step of two jump over the terminator and read past the array.
void print_nv(char **nv) {
  for (size_t i = 0; nv[i] != nullptr; i += 2) {
    std::printf("      %-18s %s\n", nv[i], nv[i + 1]);
  }
}

// Takes a long so that both int results and ssize_t lengths can be passed. It returns 1 so that
// callers can write "return fail(...)", and main hands that on as the exit status.
int fail(const char *what, long rv) {
  std::fprintf(stderr, "quilex-demo: %s failed: %ld (%s)\n", what, rv,
               quilex_strerror(static_cast<int>(rv)));
  return 1;
}

// Packs a request on a sender's deflater, then decodes it on a receiver
// that knows nothing but the wire bytes: a fresh inflater and the codec.
int syn_stream_round_trip(uint16_t version, int comp) {
  const char *request_v3[] = {
      ":method", "GET", ":path", "/index.html", ":version", "HTTP/1.1",
      ":host", "www.example.com", ":scheme", "https",
      "Accept", "text/html,application/xhtml+xml",
      "Accept-Encoding", "gzip,deflate",
      "User-Agent", "quilex-demo/1.0", nullptr};
  char **nv = quilex_frame_nv_norm_copy(request_v3);
  if (nv == nullptr) return fail("quilex_frame_nv_norm_copy", QUILEX_ERR_NO_MEMORY);
  if (version == 2) {
    // SPDY/2 spells the special headers without the colon.
    quilex_frame_nv_3to2(nv);
    // Losing the colon moves a name in the order: ":host" sorts before "accept", but "host" sorts
    // after it. So the sort has to follow the renaming.
    quilex_frame_nv_sort(nv);
  }

  quilex_zlib deflater;
  int rv = quilex_zlib_deflate_hd_init(&deflater, comp, version);
  if (rv != 0) {
    // No frame holds nv yet, so it is released directly. Once quilex_frame_syn_stream_init has
    // taken it, quilex_frame_syn_stream_free(&out) is the only release.
    quilex_frame_nv_del(nv);
    return fail("quilex_zlib_deflate_hd_init", rv);
  }
  quilex_syn_stream out;
  quilex_frame_syn_stream_init(&out, version, QUILEX_FLAG_FIN, 1, 0, 3, nv);
  uint8_t *buf = nullptr;
  size_t buflen = 0;
  uint8_t *nvbuf = nullptr;
  size_t nvbuflen = 0;
  // Both buffers start out null and are released with std::free. The return value is the frame's
  // size or a negative error; buflen is not used as the size.
  const ssize_t framelen = quilex_frame_pack_syn_stream(&buf, &buflen, &nvbuf, &nvbuflen, &out,
                                                        &deflater);
  // Must be computed before out is freed, because nv goes with it. The size depends on the
  // version: SPDY/2 writes 16-bit counts and lengths, SPDY/3 32-bit ones.
  const size_t plain = quilex_frame_count_nv_space(nv, quilex_frame_get_len_size(version));
  // Everything but buf is released before framelen is checked, so the error path has only buf left
  // to free.
  quilex_frame_syn_stream_free(&out);
  quilex_zlib_deflate_free(&deflater);
  std::free(nvbuf);
  if (framelen < 0) {
    std::free(buf);
    return fail("quilex_frame_pack_syn_stream", framelen);
  }
  std::printf("\nSPDY/%u SYN_STREAM, header block %s (level %d)\n", version,
              comp ? "compressed" : "in stored blocks, as a client sends it", comp ? 9 : 0);
  print_frame("  packed", buf, static_cast<size_t>(framelen));
  // The header block is the last part of a SYN_STREAM, so whatever follows the fixed fields is
  // compressed data.
  const size_t compressed = static_cast<size_t>(framelen) - QUILEX_SYN_STREAM_FIXED_LENGTH;
  std::printf("  header block: %zu bytes packed, %zu bytes compressed; it starts with the zlib\n"
              "  header and the dictionary id (", plain, compressed);
  // Two bytes of zlib header, then the four-byte id of the preset dictionary, which zlib stores
  // when a stream was started with one.
  for (size_t i = 0; i < 6; ++i) std::printf("%s%02x", i ? " " : "", buf[QUILEX_SYN_STREAM_FIXED_LENGTH + i]);
  std::printf(") and ends with the sync flush (");
  // A zlib sync flush ends in an empty stored block, whose last four bytes are 00 00 ff ff. The
  // comparison with i + 4 only drops the space before the first of them.
  for (size_t i = static_cast<size_t>(framelen) - 4; i < static_cast<size_t>(framelen); ++i) {
    std::printf("%s%02x", i + 4 == static_cast<size_t>(framelen) ? "" : " ", buf[i]);
  }
  std::printf(")\n");

  quilex_zlib inflater;
  // The version matters here as well, because SPDY/2 and SPDY/3 use different preset dictionaries;
  // the inflater needs the one the deflater used.
  rv = quilex_zlib_inflate_hd_init(&inflater, version);
  if (rv != 0) {
    std::free(buf);
    return fail("quilex_zlib_inflate_hd_init", rv);
  }
  quilex_buffer block;
  quilex_buffer_init(&block, 4096);
  const ssize_t inflated = quilex_zlib_inflate_hd(&inflater, &block, buf + QUILEX_SYN_STREAM_FIXED_LENGTH,
                                                  compressed);
  quilex_syn_stream in;
  // If inflating fails, the unpack call is skipped but in is still freed below, so it must not
  // hold stray pointers.
  std::memset(&in, 0, sizeof(in));
  // One rv carries either failure: an inflate error goes straight through, and the block is parsed
  // only when inflating worked.
  rv = inflated < 0 ? static_cast<int>(inflated)
                    : quilex_frame_unpack_syn_stream(&in, buf, QUILEX_FRAME_HEAD_LENGTH,
                                                     buf + QUILEX_FRAME_HEAD_LENGTH,
                                                     QUILEX_SYN_STREAM_FIXED_LENGTH - QUILEX_FRAME_HEAD_LENGTH,
                                                     &block);
  // Released before rv is checked, so both outcomes share the cleanup. The headers printed further
  // down therefore have to live in memory of their own, not in block or buf.
  quilex_buffer_free(&block);
  quilex_zlib_inflate_free(&inflater);
  std::free(buf);
  if (rv != 0) {
    quilex_frame_syn_stream_free(&in);
    return fail("decoding the SYN_STREAM", rv);
  }
  std::printf("  parsed back through a fresh inflater (%zd bytes inflated): stream %d, priority %u,"
              " flags 0x%02x, headers:\n",
              inflated, in.stream_id, in.pri, in.hd.flags);
  print_nv(in.nv);
  quilex_frame_syn_stream_free(&in);
  return 0;
}

int settings_round_trip() {
  // The entries are on the heap because the frame takes them over:
  // quilex_frame_settings_free(&out) is their only release in this function.
  quilex_settings_entry *iv =
      static_cast<quilex_settings_entry *>(std::malloc(2 * sizeof(quilex_settings_entry)));
  if (iv == nullptr) return fail("malloc", QUILEX_ERR_NO_MEMORY);
  iv[0] = {QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS, 0, 100};
  iv[1] = {QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, 0, 65536};
  quilex_settings out;
  quilex_frame_settings_init(&out, 3, QUILEX_FLAG_SETTINGS_NONE, iv, 2);
  uint8_t *buf = nullptr;
  size_t buflen = 0;
  const ssize_t len = quilex_frame_pack_settings(&buf, &buflen, &out);
  quilex_frame_settings_free(&out);
  if (len < 0) {
    std::free(buf);
    return fail("quilex_frame_pack_settings", len);
  }
  std::printf("\n");
  print_frame("SETTINGS", buf, static_cast<size_t>(len));
  quilex_settings in;
  // The codec takes the frame head and the payload separately, so the head's length is subtracted
  // from the total.
  const int rv = quilex_frame_unpack_settings(&in, buf, QUILEX_FRAME_HEAD_LENGTH,
                                              buf + QUILEX_FRAME_HEAD_LENGTH,
                                              static_cast<size_t>(len) - QUILEX_FRAME_HEAD_LENGTH);
  std::free(buf);
  if (rv != 0) return fail("quilex_frame_unpack_settings", rv);
  std::printf("  parsed back: %zu entries\n", in.niv);
  for (size_t i = 0; i < in.niv; ++i) {
    std::printf("      %-30s = %u\n", settings_name(in.iv[i].settings_id), in.iv[i].value);
  }
  quilex_frame_settings_free(&in);
  return 0;
}

int ping_round_trip() {
  quilex_ping out;
  // Id 1 is odd, the parity of PINGs that a client starts.
  quilex_frame_ping_init(&out, 3, 1);
  uint8_t *buf = nullptr;
  size_t buflen = 0;
  const ssize_t len = quilex_frame_pack_ping(&buf, &buflen, &out);
  quilex_frame_ping_free(&out);
  if (len < 0) {
    std::free(buf);
    return fail("quilex_frame_pack_ping", len);
  }
  std::printf("\n");
  print_frame("PING", buf, static_cast<size_t>(len));
  quilex_ping in;
  const int rv = quilex_frame_unpack_ping(&in, buf, QUILEX_FRAME_HEAD_LENGTH,
                                          buf + QUILEX_FRAME_HEAD_LENGTH,
                                          static_cast<size_t>(len) - QUILEX_FRAME_HEAD_LENGTH);
  std::free(buf);
  if (rv != 0) return fail("quilex_frame_unpack_ping", rv);
  std::printf("  parsed back: unique id %u\n", in.unique_id);
  quilex_frame_ping_free(&in);
  return 0;
}

}  // namespace

// Runs the round trips in a fixed order: SPDY/3 compressed, SPDY/3 in stored blocks, SPDY/2
// compressed, then SETTINGS and PING. Each starts only if the one before returned 0, so the first
// failure ends the output and sets the exit status.
int main() {
  std::printf("quilex %s: the frame codec and header compression at work\n", quilex_version());
  int rv = syn_stream_round_trip(3, 1);
  if (rv == 0) rv = syn_stream_round_trip(3, 0);
  if (rv == 0) rv = syn_stream_round_trip(2, 1);
  if (rv == 0) rv = settings_round_trip();
  if (rv == 0) rv = ping_round_trip();
  return rv;
}
