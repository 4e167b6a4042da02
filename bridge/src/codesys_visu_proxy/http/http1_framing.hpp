// The framing rules of the proxy's HTTP/1 side, in one place: which request
// heads are refused before anything is done with them, how a forwarded
// request's body is framed upstream, and how an answer is framed for its
// client. What crosses the proxy is framed from what the proxy actually
// read, never from fields it did not use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "codesys_visu_proxy/http/http1_parser.hpp"
#include "codesys_visu_proxy/http/http1_writer.hpp"
#include "codesys_visu_proxy/http/message.hpp"

namespace karvel_bridge::codesys_visu_proxy {

// Answers the server writes as they are, each closing the connection but
// "100 Continue".
inline constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
inline constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
inline constexpr std::string_view kHeadersTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The answer for a request the server could not read, then the connection
// closes.
std::string_view http1_error_answer(const boost::system::error_code& ec);

// The answer that refuses a request whose head was read, before anything
// is done with it; empty when the request can be served. A request must
// carry exactly one `host` (HTTP/1.0: at most one). A body is framed by
// content-length or by a transfer coding that ends in one `chunked`, never
// by both; a coding other than chunked is not implemented, and an HTTP/1.0
// request cannot be framed by one. Anything else would leave the body's end
// to whoever reads the fields next, and so open the way for a request
// hidden in a body.
std::string_view refusal(const Http1Parser<true>& parser);

// How a forwarded request's body goes upstream: with a content-length when
// its length is known (exactly that many bytes are sent), in chunks
// otherwise. A request without body carries `content-length: 0` when it
// declared that length, and no framing field otherwise.
Http1Framing request_framing(bool has_body, const std::optional<std::uint64_t>& content_length);

// An answer made ready for an HTTP/1 client: its head, how its body follows,
// and whether the connection may carry another request after it.
struct Http1Answer {
  std::string head;
  Http1Framing framing;
  bool keep_alive = false;
};

// Frames `response` for the client of `request`: a length, chunks, or (to an
// HTTP/1.0 client) the end of the connection for a body of unknown length;
// no body for HEAD, 1xx, 204, 304 and a success answer to CONNECT, which
// would start a tunnel this server does not carry. `keep_alive` is whether
// the client's side keeps the connection. A 101 with an on_upgrade keeps it
// for whoever takes it over. The framing fields are written into the
// response's headers.
Http1Answer frame_answer(Response& response, const Request& request, bool keep_alive);

}  // namespace karvel_bridge::codesys_visu_proxy
