// SPDX-License-Identifier: MIT
#include "get_session.h"

#include "progs_util.h"

#include <string>

namespace get {

// Connects one client session's callbacks to its listeners: events_ hears once that the peer has
// spoken, streams_ gets what concerns the requests, windows_ follows the receive windows and
// pings, and tracer_, which may be null, records the frames. The constructor only wires these
// together; start() then makes the session and its receive windows, and from there on the session
// drives the other methods.
ClientConn::ClientConn(ConnectionEvents *events, StreamEvents *streams, progs::Tracer *tracer,
                       event_base *base, int fd, SSL *ssl, int timeout, uint32_t window)
    : Connection(base, fd, ssl, {}, timeout, 0.5),
      events_(events),
      streams_(streams),
      tracer_(tracer),
      windows_(window),
      uploader_{streams},
      uploads_(quilex::make_data_provider(uploader_)) {
  if (tracer_ != nullptr) {
    windows_.on_grow = [this](int32_t id, uint32_t from, uint32_t to) {
      if (id == 0) {
        // Id 0 stands for the connection's own window, since no stream has that number.
        tracer_->note("connection receive window %u -> %u", from, to);
      } else {
        tracer_->note("stream %d receive window %u -> %u", id, from, to);
      }
    };
  }
}

bool ClientConn::start(uint16_t version) {
  // The connection core makes the session with itself as the user data;
  // the table takes it back down to this class.
  if (!start_session(version, false, quilex::callbacks_for<ClientConn, progs::Connection>())) {
    return false;
  }
  // Needs the session made just above. A failure here closes the connection with its reason, while
  // a failed start_session() is only passed on to the caller.
  int rv = windows_.start(session(), version, false, progs::now_seconds());
  if (rv != 0) {
    close_now(std::string("cannot queue SETTINGS: ") + quilex_strerror(rv),
              progs::CloseCause::kSession);
    return false;
  }
  return true;
}

void ClientConn::on_control_recv(quilex::SessionRef s, int type, quilex_frame &frame) {
  if (tracer_ != nullptr) tracer_->control("recv", type, &frame);
  // Told before the frame is handled, so events_ knows the peer is there by the time streams_ acts
  // on it.
  if (!heard_) {
    heard_ = true;
    events_->heard_from_peer();
  }
  switch (type) {
    case QUILEX_SYN_STREAM:
      // A pushed stream: nothing here asked for it.
      streams_->on_pushed(frame.syn_stream.stream_id);
      // The reset is reported back through on_control_send() once it goes out, so streams_ hears
      // of a pushed stream first from on_pushed() and then from on_rst().
      s.submit_rst_stream(frame.syn_stream.stream_id, QUILEX_CANCEL);
      break;
    case QUILEX_SYN_REPLY:
      streams_->on_syn_reply(frame.syn_reply.stream_id, frame.syn_reply.nv);
      break;
    case QUILEX_HEADERS: streams_->on_headers(frame.headers.stream_id, frame.headers.nv); break;
    case QUILEX_RST_STREAM:
      // false: the server sent this reset. on_control_send() passes true for ours, which keeps the
      // two sides apart when a failure is explained.
      streams_->on_rst(frame.rst_stream.stream_id, frame.rst_stream.status_code, false);
      break;
    case QUILEX_GOAWAY: streams_->on_goaway(frame.goaway); break;
    case QUILEX_PING: windows_.ping_received(frame.ping.unique_id, progs::now_seconds()); break;
    default: break;
  }
}

void ClientConn::on_invalid_control_recv(quilex::SessionRef, int type, quilex_frame &frame,
                                         uint32_t status) {
  if (tracer_ != nullptr) {
    std::string note = std::string("refused, answered ") + progs::rst_status_name(status);
    tracer_->control("recv", type, &frame, note.c_str());
  }
  streams_->on_refused_frame(type, frame, status);
}

void ClientConn::on_data_chunk_recv(quilex::SessionRef, uint8_t flags, int32_t stream_id,
                                    std::span<const uint8_t> data) {
  // Shares heard_ with on_control_recv(): whichever comes first, a control frame or data, makes
  // the one call.
  if (!heard_) {
    heard_ = true;
    events_->heard_from_peer();
  }
  streams_->on_data(stream_id, flags, data);
}

void ClientConn::on_data_recv(quilex::SessionRef, uint8_t flags, int32_t stream_id,
                              int32_t length) {
  // Tracing only; the payload itself has already gone to streams_ through on_data_chunk_recv().
  if (tracer_ != nullptr) tracer_->data("recv", flags, stream_id, length);
}

void ClientConn::before_control_send(quilex::SessionRef, int type, quilex_frame &frame) {
  // The stream ID of a request is known only now.
  if (type == QUILEX_SYN_STREAM) streams_->on_stream_assigned(frame.syn_stream.stream_id);
}

void ClientConn::on_control_send(quilex::SessionRef, int type, quilex_frame &frame) {
  if (tracer_ != nullptr) tracer_->control("send", type, &frame);
  if (type == QUILEX_RST_STREAM) {
    streams_->on_rst(frame.rst_stream.stream_id, frame.rst_stream.status_code, true);
  } else if (type == QUILEX_GOAWAY) {
    streams_->on_goaway_sent(frame.goaway);
  } else if (type == QUILEX_PING) {
    // Pairs with ping_received() in on_control_recv(): both hand over the ping's ID and the time
    // on the same clock.
    windows_.ping_sent(frame.ping.unique_id, progs::now_seconds());
  }
}

void ClientConn::on_control_not_send(quilex::SessionRef, int type, quilex_frame &frame,
                                     int error) {
  if (tracer_ != nullptr) {
    std::string note = std::string("not sent: ") + quilex_strerror(error);
    tracer_->control("send", type, &frame, note.c_str());
  }
  // Reached with or without a tracer, as a request whose frame never left gets no answer from the
  // server to end it.
  streams_->on_not_sent(type, error);
}

void ClientConn::on_data_send(quilex::SessionRef, uint8_t flags, int32_t stream_id,
                              int32_t length) {
  if (tracer_ != nullptr) tracer_->data("send", flags, stream_id, length);
}

void ClientConn::on_stream_close(quilex::SessionRef, int32_t stream_id, uint32_t status) {
  streams_->on_close(stream_id, status);
}

void ClientConn::on_control_parse_error(quilex::SessionRef, int type,
                                        std::span<const uint8_t> head,
                                        std::span<const uint8_t> payload, int error) {
  // Comes before the tracer check, so that streams_ learns of the error in untraced runs too.
  streams_->on_parse_error(type, error);
  if (tracer_ == nullptr) return;
  std::string note = std::string(progs::frame_type_name(type)) +
                     " could not be parsed: " + quilex_strerror(error);
  // The frame has no parsed form to print, so the trace gets its raw head and only the size of its
  // payload.
  tracer_->raw_control("recv", head.data(), head.size(), payload.size(), note.c_str());
}

void ClientConn::on_unknown_control_recv(quilex::SessionRef, std::span<const uint8_t> head,
                                         std::span<const uint8_t> payload) {
  if (tracer_ != nullptr) {
    tracer_->raw_control("recv", head.data(), head.size(), payload.size(),
                         "unknown type, ignored");
  }
}

}  // namespace get
