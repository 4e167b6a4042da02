#include "io/write_all.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace karvel::io {
namespace {

// A writer blocked on a full pipe and interrupted by a signal over and over:
// each interruption ends a write early (short, or with EINTR when it had
// taken nothing yet), and the whole text still arrives once, in order.
TEST(WriteAll, InterruptedAndShortWritesEndWithEverythingWritten) {
  struct sigaction interrupting {};
  interrupting.sa_handler = [](int) {};
  sigemptyset(&interrupting.sa_mask);
  interrupting.sa_flags = 0;  // no SA_RESTART: the write returns early
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupting, &before), 0);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  std::string text;
  for (int i = 0; text.size() < 1024 * 1024; ++i) text += std::to_string(i) + ',';
  std::string read_back;
  std::thread reader([&] {
    char buf[1000];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) read_back.append(buf, static_cast<std::size_t>(n));
  });
  std::atomic<bool> written{false};
  const pthread_t writer = ::pthread_self();
  std::thread interrupter([&] {
    while (!written) {
      ::pthread_kill(writer, SIGUSR1);
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(write_all(fds[1], text), 0);
  written = true;
  interrupter.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  ::sigaction(SIGUSR1, &before, nullptr);
  EXPECT_EQ(read_back, text);
}

TEST(WriteAll, FailuresGiveTheirErrno) {
  EXPECT_EQ(write_all(-1, "x"), EBADF);
  EXPECT_EQ(write_all(-1, ""), 0) << "nothing to write: no write at all";
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  // SIGPIPE is not ignored in this process: send_all must not raise it.
  EXPECT_EQ(send_all(fds[0], "to a peer that has gone"), EPIPE);
  ::close(fds[0]);
}

}  // namespace
}  // namespace karvel::io
