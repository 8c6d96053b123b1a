// SPDX-License-Identifier: MIT
// Writes the seed corpora of the fuzz targets from frames and streams the
// library itself packs: fuzz/make_corpus.sh runs it as
//   fuzz_make_corpus <corpus dir>
// and every file is one input (the target's selector bytes included).
#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quilex_buffer.h"
#include "quilex_frame.h"
#include "quilex_zlib.h"

#include <quilex/quilex.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Taken from argv[1] in main before any generator runs; write_seed puts it in front of each path
// it builds.
std::string g_root;

// Never returns, so callers go on without an else branch after a failed check. Seeds written
// before the failure stay on disk.
void die(const char *what) {
  fprintf(stderr, "fuzz_make_corpus: %s\n", what);
  exit(1);
}

// Writes one input to <root>/<target>/<name>. The target directory is made on first use, and
// EEXIST is accepted because many seeds share it. mkdir makes a single level, so main has to
// create the root first. An existing file of the same name is truncated, which means two seeds of
// one target must not share a name.
void write_seed(const std::string &target, const std::string &name,
                const Bytes &bytes) {
  std::string dir = g_root + "/" + target;
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    die("cannot create a corpus directory");
  }
  std::string path = dir + "/" + name;
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) {
    die("cannot write a seed");
  }
  // An empty vector may have a null data(), so fwrite is skipped and the seed becomes a file of
  // length zero.
  if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    die("short write");
  }
  fclose(f);
}

// Joins the parts in order, mostly to put selector bytes in front of a payload. An inner brace
// such as {0x53} is a one-element list, so it adds the single byte 0x53 and not 0x53 zero bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Copies the text without its terminating NUL, so a seed ends at the last visible character.
Bytes str(const char *s) { return Bytes(s, s + strlen(s)); }

// ---- NPN ----------------------------------------------------------------

Bytes npn_list(std::initializer_list<const char *> ids) {
  Bytes out;
  for (const char *id : ids) {
    // Each identifier is preceded by its length in one byte: "spdy/2" becomes 6 followed by six
    // characters. An identifier must therefore stay below 256 bytes, or the cast would cut its
    // length.
    out.push_back(static_cast<uint8_t>(strlen(id)));
    Bytes s = str(id);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

void npn_seeds() {
  write_seed("npn", "all", npn_list({"spdy/2", "spdy/3.1", "http/1.1"}));
  write_seed("npn", "http_then_spdy3", npn_list({"http/1.1", "spdy/3"}));
  write_seed("npn", "http_only", npn_list({"http/1.1"}));
  write_seed("npn", "unknown", npn_list({"foo", "h2", "spdy/1"}));
  // The length byte promises six bytes but only four follow, so the entry runs past the end of the
  // list.
  Bytes truncated = {6, 's', 'p', 'd', 'y'};
  write_seed("npn", "truncated", truncated);
}

// ---- gzip ---------------------------------------------------------------

Bytes deflate_with(int window_bits, const Bytes &plain) {
  // Compresses in a single call. window_bits also picks the wrapper zlib writes: 15 gives a zlib
  // stream, and adding 16 gives a gzip member with its own header and trailer.
  z_stream z;
  // Zeroed allocator fields make zlib use its default allocation functions.
  memset(&z, 0, sizeof z);
  if (deflateInit2(&z, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    die("deflateInit2");
  }
  // deflateBound needs an initialised stream, so it comes after deflateInit2. With an output
  // buffer of at least that size one Z_FINISH call can complete the stream, which is why any
  // result but Z_STREAM_END is treated as an error below.
  Bytes out(deflateBound(&z, plain.size()) + 64);
  // The cast only satisfies the type of next_in; deflate reads the input and does not write to it.
  z.next_in = const_cast<uint8_t *>(plain.data());
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) {
    die("deflate");
  }
  // avail_out now holds the number of unused bytes, so the subtraction leaves exactly the
  // compressed length.
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

void gzip_seeds() {
  Bytes body = str(
      "<html><head><title>quilex</title></head><body>Hello, SPDY. "
      "Hello, SPDY. Hello, SPDY.</body></html>\n");
  write_seed("gzip", "gzip_member", cat({{0x00}, deflate_with(15 + 16, body)}));
  write_seed("gzip", "gzip_small_pieces", cat({{0x53}, deflate_with(15 + 16, body)}));
  write_seed("gzip", "zlib_stream", cat({{0x21}, deflate_with(15, body)}));
  Bytes corrupt = deflate_with(15 + 16, body);
  // A gzip member ends with four CRC bytes and then four length bytes. Counting six back from the
  // end lands on the third CRC byte, so the compressed data and the stored length stay intact.
  corrupt[corrupt.size() - 6] ^= 0x01;  // CRC trailer mismatch
  write_seed("gzip", "gzip_bad_crc", cat({{0x10}, corrupt}));
  // Even with no content the member has a header, an empty deflate block and a trailer.
  write_seed("gzip", "gzip_empty_body", cat({{0x00}, deflate_with(15 + 16, Bytes())}));
}

// ---- control frames -----------------------------------------------------

template <typename Rec, typename Pack>
Bytes pack(const Rec &rec, Pack fn) {
  // The packer starts with no buffer and allocates one, which is released here once its bytes are
  // copied. The return value n is the frame's length; buflen is a separate output and is not used
  // as the length.
  uint8_t *buf = nullptr;
  size_t buflen = 0;
  ssize_t n = fn(&buf, &buflen, &rec);
  if (n < 0) {
    die("packing a control frame failed");
  }
  Bytes out(buf, buf + n);
  free(buf);
  return out;
}

// Selector values of fuzz_frame_control.cc.
enum { kRst, kWindow, kPing, kGoaway, kSettings, kCredential, kSynFixed, kReplyFixed, kHeadersFixed };

// Packs each frame kind once per protocol version, with the version in the seed's name and the
// frame's selector as its first byte. The header frames at the end are written out by hand,
// because they stop before the header block.
void control_seeds() {
  for (uint16_t v = 2; v <= 3; ++v) {
    std::string sv = "v" + std::to_string(v) + "_";
    quilex_rst_stream rst;
    quilex_frame_rst_stream_init(&rst, v, 1, QUILEX_CANCEL);
    write_seed("frame_control", sv + "rst_stream",
               cat({{kRst}, pack(rst, quilex_frame_pack_rst_stream)}));
    quilex_window_update wu;
    quilex_frame_window_update_init(&wu, v, 3, 4096);
    write_seed("frame_control", sv + "window_update",
               cat({{kWindow}, pack(wu, quilex_frame_pack_window_update)}));
    quilex_ping ping;
    quilex_frame_ping_init(&ping, v, 7);
    write_seed("frame_control", sv + "ping",
               cat({{kPing}, pack(ping, quilex_frame_pack_ping)}));
    quilex_goaway ga;
    quilex_frame_goaway_init(&ga, v, 5, QUILEX_GOAWAY_PROTOCOL_ERROR);
    write_seed("frame_control", sv + "goaway",
               cat({{kGoaway}, pack(ga, quilex_frame_pack_goaway)}));
    quilex_settings_entry entries[3] = {
        {QUILEX_SETTINGS_UPLOAD_BANDWIDTH, 0, 100},
        {QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS, QUILEX_FLAG_SETTINGS_PERSIST_VALUE, 100},
        {QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, 0, 65536}};
    quilex_settings st;
    // The frame gets a heap copy of the entries and not the stack array, and it is released with
    // quilex_frame_settings_free after packing.
    quilex_frame_settings_init(&st, v, QUILEX_FLAG_SETTINGS_CLEAR_SETTINGS,
                               quilex_frame_iv_copy(entries, 3), 3);
    write_seed("frame_control", sv + "settings",
               cat({{kSettings}, pack(st, quilex_frame_pack_settings)}));
    // st is used again for the empty frame, so the first contents have to be released before the
    // next init.
    quilex_frame_settings_free(&st);
    quilex_frame_settings_init(&st, v, 0, quilex_frame_iv_copy(entries, 0), 0);
    write_seed("frame_control", sv + "settings_empty",
               cat({{kSettings}, pack(st, quilex_frame_pack_settings)}));
    quilex_frame_settings_free(&st);

    // CREDENTIAL: a proof and two certificates, one of them empty.
    quilex_blob proof = {static_cast<uint8_t *>(malloc(3)), 3};
    memcpy(proof.data, "prf", 3);
    // The proof, the array and each certificate are allocated separately and handed to cred.
    // Nothing here frees them one by one; quilex_frame_credential_free is the only release.
    quilex_blob *certs = static_cast<quilex_blob *>(malloc(2 * sizeof(quilex_blob)));
    certs[0] = {static_cast<uint8_t *>(malloc(5)), 5};
    memcpy(certs[0].data, "cert1", 5);
    // One byte is allocated for a certificate of length 0, because malloc(0) may return null and
    // the empty certificate is meant to have a real pointer.
    certs[1] = {static_cast<uint8_t *>(malloc(1)), 0};
    quilex_credential cred;
    quilex_frame_credential_init(&cred, v, 1, &proof, certs, 2);
    write_seed("frame_control", sv + "credential",
               cat({{kCredential}, pack(cred, quilex_frame_pack_credential)}));
    quilex_frame_credential_free(&cred);
  }
  // Fixed parts of the header frames (the unpackers never see the block).
  Bytes syn2 = {0x80, 0x02, 0x00, 0x01, 0x01, 0x00, 0x00, 0x0a,
                0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xc0, 0x00};
  Bytes syn3 = {0x80, 0x03, 0x00, 0x01, 0x01, 0x00, 0x00, 0x0a,
                0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0xa0, 0x02};
  // The SPDY/2 SYN_REPLY has two more bytes after the stream id than the SPDY/3 one. The length
  // fields differ accordingly: 8 + 6 gives 14 bytes here, 8 + 4 gives 12 below.
  Bytes reply2 = {0x80, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x06,
                  0x00, 0x00, 0x00, 0x01, 0x00, 0x00};
  Bytes reply3 = {0x80, 0x03, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04,
                  0x00, 0x00, 0x00, 0x01};
  Bytes headers3 = {0x80, 0x03, 0x00, 0x08, 0x01, 0x00, 0x00, 0x04,
                    0x00, 0x00, 0x00, 0x05};
  write_seed("frame_control", "v2_syn_stream_fixed", cat({{kSynFixed}, syn2}));
  write_seed("frame_control", "v3_syn_stream_fixed", cat({{kSynFixed}, syn3}));
  write_seed("frame_control", "v2_syn_reply_fixed", cat({{kReplyFixed}, reply2}));
  write_seed("frame_control", "v3_syn_reply_fixed", cat({{kReplyFixed}, reply3}));
  write_seed("frame_control", "v3_headers_fixed", cat({{kHeadersFixed}, headers3}));
}

// ---- header blocks ------------------------------------------------------

const char *kRequest[] = {":method", "GET",         ":path",    "/index.html",
                          ":version", "HTTP/1.1",  ":host",    "example.org:8443",
                          ":scheme", "https",      "accept",   "*/*",
                          "cookie",  "a=1",        "cookie",   "b=2",
                          "x-empty", "",           nullptr};
const char *kResponse[] = {":status", "200 OK", ":version", "HTTP/1.1",
                           "content-type", "text/html", "content-encoding", "gzip",
                           nullptr};

// Turns each header set into four seeds per version: the raw block under two chunk size indexes,
// and the block deflated with comp 0 and 1. Three hand-written blocks with invalid content follow.
void header_seeds() {
  const char **sets[2] = {kRequest, kResponse};
  const char *names[2] = {"request", "response"};
  for (int s = 0; s < 2; ++s) {
    for (uint16_t v = 2; v <= 3; ++v) {
      // A fresh copy is made for every version, because the SPDY/2 conversion below changes the
      // list in place and the shared tables must stay as they are. quilex_frame_nv_del releases it
      // at the end of the round.
      char **nv = quilex_frame_nv_norm_copy(sets[s]);
      if (v == 2) {
        quilex_frame_nv_3to2(nv);
        // Sorting comes after the conversion, since the order depends on the names the conversion
        // leaves behind.
        quilex_frame_nv_sort(nv);
      }
      size_t len_size = quilex_frame_get_len_size(v);
      // Mode byte of fuzz_header_block.cc: bit 0 version 3, bit 1
      // compressed, bits 2-4 chunk size index, bit 5 compression level.
      uint8_t vbit = v == 3 ? 1 : 0;
      // The buffer is sized by the counting function, so it must get the same list and length size
      // as the packing call that fills it.
      Bytes raw(quilex_frame_count_nv_space(nv, len_size));
      quilex_frame_pack_nv(raw.data(), nv, len_size);
      std::string base = std::string(names[s]) + "_v" + std::to_string(v);
      // Index 3 sits in bits 2-4, so the mode byte is 12 for version 2 and 13 for version 3.
      write_seed("header_block", base + "_raw_chunk4",
                 cat({{static_cast<uint8_t>(vbit | (3 << 2)), 0}, raw}));
      write_seed("header_block", base + "_raw_chunk4096",
                 cat({{static_cast<uint8_t>(vbit | (7 << 2)), 0}, raw}));
      for (int comp = 0; comp <= 1; ++comp) {
        // Compression state carries over from block to block, so each seed gets a new deflater and
        // its block can be inflated without any earlier one.
        quilex_zlib deflater;
        if (quilex_zlib_deflate_hd_init(&deflater, comp, v) != 0) {
          die("deflater");
        }
        uint8_t *frame = nullptr, *scratch = nullptr;
        size_t framelen = 0, scratchlen = 0;
        // The first 18 bytes of the frame are left for the fixed part, as long as the SYN_STREAM
        // arrays above, and the block follows them. n counts both, so the block is the range from
        // 18 to n, and the check below catches errors as well as short results.
        ssize_t n = quilex_frame_alloc_pack_nv(&frame, &framelen, &scratch,
                                               &scratchlen, nv, 18, len_size,
                                               &deflater);
        if (n < 18) {
          die("alloc_pack_nv");
        }
        Bytes block(frame + 18, frame + n);
        // For version 3 with comp 1 the mode byte is 1 | 2 | 32 = 35, and the name ends in level9.
        write_seed("header_block", base + "_deflated_level" + std::to_string(comp * 9),
                   cat({{static_cast<uint8_t>(vbit | 2 | (comp << 5)), 13}, block}));
        free(frame);
        free(scratch);
        quilex_zlib_deflate_free(&deflater);
      }
      quilex_frame_nv_del(nv);
    }
  }
  // Invalid content: upper-case name, empty value segment, duplicate name.
  Bytes upper = {0, 0, 0, 1, 0, 0, 0, 4, 'H', 'o', 's', 't', 0, 0, 0, 1, 'x'};
  // The value is three bytes long, an x followed by two NULs. NUL separates the values of one
  // header, so the segments after x are empty.
  Bytes empty_seg = {0, 0, 0, 1, 0, 0, 0, 1, 'a', 0, 0, 0, 3, 'x', 0, 0};
  // SPDY/2 counts and lengths take two bytes instead of four. Both entries are named a, with the
  // values x and y.
  Bytes dup = {0, 2, 0, 1, 'a', 0, 1, 'x', 0, 1, 'a', 0, 1, 'y'};
  write_seed("header_block", "v3_upper_case_name", cat({{0x01 | (2 << 2), 0}, upper}));
  write_seed("header_block", "v3_empty_segment", cat({{0x01 | (1 << 2), 0}, empty_seg}));
  write_seed("header_block", "v2_duplicate_name", cat({{0x00 | (0 << 2), 0}, dup}));
}

// ---- sessions -----------------------------------------------------------

// A client and a server in memory; what each one writes is kept whole, so
// that the byte streams of a real conversation become seeds for a session
// fed hostile bytes.
struct Peer {
  // Set and deleted by converse, so it must not be used once that returns; the transcript remains
  // valid.
  quilex_session *session = nullptr;
  Bytes out;        // not yet delivered
  Bytes transcript; // everything written
};

// Takes all the bytes every time and never reports a blocked transport. The user data is the Peer
// given at session creation, so each side fills its own buffers.
ssize_t peer_send(quilex_session *, const uint8_t *data, size_t len, int,
                  void *user_data) {
  Peer *p = static_cast<Peer *>(user_data);
  p->out.insert(p->out.end(), data, data + len);
  p->transcript.insert(p->transcript.end(), data, data + len);
  return static_cast<ssize_t>(len);
}

// source->fd is no descriptor here but the number of bytes still to produce. A body of 1200 read
// with room for 500 yields 500, 500 and 200, and the last call sets eof. A count of 0 ends the
// body at once.
ssize_t corpus_body(quilex_session *, int32_t, uint8_t *buf, size_t len,
                    int *eof, quilex_data_source *source, void *) {
  size_t left = static_cast<size_t>(source->fd);
  size_t n = len < left ? len : left;
  memset(buf, 'z', n);
  source->fd -= static_cast<int>(n);
  *eof = source->fd == 0;
  return static_cast<ssize_t>(n);
}

const char *kResp[] = {":status", "200 OK", ":version", "HTTP/1.1",
                       "content-type", "text/plain", nullptr};
const char *kPush[] = {":status", "200 OK", ":version", "HTTP/1.1",
                       ":host", "example.org", ":scheme", "https",
                       ":path", "/pushed.css", nullptr};

// Runs while a request is being received and only queues its answers: the response with a body, a
// pushed stream tied to the request that ends with its headers, and a ping. They are written when
// this side's session is next sent.
void on_request(quilex_session *session, int32_t stream_id, void *) {
  quilex_data_provider body;
  body.source.fd = 1200;
  body.read_callback = corpus_body;
  quilex_submit_response(session, stream_id, kResp, &body);
  quilex_submit_syn_stream(session, QUILEX_FLAG_FIN | QUILEX_FLAG_UNIDIRECTIONAL,
                           stream_id, 3, kPush, nullptr);
  quilex_submit_ping(session);
}

// Runs one complete exchange in memory and leaves each side's output in its transcript. Both Peers
// must outlive the call's sessions, which hold pointers to them as user data.
void converse(uint16_t version, Peer *client, Peer *server) {
  quilex_session_callbacks cb;
  memset(&cb, 0, sizeof cb);
  cb.send_callback = peer_send;
  cb.on_request_recv_callback = on_request;
  if (quilex_session_client_new(&client->session, version, &cb, client) != 0 ||
      quilex_session_server_new(&server->session, version, &cb, server) != 0) {
    die("session creation");
  }
  const quilex_settings_entry iv[] = {
      {QUILEX_SETTINGS_MAX_CONCURRENT_STREAMS, 0, 100},
      {QUILEX_SETTINGS_INITIAL_WINDOW_SIZE, 0, 65536}};
  quilex_submit_settings(client->session, 0, iv, 2);
  // The count of 1 sends only the first entry, so the server announces no initial window size.
  quilex_submit_settings(server->session, 0, iv, 1);
  quilex_submit_ping(client->session);
  quilex_data_provider body;
  // Must agree with the content-length of 700 in the request below.
  body.source.fd = 700;
  body.read_callback = corpus_body;
  const char *req[] = {":method", "POST", ":path", "/form", ":version",
                       "HTTP/1.1", ":host", "example.org", ":scheme", "https",
                       "content-length", "700", nullptr};
  quilex_submit_request(client->session, 1, req, &body, nullptr);
  quilex_submit_request(client->session, 2, kRequest, nullptr, nullptr);
  for (int round = 0; round < 50; ++round) {
    bool moved = false;
    // The client goes first, so the server can answer within the same round. Delivery reads p->out
    // while anything the other side writes lands in its own buffer, so the bytes do not move under
    // the reader.
    for (Peer *p : {client, server}) {
      Peer *other = p == client ? server : client;
      quilex_session_send(p->session);
      if (!p->out.empty()) {
        moved = true;
        quilex_session_mem_recv(other->session, p->out.data(), p->out.size());
        p->out.clear();
      }
    }
    // Submitted after both sides have sent in round 10, so the GOAWAY goes out in round 11 at the
    // earliest. For that reason a round without traffic cannot end the loop before then, and the
    // limit of 50 stops it in any case.
    if (round == 10) {
      quilex_submit_goaway(client->session, QUILEX_GOAWAY_OK);
    }
    if (!moved && round > 10) {
      break;
    }
  }
  quilex_session_del(client->session);
  quilex_session_del(server->session);
}

// Opcodes of fuzz_session_pair.cc: low 4 bits the operation, bit 4 the
// server side, bits 5-7 a parameter.
constexpr uint8_t op(int code, int server, int param) {
  // code must fit in 4 bits, server in 1 and param in 3, or a field spills into its neighbour or
  // is cut off. For example op(1, 1, 1) is 1 + 16 + 32 = 49.
  return static_cast<uint8_t>(code | (server << 4) | (param << 5));
}

void session_seeds() {
  // The order matters: the index is shifted into the version bits of the session_recv mode byte,
  // and the same number starts each session_pair script. Index 2 must stay SPDY/3.1.
  const uint16_t versions[3] = {QUILEX_PROTO_SPDY2, QUILEX_PROTO_SPDY3,
                                QUILEX_PROTO_SPDY3_1};
  const char *vname[3] = {"v2", "v3", "v31"};
  for (int i = 0; i < 3; ++i) {
    Peer client, server;
    converse(versions[i], &client, &server);
    // Mode byte of fuzz_session_recv.cc: bit 0 server, bits 1-2 version,
    // bit 6 client submits a request first.
    uint8_t vbits = static_cast<uint8_t>(i << 1);
    // A server is fed what the client wrote, and the client seeds below use the server's
    // transcript. The second byte 255 gives pieces of 256 bytes.
    write_seed("session_recv", std::string("server_") + vname[i],
               cat({{static_cast<uint8_t>(vbits | 1), 255}, client.transcript}));
    // Adds manual consume and the choppy transport, with pieces of 1 + 6 = 7 bytes.
    write_seed("session_recv", std::string("server_") + vname[i] + "_pieces",
               cat({{static_cast<uint8_t>(vbits | 1 | 8 | 0x80), 6}, client.transcript}));
    // Bit 64 makes the client submit a request first, so the replies in the transcript find stream
    // 1 open.
    write_seed("session_recv", std::string("client_") + vname[i],
               cat({{static_cast<uint8_t>(vbits | 64), 255}, server.transcript}));
    // Sets manual window update and the receive buffer limit. The byte 40 serves twice: pieces of
    // 41 bytes and a limit of 8192 + 256 * 40 = 18432.
    write_seed("session_recv", std::string("client_") + vname[i] + "_manual",
               cat({{static_cast<uint8_t>(vbits | 64 | 16 | 32), 40}, server.transcript}));
  }
  // Scripts for the paired sessions.
  for (int v = 0; v < 3; ++v) {
    Bytes script = {static_cast<uint8_t>(v)};
    // Opcodes 10 and 11 move what was submitted, so their place matters: the request is sent and
    // delivered before the server's response opcode, which then has something to answer.
    Bytes ops = {
        op(3, 0, 2), 4, 0, 0, 0, 0, 100, 7, 0, 0, 1, 0, 0, 0,  // SETTINGS
        op(4, 0, 0),                                          // PING
        op(0, 0, 1), 0, 0x05,                                 // request + body
        op(10, 0, 7), op(11, 0, 7),                           // send, deliver
        op(1, 1, 1), 1, 1, 0x45,                              // response + body
        op(12, 1, 3), 1, 0x03, 2,                             // push
        op(10, 1, 2), op(11, 1, 3), 9,                        // partial writes
        op(10, 1, 7), op(11, 1, 7),
        op(9, 0, 0), 1, 0, 0, 1, 0,                           // consume
        op(7, 0, 0), 1, 0, 0, 0x10, 0,                        // WINDOW_UPDATE
        op(8, 1, 0), 1,                                       // resume
        op(10, 1, 7), op(11, 1, 7),
        op(6, 0, 0), 3, 5,                                    // RST_STREAM
        op(5, 1, 0),                                          // GOAWAY
        op(10, 0, 7), op(11, 0, 7), op(10, 1, 7), op(11, 1, 7)};
    script.insert(script.end(), ops.begin(), ops.end());
    write_seed("session_pair", std::string("exchange_") + vname[v], script);
    // The same with every callback behaviour of the target switched on.
    script[0] = static_cast<uint8_t>(v | 0xfc);
    write_seed("session_pair", std::string("exchange_callbacks_") + vname[v],
               script);
    // Starts from a new version byte, because script[0] now carries the callback bits.
    Bytes stress = {static_cast<uint8_t>(v),
                    op(14, 0, 1), op(14, 0, 5),                 // manual modes
                    op(0, 0, 1), 0, 0x3f, op(0, 0, 0), 0, 0,
                    op(10, 0, 7), op(11, 0, 7),
                    op(2, 1, 1), 1, 0x7f, op(13, 1, 0), 1, 1,    // DATA, SYN_REPLY
                    op(13, 1, 1), 3, 3, op(15, 1, 1),            // HEADERS, fail
                    op(10, 1, 7), op(11, 1, 7), op(10, 0, 7), op(11, 0, 7)};
    write_seed("session_pair", std::string("misuse_") + vname[v], stress);
  }
}

// These seeds have no selector byte; the whole file is the path. Names come from the position in
// the array, path0 to path7, so inserting an entry in the middle renames those after it.
void request_path_seeds() {
  const char *paths[] = {"/index.html", "/a/b/../c", "/%2e%2e/etc/passwd",
                         "http://example.org/x/%2F/y?q=1#f", "/dir/./file",
                         "/a%00b", "/a\\..\\b", "HTTPS://h"};
  int i = 0;
  for (const char *p : paths) {
    write_seed("request_path", "path" + std::to_string(i++), str(p));
  }
}

}  // namespace

// Returns 2 for wrong usage, while die exits with 1. The root must be set and created before the
// generators run; among themselves they share no other state, so their order is free.
int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fuzz_make_corpus <corpus dir>\n");
    return 2;
  }
  g_root = argv[1];
  if (mkdir(g_root.c_str(), 0755) != 0 && errno != EEXIST) {
    die("cannot create the corpus root");
  }
  npn_seeds();
  gzip_seeds();
  control_seeds();
  header_seeds();
  session_seeds();
  request_path_seeds();
  return 0;
}
