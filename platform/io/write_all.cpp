/*
 * Both public functions share one loop that hands the unwritten rest to write(2) or send(2) until
 * nothing is left, so empty data succeeds without a system call.
 */
#include "io/write_all.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace karvel::io {

namespace {

template <class Write>
int write_whole(std::string_view data, Write write) {
  while (!data.empty()) {
    const ssize_t n = write(data);
    if (n < 0) {
      // Nothing was taken, so the same rest is offered again.
      if (errno == EINTR) continue;
      return errno;
    }
    // Stopping here avoids looping forever without progress.
    if (n == 0) return kWroteZero;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

int write_all(int fd, std::string_view data) {
  return write_whole(data, [fd](std::string_view rest) { return ::write(fd, rest.data(), rest.size()); });
}

int send_all(int fd, std::string_view data) {
  return write_whole(data, [fd](std::string_view rest) { return ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL); });
}

}  // namespace karvel::io
