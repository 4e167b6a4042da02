/*
 * Drives a channel with a buffer of one from a plain thread, while messages are taken by try_recv
 * on the test thread or by recv in a coroutine. The sending thread reports its progress through an
 * atomic written after its sends return. Progress that must happen is awaited with eventually; a
 * short sleep gives a send that must stay blocked the time to return wrongly.
 */
#include "sync/thread_channel.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "test_support/eventually.hpp"

namespace karvel::platform::thread_channel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test_support::eventually;

TEST(ThreadChannel, SecondAndThirdSendWaitUntilTheTaskHasTakenAMessage) {
  auto [tx, rx] = channel<int>(1);
  std::atomic<int> returned{0};
  // The Sender moves into the thread's callable and is destroyed with it, which is what closes the
  // channel after the join. The moved-from tx holds no state and does not count as a sender.
  std::thread sender([&returned, tx = std::move(tx)]() mutable {
    for (int i = 1; i <= 3; ++i) {
      EXPECT_TRUE(tx.blocking_send(i));
      returned = i;
    }
  });
  ASSERT_TRUE(eventually([&] { return returned >= 1; }));  // the first returns at once
  // Given time to return, which the second send must not.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(returned, 1) << "the second send must wait for a take";
  // Taking 1 releases the send of 2. The send of 3 then finds 2 still queued, makes two messages
  // against a buffer of one, and blocks in turn.
  EXPECT_EQ(rx.try_recv().value, 1);
  ASSERT_TRUE(eventually([&] { return returned >= 2; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(returned, 2) << "the third send must wait for the next take";
  EXPECT_EQ(rx.try_recv().value, 2);
  ASSERT_TRUE(eventually([&] { return returned == 3; }));
  sender.join();
  EXPECT_EQ(rx.try_recv().value, 3);
  auto closed = rx.try_recv();  // sender gone, nothing left
  EXPECT_TRUE(closed.closed);
  EXPECT_FALSE(closed.value.has_value());
}

TEST(ThreadChannel, ClosingTheReceiverReleasesAWaitingSenderWithFailure) {
  auto [tx, rx] = channel<int>(1);
  std::atomic<int> results{0};
  std::thread sender([&results, tx = std::move(tx)]() mutable {
    EXPECT_TRUE(tx.blocking_send(1));
    results = 1;
    EXPECT_FALSE(tx.blocking_send(2));  // waits, then the receiver goes away
    EXPECT_FALSE(tx.blocking_send(3));
    results = 3;
  });
  // This shows only that the first send returned. Whether close comes before or after the second
  // send starts waiting, that send returns false.
  ASSERT_TRUE(eventually([&] { return results >= 1; }));
  rx.close();
  sender.join();
  EXPECT_EQ(results, 3);
}

TEST(ThreadChannel, TaskReceivesInOrderAcrossThreadsThenSeesTheEnd) {
  constexpr int kCount = 2000;
  asio::io_context io;
  auto [tx, rx] = channel<int>(1);
  // The lambda is a temporary that is gone before the coroutine finishes, so rx is passed as a
  // parameter and not captured.
  auto fut = asio::co_spawn(io, [](Receiver<int>& rx) -> asio::awaitable<int> {
    int expected = 0;
    while (auto v = co_await rx.recv()) {
      EXPECT_EQ(*v, expected);
      ++expected;
    }
    co_return expected;
  }(rx), asio::use_future);
  // Started after co_spawn, since run would return at once on a context without work.
  std::thread worker([&] { io.run(); });
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(tx.blocking_send(i));
  });
  sender.join();
  EXPECT_EQ(fut.get(), kCount);
  worker.join();
}

}  // namespace
}  // namespace karvel::platform::thread_channel
