// SPDX-License-Identifier: MIT
// Fuzz target: the programs' HTTP/1.x parser, on requests (quilex-server's
// front end, quilex-kube-stream) and responses (the proxy's backend side,
// clients).
//
// The first byte picks the kind and where the rest is cut; the rest is fed
// whole, then again in pieces.  Checked: both runs give the same events and
// the same verdict (a parser that frames a message differently depending on
// how its bytes arrive is a smuggling hole); every accepted field name is a
// lower-case token and every value free of control bytes other than HTAB;
// a message is never both chunked and length-delimited; the body handed
// over is never larger than the input; a parser that failed stays failed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_target.h"
#include "progs_http1.h"

namespace {

void check(bool ok) {
  if (!ok) {
    abort();
  }
}

bool token_byte(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) return true;
  return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

class Recorder : public progs::Http1Handler {
 public:
  explicit Recorder(bool skip_body) : skip_body_(skip_body) {}
  std::string log;
  size_t body_bytes = 0;

  int on_head(progs::Http1Message &m) override {
    check(!(m.chunked && m.content_length));
    if (in_body_) log += "\n";
    in_body_ = false;
    log += "head " + m.method + " " + m.target + " " + std::to_string(m.status) + " " + m.reason;
    log += " " + std::to_string(m.version_major) + "." + std::to_string(m.version_minor);
    for (const auto &[n, v] : m.headers) {
      check(!n.empty());
      for (char c : n) check(token_byte(static_cast<unsigned char>(c)));
      for (char c : v) {
        auto u = static_cast<unsigned char>(c);
        check(u == '\t' || (u >= 0x20 && u != 0x7f));
      }
      check(v.empty() || (v.front() != ' ' && v.back() != ' '));
      log += "|" + n + "=" + v;
    }
    log += m.content_length ? " cl=" + std::to_string(*m.content_length) : std::string();
    log += m.chunked ? " chunked" : "";
    log += m.keep_alive ? " keep" : " close";
    log += m.upgrade ? " upgrade\n" : "\n";
    // Responses to HEAD are told apart by the caller; odd statuses do it
    // here so that the path is covered.
    return skip_body_ && m.status % 2 == 1 ? progs::Http1Parser::kSkipBody : 0;
  }
  int on_body(std::span<const uint8_t> data) override {
    check(!data.empty());
    body_bytes += data.size();
    // Body pieces depend on the cuts, the bytes do not: adjacent pieces
    // are one entry.
    if (!in_body_) log += "body ";
    log.append(reinterpret_cast<const char *>(data.data()), data.size());
    in_body_ = true;
    return 0;
  }
  int on_message_complete(progs::Http1Message &m) override {
    log += (in_body_ ? "\nend " : "end ") + std::to_string(m.headers.size()) + "\n";
    in_body_ = false;
    return pause ? progs::Http1Parser::kPause : 0;
  }
  bool pause = false;

 private:
  bool skip_body_;
  bool in_body_ = false;
};

struct Run {
  std::string log;
  std::string verdict;
  size_t body = 0;
};

Run run(progs::Http1Parser::Kind kind, std::string_view in, size_t step, bool pause) {
  Recorder rec(kind == progs::Http1Parser::Kind::kResponse);
  rec.pause = pause;
  progs::Http1Parser::Limits limits;
  limits.max_head_bytes = 4096;
  limits.max_headers = 16;
  progs::Http1Parser p(kind, &rec, limits);
  Run r;
  size_t at = 0;
  std::string pending;
  while (at < in.size() || !pending.empty()) {
    size_t n = std::min(step, in.size() - at);
    pending.append(in.substr(at, n));
    at += n;
    ptrdiff_t used = p.feed(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t *>(pending.data()), pending.size()));
    if (used < 0) {
      r.verdict = "error " + p.error();
      // Failed stays failed.
      check(p.feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>("x"), 1)) < 0);
      break;
    }
    check(static_cast<size_t>(used) <= pending.size());
    pending.erase(0, static_cast<size_t>(used));
    if (p.paused()) {
      p.resume();
      continue;
    }
    if (!pending.empty()) {
      // Not consumed and not paused: an upgrade handed the rest on.
      r.verdict = "upgraded " + std::to_string(pending.size() + in.size() - at);
      break;
    }
  }
  if (r.verdict.empty()) r.verdict = p.finish() == 0 ? "finished" : "cut short";
  r.log = rec.log;
  r.body = rec.body_bytes;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  auto kind = (data[0] & 1) != 0 ? progs::Http1Parser::Kind::kResponse
                                 : progs::Http1Parser::Kind::kRequest;
  size_t step = 1 + (data[0] >> 1) % 17;
  std::string_view in(reinterpret_cast<const char *>(data + 1), size - 1);
  Run whole = run(kind, in, in.size() + 1, false);
  check(whole.body <= in.size());
  Run pieces = run(kind, in, step, true);
  check(whole.log == pieces.log);
  check(whole.verdict == pieces.verdict);
  return 0;
}
