#include "process/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace karvel::platform {
namespace {

bool is_dev_null(int fd) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev && S_ISCHR(a.st_mode);
}

// In a child: close the given standard streams, reopen them and report
// through the exit status whether all three ended up usable, the closed ones
// on /dev/null, and a new descriptor above them.
int run_child(std::initializer_list<int> closed) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd : closed) ::close(fd);
    reopen_closed_standard_streams();
    for (int fd : closed) {
      if (!is_dev_null(fd)) ::_exit(10 + fd);
      if (::fcntl(fd, F_GETFD) != 0) ::_exit(20 + fd);  // inherited across exec
    }
    const int next = ::open("/dev/null", O_RDONLY);
    ::_exit(next > 2 ? 0 : 30);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ReopenClosedStandardStreams, ClosedStreamsGoToDevNull) {
  EXPECT_EQ(run_child({}), 0);
  EXPECT_EQ(run_child({2}), 0);
  EXPECT_EQ(run_child({1, 2}), 0);
  EXPECT_EQ(run_child({0, 1, 2}), 0);
  EXPECT_EQ(run_child({0, 2}), 0);
}

}  // namespace
}  // namespace karvel::platform
