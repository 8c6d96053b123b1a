// SPDX-License-Identifier: MIT
// Fuzz target: the PROXY protocol header a load balancer puts before the
// bytes it relays, read by quilex-server before anything else.
//
// Checked beyond memory safety: the parser decides the same way however
// much of the input it is shown.  A whole header of L bytes is reported
// whole with any amount of input from L on, and as incomplete with any
// less; input refused as invalid stays refused when more bytes follow; a
// header that names the client names an IPv4 or IPv6 endpoint.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz_target.h"
#include "progs_proxy_protocol.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::span<const uint8_t> in(data, size);
  progs::ProxyHeader h;
  progs::ProxyParse r = progs::parse_proxy_header(in, &h);
  if (r == progs::ProxyParse::kComplete) {
    check(h.length > 0 && h.length <= size);
    if (h.relayed) {
      int fam = h.source.ss_family;
      check(fam == AF_INET || fam == AF_INET6);
      check(h.destination.ss_family == fam);
      check(h.source_length > 0 && h.destination_length == h.source_length);
    }
    progs::ProxyHeader whole;
    check(progs::parse_proxy_header(in.first(h.length), &whole) == progs::ProxyParse::kComplete);
    check(whole.length == h.length && whole.relayed == h.relayed);
    progs::ProxyHeader part;
    check(progs::parse_proxy_header(in.first(h.length - 1), &part) ==
          progs::ProxyParse::kIncomplete);
  }
  // Every short prefix: once refused, refused for good; never whole
  // before the header's end.
  bool refused = false;
  size_t limit = size < 128 ? size : 128;
  for (size_t n = 0; n <= limit; ++n) {
    progs::ProxyHeader p;
    progs::ProxyParse pr = progs::parse_proxy_header(in.first(n), &p);
    if (refused) check(pr == progs::ProxyParse::kInvalid);
    if (pr == progs::ProxyParse::kInvalid) refused = true;
    if (pr == progs::ProxyParse::kComplete) check(r == progs::ProxyParse::kComplete && p.length == h.length);
  }
  if (refused) check(r == progs::ProxyParse::kInvalid);
  return 0;
}
