#include "process/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace karvel::platform {

void reopen_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free number is taken, which is `fd` itself unless a lower
      // one was closed too and has just been filled.
      const int opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      } else if (opened == fd) {
        // Standard streams are inherited by children; keep it open across exec.
        ::fcntl(fd, F_SETFD, 0);
      }
    }
  }
}

}  // namespace karvel::platform
