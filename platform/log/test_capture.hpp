// Test helpers: capture what is written to a file descriptor.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace karvel::log::test_support {

// Everything written to `fd` (a memfd or regular file) so far.
inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  off_t off = 0;
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, off)) > 0; off += n) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Runs `body` with `target_fd` (standard output or error) redirected to a
// memfd; returns what was written to it meanwhile.
inline std::string capture_fd(int target_fd, const std::function<void()>& body) {
  std::fflush(nullptr);
  const int mem = ::memfd_create("captured", MFD_CLOEXEC);
  const int saved = ::dup(target_fd);
  ::dup2(mem, target_fd);
  body();
  ::dup2(saved, target_fd);
  ::close(saved);
  std::string text = read_all(mem);
  ::close(mem);
  return text;
}

}  // namespace karvel::log::test_support
