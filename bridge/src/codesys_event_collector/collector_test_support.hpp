// Fixtures of the event collection's tests: temporary folders, the log
// output as timed lines, and the next event of a receiver.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codesys_event_collector/codesys_event_collector.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "test_support/eventually.hpp"

namespace karvel_bridge::codesys_event_collector::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "collector-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Installs the log subscriber at TRACE without colours for its lifetime and
// keeps every line with the time it was read.
class LogCapture {
 public:
  struct Line {
    Clock::time_point at;
    std::string text;
  };

  LogCapture() {
    karvel::log::test_hooks::reset_subscriber();
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    reader_ = std::thread([this] { read_lines(); });
    auto installed = karvel::log::install_global_subscriber(
        {.max_level = karvel::log::Level::Trace, .ansi = false, .fd = fds_[1]});
    if (!installed.ok()) throw std::runtime_error(installed.error().message());
  }
  ~LogCapture() {
    karvel::log::test_hooks::reset_subscriber();
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
  }

  std::vector<Line> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The texts of the lines that contain `part`.
  std::vector<std::string> matching(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.text.find(part) != std::string::npos) out.push_back(line.text);
    }
    return out;
  }
  // Waits (on this thread) until `count` lines contain `part`.
  bool wait_for(const std::string& part, std::size_t count = 1,
                std::chrono::milliseconds timeout = karvel::test_support::kPatience) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t n = 0;
      for (const auto& line : lines_) n += line.text.find(part) != std::string::npos;
      return n >= count;
    });
  }

 private:
  void read_lines() {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
      if (n <= 0) return;
      const auto now = Clock::now();
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t end;
      std::lock_guard lock(mu_);
      while ((end = pending.find('\n')) != std::string::npos) {
        lines_.push_back({now, pending.substr(0, end)});
        pending.erase(0, end + 1);
      }
      changed_.notify_all();
    }
  }

  int fds_[2] = {-1, -1};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Line> lines_;
  std::thread reader_;
};

// Open file descriptors of this process; with a `kind`, only those that
// lead to it ("anon_inode:inotify", "anon_inode:[eventfd]"), so that a
// descriptor opened meanwhile by other work does not count.
inline std::size_t open_fd_count(std::string_view kind = {}) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (kind.empty() || std::filesystem::read_symlink(entry.path(), ec).native() == kind) ++n;
  }
  return n;
}

// What the receiver yields next, waiting on this thread up to `timeout`.
inline std::optional<EventRecvResult> next_result(EventReceiver& receiver,
                                                  std::chrono::milliseconds timeout = karvel::test_support::kPatience) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto result = receiver.try_recv()) return result;
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
}

// The next event as its debug form; "lagged", "closed" or "nothing" else.
inline std::string next_event(EventReceiver& receiver,
                              std::chrono::milliseconds timeout = karvel::test_support::kPatience) {
  auto result = next_result(receiver, timeout);
  if (!result) return "nothing";
  if (auto* event = std::get_if<CodesysEvent>(&*result)) return debug_form(*event);
  return std::holds_alternative<karvel::platform::broadcast::Closed>(*result) ? "closed" : "lagged";
}

}  // namespace karvel_bridge::codesys_event_collector::testing
