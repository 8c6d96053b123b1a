// SPDX-License-Identifier: MIT
#include "get_reply.h"

#include "get_decode.h"
#include "get_output.h"
#include "get_retry.h"
#include "get_url.h"
#include "get_writeout.h"
#include "progs_util.h"

#include <quilex/quilex.h>

#include <openssl/evp.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace get {

// A reply's head (SPDY's SYN_REPLY, or HTTP/1.1's status line and fields
// put the same way): what the request does with its body follows from it.
void Replies::on_reply(Request &rr, char **nv) {
  Request *r = &rr;
  r->reply = true;
  r->t_first_byte = progs::now_seconds();
  std::string_view status = progs::nv_find(nv, ":status").value_or("");
  r->status_line = std::string(status);
  r->status = atoi(r->status_line.c_str());
  r->version = std::string(progs::nv_find(nv, ":version").value_or(""));
  add_headers(*r, nv);
  take_cookies(*r, nv);
  // A length the body is measured by must be exactly one decimal number:
  // "-5", "+5", " 5", "5x" or two values are not guesses to make, since a
  // wrong one cuts a body short or runs past it unnoticed.
  std::string lengths;
  size_t nlengths = 0;
  for (size_t i = 0; nv != nullptr && nv[i] != nullptr && nv[i + 1] != nullptr; i += 2) {
    if (strcmp(nv[i], "content-length") != 0) continue;
    if (nlengths++ > 0) lengths += ", ";
    lengths += nv[i + 1];
  }
  if (nlengths > 0 && (nlengths > 1 || !parse_content_length(lengths, &r->content_length))) {
    link_->fail(*r, kExitWeirdReply,
                "quilex-get reset the stream (PROTOCOL_ERROR): the server sent content-length \"" +
                    lengths + "\", not one plain non-negative decimal",
                QUILEX_PROTOCOL_ERROR);
    return;
  }
  // The stream's credit stops at the body's end.
  if (r->content_length >= 0 && link_->windows() != nullptr) {
    link_->windows()->expect(r->stream_id, static_cast<uint64_t>(r->content_length));
  }
  if (r->status < 100 || r->status > 999) {
    link_->fail(*r, kExitWeirdReply,
                "quilex-get reset the stream (PROTOCOL_ERROR): the server's reply has no valid "
                ":status (\"" + r->status_line + "\")",
                QUILEX_PROTOCOL_ERROR);
    return;
  }
  // -L: a redirect with a location is followed once its stream is done.
  auto location = progs::nv_find(nv, "location");
  if (opts_.follow && location && !location->empty() && is_redirect_status(r->status)) {
    if (opts_.max_redirs >= 0 && r->redirects >= opts_.max_redirs) {
      // As curl, the body is read (not written) and the request fails then.
      r->discard = true;
      r->late_code = kExitTooManyRedirects;
      r->late_error = "Maximum (" + std::to_string(opts_.max_redirs) + ") redirects followed";
      return;
    }
    std::string target, err;
    Url next;
    if (!resolve_url(r->effective.empty() ? r->url : r->effective, std::string(*location),
                     &target, &err) ||
        !parse_url(target, &next, &err)) {
      fail(*r, kExitWeirdReply, "cannot follow the redirect: " + err);
      return;
    }
    r->redirect_to = target;
    r->redirect_status = r->status;
    fail(*r, kExitOk, "redirected to " + target);
    return;
  }
  if (r->retries < opts_.retry && is_transient_status(r->status)) {
    r->retry_wanted = true;
    fail(*r, kExitHttpError, "HTTP error " + r->status_line);
    return;
  }
  // -f: an error status fails at once, and its body is not written.
  if (opts_.fail == Options::kFail && r->status >= 400) {
    fail(*r, kExitHttpError, "The requested URL returned error: " + std::to_string(r->status));
    return;
  }
  if (r->resume_offset > 0) {
    if (r->status == 206) {
      r->append = true;
    } else if (r->status == 416 && opts_.resume_auto) {
      // The download is already whole: curl leaves it and succeeds.
      r->discard = true;
      r->resume_complete = true;
    } else if (r->status >= 200 && r->status < 300) {
      fail(*r, kExitRange, "HTTP server doesn't seem to support byte ranges. Cannot resume.");
      return;
    }
  }
  std::string_view ce = progs::nv_find(nv, "content-encoding").value_or("");
  if (opts_.compressed && r->method != "HEAD" && decodable(ce) && !r->decoder.start()) {
    fail(*r, kExitFailed, "cannot create a gzip decoder");
    return;
  }
  // The digest costs more than the rest of the transfer; only --report
  // shows it.
  if (digest_) {
    r->sha = EVP_MD_CTX_new();
    if (r->sha != nullptr) EVP_DigestInit_ex(r->sha, EVP_sha256(), nullptr);
  }
  std::string err;
  if (!r->discard && !open_output(*r, &err)) {
    fail(*r, kExitWrite, err);
    return;
  }
  if (opts_.include_headers || opts_.head) {
    std::string text = header_text(*r);
    write_out(*r, text.data(), text.size());
  }
  if (dump_ != nullptr) {
    std::string text = header_text(*r);
    if (fwrite(text.data(), 1, text.size(), dump_) != text.size() || fflush(dump_) != 0) {
      fail(*r, kExitWrite, opts_.dump_headers + ": " + strerror(errno));
    }
  }
}

// The set-cookie fields of a reply, for the cookie engine.
void Replies::take_cookies(Request &r, char **nv) {
  if (jar_ == nullptr) return;
  for (size_t i = 0; nv != nullptr && nv[i] != nullptr && nv[i + 1] != nullptr; i += 2) {
    if (strcmp(nv[i], "set-cookie") == 0) jar_->set(r.parsed, nv[i + 1], time(nullptr));
  }
}

void Replies::on_headers(Request &r, char **nv) {
  add_headers(r, nv);
  take_cookies(r, nv);
}

void Replies::write_out(Request &r, const char *data, size_t len) {
  if (len == 0 || r.discard) return;
  if (r.to_stdout) {
    if (r.index != stdout_head_) {
      r.held.append(data, len);
      return;
    }
    if (fwrite(data, 1, len, stdout) != len) {
      fail(r, kExitWrite, std::string("writing to standard output: ") + strerror(errno));
    }
    return;
  }
  std::string err;
  if (!write_output(r, data, len, &err)) fail(r, kExitWrite, err);
}

void Replies::emit(Request &r, const uint8_t *data, size_t len) {
  r.body_bytes += len;
  if (r.sha != nullptr) EVP_DigestUpdate(r.sha, data, len);
  if (opts_.head) return;
  write_out(r, reinterpret_cast<const char *>(data), len);
}

void Replies::on_body(Request &rr, uint8_t flags, std::span<const uint8_t> data) {
  Request *r = &rr;
  size_t len = data.size();
  if (!r->error.empty()) return;
  r->raw_bytes += len;
  size_t held_before = r->held.size();
  if (r->decoder.active()) {
    std::string bad = r->decoder.feed(
        data, [this, r](const uint8_t *out, size_t n) { emit(*r, out, n); });
    if (!bad.empty()) fail(*r, kExitBadEncoding, bad);
  } else {
    emit(*r, data.data(), len);
  }
  // A body held back for standard output is acknowledged when it is
  // written: its stream window, not memory, makes the server wait.  After
  // the stream's FIN nothing needs acknowledging.
  if ((flags & QUILEX_FLAG_FIN) == 0) {
    if (r->held.size() > held_before && !hold_in_memory_) {
      r->unacked += len;
    } else {
      link_->acknowledge(*r, len);
    }
  }
  link_->body_arrived();
}

void Replies::complete(Request &r) {
  if (r.sha != nullptr) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    EVP_DigestFinal_ex(r.sha, md, &mdlen);
    r.digest = progs::hex(md, mdlen);
  }
  // An error status still delivered its whole body, which -o keeps (as
  // curl does); anything else that failed is not a complete download.
  close_output(r, !r.failed || r.code == kExitHttpError);
  if (r.resume_complete && !r.failed && !r.resume_from_final && !r.out_path.empty()) {
    // -C - found the whole body already in FILE.part.
    rename((r.out_path + ".part").c_str(), r.out_path.c_str());
  }
  if (!opts_.write_out.empty()) print_write_out(r);
  if (r.to_stdout) advance_stdout();
}

// -w's text goes where the request's body goes on standard output: after
// it, in URL order.
void Replies::print_write_out(Request &r) {
  std::string text = get::write_out(opts_.write_out, r, progress_.start());
  if (r.to_stdout && r.index != stdout_head_) {
    r.held += text;
  } else {
    fwrite(text.data(), 1, text.size(), stdout);
  }
}

void Replies::advance_stdout() {
  while (stdout_head_ < reqs_.size()) {
    Request &h = *reqs_[stdout_head_];
    if (!h.to_stdout) {
      ++stdout_head_;
      continue;
    }
    if (!h.held.empty()) {
      fwrite(h.held.data(), 1, h.held.size(), stdout);
      h.held.clear();
      h.held.shrink_to_fit();
    }
    if (h.unacked > 0) {
      size_t n = static_cast<size_t>(h.unacked);
      h.unacked = 0;
      link_->acknowledge(h, n);
    }
    if (!h.done) break;
    ++stdout_head_;
  }
  fflush(stdout);
  link_->stdout_moved();
}

// Another try or a redirect starts the request over: the reply and output
// of this one are dropped.
void Replies::reset(Request &r) {
  if (r.out != nullptr) {
    fclose(r.out);
    r.out = nullptr;
  }
  if (!r.part_path.empty() && !r.append) unlink(r.part_path.c_str());
  r.append = false;
  r.discard = false;
  r.resume_complete = false;
  r.late_code = 0;
  r.late_error.clear();
  r.written = 0;
  r.held.clear();
  r.unacked = 0;
  r.started = false;
  r.stream_id = 0;
  r.reply = false;
  r.retry_wanted = false;
  r.error.clear();
  r.error_code = 0;
  r.status = 0;
  r.status_line.clear();
  r.resp_headers.clear();
  r.content_length = -1;
  r.raw_bytes = 0;
  r.body_bytes = 0;
  r.decoder = ContentDecoder();
  if (r.sha != nullptr) {
    EVP_MD_CTX_free(r.sha);
    r.sha = nullptr;
  }
}

}  // namespace get
