// Asynchronous mutex that serves its waiters in the order in which they
// asked. It guards no data of its own; a guard holds the lock until it is
// released or destroyed.
//
//   auto guard = co_await mutex.lock();
//
// A task aborted while it waits leaves the queue; a task aborted while it
// holds the guard releases the lock as its frame unwinds.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "sync/park.hpp"

namespace karvel::platform {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;  // holds nothing
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    // Releases the lock now; the next waiter in line gets it.
    void unlock() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock behind everyone who asked before.
  boost::asio::awaitable<Guard> lock();
  // The lock, if it is free now.
  std::optional<Guard> try_lock();
  bool is_locked() const;

 private:
  using LockWaiter = Waiter<Guard>;

  void unlock();
  void enqueue(std::shared_ptr<LockWaiter> waiter);

  mutable std::mutex mu_;
  bool locked_ = false;
  // Waiters in arrival order; entries whose task was aborted are skipped.
  WaitQueue<LockWaiter> waiters_;
};

}  // namespace karvel::platform
