// Small helpers shared by the proxy's server and client.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace karvel_bridge::codesys_visu_proxy {

// The text of an I/O error: for an operating-system error its message and
// " (os error N)", otherwise the error's own message.
std::string io_error_text(const boost::system::error_code& ec);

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
