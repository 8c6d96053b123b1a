// SPDX-License-Identifier: MIT
#include "get_output.h"

#include "get_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace get {

// Carries response bodies into files through stdio and turns collected header fields back into
// text. A body passes through open_output, then write_output, then close_output. These share
// r.out, which is null when no file is open, and r.part_path, which is empty when the path is
// written directly. Opening and writing report errors through *err, while close_output records
// them in the request itself.
void buffer_stdout() {
  if (isatty(1)) return;
  static char buffer[kOutputBuffer];
  setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
}

bool open_output(Request &r, std::string *err) {
  if (r.to_stdout || r.out != nullptr) return true;
  struct stat st;
  // A missing path counts as plain; any other stat failure does not, and fopen is left to report
  // the trouble.
  bool plain = stat(r.out_path.c_str(), &st) != 0 ? errno == ENOENT : S_ISREG(st.st_mode);
  r.part_path = plain ? r.out_path + ".part" : std::string();
  const std::string &path = plain ? r.part_path : r.out_path;
  if (r.append && plain && r.resume_from_final) {
    // -C - after FILE itself: it becomes FILE.part until the rest is in.
    if (rename(r.out_path.c_str(), r.part_path.c_str()) != 0 && errno != ENOENT) {
      *err = r.out_path + ": " + strerror(errno);
      return false;
    }
    r.resume_from_final = false;
  }
  r.out = fopen(path.c_str(), r.append ? "ab" : "wb");
  // Starting at the offset keeps written above 0, so close_output does not delete a resumed file
  // that got no new bytes.
  if (r.out != nullptr && r.append) r.written = static_cast<uint64_t>(r.resume_offset);
  if (r.out == nullptr) {
    *err = path + ": " + strerror(errno);
    return false;
  }
  // The buffer must outlive the open file; if it cannot be allocated, stdio's own buffer serves.
  r.out_buffer.reset(new (std::nothrow) char[kOutputBuffer]);
  if (r.out_buffer != nullptr) setvbuf(r.out, r.out_buffer.get(), _IOFBF, kOutputBuffer);
  return true;
}

bool write_output(Request &r, const char *data, size_t len, std::string *err) {
  if (r.out == nullptr) return true;
  r.written += len;
  if (fwrite(data, 1, len, r.out) == len) return true;
  *err = r.out_path + ": " + strerror(errno);
  return false;
}

void close_output(Request &r, bool complete) {
  if (r.out == nullptr) return;
  // fclose flushes the last buffered bytes, so a full disk may show only here. An earlier failure
  // keeps its own code and message.
  bool ok = fclose(r.out) == 0;
  r.out = nullptr;
  if (!ok && !r.failed) {
    r.failed = true;
    r.code = kExitWrite;
    r.error = r.out_path + ": " + strerror(errno);
    complete = false;
  }
  if (r.part_path.empty()) return;
  if (complete) {
    if (rename(r.part_path.c_str(), r.out_path.c_str()) != 0 && !r.failed) {
      r.failed = true;
      r.code = kExitWrite;
      r.error = r.out_path + ": " + strerror(errno);
    }
  } else if (r.written == 0) {
    unlink(r.part_path.c_str());
  } else {
    r.error += " (partial body kept in " + r.part_path + ")";
  }
}

void add_headers(Request &r, char **nv) {
  for (size_t i = 0; nv != nullptr && nv[i] != nullptr && nv[i + 1] != nullptr; i += 2) {
    auto it = std::find_if(r.resp_headers.begin(), r.resp_headers.end(),
                           [&](const auto &h) { return h.first == nv[i]; });
    if (it == r.resp_headers.end()) {
      r.resp_headers.emplace_back(nv[i], nv[i + 1]);
    } else {
      // Two set-cookie values "a" and "b" become "a\0b", which header_text splits into two lines
      // again.
      it->second.push_back('\0');
      it->second.append(nv[i + 1]);
    }
  }
}

std::string header_text(const Request &r) {
  std::string out = (r.version.empty() ? std::string("HTTP/1.1") : r.version) + " " +
                    r.status_line + "\r\n";
  for (const auto &[name, value] : r.resp_headers) {
    if (!name.empty() && name[0] == ':') continue;
    size_t from = 0;
    while (true) {  // one line per value
      size_t nul = value.find('\0', from);
      // For the last value nul is npos, and the oversized count makes substr take the rest.
      out += name + ": " + value.substr(from, nul - from) + "\r\n";
      if (nul == std::string::npos) break;
      from = nul + 1;
    }
  }
  out += "\r\n";
  return out;
}

}  // namespace get
