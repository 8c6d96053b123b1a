// SPDX-License-Identifier: MIT
#include "access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qserver {

namespace {

constexpr const char *kHex = "0123456789abcdef";

// The combined format's quoted fields: '"', '\\', control bytes and bytes
// past ASCII as \xHH, as nginx writes them.
void append_quoted(std::string &out, std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
size_t utf8_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// A JSON string: UTF-8 kept, control bytes escaped, and any byte that is
// not part of well-formed UTF-8 written as U+FFFD so the line stays valid.
void append_json_string(std::string &out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t n = utf8_length(s, i)) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
  out += '"';
}

// The peer without its port, as the combined format's first field.
std::string_view host_of(std::string_view peer) {
  size_t colon = peer.rfind(':');
  return colon == std::string_view::npos ? peer : peer.substr(0, colon);
}

}  // namespace

std::optional<LogFormat> parse_log_format(std::string_view name) {
  if (name == "quilex") return LogFormat::kQuilex;
  if (name == "combined") return LogFormat::kCombined;
  if (name == "json") return LogFormat::kJson;
  return std::nullopt;
}

std::string format_access_line(LogFormat format, const AccessRecord &r, time_t now) {
  struct tm tm;
  gmtime_r(&now, &tm);
  char when[40];
  std::string line;
  line.reserve(160 + r.path.size() + r.referer.size() + r.user_agent.size());
  switch (format) {
    case LogFormat::kQuilex: {
      strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
      line += when;
      line += ' ';
      line += r.peer;
      line += ' ';
      line += r.proto;
      line += " \"";
      line += r.method;
      line += ' ';
      line += r.path;
      line += "\" ";
      line += r.status != 0 ? std::to_string(r.status) : std::string("-");
      char tail[64];
      snprintf(tail, sizeof tail, " %llu %.3fs", static_cast<unsigned long long>(r.bytes),
               r.seconds);
      line += tail;
      if (r.reset != nullptr) {
        line += " reset=";
        line += r.reset;
      }
      line += r.note;
      break;
    }
    case LogFormat::kCombined: {
      strftime(when, sizeof when, "[%d/%b/%Y:%H:%M:%S +0000]", &tm);
      line += host_of(r.peer);
      line += " - - ";
      line += when;
      line += " \"";
      append_quoted(line, r.method);
      line += ' ';
      append_quoted(line, r.path);
      line += ' ';
      // The request line's version, as the client sent it.
      if (r.proto == "http/1.0") {
        line += "HTTP/1.0";
      } else if (r.proto.starts_with("spdy/")) {
        line += "SPDY/";
        line += r.proto.substr(5);
      } else {
        line += "HTTP/1.1";
      }
      line += "\" ";
      line += r.status != 0 ? std::to_string(r.status) : std::string("-");
      line += ' ';
      line += r.bytes != 0 ? std::to_string(r.bytes) : std::string("-");
      line += " \"";
      if (r.referer.empty()) {
        line += '-';
      } else {
        append_quoted(line, r.referer);
      }
      line += "\" \"";
      if (r.user_agent.empty()) {
        line += '-';
      } else {
        append_quoted(line, r.user_agent);
      }
      line += '"';
      break;
    }
    case LogFormat::kJson: {
      strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
      line += "{\"time\":\"";
      line += when;
      line += "\",\"peer\":";
      append_json_string(line, r.peer);
      line += ",\"proto\":";
      append_json_string(line, r.proto);
      line += ",\"method\":";
      append_json_string(line, r.method);
      line += ",\"path\":";
      append_json_string(line, r.path);
      line += ",\"status\":";
      line += r.status != 0 ? std::to_string(r.status) : std::string("null");
      char tail[64];
      snprintf(tail, sizeof tail, ",\"bytes\":%llu,\"seconds\":%.6f",
               static_cast<unsigned long long>(r.bytes), r.seconds);
      line += tail;
      if (r.reset != nullptr) {
        line += ",\"reset\":";
        append_json_string(line, r.reset);
      }
      if (!r.referer.empty()) {
        line += ",\"referer\":";
        append_json_string(line, r.referer);
      }
      if (!r.user_agent.empty()) {
        line += ",\"user_agent\":";
        append_json_string(line, r.user_agent);
      }
      if (!r.note.empty()) {
        // The quilex format's extra " key=value" fields, as one string.
        std::string_view n = r.note;
        while (!n.empty() && n.front() == ' ') n.remove_prefix(1);
        line += ",\"note\":";
        append_json_string(line, n);
      }
      line += '}';
      break;
    }
  }
  line += '\n';
  return line;
}

AccessLog::~AccessLog() {
  if (fd_ > 2) close(fd_);
}

bool AccessLog::open(const std::string &path, std::string *error) {
  if (path.empty() || path == "-") return true;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = strerror(errno);
    return false;
  }
  if (fd_ > 2) close(fd_);
  fd_ = fd;
  path_ = path;
  return true;
}

bool AccessLog::reopen(std::string *error) {
  if (path_.empty()) return true;
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = strerror(errno);
    return false;
  }
  // dup3 swaps the file behind fd_ atomically: no worker ever writes to a
  // closed or reused descriptor.
  int r = dup3(fd, fd_, O_CLOEXEC);
  int saved = errno;
  close(fd);
  if (r < 0) {
    *error = strerror(saved);
    return false;
  }
  return true;
}

void AccessLog::write(std::string_view line) const {
  // O_APPEND puts each write at the end of the file as one piece, so lines
  // from several workers never interleave.
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log that cannot be written must not stop the server
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace qserver
