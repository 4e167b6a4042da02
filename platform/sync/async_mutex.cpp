#include "sync/async_mutex.hpp"

namespace karvel::platform {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  co_return co_await park<Guard>([this](std::shared_ptr<LockWaiter> waiter) { enqueue(std::move(waiter)); });
}

void AsyncMutex::enqueue(std::shared_ptr<LockWaiter> waiter) {
  DeferredWakes<Guard> wakes;
  std::lock_guard lock(mu_);
  if (!locked_) {
    // Released between the fast path and here: the queue is empty, take it.
    if (auto completion = waiter->take()) {
      locked_ = true;
      wakes.add(std::move(*completion), Guard(this));
    }
    return;
  }
  waiters_.push(std::move(waiter));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(mu_);
  return locked_;
}

void AsyncMutex::unlock() {
  DeferredWakes<Guard> wakes;
  std::lock_guard lock(mu_);
  // The lock passes straight to the first waiter still waiting; it never
  // becomes free in between, so no later arrival can overtake the queue.
  if (auto next = waiters_.take_first()) {
    wakes.add(std::move(next->completion), Guard(this));
    return;
  }
  locked_ = false;
}

}  // namespace karvel::platform
