// SPDX-License-Identifier: MIT
#include "progs_http1.h"

#include <algorithm>
#include <cstring>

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

// tchar: the bytes of a token, one table lookup each (every field name of
// every message goes through it).  The table holds each one's lower case,
// and 0 for a byte that is no tchar.
struct TcharTable {
  char lower[256] = {};
  constexpr TcharTable() {
    for (int c = '0'; c <= '9'; ++c) lower[c] = static_cast<char>(c);
    for (int c = 'a'; c <= 'z'; ++c) lower[c] = static_cast<char>(c);
    for (int c = 'A'; c <= 'Z'; ++c) lower[c] = static_cast<char>(c - 'A' + 'a');
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) lower[static_cast<unsigned char>(c)] = c;
  }
};
constexpr TcharTable kTchar;

// The bytes field text may not hold: controls but HTAB, and DEL.
struct CtlTable {
  bool bad[256] = {};
  constexpr CtlTable() {
    for (int c = 0; c < 0x20; ++c) bad[c] = c != '\t';
    bad[0x7f] = true;
  }
};
constexpr CtlTable kCtl;

}  // namespace

bool is_field_text(std::string_view s) {
  // Without an early exit the loop has no branch per byte; such bytes are
  // rare, and a value is short.
  bool bad = false;
  for (char c : s) bad |= kCtl.bad[static_cast<unsigned char>(c)];
  return !bad;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (kTchar.lower[static_cast<unsigned char>(c)] == 0) return false;
  }
  return true;
}

namespace {

// ASCII only and independent of the locale; bytes outside A to Z pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool tchar(unsigned char c) { return kTchar.lower[c] != 0; }

bool token(std::string_view s) { return is_token(s); }

// Field values, reason phrases and chunk extensions (is_field_text).
bool text(std::string_view s) { return is_field_text(s); }

bool ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && ows(s.back())) s.remove_suffix(1);
  return s;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/" DIGIT "." DIGIT.
bool version(std::string_view s, Http1Message *m) {
  if (s.size() != 8 || s.substr(0, 5) != "HTTP/" || !digit(s[5]) || s[6] != '.' || !digit(s[7])) {
    return false;
  }
  m->version_major = s[5] - '0';
  m->version_minor = s[7] - '0';
  return true;
}

// Whether a comma-separated list field (every line of it) holds a token,
// case-insensitively.
bool list_has(const Http1Message &m, std::string_view name, std::string_view tok) {
  for (const auto &[n, v] : m.headers) {
    if (n != name) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item.size() != tok.size()) continue;
      bool same = true;
      for (size_t i = 0; i < tok.size() && same; ++i) same = lower(item[i]) == tok[i];
      if (same) return true;
    }
  }
  return false;
}

constexpr size_t kMaxChunkLine = 4096;

}  // namespace

Http1Parser::Http1Parser(Kind kind, Http1Handler *handler, Limits limits)
    : kind_(kind), handler_(handler), limits_(limits) {}

Http1Parser::~Http1Parser() = default;

ptrdiff_t Http1Parser::fail(const char *why) {
  if (error_.empty()) error_ = why;
  state_ = State::kFailed;
  line_.clear();
  return -1;
}

bool Http1Parser::take_line(std::span<const uint8_t> data, size_t *at, size_t limit,
                            std::string_view *line, const char **err) {
  const uint8_t *from = data.data() + *at;
  size_t avail = data.size() - *at;
  const void *nl = memchr(from, '\n', avail);
  size_t take = nl != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nl) - from) + 1
                              : avail;
  if (nl != nullptr && line_.empty() && state_ != State::kStart) {
    // A whole header (or chunk) line in the input: looked at where it is,
    // not copied first.  The same checks in the same order as below.
    if (take > limit) {
      *err = "header section too large";
      return false;
    }
    *at += take;
    if (take < 2 || from[take - 2] != '\r') {
      *err = "line not ended by CRLF";
      return false;
    }
    *line = std::string_view(reinterpret_cast<const char *>(from), take - 2);
    return true;
  }
  // The checks run in one order whatever the cuts: the start of a start
  // line (within the limit), the limit, then the line's end.
  bool judged = kind_ == Kind::kRequest ? line_.find(' ') != std::string::npos : line_.size() >= 5;
  if (state_ == State::kStart && !judged) {
    size_t upto = std::min(take, limit > line_.size() ? limit - line_.size() : 0);
    std::string prefix = line_;
    prefix.append(reinterpret_cast<const char *>(from), upto);
    if ((*err = partial_start_line(prefix)) != nullptr) return false;
  }
  if (line_.size() + take > limit) {
    *err = "header section too large";
    return false;
  }
  line_.append(reinterpret_cast<const char *>(from), take);
  *at += take;
  if (nl == nullptr) return false;
  // A line ends with CRLF; a bare LF is refused rather than guessed at,
  // as is a CR anywhere else (the checks of each line's parts find it).
  if (line_.size() < 2 || line_[line_.size() - 2] != '\r') {
    *err = "line not ended by CRLF";
    return false;
  }
  *line = std::string_view(line_).substr(0, line_.size() - 2);
  return true;
}

const char *Http1Parser::start_line(std::string_view line) {
  Http1Message &m = message_;
  if (kind_ == Kind::kRequest) {
    // method SP request-target SP HTTP-version, single spaces.
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || !token(line.substr(0, sp1))) {
      return "invalid HTTP method";
    }
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return "invalid HTTP version";
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (target.empty()) return "invalid request target";
    for (char c : target) {
      auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7f) return "invalid request target";
    }
    if (!version(line.substr(sp2 + 1), &m)) return "invalid HTTP version";
    m.method = std::string(line.substr(0, sp1));
    m.target = std::string(target);
    return nullptr;
  }
  // HTTP-version SP status-code SP [reason-phrase]; the SP before an empty
  // reason is often left out, and that is harmless.
  if (line.size() < 12 || !version(line.substr(0, 8), &m) || line[8] != ' ' || !digit(line[9]) ||
      !digit(line[10]) || !digit(line[11]) || (line.size() > 12 && line[12] != ' ')) {
    return "invalid HTTP status line";
  }
  m.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (m.status < 100) return "invalid HTTP status line";
  std::string_view reason = line.size() > 12 ? line.substr(13) : std::string_view();
  if (!text(reason)) return "invalid character in reason phrase";
  m.reason = std::string(reason);
  return nullptr;
}

const char *Http1Parser::partial_start_line(std::string_view l) const {
  if (kind_ == Kind::kRequest) {
    // Leading empty lines are whole lines; what is here is the start of a
    // request line whose method so far must be a token.
    for (char c : l.substr(0, l.find(' '))) {
      bool line_end = c == '\r' || c == '\n';
      if (!tchar(static_cast<unsigned char>(c)) && !line_end) return "invalid HTTP method";
    }
    return nullptr;
  }
  std::string_view want = "HTTP/";
  if (l.substr(0, want.size()) != want.substr(0, std::min(want.size(), l.size()))) {
    return "invalid HTTP status line";
  }
  return nullptr;
}

const char *Http1Parser::field_line(std::string_view line) {
  // A line that starts with whitespace continued the previous field
  // (obs-fold); recipients unfold it differently, so it is refused.
  if (ows(line.front())) return "obsolete line folding";
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return "invalid header field";
  std::string_view name = line.substr(0, colon);
  if (!name.empty() && ows(name.back())) return "whitespace before colon in header field";
  // The name is checked and lower-cased in one pass.
  if (name.empty()) return "invalid header field name";
  std::string lname(name.size(), '\0');
  for (size_t i = 0; i < name.size(); ++i) {
    char c = kTchar.lower[static_cast<unsigned char>(name[i])];
    if (c == 0) return "invalid header field name";
    lname[i] = c;
  }
  std::string_view value = trim(line.substr(colon + 1));
  if (!text(value)) return "invalid character in header value";
  if (message_.headers.size() >= limits_.max_headers) return "too many header fields";
  // Room for a usual head at once, instead of growing one field at a time.
  if (message_.headers.empty()) message_.headers.reserve(16);
  message_.headers.emplace_back(std::move(lname), std::string(value));
  return nullptr;
}

// The head is complete: how the body is framed, then the handler.
const char *Http1Parser::head_complete() {
  Http1Message &m = message_;
  const bool request = kind_ == Kind::kRequest;

  // Transfer-Encoding: every line, every coding, in order.
  size_t te_lines = 0, chunked_count = 0, codings = 0;
  bool last_chunked = false;
  for (const auto &[n, v] : m.headers) {
    if (std::string_view(n) != "transfer-encoding") continue;  // lengths first
    ++te_lines;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item.empty()) continue;
      ++codings;
      std::string name(item.substr(0, item.find(';')));
      for (char &c : name) c = lower(c);
      name = std::string(trim(name));
      last_chunked = name == "chunked";
      if (last_chunked) ++chunked_count;
    }
  }
  // Content-Length: one decimal; repeated (in lines or a list) only with
  // the same value.
  std::optional<uint64_t> length;
  bool has_length = false;
  for (const auto &[n, v] : m.headers) {
    if (std::string_view(n) != "content-length") continue;
    has_length = true;
    std::string_view rest = v;
    do {
      size_t comma = rest.find(',');
      std::string_view item = trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (item.empty() || item.size() > 19) return "invalid content-length header";
      uint64_t x = 0;
      for (char c : item) {
        if (!digit(c)) return "invalid content-length header";
        x = x * 10 + static_cast<uint64_t>(c - '0');
      }
      if (length && *length != x) return "unexpected content-length header";
      length = x;
    } while (!rest.empty());
  }

  enum class Body { kNone, kLength, kChunked, kClose } body = Body::kNone;
  bool close_after = false;
  if (te_lines > 0) {
    if (request) {
      // A request's body must be chunked, once and last, and nothing else:
      // no other coding is understood here, and any other arrangement (or
      // a Content-Length beside it) can be framed differently by the next
      // recipient.
      if (m.version_major == 1 && m.version_minor == 0) {
        return "transfer-encoding in an HTTP/1.0 request";
      }
      if (has_length) return "content-length with transfer-encoding";
      if (chunked_count != 1 || !last_chunked) return "transfer-encoding must end with chunked";
      if (codings != 1) return "unsupported transfer coding";
      body = Body::kChunked;
    } else {
      if (chunked_count > 1 || (chunked_count == 1 && !last_chunked)) {
        return "chunked applied more than once or not last";
      }
      // Transfer-Encoding overrides Content-Length; such a connection is
      // not reused.
      if (has_length) close_after = true;
      body = last_chunked ? Body::kChunked : Body::kClose;
    }
  } else if (length) {
    body = *length > 0 ? Body::kLength : Body::kNone;
  } else if (!request) {
    body = Body::kClose;
  }
  if (!request && (m.status < 200 || m.status == 204 || m.status == 304)) body = Body::kNone;

  m.chunked = body == Body::kChunked;
  if (!m.chunked && te_lines == 0 && length) m.content_length = length;
  bool http10 = m.version_major == 1 && m.version_minor == 0;
  m.keep_alive = http10 ? list_has(m, "connection", "keep-alive") : !list_has(m, "connection", "close");
  if (body == Body::kClose || close_after) m.keep_alive = false;
  m.upgrade = request ? (m.method == "CONNECT" ||
                         (m.header("upgrade") && list_has(m, "connection", "upgrade")))
                      : m.status == 101;

  int r = handler_->on_head(m);
  if (r == kFail) return "request refused";
  if (r == kSkipBody) body = Body::kNone;
  // Trailer fields of a chunked body are counted against a fresh budget.
  head_bytes_ = 0;
  switch (body) {
    case Body::kNone: state_ = State::kStart; break;
    case Body::kLength:
      remaining_ = *length;
      state_ = State::kBody;
      break;
    case Body::kChunked: state_ = State::kChunkSize; break;
    case Body::kClose: state_ = State::kUntilClose; break;
  }
  return nullptr;
}

const char *Http1Parser::chunk_size_line(std::string_view line) {
  // chunk-size [ BWS ";" chunk-ext ]: hexadecimal, at most 15 digits (so
  // that no size overflows), then nothing or extensions, which are ignored.
  size_t i = 0;
  uint64_t size = 0;
  while (i < line.size()) {
    char c = line[i];
    int d = -1;
    if (digit(c)) {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    }
    if (d < 0) break;
    if (i >= 15) return "chunk size too large";
    size = size * 16 + static_cast<uint64_t>(d);
    ++i;
  }
  if (i == 0) return "invalid character in chunk size header";
  std::string_view rest = line.substr(i);
  while (!rest.empty() && ows(rest.front())) rest.remove_prefix(1);
  if (!rest.empty() && (rest.front() != ';' || !text(rest))) {
    return "invalid character in chunk size header";
  }
  if (size == 0) {
    state_ = State::kTrailers;
    head_bytes_ = 0;
  } else {
    remaining_ = size;
    state_ = State::kChunkData;
  }
  return nullptr;
}

bool Http1Parser::message_complete() {
  in_message_ = false;
  state_ = message_.upgrade ? State::kUpgraded : State::kStart;
  int r = handler_->on_message_complete(message_);
  if (r == kFail) {
    fail("message refused");
    return false;
  }
  if (r == kPause) paused_ = true;
  return true;
}

ptrdiff_t Http1Parser::feed(std::span<const uint8_t> data) {
  if (state_ == State::kFailed) return -1;
  size_t at = 0;
  while (at < data.size() && !paused_) {
    const char *err = nullptr;
    std::string_view line;
    switch (state_) {
      case State::kStart:
      case State::kHead:
      case State::kTrailers: {
        size_t before = line_.size();
        if (state_ == State::kStart && before == 0) {
          // The first byte of a message (or of an empty line before one).
          message_ = Http1Message();
          head_bytes_ = 0;
          in_message_ = true;
        }
        size_t budget = limits_.max_head_bytes - std::min(head_bytes_, limits_.max_head_bytes);
        size_t start = at;
        bool complete = take_line(data, &at, budget + before, &line, &err);
        head_bytes_ += at - start;
        if (err != nullptr) return fail(err);
        if (!complete) break;
        if (state_ == State::kStart) {
          if (line.empty() && kind_ == Kind::kRequest) {
            // Empty lines before a request line are ignored (some clients
            // send a CRLF after a body).
            in_message_ = false;
          } else if ((err = start_line(line)) != nullptr) {
            return fail(err);
          } else {
            state_ = State::kHead;
          }
        } else if (line.empty()) {
          line_.clear();
          if (state_ == State::kHead) {
            if ((err = head_complete()) != nullptr) return fail(err);
            if (state_ == State::kStart && !message_complete()) return -1;
          } else if (!message_complete()) {
            return -1;
          }
          break;
        } else if ((err = field_line(line)) != nullptr) {
          return fail(err);
        }
        line_.clear();
        break;
      }
      case State::kChunkSize: {
        bool complete = take_line(data, &at, kMaxChunkLine, &line, &err);
        if (err != nullptr) {
          return fail(strcmp(err, "header section too large") == 0 ? "chunk size line too long"
                                                                   : err);
        }
        if (!complete) break;
        err = chunk_size_line(line);
        line_.clear();
        if (err != nullptr) return fail(err);
        break;
      }
      case State::kBody:
      case State::kChunkData:
      case State::kUntilClose: {
        size_t n = data.size() - at;
        if (state_ != State::kUntilClose && n > remaining_) n = static_cast<size_t>(remaining_);
        int r = handler_->on_body(data.subspan(at, n));
        if (r == kFail) return fail("body refused");
        at += n;
        if (state_ != State::kUntilClose) {
          remaining_ -= n;
          if (remaining_ == 0 && state_ == State::kChunkData) {
            state_ = State::kChunkDataEnd;
            crlf_ = 0;
          } else if (remaining_ == 0 && !message_complete()) {
            return -1;
          }
        }
        // A body piece may pause too (the reader's buffer is full).
        if (r == kPause) paused_ = true;
        break;
      }
      case State::kChunkDataEnd: {
        // Chunk data is followed by exactly CRLF.
        char want = crlf_ == 0 ? '\r' : '\n';
        if (data[at] != static_cast<uint8_t>(want)) return fail("chunk data not followed by CRLF");
        ++at;
        if (++crlf_ == 2) state_ = State::kChunkSize;
        break;
      }
      case State::kUpgraded:
        return static_cast<ptrdiff_t>(at);
      case State::kFailed:
        return -1;
    }
  }
  return static_cast<ptrdiff_t>(at);
}

int Http1Parser::finish() {
  if (state_ == State::kFailed) return -1;
  if (paused_) return in_message_ ? -1 : 0;
  if (state_ == State::kUntilClose) return message_complete() ? 0 : -1;
  if (in_message_) {
    if (error_.empty()) error_ = "message cut short by the end of the connection";
    return -1;
  }
  return 0;
}

void Http1Parser::resume() { paused_ = false; }

void Http1Parser::reset() {
  state_ = State::kStart;
  message_ = Http1Message();
  line_.clear();
  remaining_ = 0;
  crlf_ = 0;
  in_message_ = paused_ = false;
  head_bytes_ = 0;
  error_.clear();
}

}  // namespace progs
