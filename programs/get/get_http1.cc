// SPDX-License-Identifier: MIT
#include "get_http1.h"

#include "get_options.h"

#include <quilex/quilex.h>

#include <vector>

namespace get {

// Each connection gets a parser of its own, so a half-read answer from the last one cannot spill
// over. forget() leaves close_ alone; only this clears it.
void Http1Responses::start() {
  parser_ = std::make_unique<progs::Http1Parser>(progs::Http1Parser::Kind::kResponse,
                                                  static_cast<progs::Http1Handler *>(this));
  current_ = nullptr;
  close_ = false;
}

size_t Http1Responses::on_input(std::span<const uint8_t> data) {
  if (parser_ == nullptr) return data.size();  // nothing asked for it
  if (current_ == nullptr && !data.empty()) {
    broken("the server sent " + std::to_string(data.size()) + " bytes no request asked for");
    return data.size();
  }
  ptrdiff_t n = parser_->feed(data);
  // The text is joined into a string of its own before broken() destroys the parser that error()
  // is asked of.
  if (n < 0) broken("the server broke HTTP/1.1: " + parser_->error());
  return data.size();
}

void Http1Responses::peer_closed() {
  if (current_ == nullptr || parser_ == nullptr) return;
  Request *r = current_;
  // A failure already recorded is kept. With content-length 100 and 40 bytes read, the request is
  // marked "incomplete body: 40 bytes, content-length 100".
  if (parser_->finish() != 0 && r->reply && r->content_length >= 0 && r->error.empty()) {
    owner_->fail(*r, kExitPartial,
                 "incomplete body: " + std::to_string(r->raw_bytes) + " bytes, content-length " +
                     std::to_string(r->content_length) + " (the server closed the connection)");
  }
}

// current_ stays set, so no other request is sent here; with parser_ gone, on_input drops whatever
// still arrives.
void Http1Responses::broken(const std::string &why) {
  if (current_ != nullptr) owner_->fail(*current_, kExitWeirdReply, why);
  parser_.reset();
  owner_->close_broken(why);
}

int Http1Responses::on_head(progs::Http1Message &m) {
  Request *r = current_;
  if (r == nullptr) return progs::Http1Parser::kFail;
  if (m.status < 200) return 0;  // an interim answer (100 Continue): the real one follows
  std::string status = std::to_string(m.status);
  if (!m.reason.empty()) status += " " + m.reason;
  std::vector<std::string> texts = {":status", status, ":version",
                                    "HTTP/" + std::to_string(m.version_major) + "." +
                                        std::to_string(m.version_minor)};
  for (const auto &[name, value] : m.headers) {
    texts.push_back(name);
    texts.push_back(value);
  }
  std::vector<char *> nv;
  // Pointers are taken only once texts is complete, as a growing vector would move its strings.
  for (std::string &t : texts) nv.push_back(t.data());
  nv.push_back(nullptr);
  replies_.on_reply(*r, nv.data());
  if (!m.keep_alive) close_ = true;
  // A HEAD answer may state a content-length, but no body follows it.
  return r->method == "HEAD" ? progs::Http1Parser::kSkipBody : 0;
}

int Http1Responses::on_body(std::span<const uint8_t> data) {
  Request *r = current_;
  if (r == nullptr) return progs::Http1Parser::kFail;
  replies_.on_body(*r, 0, data);
  return 0;
}

int Http1Responses::on_message_complete(progs::Http1Message &m) {
  Request *r = current_;
  if (r == nullptr) return progs::Http1Parser::kFail;
  if (m.status < 200 && m.status != 0) return 0;
  // Cleared before on_end, which may send the next request and await it; clearing afterwards would
  // lose that one.
  current_ = nullptr;
  r->closed = true;
  owner_->on_end(*r, QUILEX_OK);
  if (close_) owner_->close_after_answer();
  return 0;
}

}  // namespace get
