// SPDX-License-Identifier: MIT
#include "progs_http1.h"

#include <http_parser.h>

#include <new>

namespace progs {

// Drives http_parser through C callbacks and turns the pieces it reports into Http1Message objects
// for a handler. feed() runs the library, whose callbacks collect the start line and fields in
// message_, then call on_head, on_body and on_message_complete as the message progresses. Names
// and values can arrive in several pieces, so they gather in field_ and value_ until
// flush_header() files the pair. A callback that fails leaves its text in error_, and a handler's
// pause holds both feed() and the library until resume(). Lookups compare names exactly, so
// callers must pass lower case.
std::optional<std::string_view> Http1Message::header(std::string_view lower_name) const {
  for (const auto &[name, value] : headers) {
    if (name == lower_name) return std::string_view(value);
  }
  return std::nullopt;
}

size_t Http1Message::header_count(std::string_view lower_name) const {
  size_t n = 0;
  for (const auto &h : headers) n += h.first == lower_name ? 1 : 0;
  return n;
}

namespace {

// ASCII only and independent of the locale; bytes outside A to Z pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The C callbacks, friends of the parser so that they can reach its state.
struct Http1Callbacks {
  static Http1Parser *self(http_parser *p) { return static_cast<Http1Parser *>(p->data); }

  // Counts head bytes (request line, fields, trailers); false past the limit.
  static bool count(Http1Parser *s, size_t len) {
    s->head_bytes_ += len;
    // The limit is inclusive: with the default of 65536, byte 65536 still passes and the next one
    // fails.
    if (s->head_bytes_ <= s->limits_.max_head_bytes) return true;
    s->error_ = "header section too large";
    return false;
  }

  // Clears what the previous message on the connection left behind, so that a pipelined message
  // does not inherit its headers or byte count. paused_ and error_ are not touched.
  static int message_begin(http_parser *p) {
    Http1Parser *s = self(p);
    s->message_ = Http1Message();
    s->field_.clear();
    s->value_.clear();
    s->in_value_ = false;
    s->in_message_ = true;
    s->in_trailers_ = false;
    s->head_bytes_ = 0;
    return 0;
  }

  static int url(http_parser *p, const char *at, size_t len) {
    Http1Parser *s = self(p);
    if (!count(s, len)) return -1;
    s->message_.target.append(at, len);
    return 0;
  }

  static int status(http_parser *p, const char *, size_t len) {
    return count(self(p), len) ? 0 : -1;
  }

  static int header_field(http_parser *p, const char *at, size_t len) {
    Http1Parser *s = self(p);
    if (!count(s, len)) return -1;
    // A new name is the first sign that the previous value has ended, so that field is filed now.
    // Later pieces of the same name find in_value_ false and are appended: "Con" then "tent" gives
    // "content".
    if (s->in_value_ && s->flush_header() != 0) return -1;
    for (size_t i = 0; i < len; ++i) s->field_.push_back(lower(at[i]));
    return 0;
  }

  static int header_value(http_parser *p, const char *at, size_t len) {
    Http1Parser *s = self(p);
    if (!count(s, len)) return -1;
    s->value_.append(at, len);
    // Set even for a zero-length piece, so a field with an empty value is still filed.
    s->in_value_ = true;
    return 0;
  }

  static int headers_complete(http_parser *p) {
    Http1Parser *s = self(p);
    // No further name follows the last field, so it is filed here, before the handler sees the
    // head.
    if (s->in_value_ && s->flush_header() != 0) return -1;
    Http1Message &m = s->message_;
    if (s->kind_ == Http1Parser::Kind::kRequest) {
      m.method = http_method_str(static_cast<http_method>(p->method));
    } else {
      m.status = static_cast<int>(p->status_code);
    }
    m.version_major = p->http_major;
    m.version_minor = p->http_minor;
    m.chunked = (p->flags & F_CHUNKED) != 0;
    // The flag tells "content-length: 0" from a missing header, which the number alone cannot.
    if ((p->flags & F_CONTENTLENGTH) != 0 && !m.chunked) m.content_length = p->content_length;
    m.keep_alive = http_should_keep_alive(p) != 0;
    m.upgrade = p->upgrade != 0;
    // Trailer fields of a chunked body are counted against a fresh budget.
    s->in_trailers_ = true;
    s->head_bytes_ = 0;
    int r = s->handler_->on_head(m);
    if (r == Http1Parser::kFail) {
      if (s->error_.empty()) s->error_ = "request refused";
      return -1;
    }
    // http_parser gives its own meaning to this result: 1 means that no body follows. Only
    // kSkipBody maps to it.
    return r == Http1Parser::kSkipBody ? 1 : 0;
  }

  static int body(http_parser *p, const char *at, size_t len) {
    Http1Parser *s = self(p);
    int r = s->handler_->on_body(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(at), len));
    if (r == Http1Parser::kFail) {
      if (s->error_.empty()) s->error_ = "body refused";
      return -1;
    }
    return 0;
  }

  static int message_complete(http_parser *p) {
    Http1Parser *s = self(p);
    // Trailers end without a second headers_complete call, so the last one is filed here. They
    // join the same list as the head's fields and share max_headers.
    if (s->in_value_ && s->flush_header() != 0) return -1;
    s->in_message_ = false;
    // Asked again because skipping the body can change the answer: a HEAD response without a
    // length seems to run until the close until the library knows that no body follows.
    s->message_.keep_alive = http_should_keep_alive(p) != 0;
    int r = s->handler_->on_message_complete(s->message_);
    if (r == Http1Parser::kFail) {
      if (s->error_.empty()) s->error_ = "message refused";
      return -1;
    }
    if (r == Http1Parser::kPause) {
      s->paused_ = true;
      http_parser_pause(p, 1);
    }
    return 0;
  }

  static const http_parser_settings settings;
};

// The entries are positional and must keep the member order of http_parser_settings.
const http_parser_settings Http1Callbacks::settings = {
    Http1Callbacks::message_begin,
    Http1Callbacks::url,
    Http1Callbacks::status,
    Http1Callbacks::header_field,
    Http1Callbacks::header_value,
    Http1Callbacks::headers_complete,
    Http1Callbacks::body,
    Http1Callbacks::message_complete,
    nullptr,  // on_chunk_header
    nullptr,  // on_chunk_complete
};

Http1Parser::Http1Parser(Kind kind, Http1Handler *handler, Limits limits)
    : kind_(kind), handler_(handler), limits_(limits) {
  parser_ = new (std::nothrow) http_parser;
  if (parser_ == nullptr) return;
  http_parser_init(parser_, kind == Kind::kRequest ? HTTP_REQUEST : HTTP_RESPONSE);
  parser_->data = this;
}

Http1Parser::~Http1Parser() { delete parser_; }

int Http1Parser::flush_header() {
  // Optional whitespace after a value is not part of it.
  while (!value_.empty() && (value_.back() == ' ' || value_.back() == '\t')) value_.pop_back();
  // Checked before adding: with the default of 100, the 101st field fails.
  if (message_.headers.size() >= limits_.max_headers) {
    error_ = "too many header fields";
    return -1;
  }
  message_.headers.emplace_back(std::move(field_), std::move(value_));
  field_.clear();
  value_.clear();
  in_value_ = false;
  return 0;
}

ptrdiff_t Http1Parser::feed(std::span<const uint8_t> data) {
  if (parser_ == nullptr) {
    error_ = "out of memory";
    return -1;
  }
  // http_parser takes a zero-length execute as end of input, so empty data must not reach it;
  // finish() uses exactly that call.
  if (paused_ || data.empty()) return 0;
  size_t n = http_parser_execute(parser_, &Http1Callbacks::settings,
                                 reinterpret_cast<const char *>(data.data()), data.size());
  http_errno e = HTTP_PARSER_ERRNO(parser_);
  if (e == HPE_PAUSED) return static_cast<ptrdiff_t>(n);
  if (e != HPE_OK) {
    // For a failed callback the library has only a generic text, so a more exact one already set
    // is kept.
    if (error_.empty()) error_ = http_errno_description(e);
    return -1;
  }
  return static_cast<ptrdiff_t>(n);
}

int Http1Parser::finish() {
  if (parser_ == nullptr || paused_) return in_message_ ? -1 : 0;
  http_parser_execute(parser_, &Http1Callbacks::settings, nullptr, 0);
  http_errno e = HTTP_PARSER_ERRNO(parser_);
  // A message that the close completes may be paused by its handler, which is not an error.
  if (e != HPE_OK && e != HPE_PAUSED) {
    if (error_.empty()) error_ = http_errno_description(e);
    return -1;
  }
  return in_message_ ? -1 : 0;
}

void Http1Parser::resume() {
  if (!paused_ || parser_ == nullptr) return;
  paused_ = false;
  http_parser_pause(parser_, 0);
}

}  // namespace progs
