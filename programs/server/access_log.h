// SPDX-License-Identifier: MIT
// quilex-server's access log: one line per request, in one of three
// formats, written to stdout or to a file that can be reopened (SIGUSR1,
// after logrotate has renamed it) without losing or splitting a line.
#ifndef QUILEX_SERVER_ACCESS_LOG_H
#define QUILEX_SERVER_ACCESS_LOG_H

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace qserver {

enum class LogFormat {
  kQuilex,    // "TIME PEER PROTO "METHOD PATH" STATUS BYTES SECONDSs[ reset=R][NOTE]"
  kCombined,  // the combined log format of Apache httpd and nginx
  kJson,      // one JSON object per line
};

// "quilex", "combined" or "json".
std::optional<LogFormat> parse_log_format(std::string_view name);

// One finished request, as the log shows it.
struct AccessRecord {
  std::string_view peer;   // "address:port"
  std::string_view proto;  // "spdy/3.1", "http/1.1", ...
  std::string_view method, path;
  int status = 0;  // 0: no response was sent
  uint64_t bytes = 0;
  double seconds = 0;
  const char *reset = nullptr;  // why the stream was reset, or null
  std::string_view note;        // extra fields of the quilex format (" k=v ...")
  std::string_view referer, user_agent;
};

// The line for one record, '\n' included.  Bytes a client chose (path,
// referer, user agent) are escaped in the combined and JSON formats, so
// that no request can forge a line or break the format.
std::string format_access_line(LogFormat format, const AccessRecord &r, time_t now);

class AccessLog {
 public:
  AccessLog() = default;
  ~AccessLog();
  AccessLog(const AccessLog &) = delete;
  AccessLog &operator=(const AccessLog &) = delete;

  // path "" or "-": stdout.  false with *error set when the file cannot be
  // opened.
  bool open(const std::string &path, std::string *error);
  // Opens the path again (a new file once the old one was renamed) and puts
  // it in place of the old one under the same descriptor, in one step: a
  // line being written goes whole to the old file, the next whole to the
  // new one.  For stdout it does nothing.  false with *error set (the old
  // file stays in use) when the path cannot be opened.
  bool reopen(std::string *error);
  // Writes a whole line in one call, from any worker.
  void write(std::string_view line) const;

 private:
  std::string path_;
  int fd_ = 1;
};

}  // namespace qserver

#endif  // QUILEX_SERVER_ACCESS_LOG_H
