// The request and answer types that the proxy's server, router, handlers and
// reverse proxy exchange, independent of the wire protocol (HTTP/1 or HTTP/2).
// Bodies are streams, so nothing needs to hold a whole body in memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "codesys_visu_proxy/http/fields.hpp"
#include "codesys_visu_proxy/names.hpp"

namespace karvel_bridge::codesys_visu_proxy {

// A body that arrives piece by piece. read_some fills up to buffer.size()
// bytes and returns how many; 0 means the body is complete. A failure is
// thrown as boost::system::system_error.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Task<std::size_t> read_some(asio::mutable_buffer buffer) = 0;
};

// The body of an answer: nothing, bytes the answer owns, static program data,
// or a stream of unknown length.
class Body {
 public:
  Body() = default;
  static Body bytes(std::string owned) {
    Body b;
    b.value_ = std::move(owned);
    return b;
  }
  static Body static_bytes(std::span<const std::uint8_t> data) {
    Body b;
    b.value_ = data;
    return b;
  }
  static Body stream(std::unique_ptr<BodyReader> reader) {
    Body b;
    b.value_ = std::move(reader);
    return b;
  }

  bool is_stream() const { return std::holds_alternative<std::unique_ptr<BodyReader>>(value_); }
  // The bytes of a body held in memory; empty for a stream.
  std::span<const std::uint8_t> data() const;
  // The length when it is known before sending, that is for every body
  // except a stream.
  std::optional<std::uint64_t> known_length() const;
  BodyReader* reader() const;

 private:
  std::variant<std::monostate, std::string, std::span<const std::uint8_t>, std::unique_ptr<BodyReader>> value_;
};

// A connection taken over after a 101 answer on HTTP/1: the socket and the
// bytes the server had already read past the request's head.
struct UpgradedConnection {
  asio::ip::tcp::socket socket;
  std::string buffered;
};

struct Response {
  unsigned status = 200;
  // 10, 11 or 20; passed through from the upstream. HTTP/1 connections
  // write it in the status line.
  unsigned version = 11;
  // Reason phrase for the HTTP/1 status line; empty gives the standard one.
  std::string reason;
  Headers headers;
  Body body;
  // Set on a 101 answer by whoever takes the connection over: the HTTP/1
  // server writes the answer's head, stops serving the connection and hands
  // the socket here. The connection is then no longer the server's.
  std::function<void(UpgradedConnection)> on_upgrade;
};

struct Request {
  std::string method;
  // The request target as received: origin form (/path?query), absolute
  // form, authority form (CONNECT) or "*"; the :path of HTTP/2.
  std::string target;
  // The :authority of an HTTP/2 request; empty on HTTP/1.
  std::string authority;
  unsigned version = 11;  // 10, 11 or 20
  Headers headers;
  // Whether a body follows the head: for HTTP/1 as its framing says, for
  // HTTP/2 by the END_STREAM flag on the request's head.
  bool has_body = false;
  // The body's length when the client declared it and its protocol holds
  // the body to it (the HTTP/1 parser reads exactly that much; nghttp2
  // checks DATA against `content-length`). Whoever forwards the request
  // frames it from this and `has_body`, never from the header fields, which
  // may say something else.
  std::optional<std::uint64_t> content_length;
  // Never null; reads 0 at once when there is no body.
  BodyReader* body = nullptr;
};

using Handler = std::function<Task<Response>(Request&)>;

// The path part of a request target (no query), for routing.
std::string_view target_path(std::string_view target);
// The path and query of a request target: the target itself in origin form,
// the part after the authority in absolute form, empty in authority form
// and for "*".
std::string_view target_path_and_query(std::string_view target);

// Whether an answer of this status never has a body (1xx, 204, 304).
inline bool status_has_no_body(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// How much of an answer body to ask its reader for next: `room`, or less when
// only `left` bytes of a declared length remain.
inline std::size_t next_read_size(std::size_t room, const std::optional<std::uint64_t>& left) {
  return left ? static_cast<std::size_t>(std::min<std::uint64_t>(room, *left)) : room;
}

// "HTTP/1.1" and so on.
std::string_view version_text(unsigned version);
// The standard reason phrase of a status code, or "" for an unknown one.
std::string_view standard_reason(unsigned status);

}  // namespace karvel_bridge::codesys_visu_proxy
