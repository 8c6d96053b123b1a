// SPDX-License-Identifier: MIT
// quilex_zlib_dict: the preset zlib dictionaries of SPDY/2 and SPDY/3.
//
// Both sides of a SPDY connection prime their header compressors with a fixed
// dictionary of the words that header blocks usually contain, so that even
// the first block of a connection compresses well.  The bytes must match the
// peer's exactly: zlib announces the dictionary by its Adler-32 in the stream
// header, and an inflater primed with different bytes decodes garbage or
// refuses the stream.  Both tables are built at compile time and checked
// there against their published lengths and Adler-32 identifiers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quilex_zlib.h"

namespace {

// Adler-32 as zlib computes it (RFC 1950, section 8.2), for the compile-time
// checks below.
template <std::size_t N>
constexpr uint32_t adler32(const std::array<uint8_t, N> &bytes) {
  uint32_t a = 1;
  uint32_t b = 0;
  for (uint8_t byte : bytes) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// SPDY/2 (draft 2, section 2.6.10.1): one run of header names, status codes,
// month and day names, content types and values.  The draft's reference code
// hands zlib the C string together with its terminating zero byte, and every
// SPDY/2 peer does the same, so that zero byte is part of the dictionary:
// 906 characters plus the zero, 907 bytes.
constexpr char kSpdy2Text[] =
    "optionsgetheadpostputdeletetraceacceptaccept-charsetaccept-encodingaccept-"
    "languageauthorizationexpectfromhostif-modified-sinceif-matchif-none-matchi"
    "f-rangeif-unmodifiedsincemax-forwardsproxy-authorizationrangerefererteuser"
    "-agent10010120020120220320420520630030130230330430530630740040140240340440"
    "5406407408409410411412413414415416417500501502503504505accept-rangesageeta"
    "glocationproxy-authenticatepublicretry-afterservervarywarningwww-authentic"
    "ateallowcontent-basecontent-encodingcache-controlconnectiondatetrailertran"
    "sfer-encodingupgradeviawarningcontent-languagecontent-lengthcontent-locati"
    "oncontent-md5content-rangecontent-typeetagexpireslast-modifiedset-cookieMo"
    "ndayTuesdayWednesdayThursdayFridaySaturdaySundayJanFebMarAprMayJunJulAugSe"
    "pOctNovDecchunkedtext/htmlimage/pngimage/jpgimage/gifapplication/xmlapplic"
    "ation/xhtmltext/plainpublicmax-agecharset=iso-8859-1utf-8gzipdeflateHTTP/1"
    ".1statusversionurl";
static_assert(sizeof(kSpdy2Text) == 907, "SPDY/2 dictionary: 906 characters and a zero byte");

constexpr std::array<uint8_t, sizeof(kSpdy2Text)> build_spdy2() {
  std::array<uint8_t, sizeof(kSpdy2Text)> out{};
  for (std::size_t i = 0; i < sizeof(kSpdy2Text); ++i) {
    out[i] = static_cast<uint8_t>(kSpdy2Text[i]);
  }
  return out;
}

constexpr std::array<uint8_t, sizeof(kSpdy2Text)> kSpdy2Dictionary = build_spdy2();
static_assert(adler32(kSpdy2Dictionary) == 0xDFA251B2u, "SPDY/2 dictionary identifier");

// SPDY/3 (draft 3, section 2.6.10.1): the dictionary is laid out the way a
// SPDY/3 header block is, so that real blocks find long matches in it: 65
// header names and common values, each preceded by its length as a 4-byte
// big-endian integer, ...
constexpr std::string_view kSpdy3Names[] = {
    "options", "head", "post", "put", "delete", "trace", "accept",
    "accept-charset", "accept-encoding", "accept-language", "accept-ranges",
    "age", "allow", "authorization", "cache-control", "connection",
    "content-base", "content-encoding", "content-language", "content-length",
    "content-location", "content-md5", "content-range", "content-type", "date",
    "etag", "expect", "expires", "from", "host", "if-match",
    "if-modified-since", "if-none-match", "if-range", "if-unmodified-since",
    "last-modified", "location", "max-forwards", "pragma",
    "proxy-authenticate", "proxy-authorization", "range", "referer",
    "retry-after", "server", "te", "trailer", "transfer-encoding", "upgrade",
    "user-agent", "vary", "via", "warning", "www-authenticate", "method", "get",
    "status", "200 OK", "version", "HTTP/1.1", "url", "public", "set-cookie",
    "keep-alive", "origin",
};
static_assert(std::size(kSpdy3Names) == 65, "SPDY/3 dictionary: 65 length-prefixed names");

// ... followed, without length prefixes, by status codes and status texts,
// month names, a time of day, day names, content types and common values.
constexpr std::string_view kSpdy3Tail =
    "100101201202205206300302303304305306307402405406407408409410411412413414"
    "415416417502504505"
    "203 Non-Authoritative Information"
    "204 No Content"
    "301 Moved Permanently"
    "400 Bad Request"
    "401 Unauthorized"
    "403 Forbidden"
    "404 Not Found"
    "500 Internal Server Error"
    "501 Not Implemented"
    "503 Service Unavailable"
    "Jan Feb Mar Apr May Jun Jul Aug Sept Oct Nov Dec 00:00:00 "
    "Mon, Tue, Wed, Thu, Fri, Sat, Sun, GMT"
    "chunked,text/html,image/png,image/jpg,image/gif,application/xml,"
    "application/xhtml+xml,text/plain,text/javascript,"
    "publicprivatemax-age=gzip,deflate,sdch"
    "charset=utf-8charset=iso-8859-1,utf-,*,enq=0.";

constexpr std::size_t spdy3_length() {
  std::size_t n = kSpdy3Tail.size();
  for (std::string_view name : kSpdy3Names) {
    n += 4 + name.size();
  }
  return n;
}
static_assert(spdy3_length() == 1423, "SPDY/3 dictionary length");

constexpr std::array<uint8_t, spdy3_length()> build_spdy3() {
  std::array<uint8_t, spdy3_length()> out{};
  std::size_t at = 0;
  for (std::string_view name : kSpdy3Names) {
    const std::size_t len = name.size();
    out[at++] = static_cast<uint8_t>(len >> 24);
    out[at++] = static_cast<uint8_t>(len >> 16);
    out[at++] = static_cast<uint8_t>(len >> 8);
    out[at++] = static_cast<uint8_t>(len);
    for (char c : name) {
      out[at++] = static_cast<uint8_t>(c);
    }
  }
  for (char c : kSpdy3Tail) {
    out[at++] = static_cast<uint8_t>(c);
  }
  return out;
}

constexpr std::array<uint8_t, spdy3_length()> kSpdy3Dictionary = build_spdy3();
static_assert(adler32(kSpdy3Dictionary) == 0xE3C6A7C2u, "SPDY/3 dictionary identifier");

}  // namespace

const uint8_t *quilex_zlib_dictionary(uint16_t version, size_t *len_ptr) {
  const uint8_t *dict = nullptr;
  size_t len = 0;
  switch (version) {
    case 2:
      dict = kSpdy2Dictionary.data();
      len = kSpdy2Dictionary.size();
      break;
    case 3:
      dict = kSpdy3Dictionary.data();
      len = kSpdy3Dictionary.size();
      break;
    default:
      break;
  }
  if (len_ptr != nullptr) {
    *len_ptr = len;
  }
  return dict;
}
