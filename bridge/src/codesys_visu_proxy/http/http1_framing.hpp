// The rules by which an HTTP/1 request's head is refused before anything is
// done with it, and the answers the server gives to requests it refuses or
// cannot read.
#pragma once

#include <string_view>

#include <boost/system/error_code.hpp>

#include "codesys_visu_proxy/http/http1_parser.hpp"

namespace karvel_bridge::codesys_visu_proxy {

inline constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
inline constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// An answer for a request the server could not read, then the connection closes.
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

}  // namespace karvel_bridge::codesys_visu_proxy
