/*
 * Renders I/O errors as text and suspends a coroutine on a timer until it is cancelled.
 */
#include "codesys_visu_proxy/io_util.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace karvel_bridge::codesys_visu_proxy {

std::string io_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

boost::asio::awaitable<void> Wakeup::wait() {
  // notify() cancels the timer, so a normal wake-up arrives as operation_aborted; redirect_error
  // keeps it from being thrown.
  boost::system::error_code ignored;
  co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

}  // namespace karvel_bridge::codesys_visu_proxy
