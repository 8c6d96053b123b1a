// SPDX-License-Identifier: MIT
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
  REQUIRE_ALLOC_INJECTION();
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
  REQUIRE_ALLOC_INJECTION();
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

TEST(CodecSweep, PackersGrowingAnEmptyBuffer) {
  REQUIRE_ALLOC_INJECTION();
  // Every packer starts from an empty buffer, as on a fresh scratch buffer,
  // so each one must first grow it.
  sweep("control and header frame packers", [&](Outcome *) {
    auto pack_one = [&](auto pack, const auto *frame) {
      uint8_t *buf = nullptr;
      size_t buflen = 0;
      TRACK(pack(&buf, &buflen, frame));
      free(buf);
    };
    quilex_frame f;
    quilex_frame_rst_stream_init(&f.rst_stream, 3, 1, QUILEX_CANCEL);
    pack_one(quilex_frame_pack_rst_stream, &f.rst_stream);
    quilex_frame_window_update_init(&f.window_update, 3, 1, 100);
    pack_one(quilex_frame_pack_window_update, &f.window_update);
    quilex_frame_ping_init(&f.ping, 3, 1);
    pack_one(quilex_frame_pack_ping, &f.ping);
    quilex_frame_goaway_init(&f.goaway, 2, 1, 0);
    pack_one(quilex_frame_pack_goaway, &f.goaway);
    const quilex_settings_entry iv[] = {{QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS, 0, 9}};
    quilex_settings_entry *copy = TRACK_PTR(quilex_frame_iv_copy(iv, 1));
    if (copy != nullptr) {
      quilex_frame_settings_init(&f.settings, 3, 0, copy, 1);
      pack_one(quilex_frame_pack_settings, &f.settings);
      quilex_frame_settings_free(&f.settings);
    }
    quilex_blob proof = {nullptr, 0};
    quilex_frame_credential_init(&f.credential, 3, 1, &proof, nullptr, 0);
    pack_one(quilex_frame_pack_credential, &f.credential);

    // The header frames need a deflater and a scratch buffer as well.
    quilex_zlib deflater;
    if (TRACK(quilex_zlib_deflate_hd_init(&deflater, 0, 3)) != 0) {
      return;
    }
    char **nv = TRACK_PTR(quilex_frame_nv_norm_copy(kHeaders));
    if (nv != nullptr) {
      for (int type = 0; type < 3; ++type) {
        uint8_t *buf = nullptr, *scratch = nullptr;
        size_t buflen = 0, scratchlen = 0;
        if (type == 0) {
          quilex_frame_syn_stream_init(&f.syn_stream, 3, 0, 1, 0, 0, nv);
          TRACK(quilex_frame_pack_syn_stream(&buf, &buflen, &scratch,
                                             &scratchlen, &f.syn_stream,
                                             &deflater));
        } else if (type == 1) {
          quilex_frame_syn_reply_init(&f.syn_reply, 3, 0, 1, nv);
          TRACK(quilex_frame_pack_syn_reply(&buf, &buflen, &scratch,
                                            &scratchlen, &f.syn_reply,
                                            &deflater));
        } else {
          quilex_frame_headers_init(&f.headers, 3, 0, 1, nv);
          TRACK(quilex_frame_pack_headers(&buf, &buflen, &scratch,
                                          &scratchlen, &f.headers, &deflater));
        }
        free(buf);
        free(scratch);
      }
    }
    quilex_frame_nv_del(nv);
    quilex_zlib_deflate_free(&deflater);
  }, {Allowed{"quilex_zlib_deflate_hd_init", QUILEX_ERR_ZLIB}});
}

// ---------------------------------------------------------------------------
// Session creation

ssize_t discard_send(quilex_session *, const uint8_t *, size_t len, int, void *) {
  return static_cast<ssize_t>(len);
}

// Only the send callback, which every session needs.
quilex_session_callbacks noop_callbacks() {
  quilex_session_callbacks cb;
  memset(&cb, 0, sizeof cb);
  cb.send_callback = discard_send;
  return cb;
}

// Session creation reports a compression context it cannot set up as
// QUILEX_ERR_ZLIB, also when zlib ran out of memory.
const std::vector<Allowed> kCreationResults = {
    {"quilex_session_client_new", QUILEX_ERR_ZLIB},
    {"quilex_session_server_new", QUILEX_ERR_ZLIB}};

class CreationSweep : public ::testing::TestWithParam<uint16_t> {};

TEST_P(CreationSweep, ClientAndServer) {
  REQUIRE_ALLOC_INJECTION();
  const uint16_t version = GetParam();
  for (int server = 0; server <= 1; ++server) {
    std::string label = std::string(server ? "server" : "client") +
                        " creation, version " + std::to_string(version);
    sweep(label.c_str(), [&](Outcome *) {
      quilex_session_callbacks cb = noop_callbacks();
      quilex_session *s = nullptr;
      long r = server ? TRACK(quilex_session_server_new(&s, version, &cb, nullptr))
                      : TRACK(quilex_session_client_new(&s, version, &cb, nullptr));
      if (r == 0) {
        quilex_session_del(s);
      }
    }, kCreationResults);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, CreationSweep,
                         ::testing::Values(QUILEX_PROTO_SPDY2, QUILEX_PROTO_SPDY3,
                                           QUILEX_PROTO_SPDY3_1));

// ---------------------------------------------------------------------------
// The sending side alone: everything a client queues, written to a sink.

uint8_t g_sink[1 << 18];
size_t g_sink_len;

ssize_t sink_send(quilex_session *, const uint8_t *data, size_t len, int,
                  void *) {
  size_t room = sizeof g_sink - g_sink_len;
  size_t n = len < room ? len : room;
  if (n == 0) {
    return QUILEX_ERR_WOULD_BLOCK;
  }
  memcpy(g_sink + g_sink_len, data, n);
  g_sink_len += n;
  return static_cast<ssize_t>(n);
}

ssize_t read_small_body(quilex_session *, int32_t, uint8_t *buf, size_t len,
                        int *eof, quilex_data_source *source, void *) {
  size_t left = static_cast<size_t>(source->fd);
  size_t n = len < left ? len : left;
  memset(buf, 'x', n);
  source->fd -= static_cast<int>(n);
  *eof = source->fd == 0;
  return static_cast<ssize_t>(n);
}

class SendSweep : public ::testing::TestWithParam<uint16_t> {};

TEST_P(SendSweep, EverySubmissionWritten) {
  REQUIRE_ALLOC_INJECTION();
  const uint16_t version = GetParam();
  std::string label = "client send path, version " + std::to_string(version);
  size_t clean_written = 0;
  sweep(label.c_str(), [&](Outcome *) {
    g_sink_len = 0;
    quilex_session_callbacks cb = noop_callbacks();
    cb.send_callback = sink_send;
    quilex_session *s = nullptr;
    if (TRACK(quilex_session_client_new(&s, version, &cb, nullptr)) != 0) {
      return;
    }
    const quilex_settings_entry iv[] = {
        {QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, 0, 100000},
        {QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS, 0, 10}};
    quilex_data_provider body;
    body.source.fd = 10000;
    body.read_callback = read_small_body;
    long r = 0;
    r = r < QUILEX_ERR_FATAL ? r : TRACK(quilex_submit_settings(s, 0, iv, 2));
    r = r < QUILEX_ERR_FATAL ? r : TRACK(quilex_submit_ping(s));
    r = r < QUILEX_ERR_FATAL ? r
                             : TRACK(quilex_submit_request(s, 2, kHeaders, &body, nullptr));
    r = r < QUILEX_ERR_FATAL ? r
                             : TRACK(quilex_submit_request(s, 0, kHeaders, nullptr, nullptr));
    r = r < QUILEX_ERR_FATAL ? r : TRACK(quilex_session_send(s));
    r = r < QUILEX_ERR_FATAL ? r : TRACK(quilex_submit_rst_stream(s, 3, QUILEX_CANCEL));
    r = r < QUILEX_ERR_FATAL ? r : TRACK(quilex_submit_window_update(s, 0, 1000));
    r = r < QUILEX_ERR_FATAL ? r : TRACK(quilex_submit_goaway(s, QUILEX_GOAWAY_OK));
    r = r < QUILEX_ERR_FATAL ? r : TRACK(quilex_session_send(s));
    if (!alloc_fail::fired()) {
      clean_written = g_sink_len;
    }
    quilex_session_del(s);
  }, kCreationResults);
  // The clean run wrote both requests, the body and every control frame.
  EXPECT_GT(clean_written, 10000u + 5 * 16);
}

INSTANTIATE_TEST_SUITE_P(Versions, SendSweep,
                         ::testing::Values(QUILEX_PROTO_SPDY2, QUILEX_PROTO_SPDY3,
                                           QUILEX_PROTO_SPDY3_1));

}  // namespace
