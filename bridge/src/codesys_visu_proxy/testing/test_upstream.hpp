// A small HTTP/1.1 upstream for the proxy's tests, on plain blocking sockets
// with one thread per connection, independent of the code under test.
//
//   /echo...          200, text/plain: the request line, then each header as
//                     "name: value", then "body-bytes: N" (the body is read
//                     and counted, never kept)
//   /status/NNN       status NNN with two set-cookie headers and a body
//   /download/N       N bytes of a repeating pattern, chunked
//   /slow/N           N pieces of 1,000 bytes, one every 100 ms, chunked
//   /close            answers "bye" and closes the connection
//   /until-close/N    an HTTP/1.0 answer of N bytes without length, ended by
//                     closing the connection
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codesys_visu_proxy/testing/loopback_socket.hpp"

namespace karvel_bridge::codesys_visu_proxy::testing {

// Answers canned HTTP requests chosen by the target's path prefix, and counts connections and body
// bytes for tests to check. An accept loop hands each new descriptor to a worker, which reads
// requests through a buffering reader and answers them in turn until a read or send fails or a
// route ends the connection. The descriptor list is shared under a mutex, the counters are
// atomics. Destruction stops the accept loop first, then wakes the workers by shutting their
// sockets down, then joins them.
class TestUpstream {
 public:
  TestUpstream() {
    listen_fd_ = listen_loopback(port_);
    // Started in the body, not the initializer list: the thread uses mutex_, open_fds_ and
    // workers_, which are declared after acceptor_.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TestUpstream() {
    // Set before the shutdown, so that the accept call this makes fail is taken as the end and not
    // retried.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    // Once the accept loop has ended, no descriptor or worker can be added, so the two loops below
    // see complete lists.
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the mutex, because each worker takes it on its way out.
    for (auto& t : workers_) t.join();
  }

  unsigned short port() const { return port_; }
  int connections_accepted() const { return accepted_.load(); }
  // Connections that have ended, by either side.
  int connections_ended() const { return ended_.load(); }
  long long body_bytes_received() const { return body_bytes_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      ++accepted_;
      std::lock_guard lock(mutex_);
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd] {
        serve(fd);
        std::lock_guard lock(mutex_);
        // Removed and closed under one lock: otherwise the destructor could shut down a number the
        // system has already given to another descriptor.
        std::erase(open_fds_, fd);
        ::close(fd);
        // Counted after the close, so a test that sees the new count knows the descriptor is gone.
        ++ended_;
      });
    }
  }

  // Bytes received beyond the current line or body stay in `buffered` for the next read, so one
  // Reader must serve the whole connection.
  struct Reader {
    int fd;
    std::string buffered;
    bool fill() {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      buffered.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    // Takes one line without its CRLF; an empty result marks the end of a header block. On false,
    // `out` is unchanged.
    bool line(std::string& out) {
      std::size_t pos;
      while ((pos = buffered.find("\r\n")) == std::string::npos) {
        if (!fill()) return false;
      }
      out = buffered.substr(0, pos);
      buffered.erase(0, pos + 2);
      return true;
    }
    // Reads and drops n bytes; returns false on a closed connection.
    bool skip(unsigned long long n) {
      while (n > 0) {
        if (buffered.empty() && !fill()) return false;
        // With 4 bytes buffered, skip(10) drops those 4, then receives more for the remaining 6;
        // bytes past the tenth stay buffered.
        std::size_t take = std::min<unsigned long long>(n, buffered.size());
        buffered.erase(0, take);
        n -= take;
      }
      return true;
    }
  };

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
      // gone into a false result instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  static bool send_chunk(int fd, std::string_view data) {
    char size[32];
    // The size is in hexadecimal: 1000 bytes are announced as "3e8". Empty data would produce the
    // terminating chunk, so callers pass at least one byte.
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return send_all(fd, size) && send_all(fd, data) && send_all(fd, "\r\n");
  }

  void serve(int fd) {
    Reader in{fd, {}};
    for (;;) {
      std::string request_line;
      if (!in.line(request_line)) return;
      std::vector<std::pair<std::string, std::string>> headers;
      unsigned long long length = 0;
      bool chunked = false;
      for (std::string line; in.line(line) && !line.empty();) {
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // Only the comparisons use the lower-case copy; the echo shows names as they arrived.
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "content-length") length = std::stoull(value);
        if (lower == "transfer-encoding" && value.find("chunked") != std::string::npos) chunked = true;
        // A client may hold its body back until this interim answer, so it goes out before the
        // body is read.
        if (lower == "expect") send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        headers.emplace_back(name, value);
      }
      unsigned long long body = 0;
      if (chunked) {
        for (;;) {
          std::string size_line;
          if (!in.line(size_line)) return;
          // Parsing stops at the first non-hex character, so a chunk extension is ignored:
          // "1f;x=1" gives 31.
          unsigned long long n = std::stoull(size_line, nullptr, 16);
          if (n == 0) {
            std::string trailer;
            // Trailer lines are consumed up to the empty one, or they would be read as the next
            // request line.
            while (in.line(trailer) && !trailer.empty()) {
            }
            break;
          }
          // The extra 2 bytes are the CRLF after the chunk's data; they are not counted in `body`.
          if (!in.skip(n + 2)) return;
          body += n;
        }
      } else {
        if (!in.skip(length)) return;
        body = length;
      }
      // Reached only after the whole body was read; one cut short adds nothing.
      body_bytes_ += static_cast<long long>(body);

      std::string method = request_line.substr(0, request_line.find(' '));
      std::string target = request_line.substr(method.size() + 1);
      // "GET /status/404 HTTP/1.1" loses its method above and its version here, leaving
      // "/status/404".
      target = target.substr(0, target.rfind(' '));
      bool head = method == "HEAD";
      if (target.starts_with("/status/")) {
        std::string status = target.substr(8, 3);
        std::string text = "status " + status;
        // Field names as many servers write them: HTTP/2 clients must get
        // them in lower case.
        if (!send_all(fd, "HTTP/1.1 " + status + " Upstream\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\n"
                          "Content-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                          "\r\n\r\n" + (head ? "" : text)))
          return;
      } else if (target.starts_with("/download/") || target.starts_with("/slow/")) {
        bool slow = target.starts_with("/slow/");
        // The search starts at 1 to pass the leading slash: "/slow/5" gives 5.
        unsigned long long total = std::stoull(target.substr(target.find('/', 1) + 1));
        if (!send_all(fd, "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\n"
                          "transfer-encoding: chunked\r\n\r\n"))
          return;
        if (head) continue;
        std::string piece(slow ? 1000 : 65536, 'x');
        // Each chunk starts again at 'a', so the pattern breaks at chunk borders: 65536 is not a
        // multiple of 26.
        for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 26);
        unsigned long long pieces = slow ? total : 0;
        // /slow/5 sends 5000 bytes as five chunks with four pauses; /download/100000 sends 65536
        // and then 34464 bytes.
        unsigned long long left = slow ? total * piece.size() : total;
        for (unsigned long long i = 0; left > 0; ++i) {
          if (slow && i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          std::size_t n = std::min<unsigned long long>(left, piece.size());
          if (!send_chunk(fd, std::string_view(piece).substr(0, n))) return;
          left -= n;
        }
        (void)pieces;
        // The zero-size chunk ends the body; for N = 0 it is all that follows the head.
        if (!send_all(fd, "0\r\n\r\n")) return;
      } else if (target.starts_with("/length/") || target.starts_with("/short/")) {
        // A body of declared length; /short/ closes the connection halfway.
        bool cut = target.starts_with("/short/");
        std::size_t total = std::stoul(target.substr(target.find('/', 1) + 1));
        if (!send_all(fd, "HTTP/1.1 200 OK\r\ncontent-type: application/octet-stream\r\ncontent-length: " +
                              std::to_string(total) + "\r\n\r\n"))
          return;
        if (head) continue;
        // /short/10 declares 10 bytes, sends 5 and returns, which closes the connection.
        if (!send_all(fd, std::string(cut ? total / 2 : total, 'l')) || cut) return;
      } else if (target.starts_with("/until-close/")) {
        std::string text(std::stoul(target.substr(13)), 'c');
        send_all(fd, "HTTP/1.0 200 OK\r\ncontent-type: text/plain\r\n\r\n" + (head ? "" : text));
        // Without a declared length, only the close tells the client that the body is complete.
        return;
      } else if (target == "/close") {
        send_all(fd, "HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 3\r\n\r\nbye");
        return;
      } else {
        std::string text = request_line + "\n";
        for (auto& [n, v] : headers) text += n + ": " + v + "\n";
        text += "body-bytes: " + std::to_string(body) + "\n";
        // A HEAD request gets the length the body would have had, but no body.
        if (!send_all(fd, "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: " +
                              std::to_string(text.size()) + "\r\n\r\n" + (head ? "" : text)))
          return;
      }
    }
  }

  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> ended_{0};
  std::atomic<long long> body_bytes_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_fds_;
  // Finished threads stay here until the destructor joins them.
  std::vector<std::thread> workers_;
};

}  // namespace karvel_bridge::codesys_visu_proxy::testing
