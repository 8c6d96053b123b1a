// SPDX-License-Identifier: MIT
#include "get_request.h"

#include <sys/stat.h>

#include <cstdio>

namespace get {

// Turns the parsed options into requests, and frees what a request still owns when it goes.
// make_requests() takes two passes: the first checks each URL against the first one's origin and
// picks method and output, the second works out what -C resumes from. On false, *reqs may already
// hold earlier requests and *origin is untouched.
Request::~Request() {
  if (sha != nullptr) EVP_MD_CTX_free(sha);
  // fclose may still flush through out_buffer, which as a member is freed only after this body.
  if (out != nullptr) fclose(out);
}

bool make_requests(const Options &o, Requests *reqs, Url *origin) {
  Url first;
  for (size_t i = 0; i < o.targets.size(); ++i) {
    const Target &t = o.targets[i];
    auto r = std::make_unique<Request>();
    r->index = i;
    r->url = t.url;
    std::string err;
    if (!parse_url(r->url, &r->parsed, &err)) {
      fprintf(stderr, "quilex-get: %s: %s (try 'quilex-get --help')\n", r->url.c_str(),
              err.c_str());
      return false;
    }
    if (i == 0) {
      first = r->parsed;
    } else if (r->parsed.scheme != first.scheme || r->parsed.host != first.host ||
               r->parsed.port != first.port) {
      fprintf(stderr,
              "quilex-get: %s: every URL must name the same scheme, host and "
              "port (one connection carries them all)\n",
              r->url.c_str());
      return false;
    }
    r->method = !o.method.empty() ? o.method
                : o.head          ? "HEAD"
                : !o.data.empty() ? "POST"
                                      : "GET";
    // "-" means standard output even with -O, since the next branch needs an empty output.
    if (!t.output.empty() && t.output != "-") {
      r->out_path = t.output;
    } else if (t.output.empty() && o.remote_name) {
      std::string base = remote_name(r->parsed);
      r->out_path = o.output_dir.empty() ? base : o.output_dir + "/" + base;
      r->remote_named = true;
    } else {
      r->to_stdout = true;
    }
    reqs->push_back(std::move(r));
  }
  *origin = first;
  for (auto &r : *reqs) {
    r->original = r->parsed;
    r->send_body = !o.data.empty();
    if (o.resume_from >= 0) r->resume_offset = o.resume_from;
    if ((!o.resume_auto && o.resume_from < 0) || r->out_path.empty()) continue;
    // -C: the rest extends what the download already holds, in FILE.part
    // (ours) or FILE (curl's way); -C - starts after it.
    struct stat st;
    if (stat((r->out_path + ".part").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // A regular FILE.part wins: with 300 bytes in it and 500 in FILE, -C - starts at 300. An
      // offset given as a number stays as it is.
      if (o.resume_auto) r->resume_offset = st.st_size;
    } else if (stat(r->out_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (o.resume_auto) r->resume_offset = st.st_size;
      r->resume_from_final = true;
    }
  }
  return true;
}

}  // namespace get
