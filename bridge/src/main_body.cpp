#include "main_body.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "cli.hpp"
#include "env_config.hpp"
#include "error/error.hpp"
#include "init_logging.hpp"
#include "log/log.hpp"
#include "process/process.hpp"
#include "runtime/memory_release.hpp"

namespace karvel_bridge {

namespace platform = karvel::platform;
namespace asio = boost::asio;
using platform::Task;

void prepare_process() {
  platform::reopen_closed_standard_streams();
  ::signal(SIGPIPE, SIG_IGN);
}

asio::ip::tcp::acceptor bind_proxy_listener(const platform::Executor& ex, std::uint16_t port) {
  auto fail = [](int err) {
    return std::runtime_error(fmt::format("Failed to bind proxy listener: {}", platform::os_error_text(err)));
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw fail(errno);
  const int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, kProxyListenBacklog) != 0) {
    const int err = errno;
    ::close(fd);
    throw fail(err);
  }
  asio::ip::tcp::acceptor listener(ex);
  boost::system::error_code ec;
  listener.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    throw std::runtime_error(fmt::format("Failed to bind proxy listener: {}", ec.message()));
  }
  return listener;
}

namespace {

platform::SignalStream open_signal_stream(int number, const char* failure) {
  try {
    return platform::SignalStream::open(number);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("{}: {}", failure, e.what()));
  }
}

}  // namespace

Task<void> shutdown_signal_task(ShutdownSender sender) {
  using namespace asio::experimental::awaitable_operators;
  platform::SignalStream sigterm = open_signal_stream(SIGTERM, "Failed to listen for SIGTERM");
  platform::SignalStream sigint = open_signal_stream(SIGINT, "Failed to listen for SIGINT");

  bool terminated;
  if (fair_coin()) {
    auto wait = sigterm.next() || sigint.next();
    auto first = co_await std::move(wait);
    terminated = first.index() == 0;
  } else {
    auto wait = sigint.next() || sigterm.next();
    auto first = co_await std::move(wait);
    terminated = first.index() == 1;
  }
  KLOG_INFO(kLogTarget, "{}", terminated ? "SIGTERM received" : "SIGINT received");

  // At most one message is ever sent, so this never waits for room; a
  // receiver that is gone (the service already stopped) is no concern here.
  auto send = sender.send(std::monostate{});
  [[maybe_unused]] bool delivered = co_await std::move(send);
  // Leaving drops the SIGINT stream, then the SIGTERM stream, then the
  // sender, which closes the channel.
}

Task<void> main_async_body(std::vector<std::string> args) {
  const Cli cli = parse_cli(args);
  init_logging(verbosity_level(cli.verbose, cli.quiet));

  std::filesystem::path socket_path(SOCKET_PATH);
  std::filesystem::path led_class_dir(LED_CLASS_DIR);
  const EnvConfig config = read_env_config();

  platform::Runtime& runtime = *platform::Runtime::current();
  asio::ip::tcp::acceptor proxy_listener = bind_proxy_listener(runtime.executor(), config.proxy_port);

  auto channel = ShutdownChannel::create(kShutdownChannelCapacity);
  // Detached: nothing waits for it or aborts it.
  platform::spawn(runtime.executor(), shutdown_signal_task(std::move(channel.first)));

  auto run = run_service(std::move(socket_path), std::move(led_class_dir), std::move(proxy_listener),
                         config.codesys_http_webserver_port, config.codesys_address, std::move(channel.second));
  const platform::Result<void> result = co_await std::move(run);
  if (result.ok()) {
    KLOG_INFO(kLogTarget, "Service stopped gracefully.");
    co_return;
  }
  KLOG_ERROR(kLogTarget, "Service stopped with error: {}", result.error().message());
  // The runtime's threads may still run: end here, without the static
  // destructors that exit() would run under them.
  std::fflush(stdout);
  ::_exit(1);
}

void report_panic(const std::exception_ptr& panic) {
  const auto message = platform::panic_message_of(panic);
  const std::string line =
      message ? fmt::format("main thread panicked: {}\n", *message) : std::string("main thread panicked\n");
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

namespace {

// Shuts the runtime down, waiting at most kShutdownWaitLimit for blocking
// work; when some is still stuck, ends the process at once with `status`.
// The proxy's listener is closed before the wait.
void shut_down_within_limit(platform::Runtime& runtime, int status) {
  if (runtime.shutdown(kShutdownWaitLimit)) return;
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace

int run_main(std::vector<std::string> args) {
  std::unique_ptr<platform::Runtime> runtime;
  try {
    try {
      runtime = std::make_unique<platform::Runtime>();
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("Failed building the Runtime: {}", e.what()));
    }
    // What a burst of work freed goes back to the system once the service
    // falls idle; the workers, which allocate most, keep one arena each.
    platform::configure_allocator(static_cast<unsigned>(runtime->worker_executors().size()));
    platform::spawn(runtime->executor(), platform::release_memory_when_idle(runtime->worker_executors()));
    runtime->block_on(main_async_body(std::move(args)));
  } catch (...) {
    report_panic(std::current_exception());
    if (runtime) shut_down_within_limit(*runtime, 101);
    return 101;
  }
  // Drops what is still alive on the runtime and joins its threads.
  shut_down_within_limit(*runtime, 0);
  return 0;
}

}  // namespace karvel_bridge
