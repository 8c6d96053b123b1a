// Allocation-failure sweeps.
//
// Each scenario is run once cleanly to count its allocation calls (library
// and zlib together, through the interposing allocator of
// support/alloc_fail.h), then once for every k from 1 to that count with the
// k-th allocation failing.  Every run must end without a crash or a leak
// (every block allocated during the run is freed again once the sessions
// are deleted; LeakSanitizer checks the same in the sanitizer build), the
// library call during which the allocation failed must report
// QUILEX_ERR_NO_MEMORY (or absorb the failure where the protocol engine is
// allowed to), and the sessions must still delete cleanly.
//
// The scenarios themselves never allocate while armed: transports are fixed
// buffers and callbacks only write into plain records.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <quilex/quilex.h>

#include "quilex_buffer.h"
#include "quilex_frame.h"
#include "quilex_zlib.h"
#include "support/alloc_sweep.h"

namespace {

using alloc_sweep::Allowed;
using alloc_sweep::Outcome;
using alloc_sweep::sweep;
using alloc_sweep::track;

// ---------------------------------------------------------------------------
// Codec operations that allocate

const char *kHeaders[] = {":method", "GET", ":path", "/", ":version", "HTTP/1.1",
                          ":host", "example.org", ":scheme", "https",
                          "Accept", "*/*", nullptr};

TEST(CodecSweep, HeaderBlockThroughCompression) {
  for (uint16_t version = 2; version <= 3; ++version) {
    std::string label = "header block pack/compress/inflate/parse, version " +
                        std::to_string(version);
    sweep(label.c_str(), [&](Outcome *) {
      size_t len_size = quilex_frame_get_len_size(version);
      quilex_zlib deflater, inflater;
      if (TRACK(quilex_zlib_deflate_hd_init(&deflater, 1, version)) != 0) {
        return;
      }
      if (TRACK(quilex_zlib_inflate_hd_init(&inflater, version)) != 0) {
        quilex_zlib_deflate_free(&deflater);
        return;
      }
      char **nv = nullptr;
      uint8_t *frame = nullptr, *scratch = nullptr;
      size_t framelen = 0, scratchlen = 0;
      quilex_buffer buf;
      quilex_buffer_init(&buf, 4096);
      nv = TRACK_PTR(quilex_frame_nv_norm_copy(kHeaders));
      if (nv != nullptr) {
        ssize_t n = TRACK(quilex_frame_alloc_pack_nv(
            &frame, &framelen, &scratch, &scratchlen, nv, 18, len_size,
            &deflater));
        if (n > 18 &&
            TRACK(quilex_zlib_inflate_hd(&inflater, &buf, frame + 18,
                                         static_cast<size_t>(n) - 18)) > 0) {
          char **parsed = nullptr;
          if (TRACK(quilex_frame_unpack_nv(&parsed, &buf, len_size)) == 0) {
            quilex_frame_nv_del(parsed);
          }
        }
      }
      quilex_frame_nv_del(nv);
      free(frame);
      free(scratch);
      quilex_buffer_free(&buf);
      quilex_zlib_deflate_free(&deflater);
      quilex_zlib_inflate_free(&inflater);
    },
    // A compression context that cannot be set up is a zlib error, whatever
    // zlib's reason.
    {Allowed{"quilex_zlib_deflate_hd_init", QUILEX_ERR_ZLIB},
     Allowed{"quilex_zlib_inflate_hd_init", QUILEX_ERR_ZLIB}});
  }
}

TEST(CodecSweep, SettingsAndCredentialUnpackers) {
  sweep("settings and credential unpack", [&](Outcome *) {
    // SETTINGS with two entries and an empty one.
    const uint8_t settings[] = {0x80, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x14,
                                0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04,
                                0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x07,
                                0x00, 0x01, 0x00, 0x00};
    quilex_settings st;
    if (TRACK(quilex_frame_unpack_settings(&st, settings, 8, settings + 8,
                                           sizeof settings - 8)) == 0) {
      quilex_frame_settings_free(&st);
    }
    const uint8_t empty[] = {0x80, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04,
                             0x00, 0x00, 0x00, 0x00};
    if (TRACK(quilex_frame_unpack_settings(&st, empty, 8, empty + 8, 4)) == 0) {
      quilex_frame_settings_free(&st);
    }
    // CREDENTIAL: proof "pr", certificates "abc" and "".
    const uint8_t cred[] = {0x80, 0x03, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x13,
                            0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 'p',  'r',
                            0x00, 0x00, 0x00, 0x03, 'a',  'b',  'c',  0x00,
                            0x00, 0x00, 0x00};
    quilex_credential c;
    if (TRACK(quilex_frame_unpack_credential(&c, cred, 8, cred + 8,
                                             sizeof cred - 8)) == 0) {
      quilex_frame_credential_free(&c);
    }
  });
}

}  // namespace
