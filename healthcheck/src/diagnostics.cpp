#include "diagnostics.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace karvel_healthcheck {

void print_error_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace karvel_healthcheck
