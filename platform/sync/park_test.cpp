/*
 * Checks how coroutines park on a wait queue and leave it again: by a wake from another thread, by
 * cancellation, and by the end of their io_context. Tasks advance only while a test polls or runs
 * the context, so the test controls when they park and when a posted wake-up is carried out. Wakes
 * are collected under the mutex that guards the queue and go out after it is released.
 */
#include "sync/park.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

namespace karvel::platform {
namespace {

namespace asio = boost::asio;

// A wake-up for one condition, as the header shows it.
struct Condition {
  std::mutex mu;
  bool ready = false;
  WaitQueue<Waiter<>> waiters;

  // Neither lambda locks mu, since park_unless is given it; the callback passed to park<int>
  // further down has to take its lock itself.
  asio::awaitable<void> wait() {
    return park_unless(mu, [this] { return ready; },
                       [this](std::shared_ptr<Waiter<>> w) { waiters.push(std::move(w)); });
  }
  std::size_t set() {
    // Declared before the lock, so destroyed after it: the wakes collected by wake_all go out once
    // mu is free.
    DeferredWakes<> wakes;
    std::lock_guard lock(mu);
    ready = true;
    return waiters.wake_all(wakes);
  }
};

// The shared_ptr is taken by value so that the coroutine frame keeps the condition alive while
// parked; woken is only a reference and must outlive the task.
asio::awaitable<void> wait_holding(std::shared_ptr<Condition> condition, std::atomic<int>& woken) {
  co_await condition->wait();
  woken.fetch_add(1);
}

TEST(Park, WakeFromAnotherThreadResumesEveryParkedTaskOnItsOwnExecutor) {
  asio::io_context io;
  auto condition = std::make_shared<Condition>();
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(asio::make_strand(io), wait_holding(condition, woken), asio::detached);
  }
  // Runs what is ready and returns without waiting, which brings all three tasks to their wait.
  io.poll();
  EXPECT_EQ(woken.load(), 0);
  std::size_t taken = 0;
  // The join comes before taken is read, so a plain std::size_t is enough.
  std::thread([&] { taken = condition->set(); }).join();
  EXPECT_EQ(taken, 3u);
  EXPECT_EQ(woken.load(), 0) << "a wake posts; it never resumes the task on the waking thread";
  io.run();
  EXPECT_EQ(woken.load(), 3);
  // Ready already: no wait at all.
  asio::co_spawn(io, wait_holding(condition, woken), asio::detached);
  // The run above ended for lack of work and left the context stopped; without restart the next
  // run would return at once and the new task would not start.
  io.restart();
  io.run();
  EXPECT_EQ(woken.load(), 4);
}

// An aborted task leaves the queue: the next wake goes to the one behind it,
// and the queue forgets the aborted entry.
TEST(Park, AbortedWaiterIsSkippedAndForgotten) {
  asio::io_context io;
  std::mutex mu;
  WaitQueue<Waiter<int>> queue;
  std::vector<int> got;
  bool aborted = false;
  // State comes in as parameters because those live in the coroutine frame, while captures would
  // live in the lambda object.
  auto parker = [](std::mutex& mu, WaitQueue<Waiter<int>>& queue, std::vector<int>& got,
                   bool& aborted) -> asio::awaitable<void> {
    try {
      auto wait = park<int>([&](std::shared_ptr<Waiter<int>> w) {
        std::lock_guard lock(mu);
        queue.push(std::move(w));
      });
      const int value = co_await std::move(wait);
      got.push_back(value);
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
  };
  asio::cancellation_signal abort_first;
  // Only this task gets the cancellation slot, so the signal below cannot reach the second one.
  asio::co_spawn(io, parker(mu, queue, got, aborted), asio::bind_cancellation_slot(abort_first.slot(), asio::detached));
  asio::co_spawn(io, parker(mu, queue, got, aborted), asio::detached);
  io.poll();
  ASSERT_TRUE(queue.has_parked());
  abort_first.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(aborted);
  {
    DeferredWakes<int> wakes;
    std::lock_guard lock(mu);
    // The aborted task parked first, yet the entry taken here is the second task's, which receives
    // the 7.
    auto next = queue.take_first();
    ASSERT_TRUE(next.has_value());
    wakes.add(std::move(next->completion), 7);
    EXPECT_FALSE(queue.has_parked());
    EXPECT_FALSE(queue.take_first().has_value());
  }
  io.run();
  // A single 7 shows that the aborted task left through its catch block and pushed nothing.
  EXPECT_EQ(got, std::vector<int>{7});
}

// A task parked on a primitive that its own frame keeps alive is destroyed
// when its execution context shuts down: nothing else would ever release it.
TEST(Park, ContextShutdownDestroysTheTasksStillParked) {
  // Declared outside the inner scope because the task's frame refers to it until the context is
  // destroyed.
  std::atomic<int> woken{0};
  std::weak_ptr<Condition> weak;
  {
    asio::io_context io;
    auto condition = std::make_shared<Condition>();
    weak = condition;
    // Moving the pointer in leaves the frame as the only owner, so weak expires exactly when the
    // frame is destroyed.
    asio::co_spawn(asio::make_strand(io), wait_holding(std::move(condition), woken), asio::detached);
    io.poll();
    ASSERT_FALSE(weak.expired()) << "the parked task holds the condition it waits on";
  }
  EXPECT_TRUE(weak.expired()) << "the parked task's frame was not destroyed";
  EXPECT_EQ(woken.load(), 0);
}

}  // namespace
}  // namespace karvel::platform
