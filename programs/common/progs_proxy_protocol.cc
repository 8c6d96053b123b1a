// SPDX-License-Identifier: MIT
#include "progs_proxy_protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace progs {

namespace {

constexpr uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                      0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::string_view kV1Prefix = "PROXY ";

// v2 family and transport byte: high nibble the address family, low nibble
// the transport.  Every other value must be refused.
enum : uint8_t {
  kUnspec = 0x00,
  kTcp4 = 0x11,
  kUdp4 = 0x12,
  kTcp6 = 0x21,
  kUdp6 = 0x22,
  kUnixStream = 0x31,
  kUnixDgram = 0x32,
};

// True when `in` is a prefix of `whole` or starts with it.
bool matches_start(std::span<const uint8_t> in, std::span<const uint8_t> whole) {
  size_t n = std::min(in.size(), whole.size());
  return std::memcmp(in.data(), whole.data(), n) == 0;
}

void set_ipv4(sockaddr_storage *ss, socklen_t *len, const uint8_t addr[4], uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  std::memcpy(&sin.sin_addr, addr, 4);
  sin.sin_port = htons(port);
  std::memcpy(ss, &sin, sizeof sin);
  *len = sizeof sin;
}

void set_ipv6(sockaddr_storage *ss, socklen_t *len, const uint8_t addr[16], uint16_t port) {
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  std::memcpy(&sin6.sin6_addr, addr, 16);
  sin6.sin6_port = htons(port);
  std::memcpy(ss, &sin6, sizeof sin6);
  *len = sizeof sin6;
}

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// ---- v2 -------------------------------------------------------------------

ProxyParse parse_v2(std::span<const uint8_t> in, ProxyHeader *out) {
  if (in.size() < kProxyV2FixedPart) return ProxyParse::kIncomplete;
  uint8_t ver_cmd = in[12];
  uint8_t fam = in[13];
  size_t rest = be16(&in[14]);
  // Version 2 only; command LOCAL (0) or PROXY (1).
  if ((ver_cmd >> 4) != 2 || (ver_cmd & 0x0F) > 1) return ProxyParse::kInvalid;
  size_t address_size;
  switch (fam) {
    case kUnspec: address_size = 0; break;
    case kTcp4: case kUdp4: address_size = 12; break;
    case kTcp6: case kUdp6: address_size = 36; break;
    case kUnixStream: case kUnixDgram: address_size = 216; break;
    default: return ProxyParse::kInvalid;
  }
  bool local = (ver_cmd & 0x0F) == 0;
  // A LOCAL header's family is to be ignored, with whatever it carries.
  if (!local && rest < address_size) return ProxyParse::kInvalid;
  size_t total = kProxyV2FixedPart + rest;
  if (in.size() < total) return ProxyParse::kIncomplete;

  ProxyHeader h;
  h.length = total;
  size_t tlv_at = kProxyV2FixedPart;
  if (!local) {
    const uint8_t *a = in.data() + kProxyV2FixedPart;
    if (fam == kTcp4 || fam == kUdp4) {
      set_ipv4(&h.source, &h.source_length, a, be16(a + 8));
      set_ipv4(&h.destination, &h.destination_length, a + 4, be16(a + 10));
      h.relayed = true;
    } else if (fam == kTcp6 || fam == kUdp6) {
      set_ipv6(&h.source, &h.source_length, a, be16(a + 32));
      set_ipv6(&h.destination, &h.destination_length, a + 16, be16(a + 34));
      h.relayed = true;
    }
    // UNSPEC and AF_UNIX name no IP endpoint: the connection's own apply.
    tlv_at += address_size;
    // What follows the addresses is a list of TLVs (type, 16-bit length,
    // value); one that runs past the header means the header is corrupt.
    // An UNSPEC block has no layout to check: all of it is skipped.
    while (fam != kUnspec && tlv_at < total) {
      if (total - tlv_at < 3) return ProxyParse::kInvalid;
      size_t value = be16(&in[tlv_at + 1]);
      if (total - tlv_at - 3 < value) return ProxyParse::kInvalid;
      tlv_at += 3 + value;
    }
  }
  *out = h;
  return ProxyParse::kComplete;
}

// ---- v1 -------------------------------------------------------------------

// A decimal number without heading zeroes (they could be read as octal),
// at most `max`.
std::optional<uint32_t> decimal(std::string_view s, uint32_t max) {
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

// Four decimal bytes separated by single dots.
bool ipv4_text(std::string_view s, uint8_t out[4]) {
  for (int i = 0; i < 4; ++i) {
    size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return false;
    std::optional<uint32_t> b = decimal(s.substr(0, dot), 255);
    if (!b) return false;
    out[i] = static_cast<uint8_t>(*b);
    s.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return s.empty();
}

// Groups of hexadecimal digits separated by colons, with at most one "::";
// the dotted IPv4 tail inet_pton also takes is not this form.
bool ipv6_text(std::string_view s, uint8_t out[16]) {
  if (s.empty() || s.size() > 39) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':') return false;
  }
  char text[40];
  std::memcpy(text, s.data(), s.size());
  text[s.size()] = '\0';
  return inet_pton(AF_INET6, text, out) == 1;
}

// Splits off the text up to the next single space, or the rest of the
// line for its last field.
std::optional<std::string_view> field(std::string_view *line, bool last) {
  size_t sp = line->find(' ');
  if (last) {
    if (sp != std::string_view::npos || line->empty()) return std::nullopt;
    std::string_view f = *line;
    *line = {};
    return f;
  }
  if (sp == std::string_view::npos || sp == 0) return std::nullopt;
  std::string_view f = line->substr(0, sp);
  line->remove_prefix(sp + 1);
  return f;
}

ProxyParse parse_v1(std::span<const uint8_t> in, ProxyHeader *out) {
  std::string_view text(reinterpret_cast<const char *>(in.data()),
                        std::min(in.size(), kProxyV1MaxLine));
  size_t crlf = text.find("\r\n");
  if (crlf == std::string_view::npos) {
    // The line must end within its longest length; a CR there may still be
    // followed by its LF.
    return text.size() < kProxyV1MaxLine ? ProxyParse::kIncomplete : ProxyParse::kInvalid;
  }
  std::string_view line = text.substr(kV1Prefix.size(), crlf - kV1Prefix.size());
  ProxyHeader h;
  h.length = crlf + 2;
  if (line.starts_with("UNKNOWN")) {
    // Whatever follows UNKNOWN up to the CRLF is to be ignored, but the
    // keyword itself must stand alone.
    if (line.size() > 7 && line[7] != ' ') return ProxyParse::kInvalid;
    *out = h;
    return ProxyParse::kComplete;
  }
  // Exactly one space between fields, and nothing after the last: a lone
  // CR or LF inside the line fails the field that holds it.
  auto proto = field(&line, false);
  auto src = field(&line, false);
  auto dst = field(&line, false);
  auto sport = field(&line, false);
  auto dport = field(&line, true);
  if (!proto || !src || !dst || !sport || !dport) return ProxyParse::kInvalid;
  auto sp = decimal(*sport, 65535);
  auto dp = decimal(*dport, 65535);
  if (!sp || !dp) return ProxyParse::kInvalid;
  if (*proto == "TCP4") {
    uint8_t s[4], d[4];
    if (!ipv4_text(*src, s) || !ipv4_text(*dst, d)) return ProxyParse::kInvalid;
    set_ipv4(&h.source, &h.source_length, s, static_cast<uint16_t>(*sp));
    set_ipv4(&h.destination, &h.destination_length, d, static_cast<uint16_t>(*dp));
  } else if (*proto == "TCP6") {
    uint8_t s[16], d[16];
    if (!ipv6_text(*src, s) || !ipv6_text(*dst, d)) return ProxyParse::kInvalid;
    set_ipv6(&h.source, &h.source_length, s, static_cast<uint16_t>(*sp));
    set_ipv6(&h.destination, &h.destination_length, d, static_cast<uint16_t>(*dp));
  } else {
    return ProxyParse::kInvalid;
  }
  h.relayed = true;
  *out = h;
  return ProxyParse::kComplete;
}

}  // namespace

ProxyParse parse_proxy_header(std::span<const uint8_t> in, ProxyHeader *out) {
  if (in.empty()) return ProxyParse::kIncomplete;
  if (matches_start(in, kV2Signature)) {
    return parse_v2(in, out);
  }
  auto v1 = std::span(reinterpret_cast<const uint8_t *>(kV1Prefix.data()), kV1Prefix.size());
  if (matches_start(in, v1)) {
    if (in.size() <= kV1Prefix.size()) return ProxyParse::kIncomplete;
    return parse_v1(in, out);
  }
  return ProxyParse::kInvalid;
}

}  // namespace progs
