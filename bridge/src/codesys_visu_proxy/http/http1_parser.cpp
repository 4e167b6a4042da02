#include "codesys_visu_proxy/http/http1_parser.hpp"
#include "codesys_visu_proxy/names.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>

namespace karvel_bridge::codesys_visu_proxy {

using boost::asio::redirect_error;
using boost::asio::use_awaitable;

template <bool isRequest>
Task<error_code> read_head(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                           http::basic_parser<isRequest>& parser) {
  error_code ec;
  for (;;) {
    if (parser.is_header_done()) co_return error_code();
    if (buffer.size() > 0) {
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec && ec != http::error::need_more) co_return ec;
      ec = {};
      if (parser.is_header_done()) co_return ec;
    }
    // As much as the buffer's free capacity allows, at least 512 bytes.
    const std::size_t size = boost::beast::read_size(buffer, 65536);
    if (size == 0) co_return http::error::buffer_overflow;
    const std::size_t n = co_await socket.async_read_some(buffer.prepare(size), redirect_error(use_awaitable, ec));
    buffer.commit(n);
    if (ec == boost::asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      ec = {};
      parser.put_eof(ec);  // a head cut short: partial_message
      co_return ec ? ec : error_code(http::error::partial_message);
    }
    if (ec) co_return ec;
  }
}

template <bool isRequest>
Task<BodyRead> read_body_some(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                              Http1Parser<isRequest>& parser, boost::asio::mutable_buffer out) {
  error_code ec;
  for (;;) {
    if (parser.is_done() || out.size() == 0) co_return BodyRead{};
    parser.set_body_buffer(out.data(), out.size());
    if (buffer.size() > 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_buffer) ec = {};  // `out` is full
      const std::size_t stored = out.size() - parser.body_room();
      if (ec && ec != http::error::need_more) co_return BodyRead{stored, ec};
      if (stored > 0 || parser.is_done()) co_return BodyRead{stored, {}};
      // A chunk's size line, or too little to parse: go on with the rest of
      // the buffer, or with more from the socket.
      const bool parse_on = !ec && used > 0;
      ec = {};
      if (parse_on) continue;
    }
    // As much as the buffer's free capacity allows, at least 512 bytes.
    const std::size_t size = boost::beast::read_size(buffer, 65536);
    if (size == 0) co_return BodyRead{0, http::error::buffer_overflow};
    const std::size_t n = co_await socket.async_read_some(buffer.prepare(size), redirect_error(use_awaitable, ec));
    buffer.commit(n);
    if (ec == boost::asio::error::eof) {
      // The end of a body that ends with the connection, or a body cut short.
      ec = {};
      parser.put_eof(ec);
      co_return BodyRead{0, ec};
    }
    if (ec) co_return BodyRead{0, ec};
  }
}

template Task<BodyRead> read_body_some<true>(boost::asio::ip::tcp::socket&, boost::beast::flat_buffer&,
                                             Http1Parser<true>&, boost::asio::mutable_buffer);
template Task<BodyRead> read_body_some<false>(boost::asio::ip::tcp::socket&, boost::beast::flat_buffer&,
                                              Http1Parser<false>&, boost::asio::mutable_buffer);

template Task<error_code> read_head<true>(boost::asio::ip::tcp::socket&, boost::beast::flat_buffer&,
                                          http::basic_parser<true>&);
template Task<error_code> read_head<false>(boost::asio::ip::tcp::socket&, boost::beast::flat_buffer&,
                                           http::basic_parser<false>&);

}  // namespace karvel_bridge::codesys_visu_proxy
