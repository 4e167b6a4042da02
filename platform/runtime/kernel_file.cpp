/*
 * Reads a file to its end into one growing buffer; a failed open or read gives none, an empty file
 * an empty string.
 */
#include "runtime/kernel_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace karvel::platform::detail {

std::optional<std::string> read_kernel_file(const std::filesystem::path& path) {
  constexpr std::size_t kLimit = 1 << 20;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  std::size_t size = 0;
  for (;;) {
    text.resize(size + 4096);
    const ssize_t n = ::read(fd, text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    size += static_cast<std::size_t>(n);
    // A short read does not mean the end; a read of zero bytes does.
    if (n == 0 || size >= kLimit) break;
  }
  ::close(fd);
  text.resize(size);
  return text;
}

}  // namespace karvel::platform::detail
