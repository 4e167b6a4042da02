#include "runtime/cancel_token.hpp"

#include <atomic>
#include <mutex>

#include "sync/park.hpp"

namespace karvel::platform {

namespace detail {
struct CancelState {
  std::mutex mu;
  std::atomic<bool> cancelled{false};
  WaitQueue<Waiter<>> waiters;
};
}  // namespace detail

CancelToken::CancelToken() : state_(std::make_shared<detail::CancelState>()) {}

void CancelToken::cancel() const {
  DeferredWakes<> wakes;
  std::lock_guard lock(state_->mu);
  state_->cancelled.store(true, std::memory_order_release);
  state_->waiters.wake_all(wakes);
}

bool CancelToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

// Not a coroutine itself: the awaitable is handed back by value, which keeps
// lambda temporaries out of co_await expressions (GCC 12 destroys such
// temporaries twice).
boost::asio::awaitable<void> CancelToken::cancelled() const {
  return park_unless(
      state_->mu, [state = state_] { return state->cancelled.load(std::memory_order_relaxed); },
      [state = state_](std::shared_ptr<Waiter<>> waiter) { state->waiters.push(std::move(waiter)); });
}

}  // namespace karvel::platform
