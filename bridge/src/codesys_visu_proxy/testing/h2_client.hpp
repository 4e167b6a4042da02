// An HTTP/2 client for tests that writes crafted frames: HPACK as far as the
// tests write it (literal fields, no Huffman), frames built byte by byte, and
// a client on a blocking loopback socket that keeps every frame it reads.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codesys_visu_proxy/testing/raw_client.hpp"

namespace karvel_bridge::codesys_visu_proxy::testing::h2 {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Frame types and error codes of RFC 9113.
inline constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kGoaway = 0x7,
                       kContinuation = 0x9;
inline constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4, kAck = 0x1;
inline constexpr std::uint32_t kNoError = 0x0, kProtocolError = 0x1, kCancel = 0x8, kStreamClosed = 0x5,
                        kEnhanceYourCalm = 0xb;

// --- HPACK, as far as the tests write it -------------------------------------

// An integer with an N-bit prefix, the prefix's other bits given in `first`.
inline std::string hpack_int(std::uint8_t first, int prefix_bits, std::size_t value) {
  const std::size_t max = (std::size_t{1} << prefix_bits) - 1;
  std::string out;
  if (value < max) {
    out += static_cast<char>(first | value);
    return out;
  }
  out += static_cast<char>(first | max);
  for (value -= max; value >= 128; value /= 128) out += static_cast<char>(0x80 | (value % 128));
  out += static_cast<char>(value);
  return out;
}
inline std::string hpack_string(std::string_view text) { return hpack_int(0x00, 7, text.size()) + std::string(text); }
// A literal field without indexing, with a literal name.
inline std::string hpack_literal(std::string_view name, std::string_view value) {
  return hpack_int(0x00, 4, 0) + hpack_string(name) + hpack_string(value);
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// A request's header block: the pseudo-header fields, then `fields`.
inline std::string request_block(std::string_view method, std::string_view path, const Fields& fields = {}) {
  std::string block = hpack_literal(":method", method) + hpack_literal(":scheme", "http") +
                      hpack_literal(":path", path) + hpack_literal(":authority", "127.0.0.1");
  for (const auto& [name, value] : fields) block += hpack_literal(name, value);
  return block;
}

// --- A client that writes frames -----------------------------------------------

struct Frame {
  std::uint8_t type;
  std::uint8_t flags;
  std::int32_t stream;
  std::string payload;
};

inline std::uint32_t be32(std::string_view bytes, std::size_t at) {
  return (std::uint32_t{static_cast<std::uint8_t>(bytes[at])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(bytes[at + 1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(bytes[at + 2])} << 8) | static_cast<std::uint8_t>(bytes[at + 3]);
}

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload) {
  std::string out;
  const std::size_t n = payload.size();
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += static_cast<char>(stream >> 24);
  out += static_cast<char>(stream >> 16);
  out += static_cast<char>(stream >> 8);
  out += static_cast<char>(stream);
  out += payload;
  return out;
}

// HTTP/2 with prior knowledge on a blocking loopback socket: the preface
// and an empty SETTINGS go out at once; everything read is kept.
class H2Client {
 public:
  explicit H2Client(unsigned short port) {
    connected_ = connect_loopback(port, fd_);
    timeval tick{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(kSettings, 0, 0, ""));
  }
  ~H2Client() { ::close(fd_); }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool connected() const { return connected_; }
  // Writes `bytes`; a server that has closed already makes this fail quietly.
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close() { ::shutdown(fd_, SHUT_RDWR); }

  // A header block in a HEADERS frame and as many CONTINUATION frames as
  // the default frame size (16 KiB) asks for.
  static std::string headers(std::int32_t stream, std::string_view block, bool end_stream) {
    constexpr std::size_t kMaxFrame = 16'384;
    std::string out;
    for (std::size_t at = 0; at == 0 || at < block.size(); at += kMaxFrame) {
      const bool first = at == 0;
      const bool last = at + kMaxFrame >= block.size();
      out += frame(first ? kHeaders : kContinuation, (first && end_stream ? kEndStream : 0) | (last ? kEndHeaders : 0),
                   stream, block.substr(at, kMaxFrame));
    }
    return out;
  }
  static std::string data(std::int32_t stream, std::string_view payload, bool end_stream) {
    return frame(kData, end_stream ? kEndStream : 0, stream, payload);
  }
  static std::string rst(std::int32_t stream, std::uint32_t code) {
    std::string payload{static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
                        static_cast<char>(code)};
    return frame(kRstStream, 0, stream, payload);
  }

  // Reads frames until one satisfies `done` (true), or the server closes or
  // `limit` passes (false).
  bool read_until(const std::function<bool(const Frame&)>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      while (auto f = take_frame()) {
        frames_.push_back(*f);
        if (f->type == kSettings && !(f->flags & kAck)) send(frame(kSettings, kAck, 0, ""));
        if (done(frames_.back())) return true;
      }
      if (closed_) return false;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        in_.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closed_ = true;
      }
    }
    return false;
  }
  // Reads until the server closes the connection; true if it did in `limit`.
  bool read_until_closed(std::chrono::milliseconds limit = 10s) {
    read_until([](const Frame&) { return false; }, limit);
    return closed_;
  }
  // Whether the stream's answer has ended, now or within `limit`.
  bool answered(std::int32_t stream, std::chrono::milliseconds limit = 10s) {
    auto ends = [stream](const Frame& f) {
      return f.stream == stream && (f.type == kHeaders || f.type == kData) && (f.flags & kEndStream);
    };
    return std::any_of(frames_.begin(), frames_.end(), ends) || read_until(ends, limit);
  }

  // What came so far: the GOAWAY's error code, a stream's RST_STREAM code,
  // the body of a stream.
  std::optional<std::uint32_t> goaway() const {
    for (const Frame& f : frames_) {
      if (f.type == kGoaway && f.payload.size() >= 8) return be32(f.payload, 4);
    }
    return std::nullopt;
  }
  std::optional<std::uint32_t> reset(std::int32_t stream) const {
    for (const Frame& f : frames_) {
      if (f.type == kRstStream && f.stream == stream && f.payload.size() == 4) return be32(f.payload, 0);
    }
    return std::nullopt;
  }
  // The :status of the stream's answer, as nghttp2 writes a connection's
  // first answers: an entry of the static table (200, 204, 206, 304, 400,
  // 404, 500) or a literal with the :status name and a plain value; 0 for
  // anything else.
  unsigned status(std::int32_t stream) const {
    static constexpr unsigned kStatic[] = {200, 204, 206, 304, 400, 404, 500};
    for (const Frame& f : frames_) {
      if (f.type != kHeaders || f.stream != stream || f.payload.empty()) continue;
      const auto first = static_cast<std::uint8_t>(f.payload[0]);
      if (first >= 0x88 && first <= 0x8e) return kStatic[first - 0x88];
      if ((first == 0x48 || first == 0x08) && f.payload.size() >= 5 && f.payload[1] == 3) {
        return static_cast<unsigned>(std::stoul(f.payload.substr(2, 3)));
      }
      return 0;
    }
    return 0;
  }
  std::string body(std::int32_t stream) const {
    std::string out;
    for (const Frame& f : frames_) {
      if (f.type == kData && f.stream == stream) out += f.payload;
    }
    return out;
  }
  bool has_frame(std::uint8_t type, std::int32_t stream) const {
    return std::any_of(frames_.begin(), frames_.end(),
                       [&](const Frame& f) { return f.type == type && f.stream == stream; });
  }

 private:
  std::optional<Frame> take_frame() {
    if (in_.size() < 9) return std::nullopt;
    const std::size_t length = (std::size_t{static_cast<std::uint8_t>(in_[0])} << 16) |
                               (std::size_t{static_cast<std::uint8_t>(in_[1])} << 8) |
                               static_cast<std::uint8_t>(in_[2]);
    if (in_.size() < 9 + length) return std::nullopt;
    Frame f{static_cast<std::uint8_t>(in_[3]), static_cast<std::uint8_t>(in_[4]),
            static_cast<std::int32_t>(be32(in_, 5) & 0x7fffffff), in_.substr(9, length)};
    in_.erase(0, 9 + length);
    return f;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string in_;
  std::vector<Frame> frames_;
};

}  // namespace karvel_bridge::codesys_visu_proxy::testing::h2
