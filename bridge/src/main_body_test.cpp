/*
 * Checks process set-up, the proxy listener and the signal task against the real kernel. The
 * listener test reads the socket options back from the descriptor, and the set-up test inspects a
 * forked child that reports through its exit status. The signal test raises SIGINT on its own
 * process and follows it through the log line, the message and the closing of the channel. Its log
 * subscriber is global to the process, so it is reset before the test ends.
 */
#include "main_body.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/eventually.hpp"

#include "log/log.hpp"
#include "log/test_capture.hpp"
#include "runtime/co_assert.hpp"

namespace karvel_bridge {
namespace {

namespace platform = karvel::platform;
using namespace std::chrono_literals;
using platform::Task;

TEST(ProxyListener, IsANonBlockingCloseOnExecLoopbackListenerWithReuseAddr) {
  platform::Runtime rt(1);
  // Port 0 lets the kernel pick a free port, so the test cannot clash with one in use; the chosen
  // number is read back below.
  auto listener = bind_proxy_listener(rt.executor(), 0);
  const int fd = listener.native_handle();
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  int value = 0;
  socklen_t len = sizeof value;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, &len), 0);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len), 0);
  EXPECT_EQ(value, 1);
  const auto local = listener.local_endpoint();
  EXPECT_EQ(local.address().to_string(), "127.0.0.1");
  EXPECT_NE(local.port(), 0);

  // On Linux SO_REUSEADDR does not let two sockets listen on the same address and port, so while
  // `listener` is open the second bind() fails with EADDRINUSE, which is 98 there.
  try {
    bind_proxy_listener(rt.executor(), local.port());
    ADD_FAILURE() << "a second bind of the same port succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to bind proxy listener: Address already in use (os error 98)");
  }
}

// In a child process, so that the test's own streams stay as they are.
TEST(PrepareProcess, ReopensClosedStandardStreamsAndIgnoresSigpipe) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(0);
    ::close(2);
    prepare_process();
    struct stat null_st {};
    ::stat("/dev/null", &null_st);
    // The value 1 marks a stream that is not /dev/null and 2 a SIGPIPE that is not ignored; an
    // exit status of 3 means both.
    int failures = 0;
    for (int fd : {0, 2}) {
      struct stat st {};
      if (::fstat(fd, &st) != 0 || st.st_rdev != null_st.st_rdev) failures |= 1;
    }
    struct sigaction sa {};
    ::sigaction(SIGPIPE, nullptr, &sa);
    if (sa.sa_handler != SIG_IGN) failures |= 2;
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "a closed stream was not reopened on /dev/null";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "SIGPIPE is not ignored";
}

// The signal task turns one signal into one logged line and one message,
// then closes the channel. Streams of the test's own keep the signals caught
// while the task is still opening its streams.
TEST(ShutdownSignalTask, OneSignalGivesOneLineAndOneMessage) {
  const int log_fd = ::memfd_create("log", MFD_CLOEXEC);
  ASSERT_TRUE(karvel::log::install_global_subscriber({.max_level = karvel::log::Level::Info, .ansi = false, .fd = log_fd})
                  .ok());
  auto keep_term = platform::SignalStream::open(SIGTERM);
  auto keep_int = platform::SignalStream::open(SIGINT);
  platform::Runtime rt(2);
  rt.block_on([&]() -> Task<void> {
    auto channel = ShutdownChannel::create(kShutdownChannelCapacity);
    platform::spawn(rt.executor(), shutdown_signal_task(std::move(channel.first)));
    ShutdownReceiver receiver = std::move(channel.second);
    // Until the task listens, a signal reaches only the test's streams; keep
    // signalling until the message comes.
    platform::TaskSet set;
    // The outer optional tells whether recv() has returned at all, the inner one whether it gave a
    // message or the end of the channel.
    auto got = std::make_shared<std::optional<std::optional<std::monostate>>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The state goes in as parameters because a coroutine keeps those in its frame; captures would
    // stay in the temporary lambda object, which is gone before the task ends.
    set.spawn([](ShutdownReceiver& r, std::shared_ptr<std::optional<std::optional<std::monostate>>> out,
                 std::shared_ptr<std::atomic<bool>> finished) -> Task<void> {
      auto first = co_await r.recv();
      *out = first;
      finished->store(true);
    }(receiver, got, done));
    const auto deadline = std::chrono::steady_clock::now() + karvel::test_support::kPatience;
    while (!done->load() && std::chrono::steady_clock::now() < deadline) {
      ::raise(SIGINT);
      co_await platform::sleep_for(2ms);
    }
    co_await set.join_next();
    CO_ASSERT_TRUE(got->has_value());
    EXPECT_TRUE(got->value().has_value()) << "the channel closed without a message";
    // However many times SIGINT was raised above, the task sends once and then drops its sender,
    // so the second receive reports a closed channel.
    auto next = co_await receiver.recv();
    EXPECT_FALSE(next.has_value()) << "the channel stayed open";
  }());
  const std::string log = karvel::log::test_support::read_all(log_fd);
  karvel::log::test_hooks::reset_subscriber();
  ::close(log_fd);
  EXPECT_EQ(log, " INFO karvel_bridge: SIGINT received\n");
}

}  // namespace
}  // namespace karvel_bridge
