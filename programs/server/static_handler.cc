// SPDX-License-Identifier: MIT
#include "static_handler.h"

#include "local_response.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace qserver {

// GET and HEAD of one file.
class FileExchange : public Exchange {
 public:
  FileExchange(StaticHandler *h, Responder &r, std::string rel, bool gzip, bool head)
      : h_(h), r_(r), rel_(std::move(rel)), gzip_(gzip), head_(head) {}
  ~FileExchange() override { release(); }

  void begin() { open_and_respond(false); }

  // Opens the file and answers.  A file that fits in one block (or a HEAD)
  // is read at once and its descriptor closed: it needs no slot.  A larger
  // one keeps its descriptor and block while it is sent, which takes a
  // slot; without one free, nothing is kept and the exchange waits.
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
    size_ = static_cast<uint64_t>(st.st_size);
    bool with_body = !head_ && size_ > 0;
    bool large = with_body && size_ > StaticHandler::kBlock;
    if (large && !has_slot_) {
      if (!h_->take_slot(this)) {
        close(fd_);
        fd_ = -1;
        return;  // started again when a slot is free
      }
      has_slot_ = true;
    }
    progs::HeaderList hl;
    hl.add("content-type", progs::content_type_for(opened));
    hl.add("content-length", std::to_string(size_));
    hl.add("last-modified", progs::http_date(st.st_mtime));
    if (gzipped) hl.add("content-encoding", "gzip");
    if (gzip_) hl.add("vary", "accept-encoding");
    if (with_body) {
      size_t cap = static_cast<size_t>(std::min<uint64_t>(size_, StaticHandler::kBlock));
      block_.reset(new (std::nothrow) uint8_t[cap]);
      if (block_ == nullptr) {
        release();
        fail(500);
        return;
      }
      block_cap_ = cap;
      if (!large && fill() <= 0) {
        release();
        fail(500);
        return;
      }
    }
    if (!large) release_descriptor_and_slot();
    r_.respond(200, hl, with_body);
  }

  void on_body(std::span<const uint8_t> data) override { r_.consume(data.size()); }
  void on_body_end() override {}

  ssize_t read_body(std::span<uint8_t> buf, bool *eof) override {
    if (text_.active()) return text_.read(buf, eof);
    if (block_off_ == block_len_) {
      ssize_t got = fd_ >= 0 ? fill() : 0;
      if (got < 0) return kFail;
      if (got == 0) {
        // The file shrank while being sent: the body ends early and the
        // client sees it short against content-length.
        *eof = true;
        release();
        return 0;
      }
    }
    size_t n = std::min(buf.size(), block_len_ - block_off_);
    memcpy(buf.data(), block_.get() + block_off_, n);
    block_off_ += n;
    sent_ += n;
    if (sent_ >= size_) {
      *eof = true;
      release();
    }
    return static_cast<ssize_t>(n);
  }

  void on_close(CloseReason) override { release(); }

 private:
  // Reads the next block: one system call for many DATA frames.
  ssize_t fill() {
    size_t want = static_cast<size_t>(std::min<uint64_t>(block_cap_, size_ - read_));
    ssize_t n;
    do {
      n = pread(fd_, block_.get(), want, static_cast<off_t>(read_));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    block_off_ = 0;
    block_len_ = static_cast<size_t>(n);
    read_ += static_cast<uint64_t>(n);
    if (read_ >= size_) {
      close(fd_);
      fd_ = -1;
    }
    return n;
  }

  void fail(int status) { text_.respond(r_, status, head_); }

  void release_descriptor_and_slot() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
    if (has_slot_) {
      has_slot_ = false;
      h_->give_slot();
    }
  }

  // Gives back the descriptor, the block and the slot (or the place in the
  // waiting line).
  void release() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
    if (block_off_ == block_len_) block_.reset();
    if (has_slot_) {
      has_slot_ = false;
      h_->give_slot();
    } else {
      h_->forget(this);
    }
  }

  StaticHandler *h_;
  Responder &r_;
  std::string rel_;
  bool gzip_, head_;
  bool has_slot_ = false;
  int fd_ = -1;
  uint64_t size_ = 0, read_ = 0, sent_ = 0;
  std::unique_ptr<uint8_t[]> block_;
  size_t block_cap_ = 0, block_off_ = 0, block_len_ = 0;
  LocalBody text_;  // the answer when the file cannot be served
};

namespace {

// POST: the body goes back as it arrives.  Bytes are consumed (so the
// client may send more) only once they have been copied out again, so what
// is held is bounded by the flow-control window, not by the body's size;
// the SHA-256 follows the body as a trailer.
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
    r_.respond(200, h, true, true);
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
    auto ex = std::make_unique<FileExchange>(this, r, std::move(*rel), gzip, head);
    ex->begin();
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
