// An HTTP/1.1 upstream for the proxy's tests that keeps the exact bytes it
// receives, connection by connection, so a test can tell what reached the
// upstream and what did not. Plain blocking sockets with one thread per
// connection, independent of the code under test.
//
// Requests are framed as a strict HTTP/1.1 server frames them: chunked when
// the transfer coding ends in chunked, by content-length otherwise, without
// body when there is neither. A request it cannot frame is answered 400 and
// its connection closed. Answers by path:
//
//   /hold...       no answer until release_held(), or until the peer closes
//                  the connection (noted as closed_by_peer)
//   /switch...     101 Switching Protocols to `upgrade: other`; the
//                  connection then stays open and silent
//   /interim/N     N interim answers (103 Early Hints), then 200 "ok"
//   /hop-by-hop    200 "ok" with every hop-by-hop field (a `connection`
//                  naming x-hop, keep-alive, proxy-connection, te, trailer,
//                  upgrade, x-hop) beside end-to-end ones (x-end, cache-control)
//   anything else  200 "ok"
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "codesys_visu_proxy/testing/loopback_socket.hpp"

namespace karvel_bridge::codesys_visu_proxy::testing {

class RecordingUpstream {
 public:
  struct Connection {
    std::string received;         // every byte, as it came
    bool closed_by_peer = false;  // the proxy closed (or reset) it
  };

  RecordingUpstream() {
    listen_fd_ = listen_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~RecordingUpstream() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    acceptor_.join();
    for (auto& t : workers_) t.join();
  }
  RecordingUpstream(const RecordingUpstream&) = delete;
  RecordingUpstream& operator=(const RecordingUpstream&) = delete;

  unsigned short port() const { return port_; }
  std::string target() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // What each connection received so far, in the order they were accepted.
  std::vector<Connection> connections() const {
    std::lock_guard lock(mutex_);
    std::vector<Connection> out;
    for (const auto& c : connections_) out.push_back(*c);
    return out;
  }
  // Every byte received so far, all connections one after the other.
  std::string received() const {
    std::string all;
    for (const Connection& c : connections()) all += c.received;
    return all;
  }
  // Requests read whole (and answered, unless held).
  int requests() const { return requests_.load(); }
  // Requests waiting under /hold.
  int held() const { return held_.load(); }
  // Answers every held request, and the ones still to come, with 200 "ok".
  void release_held() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  // Waits until `condition` holds, for at most `limit`; gives its last value.
  template <class Condition>
  static bool wait_until(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return condition();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  struct Request {
    std::string method;
    std::string target;
  };

  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_fds_.push_back(fd);
      connections_.push_back(std::make_shared<Connection>());
      workers_.emplace_back([this, fd, record = connections_.back()] {
        serve(fd, *record);
        std::lock_guard lock(mutex_);
        std::erase(open_fds_, fd);
        ::close(fd);
      });
    }
  }

  // Reading from one connection, every byte recorded.
  class Reader {
   public:
    Reader(RecordingUpstream& owner, int fd, Connection& record) : owner_(owner), fd_(fd), record_(record) {}
    // Waits for more bytes; false once the peer closed or reset.
    bool fill() {
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      std::lock_guard lock(owner_.mutex_);
      if (n <= 0) {
        record_.closed_by_peer = true;
        return false;
      }
      record_.received.append(buf, static_cast<std::size_t>(n));
      buffered_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    bool line(std::string& out) {
      std::size_t pos;
      while ((pos = buffered_.find("\r\n")) == std::string::npos) {
        if (!fill()) return false;
      }
      out = buffered_.substr(0, pos);
      buffered_.erase(0, pos + 2);
      return true;
    }
    bool skip(std::size_t n) {
      while (buffered_.size() < n) {
        if (!fill()) return false;
      }
      buffered_.erase(0, n);
      return true;
    }
    bool has_buffered() const { return !buffered_.empty(); }

   private:
    RecordingUpstream& owner_;
    int fd_;
    Connection& record_;
    std::string buffered_;
  };

  static std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }
  static std::string_view trim(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  }
  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  static std::string ok(std::string_view extra_fields = {}) {
    return "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 2\r\n" + std::string(extra_fields) +
           "\r\nok";
  }
  static constexpr std::string_view kBadRequest =
      "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

  // Reads one request whole; nullopt when the connection ended or the
  // request cannot be framed (then it has been answered 400).
  std::optional<Request> read_request(int fd, Reader& in) {
    std::string request_line;
    if (!in.line(request_line)) return std::nullopt;
    Request request;
    request.method = request_line.substr(0, request_line.find(' '));
    std::size_t target_start = request_line.find(' ');
    std::size_t target_end = request_line.rfind(' ');
    if (target_start == std::string::npos || target_end <= target_start) {
      send_all(fd, kBadRequest);
      return std::nullopt;
    }
    request.target = request_line.substr(target_start + 1, target_end - target_start - 1);
    std::optional<std::size_t> length;
    std::string codings;
    for (std::string line; in.line(line) && !line.empty();) {
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) {
        send_all(fd, kBadRequest);
        return std::nullopt;
      }
      std::string name = lower(line.substr(0, colon));
      std::string value(trim(std::string_view(line).substr(colon + 1)));
      if (name == "content-length") {
        if (length || value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
          send_all(fd, kBadRequest);
          return std::nullopt;
        }
        length = std::stoul(value);
      } else if (name == "transfer-encoding") {
        codings += (codings.empty() ? "" : ",") + lower(value);
      }
    }
    if (!codings.empty()) {
      std::string_view last(codings);
      if (std::size_t comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
      if (length || trim(last) != "chunked") {
        send_all(fd, kBadRequest);
        return std::nullopt;
      }
      for (;;) {
        std::string size_line;
        if (!in.line(size_line)) return std::nullopt;
        std::size_t size = 0;
        if (std::sscanf(size_line.c_str(), "%zx", &size) != 1) {
          send_all(fd, kBadRequest);
          return std::nullopt;
        }
        if (size == 0) {
          for (std::string trailer; in.line(trailer) && !trailer.empty();) {
          }
          break;
        }
        if (!in.skip(size + 2)) return std::nullopt;
      }
    } else if (length && !in.skip(*length)) {
      return std::nullopt;
    }
    return request;
  }

  // Waits for release_held(); false when the peer closed the connection
  // meanwhile (it is then recorded as closed) or the upstream stops.
  bool hold(int fd, Reader& in) {
    ++held_;
    struct Unhold {
      std::atomic<int>& held;
      ~Unhold() { --held; }
    } unhold{held_};
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return released_ || stopping_; })) {
          return !stopping_;
        }
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && !in.fill()) return false;
    }
  }

  void serve(int fd, Connection& record) {
    Reader in(*this, fd, record);
    for (;;) {
      std::optional<Request> request = read_request(fd, in);
      if (!request) {
        // Wait for the peer's close, so the record says whether it came.
        while (in.fill()) {
        }
        return;
      }
      ++requests_;
      const std::string& target = request->target;
      std::string answer;
      if (target.starts_with("/hold")) {
        if (!hold(fd, in)) return;
        answer = ok();
      } else if (target.starts_with("/switch")) {
        send_all(fd, "HTTP/1.1 101 Switching Protocols\r\nupgrade: other\r\nconnection: upgrade\r\n\r\n");
        while (in.fill()) {
        }
        return;
      } else if (target.starts_with("/interim/")) {
        int count = std::stoi(target.substr(9));
        for (int i = 0; i < count; ++i) answer += "HTTP/1.1 103 Early Hints\r\nlink: </a.css>; rel=preload\r\n\r\n";
        answer += ok();
      } else if (target == "/hop-by-hop") {
        answer = ok("connection: keep-alive, x-hop\r\nkeep-alive: timeout=5\r\nproxy-connection: keep-alive\r\n"
                    "te: trailers\r\ntrailer: x-checksum\r\nupgrade: other\r\nx-hop: 1\r\nx-end: 2\r\n"
                    "cache-control: no-store\r\n");
      } else {
        answer = ok();
      }
      if (!send_all(fd, answer)) return;
    }
  }

  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool released_ = false;
  std::vector<int> open_fds_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> workers_;
  std::atomic<int> requests_{0};
  std::atomic<int> held_{0};
};

}  // namespace karvel_bridge::codesys_visu_proxy::testing
