// SPDX-License-Identifier: MIT
#include "static_handler.h"

#include "local_response.h"
#include "progs_http_semantics.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace qserver {

namespace {

// The request fields that make a GET or HEAD conditional, kept for as long
// as the exchange may wait for a slot.  Repeated fields are joined into one
// list, as a recipient may.
struct RequestConditions {
  std::optional<std::string> if_match, if_none_match, if_modified_since, if_unmodified_since,
      if_range, range;

  explicit RequestConditions(const Request &req) {
    auto get = [&req](std::string_view name) {
      std::optional<std::string> out;
      for (const auto &[n, v] : req.headers) {
        if (n != name) continue;
        if (out) {
          *out += ", ";
          *out += v;
        } else {
          out = v;
        }
      }
      return out;
    };
    if_match = get("if-match");
    if_none_match = get("if-none-match");
    if_modified_since = get("if-modified-since");
    if_unmodified_since = get("if-unmodified-since");
    if_range = get("if-range");
    range = get("range");
  }
  progs::Conditions view() const {
    auto v = [](const std::optional<std::string> &s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    return progs::Conditions{v(if_match), v(if_none_match), v(if_modified_since),
                             v(if_unmodified_since), v(if_range), v(range)};
  }
};

}  // namespace

// GET and HEAD of one file (or of ranges of it).
//
// The body is a list of segments, each some text (a multipart part head)
// followed by a run of the file's bytes.  A body that fits in one read
// block is read when the file is opened, and the descriptor closed at once;
// a larger one keeps its descriptor and block while it is sent.
class FileExchange : public Exchange {
 public:
  FileExchange(StaticHandler *h, Responder &r, const Request &req, std::string rel, bool gzip,
               bool head)
      : h_(h),
        r_(r),
        conditions_(req),
        target_(req.path),
        rel_(std::move(rel)),
        gzip_(gzip),
        head_(head),
        file_bodies_(req.file_bodies) {}
  ~FileExchange() override { release(); }

  void begin() { open_and_respond(false); }

  // Opens the file, decides the answer from the request's conditions, and
  // answers.  A large body needs a slot; without one free, nothing is kept
  // and the exchange waits.
  void open_and_respond(bool slot_given) {
    has_slot_ = slot_given;
    const RootDir &root = *h_->config().root;
    struct stat st;
    std::string opened;
    fd_ = root.open_file(rel_, &st, &opened);
    if (fd_ < 0) {
      release();
      fail(404);
      return;
    }
    if (opened != rel_ && !progs::path_ends_with_slash(target_)) {
      // A directory named without its slash: its index's relative links
      // would resolve against the parent, so the client is sent to the
      // name with the slash (the query kept).
      release();
      progs::HeaderList extra;
      extra.add("location", progs::with_trailing_slash(target_));
      local_.respond(r_, 301, head_, extra);
      return;
    }
    bool gzipped = false;
    if (gzip_) {
      struct stat gst;
      std::string gopened;
      int gfd = root.open_file(opened + ".gz", &gst, &gopened);
      if (gfd >= 0) {
        close(fd_);
        fd_ = gfd;
        st = gst;
        gzipped = true;
      }
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    progs::Validators v = progs::file_validators(st);
    progs::Outcome outcome = progs::evaluate_conditions(conditions_.view(), v, size);

    progs::HeaderList hl;
    hl.add("etag", v.etag);
    hl.add("last-modified", progs::http_date(v.last_modified));
    if (gzip_) hl.add("vary", "accept-encoding");
    if (outcome.status == 304) {
      release();
      r_.respond(304, hl, false);
      return;
    }
    if (outcome.status == 412) {
      release();
      fail(412);
      return;
    }
    if (outcome.status == 416) {
      release();
      progs::HeaderList extra;
      extra.add("content-range", progs::unsatisfied_range(size));
      extra.add("accept-ranges", "bytes");
      local_.respond(r_, 416, head_, extra);
      return;
    }
    const char *type = progs::content_type_for(opened);
    if (gzipped) hl.add("content-encoding", "gzip");
    hl.add("accept-ranges", "bytes");
    uint64_t length = size;
    if (outcome.status == 206 && outcome.ranges.size() == 1) {
      const progs::ByteRange &br = outcome.ranges[0];
      hl.add("content-type", type);
      hl.add("content-range", progs::content_range(br, size));
      segments_.push_back(Segment{std::string(), br.first, br.size()});
      length = br.size();
    } else if (outcome.status == 206) {
      progs::Multipart mp =
          progs::multipart_byteranges(outcome.ranges, size, type, progs::make_boundary());
      hl.add("content-type", mp.content_type);
      for (size_t i = 0; i < outcome.ranges.size(); ++i) {
        segments_.push_back(Segment{std::move(mp.part_heads[i]), outcome.ranges[i].first,
                                    outcome.ranges[i].size()});
      }
      segments_.push_back(Segment{std::move(mp.tail), 0, 0});
      length = mp.content_length;
    } else {
      hl.add("content-type", type);
      segments_.push_back(Segment{std::string(), 0, size});
    }
    hl.add("content-length", std::to_string(length));

    bool with_body = !head_ && length > 0;
    // A large body that is one run of the file goes to a front end that
    // sends from files as the descriptor itself, taken at once: it is
    // neither read here nor held for long.  (A body that fits in one block
    // is cheaper read at once: one pread and the head and body in one write,
    // against the segment's setup and a write and a sendfile.)
    bool hand_over = with_body && file_bodies_ && segments_.size() == 1 &&
                     length > StaticHandler::kBlock;
    bool large = with_body && !hand_over && length > StaticHandler::kBlock;
    if (large && !has_slot_) {
      if (!h_->take_slot(this)) {
        close(fd_);
        fd_ = -1;
        segments_.clear();
        return;  // started again when a slot is free
      }
      has_slot_ = true;
    }
    if (with_body) {
      block_cap_ = static_cast<size_t>(std::min<uint64_t>(length, StaticHandler::kBlock));
      if (!large && !hand_over) {
        block_.reset(new (std::nothrow) uint8_t[block_cap_]);
        if (block_ == nullptr) {
          release();
          fail(500);
          return;
        }
        // The whole body now, in one buffer: no descriptor is kept.
        if (!read_all()) {
          release();
          fail(500);
          return;
        }
        in_memory_ = true;
      }
    }
    if (!large && !hand_over) release();
    r_.respond(outcome.status, hl, with_body);
  }

  void on_body(std::span<const uint8_t> data) override { r_.consume(data.size()); }
  // A GET or HEAD with a body is answered once the body has ended: a body
  // whose framing turns out broken is then refused before any answer.
  void on_body_end() override {
    if (!wait_for_body_) return;
    wait_for_body_ = false;
    begin();
  }
  void wait_for_body() { wait_for_body_ = true; }

  ssize_t read_body(std::span<uint8_t> buf, bool *eof) override {
    if (local_.active()) return local_.read(buf, eof);
    size_t filled = 0;
    if (in_memory_) {
      filled = std::min(buf.size(), block_len_ - block_off_);
      memcpy(buf.data(), block_.get() + block_off_, filled);
      block_off_ += filled;
      *eof = block_off_ == block_len_;
    } else {
      while (filled < buf.size() && seg_ < segments_.size()) {
        Segment &s = segments_[seg_];
        if (text_off_ < s.text.size()) {
          size_t n = std::min(buf.size() - filled, s.text.size() - text_off_);
          memcpy(buf.data() + filled, s.text.data() + text_off_, n);
          text_off_ += n;
          filled += n;
          continue;
        }
        if (file_done_ == s.len) {
          ++seg_;
          text_off_ = 0;
          file_done_ = 0;
          continue;
        }
        if (block_off_ == block_len_) {
          if (block_ == nullptr) {
            block_.reset(new (std::nothrow) uint8_t[block_cap_]);
            if (block_ == nullptr) return kFail;
          }
          ssize_t got = fd_ >= 0 ? fill(s.off + file_done_, s.len - file_done_) : 0;
          if (got < 0) return kFail;
          // The file shrank while being sent: the body cannot be what
          // its content-length said, so it fails (SPDY resets the stream,
          // HTTP/1.1 closes the connection) rather than end early, which
          // on a kept-alive HTTP/1.1 connection would turn the next
          // response into the rest of this body.
          if (got == 0) return kFail;
        }
        size_t n = std::min({buf.size() - filled, block_len_ - block_off_,
                             static_cast<size_t>(std::min<uint64_t>(s.len - file_done_, SIZE_MAX))});
        memcpy(buf.data() + filled, block_.get() + block_off_, n);
        block_off_ += n;
        file_done_ += n;
        filled += n;
      }
      // The last segment's end is the body's end.
      if (seg_ + 1 == segments_.size() && text_off_ == segments_[seg_].text.size() &&
          file_done_ == segments_[seg_].len) {
        seg_ = segments_.size();
      }
      *eof = seg_ == segments_.size();
    }
    if (*eof) {
      release();
      block_.reset();
    }
    return static_cast<ssize_t>(filled);
  }

  bool file_run(int *fd, uint64_t *offset, uint64_t *length) override {
    if (local_.active() || in_memory_ || fd_ < 0 || segments_.size() != 1 || seg_ != 0 ||
        !segments_[0].text.empty() || block_off_ != block_len_ || file_done_ >= segments_[0].len) {
      return false;
    }
    *fd = fd_;
    *offset = segments_[0].off + file_done_;
    *length = segments_[0].len - file_done_;
    seg_ = segments_.size();
    return true;
  }

  int take_file_body(uint64_t *offset, uint64_t *length) override {
    int fd = -1;
    if (!file_run(&fd, offset, length)) return -1;
    fd_ = -1;  // the caller's now
    release();
    return fd;
  }

  void on_close(CloseReason) override { release(); }

 private:
  struct Segment {
    std::string text;   // sent first
    uint64_t off, len;  // then these bytes of the file
  };

  // Reads the next block of a run of the file at off, at most want bytes:
  // one system call for many DATA frames.
  ssize_t fill(uint64_t off, uint64_t want_total) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(block_cap_, want_total));
    ssize_t n;
    do {
      n = pread(fd_, block_.get(), want, static_cast<off_t>(off));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    block_off_ = 0;
    block_len_ = static_cast<size_t>(n);
    return n;
  }

  // The whole body into the block (it fits): part heads and file runs.
  bool read_all() {
    size_t at = 0;
    for (const Segment &s : segments_) {
      memcpy(block_.get() + at, s.text.data(), s.text.size());
      at += s.text.size();
      uint64_t done = 0;
      while (done < s.len) {
        ssize_t n;
        do {
          n = pread(fd_, block_.get() + at, static_cast<size_t>(s.len - done),
                    static_cast<off_t>(s.off + done));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;  // gone or shrunk since fstat
        at += static_cast<size_t>(n);
        done += static_cast<uint64_t>(n);
      }
    }
    block_off_ = 0;
    block_len_ = at;
    segments_.clear();
    return true;
  }

  void fail(int status) { local_.respond(r_, status, head_); }

  // Gives back the descriptor and the slot (or the place in the waiting
  // line).
  void release() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
    if (has_slot_) {
      has_slot_ = false;
      h_->give_slot();
    } else {
      h_->forget(this);
    }
  }

  StaticHandler *h_;
  Responder &r_;
  RequestConditions conditions_;
  std::string target_;
  std::string rel_;
  bool gzip_, head_;
  bool file_bodies_;
  bool has_slot_ = false;
  bool in_memory_ = false;
  bool wait_for_body_ = false;
  int fd_ = -1;

  std::vector<Segment> segments_;
  size_t seg_ = 0, text_off_ = 0;
  uint64_t file_done_ = 0;
  std::unique_ptr<uint8_t[]> block_;
  size_t block_cap_ = 0, block_off_ = 0, block_len_ = 0;
  LocalBody local_;  // the answer when the file is not sent
};

namespace {

// POST: the body goes back as it arrives.  Bytes are consumed (so the
// client may send more) only once they have been copied out again, so what
// is held is bounded by the flow-control window, not by the body's size.
// A request carrying x-quilex-want-digest gets the body's SHA-256 after it
// as a trailer; without it the response is the body alone, since some
// clients stall on fields that follow a body (the Go SPDY stream library
// stops reading a stream until its application takes a HEADERS frame).
class EchoExchange : public Exchange {
 public:
  EchoExchange(const StaticConfig &cfg, Responder &r, const Request &req)
      : cfg_(cfg), r_(r), md_(EVP_MD_CTX_new()) {
    progs::HeaderList h;
    std::string_view ct = req.header("content-type");
    h.add("content-type", ct.empty() ? std::string("application/octet-stream") : std::string(ct));
    if (md_ == nullptr || EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) != 1) {
      r_.abort();
      return;
    }
    r_.respond(200, h, true, !req.header("x-quilex-want-digest").empty());
  }
  ~EchoExchange() override {
    drop_held();
    EVP_MD_CTX_free(md_);
  }

  void on_body(std::span<const uint8_t> data) override {
    if (failed_) {
      r_.consume(data.size());
      return;
    }
    total_ += data.size();
    int64_t now = cfg_.buffered->fetch_add(static_cast<int64_t>(data.size())) +
                  static_cast<int64_t>(data.size());
    held_ += data.size();
    if (total_ > cfg_.max_body || now > cfg_.max_buffered) {
      // Too big for the echo, or the server holds too much already: the
      // response cannot be taken back, so the exchange is cut off.
      failed_ = true;
      r_.consume(data.size());
      drop_held();
      r_.abort();
      return;
    }
    EVP_DigestUpdate(md_, data.data(), data.size());
    if (off_ > 0 && off_ * 2 >= buf_.size()) {
      buf_.erase(0, off_);
      off_ = 0;
    }
    buf_.append(reinterpret_cast<const char *>(data.data()), data.size());
    wake();
  }

  void on_body_end() override {
    ended_ = true;
    wake();
  }

  ssize_t read_body(std::span<uint8_t> buf, bool *eof) override {
    if (failed_) return kFail;
    size_t n = std::min(buf.size(), buf_.size() - off_);
    if (n == 0 && !ended_) {
      waiting_ = true;
      return kWait;
    }
    memcpy(buf.data(), buf_.data() + off_, n);
    off_ += n;
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    held_ -= n;
    cfg_.buffered->fetch_sub(static_cast<int64_t>(n));
    r_.consume(n);
    *eof = ended_ && off_ == buf_.size();
    return static_cast<ssize_t>(n);
  }

  bool trailers(progs::HeaderList &out) override {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_, md, &len);
    out.add("x-quilex-body-sha256", progs::hex(md, len));
    return true;
  }

  void on_close(CloseReason) override { drop_held(); }

 private:
  void wake() {
    if (!waiting_) return;
    waiting_ = false;
    r_.resume();
  }
  void drop_held() {
    if (held_ > 0) cfg_.buffered->fetch_sub(static_cast<int64_t>(held_));
    held_ = 0;
    buf_.clear();
    buf_.shrink_to_fit();
    off_ = 0;
  }

  const StaticConfig &cfg_;
  Responder &r_;
  EVP_MD_CTX *md_;
  std::string buf_;
  size_t off_ = 0;
  uint64_t total_ = 0, held_ = 0;
  bool ended_ = false, waiting_ = false, failed_ = false;
};

}  // namespace

StaticHandler::StaticHandler(event_base *base, StaticConfig config)
    : config_(config), wake_(event_new(base, -1, 0, wake_cb, this)) {}

StaticHandler::~StaticHandler() {
  if (wake_ != nullptr) event_free(wake_);
}

std::unique_ptr<Exchange> StaticHandler::start(const Request &req, Responder &r) {
  bool head = req.method == "HEAD";
  if (req.malformed) return local_exchange(r, 400, head);
  if (req.method == "GET" || head) {
    std::optional<std::string> rel = progs::request_path_to_relative(req.path);
    if (!rel) return local_exchange(r, 404, head);
    bool gzip = req.header("accept-encoding").find("gzip") != std::string_view::npos;
    auto ex = std::make_unique<FileExchange>(this, r, req, std::move(*rel), gzip, head);
    if (req.has_body) {
      ex->wait_for_body();
    } else {
      ex->begin();
    }
    return ex;
  }
  if (req.method == "POST") {
    std::string_view cl = req.header("content-length");
    if (!cl.empty()) {
      char *end = nullptr;
      std::string s(cl);
      errno = 0;
      unsigned long long n = strtoull(s.c_str(), &end, 10);
      if (errno != 0 || end == s.c_str() || *end != '\0' || n > config_.max_body) {
        return local_exchange(r, 413, false);
      }
    }
    return std::make_unique<EchoExchange>(config_, r, req);
  }
  return local_exchange(r, 405, head, "GET, HEAD, POST");
}

bool StaticHandler::take_slot(FileExchange *ex) {
  if (used_ < config_.file_slots && waiting_.empty()) {
    ++used_;
    return true;
  }
  if (std::find(waiting_.begin(), waiting_.end(), ex) == waiting_.end()) waiting_.push_back(ex);
  return false;
}

void StaticHandler::give_slot() {
  --used_;
  // Waiting exchanges start from the event loop: starting one answers on its
  // own connection, which must not happen inside another connection's call.
  if (!waiting_.empty()) event_active(wake_, 0, 0);
}

void StaticHandler::forget(FileExchange *ex) {
  auto it = std::find(waiting_.begin(), waiting_.end(), ex);
  if (it != waiting_.end()) waiting_.erase(it);
}

void StaticHandler::wake_cb(evutil_socket_t, short, void *arg) {
  auto *h = static_cast<StaticHandler *>(arg);
  while (!h->waiting_.empty() && h->used_ < h->config_.file_slots) {
    FileExchange *ex = h->waiting_.front();
    h->waiting_.pop_front();
    ++h->used_;
    ex->open_and_respond(true);
  }
}

}  // namespace qserver
