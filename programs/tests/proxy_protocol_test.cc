// SPDX-License-Identifier: MIT
// The PROXY protocol header parser: tables of whole headers, of headers cut
// short, and of malformed ones, in both versions.
#include "progs_proxy_protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <string>
#include <vector>

namespace {

using progs::ProxyParse;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The length has to be given because the fifth byte is a NUL; without it the string would stop
// after the first four bytes.
const std::string kSig("\r\n\r\n\0\r\nQUIT\n", 12);

// Builds a version 2 header: the 12-byte signature, the version and command byte, the family and
// transport byte, then the body's length in two bytes, high byte first. A 216-byte body gives 0x00
// 0xD8. Bodies must stay below 65536 bytes for the length to fit.
std::string v2(uint8_t ver_cmd, uint8_t fam, std::string body) {
  std::string h = kSig;
  h += static_cast<char>(ver_cmd);
  h += static_cast<char>(fam);
  h += static_cast<char>(body.size() >> 8);
  h += static_cast<char>(body.size() & 0xFF);
  return h + body;
}

std::string ipv4_body(std::string_view tail = "") {
  std::string b = {127, 0, 0, 9, 10, 0, 0, 1, char(0x9C), 0x40, 0x01, char(0xBB)};
  return b + std::string(tail);
}

// Numeric output avoids name lookups and prints 443 and not a service name. It also normalises
// IPv6 text, which is why 2001:DB8::A is expected back in lower case. The "?" of a failure equals
// no expected endpoint.
std::string endpoint(const sockaddr_storage &ss, socklen_t len) {
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr *>(&ss), len, host, sizeof host, serv,
                  sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return std::string(host) + " " + serv;
}

struct Whole {
  const char *name;
  std::string header;
  std::string source;  // "" when not relayed
  std::string destination;
};

// An empty source in a case means that the header is valid but carries no address to use, as with
// UNKNOWN, LOCAL, UNSPEC and unix sockets; its body must still be counted in the length.
TEST(ProxyProtocol, WholeHeadersAndEveryPrefixOfThem) {
  std::string v6body(36, '\0');
  v6body[15] = 1;                    // ::1
  v6body[16] = 0x20, v6body[17] = 0x01, v6body[18] = 0x0d, v6body[19] = char(0xb8);
  v6body[31] = 2;                    // 2001:db8::2
  v6body[32] = 0, v6body[33] = 80;  // source port 80
  v6body[34] = 1, v6body[35] = 0;   // destination port 256
  std::vector<Whole> cases = {
      {"v1 TCP4", "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\n", "192.168.0.1 56324",
       "192.168.0.11 443"},
      {"v1 TCP6", "PROXY TCP6 2001:db8::1 ::1 0 65535\r\n", "2001:db8::1 0", "::1 65535"},
      {"v1 TCP6 upper case", "PROXY TCP6 2001:DB8::A ::1 1 2\r\n", "2001:db8::a 1", "::1 2"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", "", ""},
      {"v1 UNKNOWN with fields", "PROXY UNKNOWN what ever\r\n", "", ""},
      {"v2 TCP4", v2(0x21, 0x11, ipv4_body()), "127.0.0.9 40000", "10.0.0.1 443"},
      {"v2 UDP4", v2(0x21, 0x12, ipv4_body()), "127.0.0.9 40000", "10.0.0.1 443"},
      {"v2 TCP6", v2(0x21, 0x21, v6body), "::1 80", "2001:db8::2 256"},
      {"v2 TCP4 with TLVs", v2(0x21, 0x11, ipv4_body(std::string("\x01\x00\x02h2\x04\x00\x00", 8))),
       "127.0.0.9 40000", "10.0.0.1 443"},
      {"v2 LOCAL", v2(0x20, 0x00, ""), "", ""},
      {"v2 LOCAL with an address to skip", v2(0x20, 0x11, ipv4_body()), "", ""},
      {"v2 PROXY UNSPEC", v2(0x21, 0x00, "xyz"), "", ""},
      {"v2 unix stream", v2(0x21, 0x31, std::string(216, 'a')), "", ""},
  };
  // Bytes of the next protocol follow each header, so a length that ran past the header's own end
  // would show.
  const std::string after = "GET / HTTP/1.1\r\n\r\n";
  for (const Whole &c : cases) {
    SCOPED_TRACE(c.name);
    auto in = bytes(c.header + after);
    progs::ProxyHeader h;
    ASSERT_EQ(progs::parse_proxy_header(in, &h), ProxyParse::kComplete);
    EXPECT_EQ(h.length, c.header.size());
    EXPECT_EQ(h.relayed, !c.source.empty());
    if (h.relayed) {
      EXPECT_EQ(endpoint(h.source, h.source_length), c.source);
      EXPECT_EQ(endpoint(h.destination, h.destination_length), c.destination);
    }
    // Runs from the empty input to one byte short of the header. A cut header must ask for more
    // data and never be taken as malformed, since a connection may deliver it in pieces.
    for (size_t n = 0; n < c.header.size(); ++n) {
      progs::ProxyHeader p;
      ASSERT_EQ(progs::parse_proxy_header(std::span(in).first(n), &p), ProxyParse::kIncomplete)
          << n << " bytes";
    }
  }
}

TEST(ProxyProtocol, MalformedHeadersAreRefused) {
  struct Bad {
    const char *name;
    std::string header;
  };
  // Each row breaks one rule. The version 2 rows with short contents are complete by their own
  // length field, so they are invalid and not incomplete: 11 address bytes where 12 are needed, a
  // TLV claiming 5 bytes with 2 left, and a TLV head of 2 bytes out of 3.
  std::vector<Bad> cases = {
      {"another protocol", "GET / HTTP/1.1\r\n\r\n"},
      {"a SPDY frame", std::string("\x80\x03\x00\x01", 4)},
      {"lower-case keyword", "proxy TCP4 1.2.3.4 5.6.7.8 1 2\r\n"},
      {"two spaces", "PROXY TCP4  1.2.3.4 5.6.7.8 1 2\r\n"},
      {"unknown family", "PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n"},
      {"UNKNOWN glued to more", "PROXY UNKNOWNX\r\n"},
      {"octet past 255", "PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n"},
      {"heading zero in an address", "PROXY TCP4 1.2.3.04 5.6.7.8 1 2\r\n"},
      {"three octets", "PROXY TCP4 1.2.3 5.6.7.8 1 2\r\n"},
      {"IPv6 under TCP4", "PROXY TCP4 ::1 ::1 1 2\r\n"},
      {"IPv4 under TCP6", "PROXY TCP6 1.2.3.4 5.6.7.8 1 2\r\n"},
      {"dotted tail under TCP6", "PROXY TCP6 ::ffff:1.2.3.4 ::1 1 2\r\n"},
      {"port past 65535", "PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n"},
      {"heading zero in a port", "PROXY TCP4 1.2.3.4 5.6.7.8 01 2\r\n"},
      {"missing port", "PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n"},
      {"trailing field", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n"},
      {"trailing space", "PROXY TCP4 1.2.3.4 5.6.7.8 1 2 \r\n"},
      {"bare LF inside", "PROXY TCP4 1.2.3.4 5.6.7.8 1\n 2\r\n"},
      {"no CRLF in 107 bytes", "PROXY UNKNOWN " + std::string(100, 'x')},
      {"v2 version 1", v2(0x11, 0x11, ipv4_body())},
      {"v2 command 2", v2(0x22, 0x11, ipv4_body())},
      {"v2 family 4", v2(0x21, 0x41, ipv4_body())},
      {"v2 transport 3", v2(0x21, 0x13, ipv4_body())},
      {"v2 address block too short", v2(0x21, 0x11, ipv4_body().substr(0, 11))},
      {"v2 TLV past the end", v2(0x21, 0x11, ipv4_body(std::string("\x01\x00\x05h2", 5)))},
      {"v2 TLV head cut", v2(0x21, 0x11, ipv4_body(std::string("\x01\x00", 2)))},
  };
  for (const Bad &c : cases) {
    SCOPED_TRACE(c.name);
    auto in = bytes(c.header);
    progs::ProxyHeader h;
    // A marker value, so that a parser writing to the result before refusing the header is
    // noticed.
    h.length = 77;
    EXPECT_EQ(progs::parse_proxy_header(in, &h), ProxyParse::kInvalid);
    EXPECT_EQ(h.length, 77u);  // left as it was
  }
}

}  // namespace
