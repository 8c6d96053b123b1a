// SPDX-License-Identifier: MIT
// Fuzz target: NPN protocol selection from a server's advertised list.
//
// The input is the advertised list in NPN wire format.  Besides memory
// safety, the choice is checked against the rule it must follow: the
// client's preference (spdy/3.1, spdy/3, spdy/2, then http/1.1) among the
// entries that lie wholly inside the list, the first copy of a repeated
// SPDY identifier, and a result that points inside the caller's list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_target.h"
#include <quilex/quilex.h>

namespace {

struct Choice {
  int result = -1;
  const unsigned char *out = nullptr;
  unsigned char outlen = 0;
};

// The preference rule written out independently of the library.
Choice expected_choice(const unsigned char *in, size_t inlen) {
  static const struct {
    const char *name;
    int version;
  } kPrefs[] = {{"spdy/3.1", 4}, {"spdy/3", 3}, {"spdy/2", 2}};
  Choice best;
  int best_rank = 3;
  for (size_t off = 0; off < inlen;) {
    size_t len = in[off];
    if (off + 1 + len > inlen) {
      break;
    }
    const unsigned char *id = in + off + 1;
    for (int rank = 0; rank < best_rank; ++rank) {
      if (len == strlen(kPrefs[rank].name) &&
          memcmp(id, kPrefs[rank].name, len) == 0) {
        best_rank = rank;
        best.result = kPrefs[rank].version;
        best.out = id;
        best.outlen = static_cast<unsigned char>(len);
        break;
      }
    }
    if (best_rank == 3 && len == 8 && memcmp(id, "http/1.1", 8) == 0) {
      best.result = 0;
      best.out = id;
      best.outlen = 8;
    }
    off += len + 1;
  }
  return best;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The list is copied so that a read past its end hits the redzone of an
  // allocation of exactly its size.
  unsigned char *list = static_cast<unsigned char *>(malloc(size ? size : 1));
  if (size) {
    memcpy(list, data, size);
  } else {
    list[0] = 0;  // never read: the list is empty
  }
  unsigned char *out = reinterpret_cast<unsigned char *>(&out);  // sentinel
  unsigned char *const sentinel = out;
  unsigned char outlen = 0xAB;
  int r = quilex_select_next_protocol(&out, &outlen, list,
                                      static_cast<unsigned int>(size));
  Choice want = expected_choice(list, size);
  if (r != want.result) {
    abort();
  }
  if (r == -1) {
    if (out != sentinel || outlen != 0xAB) {
      abort();  // nothing may be written when nothing is chosen
    }
  } else {
    if (out != want.out || outlen != want.outlen) {
      abort();
    }
    if (out < list || out + outlen > list + size) {
      abort();
    }
    uint16_t v = quilex_npn_get_version(out, outlen);
    if (v != (r == 0 ? 0 : r)) {
      abort();
    }
  }
  // The version lookup on arbitrary prefixes of the input.
  for (size_t n = 0; n <= size && n <= 9; ++n) {
    uint16_t v = quilex_npn_get_version(list, n);
    if (v != 0 && v != 2 && v != 3 && v != 4) {
      abort();
    }
  }
  free(list);
  return 0;
}
