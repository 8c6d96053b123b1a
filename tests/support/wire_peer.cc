// SPDX-License-Identifier: MIT
// The in-test SPDY peer and callback recorder (see wire_peer.h).
#include "support/wire_peer.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "quilex_frame.h"
#include "quilex_helper.h"

namespace quilex_test {

namespace {

// Control and data frames both begin with a head of this size, and the length field counts only
// what follows it, so a whole frame takes kHead + length bytes.
constexpr size_t kHead = 8;

// A malloc'ed scratch buffer as the codec's packers expect.
struct Scratch {
  // The packers get the addresses of both fields, so they can allocate or replace the buffer,
  // starting from none.
  uint8_t *buf = nullptr;
  size_t len = 0;
  ~Scratch() { free(buf); }
};

// nv is a flat list, name then value, ended by a null pointer in a name's place. The strings are
// copied, so the frame that holds nv can be freed right after.
Headers to_headers(char **nv) {
  Headers out;
  if (!nv) return out;
  for (size_t i = 0; nv[i]; i += 2) out.emplace_back(nv[i], nv[i + 1]);
  return out;
}

// A sorted single-block header array in the names of the given version.
char **make_nv(const Headers &headers, uint16_t version) {
  // Holds only pointers into headers. No lengths are passed on, so a value with an embedded NUL
  // would end there.
  std::vector<const char *> flat;
  for (const auto &[name, value] : headers) {
    flat.push_back(name.c_str());
    flat.push_back(value.c_str());
  }
  flat.push_back(nullptr);
  char **nv = quilex_frame_nv_copy(flat.data());
  if (!nv) abort();
  // Converted before sorting, because changed names may fall in another order.
  if (version == 2) quilex_frame_nv_3to2(nv);
  quilex_frame_nv_sort(nv);
  return nv;
}

}  // namespace

std::string frame_type_name(int type) {
  const char *name = quilex_frame_type_name(type);
  // A null name must not reach the std::string constructor.
  return name ? name : std::to_string(type);
}

// The match is exact and case-sensitive, and the first of several equal names wins. An absent
// header and one with an empty value give the same result.
std::string WireFrame::header(const std::string &name) const {
  for (const auto &[n, v] : headers) {
    if (n == name) return v;
  }
  return "";
}

// Each direction has its own compression state that lasts as long as the peer: inflater_ follows
// what the session writes, deflater_ what the builders produce. Setup failure aborts, since a
// constructor has no result to return.
WirePeer::WirePeer(uint16_t wire_version) : version_(wire_version) {
  if (quilex_zlib_inflate_hd_init(&inflater_, wire_version) != 0) abort();
  if (quilex_zlib_deflate_hd_init(&deflater_, 1, wire_version) != 0) abort();
  quilex_buffer_init(&inflated_, 4096);
}

WirePeer::~WirePeer() {
  quilex_zlib_inflate_free(&inflater_);
  quilex_zlib_deflate_free(&deflater_);
  quilex_buffer_free(&inflated_);
}

// Growing bytes_ may move it, so pointers into it hold only until the next record().
void WirePeer::record(const uint8_t *data, size_t len) {
  bytes_.insert(bytes_.end(), data, data + len);
}

std::vector<WireFrame> WirePeer::frames() {
  std::vector<WireFrame> out;
  // The length field lies inside the head, so nothing can be measured before 8 bytes are there.
  while (bytes_.size() - decoded_ >= kHead) {
    const uint8_t *p = bytes_.data() + decoded_;
    // The word at offset 4 is the flags byte followed by 24 bits of length. For 0x01000005 the
    // mask leaves 5, so the frame takes 13 bytes; with only 12 recorded the loop stops and
    // decoded_ stays put.
    size_t len = kHead + (quilex_get_uint32(p + 4) & 0xffffff);
    if (bytes_.size() - decoded_ < len) break;
    out.push_back(decode(p, len));
    // Advances even when decode() reported an error, so a bad frame is returned once. It also
    // means a header block goes through the inflater no more than once, which its running history
    // requires.
    decoded_ += len;
  }
  return out;
}

// fixed_len counts from the start of the frame, head included, while payload starts after the
// head; hence the repeated fixed_len - kHead. With fixed_len 18 and a length field of 40, the
// fixed fields take 10 payload bytes and the compressed block the other 30.
void WirePeer::decode_header_block(WireFrame *out, const uint8_t *head,
                                   const uint8_t *payload, size_t fixed_len) {
  // The buffer is shared by all blocks, so the previous block's output must go first.
  quilex_buffer_reset(&inflated_);
  // decode() has checked that fixed_len fits in the frame, so this cannot wrap below zero.
  size_t block_len = out->length - (fixed_len - kHead);
  ssize_t r = quilex_zlib_inflate_hd(&inflater_, &inflated_,
                                     payload + (fixed_len - kHead), block_len);
  // Only the error is kept; stream_id and headers stay at their defaults.
  if (r < 0) {
    out->decode_error = static_cast<int>(r);
    return;
  }
  quilex_frame frame{};
  size_t fixed_payload = fixed_len - kHead;
  switch (out->type) {
    case QUILEX_SYN_STREAM:
      out->decode_error = quilex_frame_unpack_syn_stream(
          &frame.syn_stream, head, kHead, payload, fixed_payload, &inflated_);
      if (out->decode_error == 0) {
        out->stream_id = frame.syn_stream.stream_id;
        out->assoc_stream_id = frame.syn_stream.assoc_stream_id;
        out->pri = frame.syn_stream.pri;
        out->slot = frame.syn_stream.slot;
        // Copied out before the free below releases the frame's own array. After a failed unpack
        // neither step runs.
        out->headers = to_headers(frame.syn_stream.nv);
        quilex_frame_syn_stream_free(&frame.syn_stream);
      }
      break;
    case QUILEX_SYN_REPLY:
      out->decode_error = quilex_frame_unpack_syn_reply(
          &frame.syn_reply, head, kHead, payload, fixed_payload, &inflated_);
      if (out->decode_error == 0) {
        out->stream_id = frame.syn_reply.stream_id;
        out->headers = to_headers(frame.syn_reply.nv);
        quilex_frame_syn_reply_free(&frame.syn_reply);
      }
      break;
    // HEADERS is the only type left here, as decode() passes on just three types.
    default:
      out->decode_error = quilex_frame_unpack_headers(
          &frame.headers, head, kHead, payload, fixed_payload, &inflated_);
      if (out->decode_error == 0) {
        out->stream_id = frame.headers.stream_id;
        out->headers = to_headers(frame.headers.nv);
        quilex_frame_headers_free(&frame.headers);
      }
      break;
  }
}

WireFrame WirePeer::decode(const uint8_t *p, size_t len) {
  WireFrame out;
  out.is_control = quilex_frame_is_ctrl_frame(p[0]) != 0;
  out.flags = p[4];
  out.length = quilex_get_uint32(p + 4) & 0xffffff;
  out.payload.assign(p + kHead, p + len);
  const uint8_t *payload = p + kHead;
  // A data frame has no version or type: its first word is the stream ID, with the top bit clear.
  if (!out.is_control) {
    out.stream_id = static_cast<int32_t>(quilex_get_uint32(p) & 0x7fffffff);
    return out;
  }
  // The top bit of this word is the control bit, so 0x8003 gives version 3.
  out.version = quilex_get_uint16(p) & 0x7fff;
  out.type = quilex_get_uint16(p + 2);
  // The RST_STREAM, PING, GOAWAY and WINDOW_UPDATE cases copy their fields whatever the unpack
  // result, so look at decode_error before relying on them.
  quilex_frame frame{};
  switch (out.type) {
    case QUILEX_SYN_STREAM:
    case QUILEX_SYN_REPLY:
    case QUILEX_HEADERS: {
      ssize_t fixed = quilex_frame_nv_offset(
          static_cast<quilex_frame_type>(out.type), out.version);
      // A negative offset means the codec gives none for this type and version; an offset beyond
      // len means the fixed fields are cut short. Either way the block never reaches the inflater.
      if (fixed < 0 || static_cast<size_t>(fixed) > len) {
        out.decode_error = QUILEX_ERR_INVALID_FRAME;
      } else {
        decode_header_block(&out, p, payload, static_cast<size_t>(fixed));
      }
      break;
    }
    case QUILEX_RST_STREAM:
      out.decode_error = quilex_frame_unpack_rst_stream(
          &frame.rst_stream, p, kHead, payload, out.length);
      out.stream_id = frame.rst_stream.stream_id;
      out.status_code = frame.rst_stream.status_code;
      break;
    case QUILEX_SETTINGS:
      out.decode_error = quilex_frame_unpack_settings(&frame.settings, p, kHead,
                                                      payload, out.length);
      // The entry array exists to be copied and freed only after a successful unpack.
      if (out.decode_error == 0) {
        out.settings.assign(frame.settings.iv,
                            frame.settings.iv + frame.settings.niv);
        quilex_frame_settings_free(&frame.settings);
      }
      break;
    case QUILEX_PING:
      out.decode_error =
          quilex_frame_unpack_ping(&frame.ping, p, kHead, payload, out.length);
      out.unique_id = frame.ping.unique_id;
      break;
    case QUILEX_GOAWAY:
      out.decode_error = quilex_frame_unpack_goaway(&frame.goaway, p, kHead,
                                                    payload, out.length);
      out.last_good_stream_id = frame.goaway.last_good_stream_id;
      out.status_code = frame.goaway.status_code;
      break;
    case QUILEX_WINDOW_UPDATE:
      out.decode_error = quilex_frame_unpack_window_update(
          &frame.window_update, p, kHead, payload, out.length);
      out.stream_id = frame.window_update.stream_id;
      out.delta_window_size = frame.window_update.delta_window_size;
      break;
    case QUILEX_CREDENTIAL:
      out.decode_error = quilex_frame_unpack_credential(
          &frame.credential, p, kHead, payload, out.length);
      if (out.decode_error == 0) {
        const quilex_credential &c = frame.credential;
        out.credential_slot = c.slot;
        // The proof and each certificate are copied, as the free below ends the frame's hold on
        // them.
        out.proof.assign(c.proof.data, c.proof.data + c.proof.length);
        for (size_t i = 0; i < c.ncerts; ++i) {
          out.certs.emplace_back(c.certs[i].data,
                                 c.certs[i].data + c.certs[i].length);
        }
        quilex_frame_credential_free(&frame.credential);
      }
      break;
    // For an unknown control type decode_error stays 0, and only the common fields and the raw
    // payload are filled in.
    default:
      break;
  }
  return out;
}

// Serves the three frame types with a header block. Each call moves deflater_ on, so the frames
// must reach the session in the order they were built, with none left out, or its inflater loses
// step with this history.
template <typename Frame, typename Pack>
Bytes WirePeer::pack_header_frame(Frame *frame, Pack pack) {
  Scratch buf, nvbuf;
  ssize_t r = pack(&buf.buf, &buf.len, &nvbuf.buf, &nvbuf.len, frame,
                   &deflater_);
  if (r < 0) abort();
  // The packer's result is the frame size; buf.len belongs to the scratch buffer. The bytes are
  // copied before Scratch frees it.
  return Bytes(buf.buf, buf.buf + r);
}

Bytes WirePeer::syn_stream(int32_t stream_id, int32_t assoc_stream_id,
                           uint8_t pri, uint8_t flags,
                           const Headers &headers) {
  quilex_syn_stream frame;
  // The array from make_nv() goes into the frame and is released with it below, so it needs no
  // free of its own.
  quilex_frame_syn_stream_init(&frame, version_, flags, stream_id,
                               assoc_stream_id, pri,
                               make_nv(headers, version_));
  Bytes out = pack_header_frame(&frame, quilex_frame_pack_syn_stream);
  quilex_frame_syn_stream_free(&frame);
  return out;
}

Bytes WirePeer::syn_reply(int32_t stream_id, uint8_t flags,
                          const Headers &headers) {
  quilex_syn_reply frame;
  quilex_frame_syn_reply_init(&frame, version_, flags, stream_id,
                              make_nv(headers, version_));
  Bytes out = pack_header_frame(&frame, quilex_frame_pack_syn_reply);
  quilex_frame_syn_reply_free(&frame);
  return out;
}

Bytes WirePeer::headers(int32_t stream_id, uint8_t flags,
                        const Headers &headers) {
  quilex_headers frame;
  quilex_frame_headers_init(&frame, version_, flags, stream_id,
                            make_nv(headers, version_));
  Bytes out = pack_header_frame(&frame, quilex_frame_pack_headers);
  quilex_frame_headers_free(&frame);
  return out;
}

namespace {

// For frames without a header block. It leaves deflater_ alone, so such frames may be built and
// dropped in any order.
template <typename Frame, typename Pack>
Bytes pack_simple(const Frame &frame, Pack pack) {
  Scratch buf;
  ssize_t r = pack(&buf.buf, &buf.len, &frame);
  if (r < 0) abort();
  return Bytes(buf.buf, buf.buf + r);
}

}  // namespace

Bytes WirePeer::rst_stream(int32_t stream_id, uint32_t status_code) {
  quilex_rst_stream frame;
  quilex_frame_rst_stream_init(&frame, version_, stream_id, status_code);
  return pack_simple(frame, quilex_frame_pack_rst_stream);
}

Bytes WirePeer::settings(uint8_t flags,
                         std::vector<quilex_settings_entry> entries) {
  quilex_settings frame;
  // The frame gets its own copy because quilex_frame_settings_free() releases the array; it must
  // not be handed the vector's memory.
  quilex_settings_entry *iv =
      quilex_frame_iv_copy(entries.data(), entries.size());
  if (!iv) abort();
  quilex_frame_settings_init(&frame, version_, flags, iv, entries.size());
  Bytes out = pack_simple(frame, quilex_frame_pack_settings);
  quilex_frame_settings_free(&frame);
  return out;
}

Bytes WirePeer::ping(uint32_t unique_id) {
  quilex_ping frame;
  quilex_frame_ping_init(&frame, version_, unique_id);
  return pack_simple(frame, quilex_frame_pack_ping);
}

Bytes WirePeer::goaway(int32_t last_good_stream_id, uint32_t status_code) {
  quilex_goaway frame;
  quilex_frame_goaway_init(&frame, version_, last_good_stream_id, status_code);
  return pack_simple(frame, quilex_frame_pack_goaway);
}

Bytes WirePeer::window_update(int32_t stream_id, int32_t delta) {
  quilex_window_update frame;
  quilex_frame_window_update_init(&frame, version_, stream_id, delta);
  return pack_simple(frame, quilex_frame_pack_window_update);
}

// Written by hand, without the codec. The payload must be shorter than 2^24 bytes to fit the
// length field.
Bytes WirePeer::data(int32_t stream_id, uint8_t flags, const Bytes &payload) {
  Bytes out(kHead);
  // The mask keeps the top bit clear, which is what marks a data frame.
  quilex_put_uint32be(out.data(), static_cast<uint32_t>(stream_id) & 0x7fffffff);
  quilex_put_uint32be(out.data() + 4, static_cast<uint32_t>(payload.size()));
  // Must follow the length write, which covers all of bytes 4 to 7. Flags 1 with a 5-byte payload
  // gives 01 00 00 05.
  out[4] = flags;
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// ---------------------------------------------------------------------------
// Recorder

namespace {

// Valid only if the session was created with the Recorder itself as user_data.
Recorder *rec(void *user_data) { return static_cast<Recorder *>(user_data); }

// A script entry replaces take_per_call for its call. With length 100, take_per_call 10 and a
// script of {30}, the first call takes 30 bytes and the next at most 10.
ssize_t send_cb(quilex_session *, const uint8_t *data, size_t length, int,
                void *user_data) {
  AllocSuspend suspend;
  Recorder *r = rec(user_data);
  ++r->send_calls;
  size_t take = std::min(length, r->take_per_call);
  if (!r->send_script.empty()) {
    ssize_t step = r->send_script.front();
    r->send_script.pop_front();
    // Returned before record(), so the peer sees no bytes from this call, though send_calls has
    // counted it.
    if (step < 0) return step;
    take = std::min(length, static_cast<size_t>(step));
  }
  r->peer.record(data, take);
  return static_cast<ssize_t>(take);
}

ssize_t recv_cb(quilex_session *, uint8_t *, size_t, int, void *) {
  return QUILEX_ERR_WOULD_BLOCK;
}

// Callers hold an AllocSuspend, so the test's hook may allocate freely.
void frame_hook(void *ud, const char *which, int type, quilex_frame *frame) {
  if (rec(ud)->on_frame) rec(ud)->on_frame(which, type, frame);
}

void ctrl_recv_cb(quilex_session *, int type, quilex_frame *frame, void *ud) {
  // Building the log line allocates. Without the suspension that would use up the failure budget
  // and shift which library allocation fails; the other callbacks do the same.
  AllocSuspend suspend;
  frame_hook(ud, "ctrl_recv", type, frame);
  rec(ud)->log("ctrl_recv " + frame_type_name(type));
}

void invalid_ctrl_recv_cb(quilex_session *, int type, quilex_frame *,
                          uint32_t status, void *ud) {
  AllocSuspend suspend;
  rec(ud)->log("invalid_ctrl_recv " + frame_type_name(type) + " " +
               std::to_string(status));
}

void data_chunk_cb(quilex_session *, uint8_t, int32_t stream_id,
                   const uint8_t *, size_t len, void *ud) {
  AllocSuspend suspend;
  rec(ud)->log("data_chunk " + std::to_string(stream_id) + " " +
               std::to_string(len));
}

void data_recv_cb(quilex_session *, uint8_t flags, int32_t stream_id,
                  int32_t length, void *ud) {
  AllocSuspend suspend;
  rec(ud)->log("data_recv " + std::to_string(stream_id) + " " +
               std::to_string(length) + " " + std::to_string(flags));
}

void before_send_cb(quilex_session *, int type, quilex_frame *frame,
                    void *ud) {
  AllocSuspend suspend;
  frame_hook(ud, "before_send", type, frame);
  rec(ud)->log("before_send " + frame_type_name(type));
}

void send_done_cb(quilex_session *, int type, quilex_frame *frame, void *ud) {
  AllocSuspend suspend;
  frame_hook(ud, "send", type, frame);
  rec(ud)->log("send " + frame_type_name(type));
}

void not_send_cb(quilex_session *, int type, quilex_frame *frame, int error,
                 void *ud) {
  AllocSuspend suspend;
  frame_hook(ud, "not_send", type, frame);
  rec(ud)->log("not_send " + frame_type_name(type) + " " +
               std::to_string(error));
}

void data_send_cb(quilex_session *, uint8_t flags, int32_t stream_id,
                  int32_t length, void *ud) {
  AllocSuspend suspend;
  rec(ud)->log("data_send " + std::to_string(stream_id) + " " +
               std::to_string(length) + " " + std::to_string(flags));
}

void close_cb(quilex_session *, int32_t stream_id, uint32_t status, void *ud) {
  AllocSuspend suspend;
  rec(ud)->log("close " + std::to_string(stream_id) + " " +
               std::to_string(status));
}

void request_recv_cb(quilex_session *, int32_t stream_id, void *ud) {
  AllocSuspend suspend;
  rec(ud)->log("request_recv " + std::to_string(stream_id));
}

ssize_t proof_cb(quilex_session *, const quilex_origin *origin, uint8_t *buf,
                 size_t len, void *ud) {
  AllocSuspend suspend;
  // The slot is installed only when proof is set, so do not clear it while the session lives:
  // calling an empty std::function throws.
  return rec(ud)->proof(origin, buf, len);
}

ssize_t cert_count_cb(quilex_session *, const quilex_origin *origin,
                      void *ud) {
  AllocSuspend suspend;
  return rec(ud)->cert_count(origin);
}

ssize_t cert_cb(quilex_session *, const quilex_origin *origin, size_t idx,
                uint8_t *buf, size_t len, void *ud) {
  AllocSuspend suspend;
  return rec(ud)->cert(origin, idx, buf, len);
}

void parse_error_cb(quilex_session *, int type, const uint8_t *, size_t,
                    const uint8_t *, size_t, int error, void *ud) {
  AllocSuspend suspend;
  rec(ud)->log("parse_error " + frame_type_name(type) + " " +
               std::to_string(error));
}

void unknown_ctrl_cb(quilex_session *, const uint8_t *head, size_t,
                     const uint8_t *, size_t, void *ud) {
  AllocSuspend suspend;
  // The type is the second 16-bit field of the head, logged as a plain number.
  rec(ud)->log("unknown_ctrl " + std::to_string(quilex_get_uint16(head + 2)));
}

}  // namespace

// Runs before the members are destroyed, so a callback made during deletion still finds peer and
// events intact.
Recorder::~Recorder() { quilex_session_del(session); }

quilex_session_callbacks Recorder::callbacks() const {
  quilex_session_callbacks cb;
  // Slots not assigned below stay null.
  memset(&cb, 0, sizeof(cb));
  cb.send_callback = send_cb;
  cb.recv_callback = recv_cb;
  cb.on_control_recv_callback = ctrl_recv_cb;
  cb.on_invalid_control_recv_callback = invalid_ctrl_recv_cb;
  cb.on_data_chunk_recv_callback = data_chunk_cb;
  cb.on_data_recv_callback = data_recv_cb;
  cb.before_control_send_callback = before_send_cb;
  cb.on_control_send_callback = send_done_cb;
  cb.on_control_not_send_callback = not_send_cb;
  cb.on_data_send_callback = data_send_cb;
  cb.on_stream_close_callback = close_cb;
  cb.on_request_recv_callback = request_recv_cb;
  // Checked when the table is built, so the credential functions must be set before make_client()
  // or make_server().
  if (proof) cb.get_credential_proof_callback = proof_cb;
  if (cert_count) cb.get_credential_cert_count_callback = cert_count_cb;
  if (cert) cb.get_credential_cert_callback = cert_cb;
  cb.on_control_parse_error_callback = parse_error_cb;
  cb.on_unknown_control_recv_callback = unknown_ctrl_cb;
  return cb;
}

int Recorder::make_client(uint16_t version) {
  quilex_session_callbacks cb = callbacks();
  // The session keeps this recorder as user_data. Create one session per recorder, since a second
  // call overwrites the pointer the destructor deletes.
  return quilex_session_client_new(&session, version, &cb, this);
}

int Recorder::make_server(uint16_t version) {
  quilex_session_callbacks cb = callbacks();
  return quilex_session_server_new(&session, version, &cb, this);
}

std::vector<std::string> Recorder::take_events() {
  std::vector<std::string> out;
  out.swap(events);
  return out;
}

// Frames come back even when the send failed. If the send stopped inside a frame, its bytes stay
// pending and the frame appears in a later call.
std::vector<WireFrame> Recorder::send_frames(int *rv) {
  int r = quilex_session_send(session);
  if (rv) *rv = r;
  return peer.frames();
}

void Recorder::log(std::string line) {
  AllocSuspend suspend;
  events.push_back(std::move(line));
  // The hook gets a reference into events, so it must not use it after adding to or clearing that
  // vector.
  if (on_event) on_event(events.back());
}

// ---------------------------------------------------------------------------
// PatternSource

quilex_data_provider PatternSource::provider() {
  quilex_data_provider p;
  // A raw pointer: this object must stay in place and outlive the provider's use.
  p.source.ptr = this;
  p.read_callback = read;
  return p;
}

// Splits the body by what each call offers. With total 10 and length 4, the calls return 4, 4 and
// 2, the last with eof set.
ssize_t PatternSource::read(quilex_session *session, int32_t, uint8_t *buf,
                            size_t length, int *eof,
                            quilex_data_source *source, void *) {
  AllocSuspend suspend;
  auto *self = static_cast<PatternSource *>(source->ptr);
  ++self->calls;
  // Comes first, so the hook can still change script, overrun or total for this very call.
  if (self->on_read) self->on_read(session);
  self->asked.push_back(length);
  if (!self->script.empty()) {
    ssize_t step = self->script.front();
    self->script.pop_front();
    // buf, produced and eof stay untouched, so a positive entry claims bytes that were not
    // written.
    return step;
  }
  // Only the returned count exceeds the offer; nothing is written to buf.
  if (self->overrun) return static_cast<ssize_t>(length + self->overrun);
  // produced must not exceed total, or the unsigned difference wraps.
  size_t n = std::min(length, self->total - self->produced);
  for (size_t i = 0; i < n; ++i) {
    // Taken from the position in the whole body, so the bytes do not depend on how it is split.
    // Position 256 gives 0 again.
    buf[i] = static_cast<uint8_t>((self->produced + i) & 0xff);
  }
  self->produced += n;
  // Set along with the last bytes. A total of 0 returns 0 with eof on the first unscripted call.
  if (self->produced == self->total) *eof = 1;
  return static_cast<ssize_t>(n);
}

// ---------------------------------------------------------------------------
// Allocation failure injection

#if defined(__SANITIZE_ADDRESS__)
#define QUILEX_TEST_NO_ALLOC_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Reached through a nested test, because a preprocessor without __has_feature could not parse the
// call in the same condition.
#define QUILEX_TEST_NO_ALLOC_HOOKS 1
#endif
#endif

namespace {
// These have constant initial values, so they are ready even for allocations made before main().
// They are plain variables without locking, for tests that allocate from one thread.
long g_fail_after = -1;  // allocations left before failing; -1 = off
long g_live = 0;         // blocks allocated and not yet freed
// A count, not a flag, because suspensions nest: a callback holds one while log() takes another.
int g_suspended = 0;
bool g_failed = false;

#ifndef QUILEX_TEST_NO_ALLOC_HOOKS
// Suspended calls neither fail nor use up the budget. After fail_allocations_after(2), two calls
// succeed and bring the count to 0; it stays there, so the third and later ones are refused.
bool should_fail() {
  if (g_fail_after < 0 || g_suspended > 0) return false;
  if (g_fail_after == 0) {
    g_failed = true;
    return true;
  }
  --g_fail_after;
  return false;
}
#endif
}  // namespace

// Where this is false nothing sets g_failed, so sweep_allocation_failures() ends after one run and
// returns 0.
bool alloc_failure_supported() {
#ifdef QUILEX_TEST_NO_ALLOC_HOOKS
  return false;
#else
  return true;
#endif
}

void fail_allocations_after(long n) {
  g_fail_after = n;
  g_failed = false;
}

// Leaves g_failed alone, so allocation_failed() can still be asked afterwards.
void allow_allocations() { g_fail_after = -1; }

bool allocation_failed() { return g_failed; }

long live_allocations() { return g_live; }

AllocSuspend::AllocSuspend() { ++g_suspended; }
AllocSuspend::~AllocSuspend() { --g_suspended; }

// For an op that makes three allocations and gives up at the first failure, n = 0, 1 and 2 fail, n
// = 3 runs clean, and the result is 3. The op must get by with a finite number of allocations, or
// the loop does not end.
size_t sweep_allocation_failures(const std::function<void()> &reset,
                                 const std::function<int()> &op,
                                 const std::function<void(int)> &check) {
  size_t failures = 0;
  for (long n = 0;; ++n) {
    // Before arming, so that the setup's own allocations are not counted.
    reset();
    fail_allocations_after(n);
    int rv = op();
    // Disarmed before check(), which may therefore allocate.
    allow_allocations();
    // Decided by whether an allocation was refused, not by rv, so an op that hides a failure still
    // reaches check(). The clean run's result is not checked.
    if (!allocation_failed()) break;
    ++failures;
    check(rv);
  }
  return failures;
}

// Same formula as PatternSource::read(): offset 254 and length 4 give 254, 255, 0, 1.
Bytes pattern_bytes(size_t offset, size_t length) {
  Bytes out(length);
  for (size_t i = 0; i < length; ++i) {
    out[i] = static_cast<uint8_t>((offset + i) & 0xff);
  }
  return out;
}

}  // namespace quilex_test

#ifndef QUILEX_TEST_NO_ALLOC_HOOKS
// glibc's own allocator entry points, which the replacements forward to.
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t n, size_t size);
extern "C" void *__libc_realloc(void *ptr, size_t size);
extern "C" void __libc_free(void *ptr);

// Replaces malloc for the whole program, so test code is counted too, including C++ new where it
// goes through malloc. It must forward to __libc_malloc, as calling malloc would recurse.
extern "C" void *malloc(size_t size) {
  if (quilex_test::should_fail()) return nullptr;
  void *p = __libc_malloc(size);
  // Only blocks really handed out count, to balance the decrement in free().
  if (p) ++quilex_test::g_live;
  return p;
}

extern "C" void *calloc(size_t n, size_t size) {
  if (quilex_test::should_fail()) return nullptr;
  void *p = __libc_calloc(n, size);
  if (p) ++quilex_test::g_live;
  return p;
}

extern "C" void *realloc(void *ptr, size_t size) {
  // A refusal leaves the old block valid and still counted, as callers of realloc expect.
  if (quilex_test::should_fail()) return nullptr;
  void *p = __libc_realloc(ptr, size);
  // Resizing an existing block, even if it moves, leaves one live block; only a null ptr makes a
  // new one.
  if (p && !ptr) ++quilex_test::g_live;
  return p;
}

extern "C" void free(void *ptr) {
  // Freeing null is legal and releases nothing, so it must not lower the count.
  if (ptr) --quilex_test::g_live;
  __libc_free(ptr);
}
#endif
