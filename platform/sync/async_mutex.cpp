#include "sync/async_mutex.hpp"

#include <algorithm>

namespace karvel::platform {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  co_return co_await sync_detail::park<Guard>(
      [this](std::shared_ptr<Waiter> waiter) { enqueue(std::move(waiter)); });
}

void AsyncMutex::enqueue(std::shared_ptr<Waiter> waiter) {
  sync_detail::DeferredWakes<Guard> wakes;
  std::lock_guard lock(mu_);
  if (!locked_) {
    // Released between the fast path and here: the queue is empty, take it.
    if (auto completion = waiter->take()) {
      locked_ = true;
      wakes.add(std::move(*completion), Guard(this));
    }
    return;
  }
  // Forget the entries of tasks that were aborted while waiting.
  std::erase_if(waiters_, [](const std::shared_ptr<Waiter>& w) { return !w->pending(); });
  waiters_.push_back(std::move(waiter));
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
  sync_detail::DeferredWakes<Guard> wakes;
  std::lock_guard lock(mu_);
  while (!waiters_.empty()) {
    std::shared_ptr<Waiter> next = std::move(waiters_.front());
    waiters_.pop_front();
    // The lock passes straight to the first waiter still waiting; it never
    // becomes free in between, so no later arrival can overtake the queue.
    if (auto completion = next->take()) {
      wakes.add(std::move(*completion), Guard(this));
      return;
    }
  }
  locked_ = false;
}

}  // namespace karvel::platform
