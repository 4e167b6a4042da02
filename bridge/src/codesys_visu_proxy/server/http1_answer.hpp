// Writes a handler's answer on an HTTP/1 connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "codesys_visu_proxy/http/message.hpp"

namespace karvel_bridge::codesys_visu_proxy {

// Writes `response` to the client of `request` in HTTP/1 framing: a length,
// chunks, or (to an HTTP/1.0 client) the end of the connection for a body of
// unknown length; no body for HEAD, 1xx, 204, 304 and a success answer to
// CONNECT. `keep_alive` is whether the client's side keeps the connection;
// the result is whether the connection may carry another request. A 101
// with an on_upgrade keeps it for whoever takes it over. Throws
// boost::system::system_error when the client cannot be written to.
Task<bool> write_http1_answer(asio::ip::tcp::socket& socket, Response& response, const Request& request,
                              bool keep_alive);

}  // namespace karvel_bridge::codesys_visu_proxy
