#include "runtime/cancel_token.hpp"

#include <atomic>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/pending_op.hpp"

namespace karvel::platform {

namespace detail {
struct CancelState {
  std::mutex mu;
  std::atomic<bool> cancelled{false};
  WaiterQueue<PendingOp<>> waiters;
};
}  // namespace detail

CancelToken::CancelToken() : state_(std::make_shared<detail::CancelState>()) {}

void CancelToken::cancel() const {
  std::unique_lock lock(state_->mu);
  state_->cancelled.store(true, std::memory_order_release);
  auto waiters = state_->waiters.take_all();
  lock.unlock();
  for (auto& w : waiters) std::move(w).complete();
}

bool CancelToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

// Not a coroutine itself: the initiation is handed to the awaitable by value,
// which keeps lambda temporaries out of co_await expressions (GCC 12 destroys
// such temporaries twice).
boost::asio::awaitable<void> CancelToken::cancelled() const {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(detail::error_code)>(
      [state = state_](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        detail::PendingOp<> op(std::move(handler), ex);
        std::unique_lock lock(state->mu);
        if (state->cancelled.load(std::memory_order_relaxed)) {
          lock.unlock();
          std::move(op).complete();
          return;
        }
        auto slot = op.slot();
        detail::enqueue_cancellable(state, &detail::CancelState::waiters, slot, std::move(op));
      },
      asio::use_awaitable);
}

}  // namespace karvel::platform
