// Small helpers shared by the proxy's server and client.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/system/error_code.hpp>

namespace karvel_bridge::codesys_visu_proxy {

// The text of an I/O error: for an operating-system error its message and
// " (os error N)", otherwise the error's own message.
std::string io_error_text(const boost::system::error_code& ec);

// The socket, of `protocol`, moved onto `ex` (its descriptor released from the
// old executor's context and registered with ex's), so that its completions
// run there. The socket must have no operation pending. On failure the
// descriptor is closed.
boost::asio::ip::tcp::socket move_socket(boost::asio::ip::tcp::socket& socket, boost::asio::ip::tcp protocol,
                                         const boost::asio::any_io_executor& ex, boost::system::error_code& ec);

// Sends what the socket takes at once, without waiting: the bytes sent, or 0
// with `ec` set (would_block when the socket takes nothing now).
std::size_t send_now(boost::asio::ip::tcp::socket& socket, std::span<const boost::asio::const_buffer> buffers,
                     boost::system::error_code& ec);

// Writes all of `buffers` to `socket`. What the socket takes at once is sent
// there and then; only a rest waits for the socket, asynchronously. Sending
// at once spares the round through the executor's queue that an
// asynchronous write costs even when it completes without waiting. Gives the
// error of the write, if any.
template <class ConstBuffers>
boost::asio::awaitable<boost::system::error_code> write_all(boost::asio::ip::tcp::socket& socket,
                                                            const ConstBuffers& buffers) {
  std::array<boost::asio::const_buffer, 4> pieces;
  std::size_t count = 0;
  std::size_t total = 0;
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
    boost::asio::const_buffer piece(*it);
    total += piece.size();
    if (piece.size() > 0 && count < pieces.size()) pieces[count++] = piece;
  }
  boost::system::error_code ec;
  const std::size_t sent = send_now(socket, std::span(pieces.data(), count), ec);
  if (!ec && sent == total) co_return ec;
  if (ec && ec != boost::asio::error::would_block) co_return ec;
  ec = {};
  boost::beast::buffers_suffix<ConstBuffers> rest(buffers);
  rest.consume(sent);
  co_await boost::asio::async_write(socket, rest, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return ec;
}

// A wake-up for one coroutine on a strand: the coroutine awaits wait() in a
// loop around its condition, any code on the same strand calls notify()
// after changing that condition. A notify without a waiter is not stored;
// the waiter's loop rechecks its condition instead.
class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& ex) : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
  boost::asio::awaitable<void> wait();
  void notify() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace karvel_bridge::codesys_visu_proxy
