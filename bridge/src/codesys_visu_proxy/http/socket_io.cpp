/*
 * Socket helpers that try the kernel directly before anything waits, and that sort and word the
 * errors which come back. `send_now` makes one non-blocking attempt; the templates in the header
 * build on it, treating would_block as zero bytes sent and leaving the rest to an asynchronous
 * write.
 */
#include "codesys_visu_proxy/http/socket_io.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

namespace karvel_bridge::codesys_visu_proxy {

// On Linux a reset reads "Connection reset by peer (os error 104)"; errors of other categories,
// such as Beast's, carry no number.
std::string io_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

// A message cut short, Beast's partial_message, does not count as a disconnect.
bool is_disconnect(const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  return ec == error::eof || ec == error::connection_reset || ec == error::broken_pipe ||
         ec == error::operation_aborted || ec == boost::beast::http::error::end_of_stream;
}

boost::asio::ip::tcp::socket move_socket(boost::asio::ip::tcp::socket& socket, boost::asio::ip::tcp protocol,
                                         const boost::asio::any_io_executor& ex, boost::system::error_code& ec) {
  boost::asio::ip::tcp::socket moved(ex);
  const int fd = socket.release(ec);
  if (ec) return moved;
  moved.assign(protocol, fd, ec);
  // After the release neither socket owns the descriptor, so a failed assign would leak it.
  if (ec) ::close(fd);
  return moved;
}

std::size_t send_now(boost::asio::ip::tcp::socket& socket, std::span<const boost::asio::const_buffer> buffers,
                     boost::system::error_code& ec) {
  ec = {};
  if (buffers.empty()) return 0;
  std::array<iovec, 4> iov{};
  // Buffers past the fourth are not sent; the returned count shows the caller that bytes remain.
  std::size_t count = std::min(buffers.size(), iov.size());
  for (std::size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<void*>(buffers[i].data());
    iov[i].iov_len = buffers[i].size();
  }
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = count;
  ssize_t n;
  do {
    // MSG_DONTWAIT keeps the call from blocking whatever the socket's mode, and MSG_NOSIGNAL turns
    // a closed peer into EPIPE instead of a SIGPIPE that could end the process.
    n = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ec = (errno == EAGAIN || errno == EWOULDBLOCK)
             ? boost::system::error_code(boost::asio::error::would_block)
             : boost::system::error_code(errno, boost::asio::error::get_system_category());
    return 0;
  }
  return static_cast<std::size_t>(n);
}

boost::asio::awaitable<void> Wakeup::wait() {
  boost::system::error_code ignored;
  // The timer never expires by itself; `notify` cancels it, which completes the wait with
  // operation_aborted. Redirecting that error keeps a normal wake-up from throwing.
  co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

}  // namespace karvel_bridge::codesys_visu_proxy
