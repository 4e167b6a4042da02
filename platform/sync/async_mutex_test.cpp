/*
 * Tests the mutex for queue order, for cancellation and for exclusion between threads. The first
 * two tests drive an io_context from the test thread and use poll() to bring the coroutines to a
 * known suspension before the next step. The last one runs a single context on four threads.
 */
#include "sync/async_mutex.hpp"

#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace karvel::platform {
namespace {

namespace asio = boost::asio;

TEST(AsyncMutex, WaitersAreServedInTheOrderTheyAsked) {
  asio::io_context io;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder.has_value());
  // A second attempt fails at once instead of waiting, even on the thread that holds the lock.
  EXPECT_FALSE(mutex.try_lock().has_value());
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    // Coroutine lambdas take what they use as parameters: captures would
    // dangle once the temporary lambda is gone.
    asio::co_spawn(io, [](AsyncMutex& mutex, std::vector<int>& order, int i) -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      order.push_back(i);
      // Hand over across a suspension, so that order is decided by the queue.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }(mutex, order, i), asio::detached);
    io.poll();  // each one is queued before the next asks
  }
  EXPECT_TRUE(order.empty());
  // Passes the lock to task 0; from there the end of each coroutine destroys its guard and passes
  // the lock on.
  holder->unlock();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, AbortedWaiterLeavesTheQueueAndAbortedHolderReleasesTheLock) {
  asio::io_context io;
  AsyncMutex mutex;
  asio::cancellation_signal abort_waiter, abort_holder;
  std::vector<std::string> seen;
  // The holder keeps the lock across a long timer wait.
  asio::co_spawn(io, [](AsyncMutex& mutex, std::vector<std::string>& seen) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    seen.push_back("holder");
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    seen.push_back("holder woke");  // never: aborted
  }(mutex, seen), asio::bind_cancellation_slot(abort_holder.slot(), asio::detached));
  io.poll();
  // name is taken by value because the coroutine first runs in a later poll(), when a temporary
  // string from the call would be gone.
  auto locker = [](AsyncMutex& mutex, std::vector<std::string>& seen,
                   std::string name) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    seen.push_back(name);
  };
  asio::co_spawn(io, locker(mutex, seen, "aborted waiter"), asio::bind_cancellation_slot(abort_waiter.slot(), asio::detached));
  io.poll();
  asio::co_spawn(io, locker(mutex, seen, "last"), asio::detached);
  io.poll();
  abort_waiter.emit(asio::cancellation_type::terminal);
  io.poll();
  // The aborted waiter did not own the lock, so its end must not release it.
  EXPECT_TRUE(mutex.is_locked());
  // The timer wait throws, the holder's frame unwinds and its guard gives the lock to "last", past
  // the aborted entry.
  abort_holder.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(seen, (std::vector<std::string>{"holder", "last"}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, MutualExclusionAcrossThreads) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 500;
  asio::io_context io;
  AsyncMutex mutex;
  int counter = 0;  // guarded by the mutex only
  bool inside = false;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(io, [](AsyncMutex& mutex, int& counter, bool& inside) -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await mutex.lock();
        EXPECT_FALSE(inside);
        inside = true;
        // Read and write are split by a suspension to expose an overlap: two tasks that both read
        // 10 would both write 11, and the total would fall short of 8 * 500 = 4000.
        const int seen = counter;
        // The coroutine may resume on another worker, so the guard is also carried across threads.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        counter = seen + 1;
        inside = false;
      }
    }(mutex, counter, inside), asio::detached);
  }
  std::vector<std::thread> workers;
  // The tasks are spawned before the workers start, so run() finds work and does not return at
  // once.
  for (int i = 0; i < 4; ++i) workers.emplace_back([&] { io.run(); });
  for (auto& w : workers) w.join();
  EXPECT_EQ(counter, kTasks * kRounds);
}

}  // namespace
}  // namespace karvel::platform
