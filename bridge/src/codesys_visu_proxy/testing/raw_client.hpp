// A client of the proxy's tests on a plain blocking socket, which sends
// exactly the bytes a case gives and sees exactly what comes back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "codesys_visu_proxy/testing/loopback_socket.hpp"

namespace karvel_bridge::codesys_visu_proxy::testing {

// The text in lower case.
inline std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

class RawClient {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RawClient(unsigned short port) {
    if (!connect_loopback(port, fd_)) ADD_FAILURE() << "cannot connect";
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the proxy may have closed already
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void shutdown_send() { ::shutdown(fd_, SHUT_WR); }
  // Whatever comes within `limit`; `closed` tells whether the proxy ended
  // the connection.
  std::string read_until_closed(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string all;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (!wait_readable(deadline)) break;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
  }
  // One answer with a content-length body (the proxy's are all of that
  // kind here): its head and body.
  std::string read_answer(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = Clock::now() + limit;
    std::string all;
    for (;;) {
      std::size_t end = all.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = lower(all.substr(0, end));
        std::size_t at = head.find("content-length: ");
        std::size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
        if (all.size() >= end + 4 + length) return all.substr(0, end + 4 + length);
      }
      if (!wait_readable(deadline)) return all;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        return all;
      }
      all.append(buf, static_cast<std::size_t>(n));
    }
  }
  bool closed = false;

 private:
  bool wait_readable(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    return left > 0 && ::poll(&p, 1, static_cast<int>(left)) > 0;
  }
  int fd_ = -1;
};

}  // namespace karvel_bridge::codesys_visu_proxy::testing
