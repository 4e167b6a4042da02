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

// Whether a read or write failed because the peer closed or reset the
// connection, or the operation was cancelled.
bool is_disconnect(const boost::system::error_code& ec);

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

// Sends what the socket takes of `buffers` at once, without waiting: the
// bytes sent. `ec` is set only for a failure; a socket that takes nothing now
// gives 0 without it.
template <class ConstBuffers>
std::size_t send_some_now(boost::asio::ip::tcp::socket& socket, const ConstBuffers& buffers,
                          boost::system::error_code& ec) {
  std::array<boost::asio::const_buffer, 4> pieces;
  std::size_t count = 0;
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
    boost::asio::const_buffer piece(*it);
    if (piece.size() > 0 && count < pieces.size()) pieces[count++] = piece;
  }
  const std::size_t sent = send_now(socket, std::span(pieces.data(), count), ec);
  if (ec == boost::asio::error::would_block) ec = {};
  return sent;
}

// Writes what is left of `buffers` after their first `sent` bytes, waiting
// for the socket as needed. Gives the error of the write, if any.
template <class ConstBuffers>
boost::asio::awaitable<boost::system::error_code> write_rest(boost::asio::ip::tcp::socket& socket,
                                                             const ConstBuffers& buffers, std::size_t sent) {
  boost::beast::buffers_suffix<ConstBuffers> rest(buffers);
  rest.consume(sent);
  boost::system::error_code ec;
  co_await boost::asio::async_write(socket, rest, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return ec;
}

// Writes all of `buffers` to `socket`. What the socket takes at once is sent
// there and then; only a rest waits for the socket, asynchronously. Sending
// at once spares the round through the executor's queue that an
// asynchronous write costs even when it completes without waiting. Gives the
// error of the write, if any. On the paths taken for every request, callers
// use send_some_now and write_rest themselves: a write that goes out at once
// then costs no coroutine of its own either.
template <class ConstBuffers>
boost::asio::awaitable<boost::system::error_code> write_all(boost::asio::ip::tcp::socket& socket,
                                                            const ConstBuffers& buffers) {
  boost::system::error_code ec;
  const std::size_t sent = send_some_now(socket, buffers, ec);
  if (ec || sent == boost::asio::buffer_size(buffers)) co_return ec;
  co_return co_await write_rest(socket, buffers, sent);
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
