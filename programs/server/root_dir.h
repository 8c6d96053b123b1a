// SPDX-License-Identifier: MIT
// The served directory, and opening files beneath it and nowhere else.
//
// Files are opened relative to a descriptor of the root with openat2 and
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS: the kernel resolves the whole
// path, following symlinks that stay beneath the root and refusing anything
// that would leave it ("..", absolute symlinks, /proc magic links), in one
// call and without a window between a check and the open.  On kernels
// without openat2 the path is resolved with realpath, checked against the
// root, opened with O_NOFOLLOW, and the opened descriptor's own path is
// checked again through /proc/self/fd.
#ifndef QUILEX_SERVER_ROOT_DIR_H
#define QUILEX_SERVER_ROOT_DIR_H

#include <sys/stat.h>

#include <string>

namespace qserver {

class RootDir {
 public:
  RootDir() = default;
  ~RootDir();
  RootDir(const RootDir &) = delete;
  RootDir &operator=(const RootDir &) = delete;

  // Opens the root; false (with errno) when it is not a directory.
  bool open(const std::string &path);
  const std::string &real_path() const { return real_; }

  // Opens the regular file at rel, a relative path of plain segments (no
  // "." or ".." segments; empty for the root itself); a directory gives its
  // index.html.  Returns the descriptor (O_RDONLY, O_CLOEXEC), fills *st and
  // *opened (the relative path of the file opened), or -1 when there is no
  // such file beneath the root.
  int open_file(const std::string &rel, struct stat *st, std::string *opened) const;

  // Whether openat2 is in use (else the realpath fallback).
  static bool have_openat2();

 private:
  int open_beneath(const std::string &rel) const;
  int open_checked(const std::string &rel) const;
  int fd_ = -1;
  std::string real_;
};

}  // namespace qserver

#endif  // QUILEX_SERVER_ROOT_DIR_H
