// SPDX-License-Identifier: MIT
// Fuzz target: the streaming gzip/deflate body decoder.
//
// Input: one byte that chooses the output room and the input piece size of a
// chunked run, then the compressed bytes.  The same bytes are decoded twice:
// once with ample room in one call per step, once in small pieces with small
// output buffers (as an application feeding DATA payload would).  Both runs
// must agree on every byte they produced, report consistent lengths, and a
// decoder whose stream ended must refuse further calls.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_target.h"
#include <quilex/quilex.h>

#include "quilex_gzip.h"

namespace {

// Decompression bombs are cut off here: enough to cover every code path.
constexpr size_t kMaxOutput = 1 << 18;

// Reused between runs: allocating this much per input would dominate.
uint8_t g_whole[kMaxOutput], g_pieces[kMaxOutput], g_room[kMaxOutput];

struct Run {
  uint8_t *out;
  size_t outlen = 0;
  bool failed = false;
  bool finished = false;
};

void decode(const uint8_t *in, size_t inlen, size_t piece, size_t room,
            Run *run) {
  quilex_gzip *gz = nullptr;
  if (quilex_gzip_inflate_new(&gz) != 0) {
    abort();
  }
  uint8_t *buf = room == kMaxOutput ? g_room : static_cast<uint8_t *>(malloc(room));
  size_t off = 0;
  int idle = 0;
  while (run->outlen < kMaxOutput) {
    size_t avail = inlen - off;
    size_t give = avail < piece ? avail : piece;
    size_t outl = room;
    size_t inl = give;
    const bool ended = gz->finished != 0;
    int r = quilex_gzip_inflate(gz, buf, &outl, in + off, &inl);
    if (ended) {
      // After the end of the stream every call fails at once and says that
      // nothing was produced or consumed.
      if (r != QUILEX_ERR_GZIP || outl != 0 || inl != 0) {
        abort();
      }
      run->failed = true;
      run->finished = true;
      break;
    }
    if (inl > give || outl > room) {
      abort();  // more consumed or produced than offered
    }
    size_t copy = outl;
    if (copy > kMaxOutput - run->outlen) {
      copy = kMaxOutput - run->outlen;
    }
    memcpy(run->out + run->outlen, buf, copy);
    run->outlen += copy;
    off += inl;
    if (r != 0) {
      if (r != QUILEX_ERR_GZIP) {
        abort();
      }
      run->failed = true;
      break;
    }
    if (inl == 0 && outl == 0) {
      // No progress: either the input is exhausted or the decoder has
      // finished; a finished decoder answers the next call with an error.
      if (off == inlen || ++idle > 2) {
        run->finished = gz->finished != 0;
        break;
      }
    } else {
      idle = 0;
    }
  }
  if (buf != g_room) {
    free(buf);
  }
  quilex_gzip_inflate_del(gz);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  size_t piece = 1 + (data[0] & 0x0f) * 3;      // 1 to 46 input bytes
  size_t room = 1 + ((data[0] >> 4) & 0x0f) * 5;  // 1 to 76 output bytes
  const uint8_t *in = data + 1;
  size_t inlen = size - 1;

  Run whole, pieces;
  whole.out = g_whole;
  pieces.out = g_pieces;
  decode(in, inlen, inlen ? inlen : 1, kMaxOutput, &whole);
  decode(in, inlen, piece, room, &pieces);

  size_t common = whole.outlen < pieces.outlen ? whole.outlen : pieces.outlen;
  if (memcmp(whole.out, pieces.out, common) != 0) {
    abort();  // the split of the input changed the decoded bytes
  }
  if (!whole.failed && !pieces.failed && whole.outlen < kMaxOutput &&
      pieces.outlen < kMaxOutput && whole.outlen != pieces.outlen) {
    abort();
  }

  quilex_gzip_inflate_del(nullptr);
  return 0;
}
