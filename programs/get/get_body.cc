// SPDX-License-Identifier: MIT
#include "get_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace get {

// Gathers the parts of a request body and serves it by offset. load_body must run first: it either
// leaves a regular file open in fd or collects everything in bytes, and sets size for both.
// read_body picks the source by whether fd is open, and the destructor closes it.
Body::~Body() {
  if (fd >= 0) close(fd);
}

bool load_body(const std::vector<DataPart> &parts, Body *body) {
  // With no parts, present is left untouched; an empty file still counts as a body.
  if (parts.empty()) return true;
  body->present = true;
  // A lone regular file is not loaded into memory; read_body reads it piece by piece.
  if (parts.size() == 1 && parts[0].kind == DataPart::kFile) {
    const std::string &path = parts[0].text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      body->fd = fd;
      body->size = st.st_size;
      return true;
    }
    if (fd < 0) {
      fprintf(stderr, "quilex-get: -d @%s: %s\n", path.c_str(), strerror(errno));
      return false;
    }
    close(fd);  // a pipe or device: read it whole below
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const DataPart &d = parts[i];
    // Parts are joined with '&', so "a=1" and "b=2" become "a=1&b=2".
    if (i > 0) body->bytes.push_back('&');
    if (d.kind == DataPart::kLiteral) {
      body->bytes += d.text;
      continue;
    }
    int fd = d.kind == DataPart::kStdin ? 0 : open(d.text.c_str(), O_RDONLY | O_CLOEXEC);
    const char *name = d.kind == DataPart::kStdin ? "standard input" : d.text.c_str();
    if (fd < 0) {
      fprintf(stderr, "quilex-get: -d @%s: %s\n", name, strerror(errno));
      return false;
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        fprintf(stderr, "quilex-get: reading %s: %s\n", name, strerror(errno));
        if (fd != 0) close(fd);
        return false;
      }
      body->bytes.append(buf, static_cast<size_t>(n));
    }
    if (fd != 0) close(fd);
  }
  body->size = static_cast<off_t>(body->bytes.size());
  return true;
}

ssize_t read_body(const Body &body, off_t offset, uint8_t *buf, size_t length) {
  size_t want = static_cast<size_t>(body.size - offset);
  if (want > length) want = length;
  if (body.fd < 0) {
    memcpy(buf, body.bytes.data() + offset, want);
    return static_cast<ssize_t>(want);
  }
  ssize_t n;
  do {
    // pread leaves the file position alone, so each read depends only on offset.
    n = pread(body.fd, buf, want, offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace get
