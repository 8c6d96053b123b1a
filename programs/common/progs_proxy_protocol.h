// SPDX-License-Identifier: MIT
// The PROXY protocol header that a TCP load balancer (HAProxy's send-proxy
// and send-proxy-v2, cloud TCP balancers) puts in front of the bytes it
// relays, so that the server learns the client's address and port.
//
// Two forms share the start of a connection:
//   v1: one line of text, "PROXY TCP4 src dst sport dport\r\n" (TCP6 the
//       same with IPv6 addresses, "PROXY UNKNOWN ...\r\n" for anything
//       else), at most 107 bytes with its CRLF;
//   v2: a 12-byte signature that no text protocol starts with, a version
//       and command byte, a family and transport byte, a 16-bit length,
//       then that many bytes: the addresses and optional TLVs.
// Anything that does not match exactly is refused: the connection is to be
// closed, never read as the protocol behind it.
//
// The parser is pure: it works on the bytes seen so far and says whether
// they are a whole header (and how long it is), a prefix of one, or not one.
#ifndef QUILEX_PROGS_PROXY_PROTOCOL_H
#define QUILEX_PROGS_PROXY_PROTOCOL_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace progs {

// The longest v1 line, CRLF included ("PROXY UNKNOWN" with two IPv6
// addresses and two ports).
inline constexpr size_t kProxyV1MaxLine = 107;
// The fixed part of a v2 header; its length field counts what follows.
inline constexpr size_t kProxyV2FixedPart = 16;

enum class ProxyParse {
  kIncomplete,  // a prefix of a header: wait for more bytes
  kComplete,    // a whole header of `length` bytes
  kInvalid,     // not a PROXY protocol header: close the connection
};

struct ProxyHeader {
  size_t length = 0;  // bytes the header takes on the wire
  // The header names the client: `source` and `destination` hold the
  // relayed endpoints.  False for v2 LOCAL (the balancer's own health
  // check), v1 UNKNOWN and families without IP addresses: the
  // connection's own endpoints then apply.
  bool relayed = false;
  sockaddr_storage source{};
  socklen_t source_length = 0;
  sockaddr_storage destination{};
  socklen_t destination_length = 0;
};

// Parses the header at the start of `in`.  On kComplete, `*out` describes
// it; on the other results `*out` is left as it was.
ProxyParse parse_proxy_header(std::span<const uint8_t> in, ProxyHeader *out);

}  // namespace progs

#endif  // QUILEX_PROGS_PROXY_PROTOCOL_H
