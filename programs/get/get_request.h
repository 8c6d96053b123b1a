// SPDX-License-Identifier: MIT
// One request of a quilex-get run: what to send, what came back, where the
// body goes, and how the request ended.
#ifndef QUILEX_GET_REQUEST_H
#define QUILEX_GET_REQUEST_H

#include "get_decode.h"
#include "get_options.h"
#include "get_url.h"

#include <quilex/quilex.h>

#include <openssl/evp.h>

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace get {

// The request body every URL sends: a regular file read in place, or bytes
// held in memory (literal -d data, standard input).
struct Body {
  bool present = false;
  int fd = -1;
  std::string bytes;  // when fd < 0
  off_t size = 0;
  ~Body();
};

struct Request {
  size_t index = 0;
  std::string url;        // as given
  std::string effective;  // where the request went last (after redirects)
  Url parsed;             // of effective
  Url original;           // of url
  bool auth = true;       // -u's credentials may go (not to another origin)
  bool send_body = false;  // -d's body goes (not after a redirect made it a GET)
  int redirect_status = 0;
  int late_code = 0;       // a failure to report once the body is in (47)
  std::string late_error;
  int redirects = 0;
  std::string redirect_to;  // set while the stream of a redirect winds down
  int retries = 0;          // --retry tries used
  bool retry_wanted = false;  // set while the stream of a transient failure winds down
  long long resume_offset = 0;  // -C: the Range asked for starts here
  bool resume_from_final = false;  // -C -: the offset is FILE's size, not FILE.part's
  bool append = false;             // 206 to -C: the body extends the file
  bool resume_complete = false;    // 416 to -C -: the file is already whole
  std::string method;
  int32_t stream_id = 0;
  int attempts = 0;
  bool goaway_retried = false;  // already asked again after a GOAWAY refusal
  bool started = false;
  bool done = false;
  bool failed = false;
  bool reply = false;
  bool closed = false;  // the stream has closed (no window to acknowledge)
  int code = 0;         // exit status of a failure
  std::string error;    // set while running: the stream is being cancelled
  int error_code = 0;
  int status = 0;
  std::string status_line;
  std::string version;  // ":version" of the reply
  std::vector<std::pair<std::string, std::string>> resp_headers;
  long long content_length = -1;
  uint64_t raw_bytes = 0;   // DATA payload received
  uint64_t body_bytes = 0;  // after decoding
  ContentDecoder decoder;  // active for a body --compressed decodes
  EVP_MD_CTX *sha = nullptr;
  std::string digest;
  // Who reset the stream, and why.
  uint32_t rst_sent = 0;      // status of an RST_STREAM we sent
  uint32_t rst_received = 0;  // status of an RST_STREAM from the server
  std::string rst_why;        // what made us reset it
  // Output.
  bool to_stdout = false;
  bool remote_named = false;  // the name came from -O
  bool discard = false;       // an error response -O does not keep
  std::string out_path;       // the final name
  std::string part_path;      // written while downloading, renamed at the end
  FILE *out = nullptr;
  std::unique_ptr<char[]> out_buffer;  // out's stdio buffer, freed after it
  uint64_t written = 0;       // bytes written to the output file
  std::string held;           // stdout bytes waiting for earlier responses
  uint64_t unacked = 0;       // of those, not yet acknowledged to the window
  // Upload.
  off_t body_offset = 0;
  double start = 0, end = 0;
  // For -w: when its connection was connected and its TLS handshake done,
  // when its reply arrived, and how many connections it waited for.
  double t_connect = 0, t_appconnect = 0, t_first_byte = 0;
  int num_connects = 0;

  ~Request();
};

using Requests = std::vector<std::unique_ptr<Request>>;

// The requests of the command line's URLs, in order, with the connection's
// origin (the first URL's): each one's method, where its body goes, and
// what -C resumes from.  false (after saying why) when a URL cannot be
// used: it does not parse, or names another origin than the first (one
// connection carries them all).
bool make_requests(const Options &o, Requests *reqs, Url *origin);

}  // namespace get

#endif  // QUILEX_GET_REQUEST_H
