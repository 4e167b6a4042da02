// Streams of deliveries of Unix signals.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace karvel::platform {

namespace detail {
struct SignalStreamState;
}

// A stream of deliveries of one signal. Opening the first stream for a
// signal number installs a process-wide handler for it that stays installed
// for the life of the process, also after every stream is gone; a delivery
// while no stream is open for its number is lost. Deliveries that arrive
// while nobody awaits next() are kept as one pending event.
//
// The handler only marks the signal as pending and wakes the process' signal
// thread, which hands the delivery to the open streams.
class SignalStream {
 public:
  // Throws std::system_error when the handler cannot be installed (for
  // example for a signal number that does not exist).
  static SignalStream open(int signal_number);
  // The stream completes on the executor of whoever awaits next(); `ex` is
  // accepted for symmetry with the other I/O objects.
  static SignalStream open(const boost::asio::any_io_executor& ex, int signal_number);
  SignalStream(SignalStream&&) noexcept;
  SignalStream& operator=(SignalStream&&) noexcept;
  ~SignalStream();

  // Completes on the next delivery (at once if one is pending).
  boost::asio::awaitable<void> next();
  int signal_number() const;

 private:
  explicit SignalStream(std::shared_ptr<detail::SignalStreamState> state);
  std::shared_ptr<detail::SignalStreamState> state_;
};

}  // namespace karvel::platform
