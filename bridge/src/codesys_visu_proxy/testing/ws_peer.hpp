// The C++ side of the WebSocket peers on Node.js (ws_peer/peer.js, built on
// the `ws` package): a peer process whose standard output is read line by
// line, and the echo server made of one.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "test_support/eventually.hpp"

extern char** environ;

namespace karvel_bridge::codesys_visu_proxy::testing {

inline std::filesystem::path ws_peer_dir() { return std::filesystem::path(__FILE__).parent_path() / "ws_peer"; }

// A `node peer.js ...` process whose standard output is read line by line
// and whose standard input takes lines.
class NodePeer {
 public:
  explicit NodePeer(std::vector<std::string> args) {
    int out[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::vector<std::string> all{"node", (ws_peer_dir() / "peer.js").string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
    if (rc != 0) throw std::runtime_error("cannot start node");
  }
  ~NodePeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(in_);
  }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  void write_line(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("write");
  }

  // The next line of output, or nothing when none came within `bound`.
  std::optional<std::string> read_line(std::chrono::milliseconds bound = karvel::test_support::kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // The lines up to the first that contains `needle` (included), joined with
  // newlines; empty when it never came.
  std::string read_until(std::string_view needle) {
    std::string lines;
    while (auto line = read_line()) {
      lines += *line + "\n";
      if (line->find(needle) != std::string::npos) return lines;
    }
    return {};
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffer_;
};

// The peer's echo server and the port it listens on.
struct EchoServer {
  NodePeer peer;
  unsigned short port = 0;
  // Options: "deflate" accepts the client's permessage-deflate offer, "ping"
  // sends each new connection a Ping.
  explicit EchoServer(const std::vector<std::string>& options = {}) : peer(with_options(options)) {
    auto line = peer.read_line();
    if (!line) throw std::runtime_error("the echo server did not start");
    auto pos = line->find("\"port\":");
    if (pos == std::string::npos) throw std::runtime_error("the echo server said: " + *line);
    port = static_cast<unsigned short>(std::stoi(line->substr(pos + 7)));
  }
  std::string target() const { return fmt::format("http://127.0.0.1:{}", port); }

 private:
  static std::vector<std::string> with_options(const std::vector<std::string>& options) {
    std::vector<std::string> args{"server"};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }
};

}  // namespace karvel_bridge::codesys_visu_proxy::testing
