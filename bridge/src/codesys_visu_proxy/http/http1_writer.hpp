// The writing half of the proxy's HTTP/1 codec: heads (start line, fields,
// the empty line), and bodies in their framing, pumped from a BodyReader to
// a socket. The server writes its answers, the client its upstream requests
// and the WebSocket connection its upstream handshake with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "codesys_visu_proxy/http/message.hpp"

namespace karvel_bridge::codesys_visu_proxy {

// How a body is delimited on an HTTP/1 connection.
struct Http1Framing {
  enum class Kind {
    None,        // no body
    Length,      // exactly `length` bytes
    Chunked,     // chunks, then the last chunk
    UntilClose,  // the body ends with the connection (an answer to HTTP/1.0)
  };
  Kind kind = Kind::None;
  std::uint64_t length = 0;

  static Http1Framing none() { return {}; }
  static Http1Framing of_length(std::uint64_t n) { return {Kind::Length, n}; }
  static Http1Framing chunked() { return {Kind::Chunked, 0}; }
  static Http1Framing until_close() { return {Kind::UntilClose, 0}; }
};

// An HTTP/1 head as it goes on the wire, built in one string sized for the
// fields it will hold.
class Http1Head {
 public:
  // "GET /path HTTP/1.1"; room is reserved for `fields` and `extra` bytes.
  static Http1Head request(std::string_view method, std::string_view target, const Headers& fields,
                           std::size_t extra = 0);
  // "HTTP/1.1 200 OK"; an empty reason gives the status's standard one.
  static Http1Head status(unsigned version, unsigned status, std::string_view reason, const Headers& fields);

  Http1Head& field(std::string_view name, std::string_view value);
  Http1Head& fields(const Headers& headers);
  // The field that declares `framing` for a request body: content-length
  // for a known length, transfer-encoding: chunked for chunks.
  Http1Head& framing_field(const Http1Framing& framing);
  // The head, ended by its empty line; the builder is spent.
  std::string finish();

 private:
  std::string text_;
};

// Writes `head` and then `data` (a body of known length, or nothing), what
// the socket takes at once there and then and the rest as the socket allows.
// Gives the socket's error, if any.
Task<boost::system::error_code> write_head_and_data(asio::ip::tcp::socket& socket, std::string_view head,
                                                    std::span<const std::uint8_t> data = {});

// Pumps `body` to `socket` in `framing` (Length, Chunked or UntilClose),
// `head` (which may be empty) going out with the first piece. Pieces of at
// most `piece` bytes are read; a declared length below that is read whole.
// A body of declared length ends with its last byte, without a further
// read; one that ends before it fails with http::error::partial_message
// (thrown). A failure of `body` propagates; the socket's error is given.
Task<boost::system::error_code> write_body(asio::ip::tcp::socket& socket, std::string head, BodyReader& body,
                                           Http1Framing framing, std::size_t piece);

// Writes `head` and the body it frames: nothing, `body`'s bytes, or its
// stream pumped in `framing` (as write_body does). `head` must stay until the
// write is done.
Task<boost::system::error_code> write_message(asio::ip::tcp::socket& socket, std::string& head,
                                              const Http1Framing& framing, const Body& body, std::size_t piece);

}  // namespace karvel_bridge::codesys_visu_proxy
