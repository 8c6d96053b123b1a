// SPDX-License-Identifier: MIT
// quilex-get's command line: the options, their parsing and --help.
#ifndef QUILEX_GET_OPTIONS_H
#define QUILEX_GET_OPTIONS_H

#include "progs_tls.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace get {

// Exit statuses, curl's where curl has one.
enum Exit : int {
  kExitOk = 0,
  kExitFailed = 1,  // any other failure
  kExitUsage = 2,
  kExitResolve = 6,
  kExitConnect = 7,
  kExitWeirdReply = 8,  // the server broke HTTP (a bad content-length, say)
  kExitPartial = 18,
  kExitHttpError = 22,  // with -f or --fail-with-body
  kExitWrite = 23,
  kExitRead = 26,
  kExitTimeout = 28,
  kExitRange = 33,  // -C: the server does not do ranges
  kExitTls = 35,
  kExitTooManyRedirects = 47,
  kExitRecv = 56,
  kExitCertificate = 60,
  kExitBadEncoding = 61,  // the compressed body is corrupt, cut short or followed by bytes
  kExitInterrupted = 130,
};

// One URL of the command line and the -o that names its output.
struct Target {
  std::string url;
  std::string output;  // empty: -O's name, or standard output; "-": stdout
};

// One -d: literal data, a file (@FILE) or standard input (-, @-).
struct DataPart {
  enum Kind { kLiteral, kFile, kStdin } kind = kLiteral;
  std::string text;  // the data, or the file name
};

struct Options {
  std::vector<Target> targets;
  bool remote_name = false;  // -O
  std::string output_dir;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<DataPart> data;
  bool include_headers = false;  // -i
  bool head = false;             // -I
  std::string dump_headers;      // -D
  bool compressed = false;
  bool verbose = false;
  bool silent = false;
  int progress = -1;  // -1: when stderr is a terminal
  bool tls = true;
  bool proto_given = false;
  progs::ProtoSet protos = progs::all_protos();
  progs::Negotiation negotiation = progs::Negotiation::kBoth;
  bool verify = true;
  std::string ca_file;
  int timeout = 60;
  // curl's options of the same names.
  enum Fail { kNoFail, kFail, kFailWithBody } fail = kNoFail;  // -f, --fail-with-body
  bool show_error = false;     // -S
  bool user_agent_given = false;
  std::string user_agent;      // -A ("" with -A '': none)
  std::string referer;         // -e
  std::string user;            // -u user:password
  bool follow = false;         // -L
  long max_redirs = 50;        // --max-redirs (-1: no limit)
  std::string cookies_in;      // -b: a file, or "name=value; ..." when it holds '='
  std::string cookie_jar;      // -c
  bool resume_auto = false;    // -C -
  long long resume_from = -1;  // -C OFFSET
  int retry = 0;               // --retry
  double retry_delay = 0;      // --retry-delay (0: 1 s, doubling)
  double connect_timeout = 0;  // --connect-timeout (0: --timeout's)
  double max_time = 0;         // -m (0: none)
  std::string write_out;       // -w
  bool http1 = false;          // --http1.1
  size_t max_concurrent = 100;
  int retries = 3;
  std::string report;
  uint32_t window = 0;  // 0: start modest and grow as needed
  size_t limit_rate = 0;
};

// Parses the command line into *o.  -1 to go on, else the exit status
// (0 after --help or --version).
int parse_options(int argc, char **argv, Options *o);

}  // namespace get

#endif  // QUILEX_GET_OPTIONS_H
