// SPDX-License-Identifier: MIT
#include "local_response.h"

#include <quilex/quilex.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace qserver {

// Builds the short plain-text answers the server gives by itself, from little more than a status
// code. They come in two forms: an Exchange that responds at once and then hands out its body
// through read_body, and a complete HTTP/1.1 message in one string for when no exchange can
// answer. Both draw on the same body and field helpers; the string form adds server and date here,
// while an exchange leaves them to the front end's respond().
const std::string &server_field() {
  static const std::string name = std::string("quilex/") + quilex_version();
  return name;
}

const std::string &date_field() {
  thread_local time_t at = 0;
  thread_local std::string text;
  time_t now = time(nullptr);
  // Formatted again only when the second changes; the next call on this thread may overwrite the
  // text a caller still refers to.
  if (now != at || text.empty()) {
    at = now;
    text = progs::http_date(now);
  }
  return text;
}

void add_response_fields(progs::HeaderList &headers) {
  // A field already present wins, so a handler can set its own.
  if (!headers.has("server")) headers.add("server", server_field());
  if (!headers.has("date")) headers.add("date", date_field());
}

namespace {

std::string body_for(int status) { return std::string(status_text(status)) + "\n"; }

void add_local_fields(progs::HeaderList &h, size_t body_size, const char *allow) {
  h.add("content-type", "text/plain; charset=utf-8");
  h.add("content-length", std::to_string(body_size));
  if (allow != nullptr) h.add("allow", allow);
}

class LocalExchange final : public Exchange {
 public:
  LocalExchange(Responder &r, int status, bool head, const char *allow) : r_(r) {
    // Responds during construction, before the front end holds the exchange pointer.
    body_.respond(r, status, head, allow);
  }
  // Dropped bytes still count as consumed, or a large upload would stall at the front end's
  // kMaxUnconsumed.
  void on_body(std::span<const uint8_t> data) override { r_.consume(data.size()); }
  void on_body_end() override {}
  ssize_t read_body(std::span<uint8_t> buf, bool *eof) override { return body_.read(buf, eof); }
  void on_close(CloseReason) override {}

 private:
  Responder &r_;
  LocalBody body_;
};

}  // namespace

void LocalBody::respond(Responder &r, int status, bool head_request, const char *allow) {
  status_ = status;
  body_ = body_for(status);
  off_ = 0;
  progs::HeaderList h;
  // The length is announced for HEAD too, though no body follows.
  add_local_fields(h, body_.size(), allow);
  r.respond(status, h, !head_request);
}

void LocalBody::respond(Responder &r, int status, bool head_request, progs::HeaderList &fields) {
  status_ = status;
  body_ = body_for(status);
  off_ = 0;
  add_local_fields(fields, body_.size(), nullptr);
  r.respond(status, fields, !head_request);
}

ssize_t LocalBody::read(std::span<uint8_t> buf, bool *eof) {
  // A 10-byte body read into 4-byte buffers gives 4, 4, then 2 with eof set.
  size_t n = std::min(buf.size(), body_.size() - off_);
  memcpy(buf.data(), body_.data() + off_, n);
  off_ += n;
  *eof = off_ == body_.size();
  return static_cast<ssize_t>(n);
}

std::unique_ptr<Exchange> local_exchange(Responder &r, int status, bool head_request,
                                         const char *allow) {
  return std::make_unique<LocalExchange>(r, status, head_request, allow);
}

std::string http1_local_response(int status) {
  std::string body = body_for(status);
  progs::HeaderList h;
  add_local_fields(h, body.size(), nullptr);
  add_response_fields(h);
  h.add("connection", "close");
  std::string out = "HTTP/1.1 " + status_line(status) + "\r\n";
  for (const char **p = h.nv(); p[0] != nullptr; p += 2) {
    out += p[0];
    out += ": ";
    out += p[1];
    out += "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace qserver
