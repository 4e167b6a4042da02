// Cancellation token shared by the service and its components.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace karvel::platform {

namespace detail {
struct CancelState;
}

// Copies share one state. Cancelling is final and wakes every waiter, on any
// thread. Releasing a handle does not cancel.
class CancelToken {
 public:
  CancelToken();
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled, at once if it already is. An
  // abort of the awaiting task ends the wait with operation_aborted.
  boost::asio::awaitable<void> cancelled() const;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace karvel::platform
