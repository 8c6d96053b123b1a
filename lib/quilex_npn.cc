// SPDX-License-Identifier: MIT
// Protocol selection for TLS Next Protocol Negotiation.
//
// The server advertises a list of protocol identifiers in the NPN wire
// format (each one length byte, then that many bytes, back to back) and the
// client picks one.  The choice follows this library's preference, not the
// server's order: spdy/3.1, then spdy/3, then spdy/2, and "http/1.1" only
// when the server offers no SPDY version at all.
#include "quilex_npn.h"

#include <string.h>

namespace {

// NUL-terminated as well, for applications that print them.
constexpr unsigned char kSpdy31[] = "spdy/3.1";
constexpr unsigned char kSpdy3[] = "spdy/3";
constexpr unsigned char kSpdy2[] = "spdy/2";

constexpr quilex_npn_proto kProtoList[] = {
    {kSpdy31, sizeof(kSpdy31) - 1, QUILEX_PROTO_SPDY3_1},
    {kSpdy3, sizeof(kSpdy3) - 1, QUILEX_PROTO_SPDY3},
    {kSpdy2, sizeof(kSpdy2) - 1, QUILEX_PROTO_SPDY2},
};
constexpr size_t kProtoCount = sizeof(kProtoList) / sizeof(kProtoList[0]);

constexpr unsigned char kHttp11[] = "http/1.1";
constexpr size_t kHttp11Len = sizeof(kHttp11) - 1;

}  // namespace

const quilex_npn_proto *quilex_npn_get_proto_list(size_t *len_ptr) {
  *len_ptr = kProtoCount;
  return kProtoList;
}

int quilex_select_next_protocol(unsigned char **out, unsigned char *outlen,
                                const unsigned char *in, unsigned int inlen) {
  size_t best = kProtoCount;  // no SPDY choice yet
  bool http_selected = false;
  // size_t arithmetic: offset + 1 + len cannot wrap for any unsigned int
  // list length.
  for (size_t offset = 0; offset < inlen; offset += size_t{in[offset]} + 1) {
    size_t len = in[offset];
    // An entry whose length byte runs past the end of the list is never
    // matched: its bytes were not sent.
    if (offset + 1 + len > inlen) {
      break;
    }
    const unsigned char *proto = in + offset + 1;
    for (size_t i = 0; i < kProtoCount && i < best; ++i) {
      if (len == kProtoList[i].len &&
          memcmp(proto, kProtoList[i].proto, len) == 0) {
        best = i;
        // Points into the caller's list, as TLS libraries expect.
        *out = const_cast<unsigned char *>(proto);
        *outlen = static_cast<unsigned char>(len);
        break;
      }
    }
    if (best == kProtoCount && len == kHttp11Len &&
        memcmp(proto, kHttp11, kHttp11Len) == 0) {
      *out = const_cast<unsigned char *>(proto);
      *outlen = static_cast<unsigned char>(len);
      http_selected = true;
    }
  }
  if (best < kProtoCount) {
    return kProtoList[best].version;
  }
  return http_selected ? 0 : -1;
}

uint16_t quilex_npn_get_version(const unsigned char *proto, size_t protolen) {
  if (proto == nullptr) {
    return 0;
  }
  for (const quilex_npn_proto &p : kProtoList) {
    if (protolen == p.len && memcmp(proto, p.proto, protolen) == 0) {
      return p.version;
    }
  }
  return 0;
}
