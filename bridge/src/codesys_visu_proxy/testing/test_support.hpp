// Helpers of the proxy's tests: an io_context on worker threads, a listener
// on a kernel-chosen loopback port, the proxy served on such a port, curl
// runs with their parsed answers, and the test binary's log in one file.
#pragma once

#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <future>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>

#include "codesys_visu_proxy/codesys_visu_proxy.hpp"
#include "codesys_visu_proxy/http/message.hpp"
#include "codesys_visu_proxy/server/http_server.hpp"
#include "log/log.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/runtime.hpp"
#include "test_support/eventually.hpp"

namespace karvel_bridge::codesys_visu_proxy::testing {

// What every test of the proxy uses besides these helpers: a test file's
// `using namespace testing;` brings them along.
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class IoThreads {
 public:
  explicit IoThreads(unsigned threads = 4) : work_(io_.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() { stop(); }
  void stop() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

inline boost::asio::ip::tcp::acceptor loopback_listener(boost::asio::any_io_executor ex) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(ex);
  tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), 0);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(1024);
  return acceptor;
}

// A loopback port with nothing listening on it.
inline unsigned short closed_port() {
  IoThreads io(1);
  auto acceptor = loopback_listener(io.executor());
  return acceptor.local_endpoint().port();
}

// The protocols the tests speak to the proxy, as curl's options.
inline const char* const kProtocols[] = {"--http1.0", "--http1.1", "--http2-prior-knowledge"};

// Two ends of one loopback TCP connection on `io`: the connecting end first,
// the accepted end second.
inline std::pair<boost::asio::ip::tcp::socket, boost::asio::ip::tcp::socket> connected_pair(IoThreads& io) {
  boost::asio::ip::tcp::acceptor acceptor = loopback_listener(io.executor());
  boost::asio::ip::tcp::socket peer(io.io());
  peer.connect(acceptor.local_endpoint());
  return {std::move(peer), acceptor.accept()};
}

struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs a shell command line and returns its exit status and standard output.
inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 65536> buffer;
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.out.append(buffer.data(), n);
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

struct CurlAnswer {
  int exit_code = -1;
  std::string status_line;
  unsigned status = 0;
  Headers headers;  // of the final answer, names in lower case
  std::string body;

  std::string header(std::string_view name) const { return std::string(find_header(headers, name).value_or("")); }
};

// curl with `options` (for example "--http1.0" or "-X POST") on `url`; the
// answer's head and body are taken apart.
inline CurlAnswer curl(const std::string& options, const std::string& url) {
  char head_file[] = "/tmp/karvel-curl-head-XXXXXX";
  int fd = ::mkstemp(head_file);
  ::close(fd);
  CommandResult r = run_command("curl -s -S --max-time 20 -D " + std::string(head_file) + " " + options + " '" +
                                url + "'");
  CurlAnswer answer;
  answer.exit_code = r.status;
  answer.body = std::move(r.out);
  std::ifstream in(head_file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("HTTP/")) {  // a new answer (after 100 Continue, for example)
      answer.status_line = line;
      answer.status = static_cast<unsigned>(std::stoul(line.substr(line.find(' ') + 1, 3)));
      answer.headers.clear();
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    answer.headers.push_back({name, value});
  }
  ::unlink(head_file);
  return answer;
}

// Everything a socket delivers until the peer closes it.
inline std::string read_until_closed(boost::asio::ip::tcp::socket& socket) {
  std::string all;
  boost::system::error_code ec;
  std::array<char, 4096> buf;
  while (!ec) {
    std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
    all.append(buf.data(), n);
  }
  return all;
}

// The resident set size of this process in KiB.
inline long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// The bytes the process holds from malloc. Unlike the resident size, it
// leaves out what an emulator running the tests adds of its own.
inline std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

inline int open_descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// The connections accepted on loopback `port` that this process has not
// closed yet: those with that local port that are established, or that the
// client has closed and this side not yet (CLOSE_WAIT).
inline int connections_on(unsigned short port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const unsigned long local_port = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
    if (local_port == port && (state == "01" || state == "08")) ++count;
  }
  return count;
}

// The proxy as the service runs it (router, reverse proxy, WebSocket hook,
// fallback mapping, HTTP server) in front of `proxy_target`, on a loopback
// port, until stop() or the end of the test.
class ServedProxy {
 public:
  // Connections are dealt out over `connection_executors` when given, as the
  // service does over its runtime's workers; `settings` and `websocket`
  // shorten the server's and the WebSocket connections' time limits where a
  // test needs it.
  ServedProxy(asio::any_io_executor executor, const std::string& proxy_target,
              std::vector<asio::any_io_executor> connection_executors = {}, ServerSettings settings = {},
              WebSocketSettings websocket = {}) {
    asio::ip::tcp::acceptor acceptor = loopback_listener(executor);
    port_ = acceptor.local_endpoint().port();
    Handler router = build_proxy_router(proxy_target, executor, websocket);
    auto task = run_visu_proxy(std::move(acceptor), std::move(router), proxy_target, token_,
                               std::move(connection_executors), settings);
    asio::co_spawn(executor, std::move(task), [this](std::exception_ptr e) { done_.set_value(e); });
  }
  ~ServedProxy() { stop(); }
  ServedProxy(const ServedProxy&) = delete;
  ServedProxy& operator=(const ServedProxy&) = delete;

  // Starts the graceful stop; true once the serve task has ended.
  bool stop(std::chrono::seconds limit = std::chrono::seconds(10)) {
    token_.cancel();
    if (!finished_) {
      if (ended_.wait_for(limit) != std::future_status::ready) return false;
      finished_ = true;
      if (auto e = ended_.get()) std::rethrow_exception(e);
    }
    return true;
  }
  unsigned short port() const { return port_; }

 private:
  unsigned short port_ = 0;
  karvel::platform::CancelToken token_;
  std::promise<std::exception_ptr> done_;
  std::future<std::exception_ptr> ended_ = done_.get_future();
  bool finished_ = false;
};

// Every record of the test binary goes, at TRACE and without colours, to
// one file that the tests search.
class LogFile {
 public:
  static LogFile& get() {
    static LogFile file;
    return file;
  }
  // What was logged from byte `from` on.
  std::string contents(std::size_t from = 0) const {
    std::string out;
    char buf[65536];
    ssize_t n;
    auto offset = static_cast<off_t>(from);
    while ((n = ::pread(fd_, buf, sizeof buf, offset)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      offset += n;
    }
    return out;
  }
  std::size_t size() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
  }

 private:
  LogFile() {
    char path[] = "/tmp/karvel-proxy-log-XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    karvel::log::SubscriberConfig config;
    config.max_level = karvel::log::Level::Trace;
    config.ansi = false;
    config.fd = fd_;
    auto installed = karvel::log::install_global_subscriber(config);
    if (!installed) std::abort();
  }
  int fd_ = -1;
};

// What the LogFile gained since a point in a test.
class LogSince {
 public:
  LogSince() : start_(LogFile::get().size()) {}
  std::string text() const { return LogFile::get().contents(start_); }
  // The log since then, once `needle` shows up in it (or once the tests'
  // patience has run out: the caller's check then fails).
  std::string wait_for(std::string_view needle) const {
    std::string seen;
    karvel::test_support::eventually([&] { return (seen = text()).find(needle) != std::string::npos; });
    return seen;
  }

 private:
  std::size_t start_;
};

// The proxy on a loopback port in front of an upstream port, served on
// worker threads until stop() or the end of the test, its records in the
// LogFile.
class Proxy {
 public:
  explicit Proxy(unsigned short upstream_port, ServerSettings settings = {})
      // The log capture is installed before the proxy logs its first line.
      : served_((LogFile::get(), io_.executor()), format_proxy_target("127.0.0.1", upstream_port),
                io_.worker_executors(), settings) {}

  // Cancels the token and waits for the serve task to end.
  bool stop(std::chrono::seconds limit = std::chrono::seconds(10)) { return served_.stop(limit); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
  unsigned short port() const { return served_.port(); }

 private:
  // Declared first: the served proxy stops before the workers do. The
  // connections are spread over the workers as in the service.
  karvel::platform::Runtime io_{4};
  ServedProxy served_;
};

}  // namespace karvel_bridge::codesys_visu_proxy::testing
