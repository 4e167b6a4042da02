/*
 * Drives the channel from coroutines on a real Runtime and checks value order, closing from either
 * end, waiting for room and an aborted receive. Each test runs one root task through block_on.
 * Helper tasks go into a TaskSet and are joined before the root task returns, because some of them
 * hold references to its locals.
 */
#include "runtime/channel.hpp"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "runtime/co_assert.hpp"
#include "runtime/runtime.hpp"
#include "test_support/eventually.hpp"

namespace karvel::platform {
namespace {

using namespace std::chrono_literals;
using Channel = BoundedChannel<int>;
using test_support::co_eventually;

TEST(BoundedChannel, DeliversInOrderAndClosesWithTheLastSender) {
  Runtime rt(2);
  rt.block_on([]() -> Task<void> {
    auto [tx, rx] = Channel::create(2);
    TaskSet set;
    // Moving tx keeps the sender count at 1 and the copy b raises it to 2. Both go with this task,
    // so the count reaches 0 and the receive after the fifth value yields nullopt.
    set.spawn([](Channel::Sender a) -> Task<void> {
      Channel::Sender b = a;
      for (int i = 0; i < 5; ++i) { auto got = co_await (i % 2 ? a : b).send(i); EXPECT_TRUE(got); }
    }(std::move(tx)));
    for (int i = 0; i < 5; ++i) { auto got = co_await rx.recv(); EXPECT_EQ(got, i); }
    { auto got = co_await rx.recv(); EXPECT_EQ(got, std::nullopt); }
    auto o = co_await set.join_next();
    CO_ASSERT_TRUE(o);
    EXPECT_EQ(o->kind, JoinOutcome::Kind::Returned);
  }());
}

TEST(BoundedChannel, QueuedValuesOutliveTheSenderAndSendsFailWithoutReceiver) {
  Runtime rt(1);
  rt.block_on([]() -> Task<void> {
    auto [tx, rx] = Channel::create(1);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_FALSE(tx.try_send(2));  // full
    { auto gone = std::move(tx); }
    { auto got = co_await rx.recv(); EXPECT_EQ(got, 1); }
    { auto got = co_await rx.recv(); EXPECT_EQ(got, std::nullopt); }

    // The opposite end goes first here: the queue is empty, yet send completes with false instead
    // of waiting.
    auto [tx2, rx2] = Channel::create(1);
    { auto gone = std::move(rx2); }
    { auto got = co_await tx2.send(3); EXPECT_FALSE(got); }
    EXPECT_FALSE(tx2.try_send(3));
  }());
}

// A send on a full channel waits for room; dropping the receiver releases
// it with a failure.
TEST(BoundedChannel, FullChannelBlocksTheSenderUntilRoomOrReceiverGone) {
  Runtime rt(2);
  rt.block_on([]() -> Task<void> {
    auto [tx, rx] = Channel::create(1);
    // On the heap so that reset() can drop the receiver mid-test; the moved-from rx no longer
    // holds the channel.
    auto receiver = std::make_unique<Channel::Receiver>(std::move(rx));
    { auto got = co_await tx.send(1); EXPECT_TRUE(got); }
    TaskSet set;
    std::atomic<int> result{-1};
    // Set in the step that parks the sender, then cleared for the next one.
    std::atomic<bool> sending{false};
    // Everything the task uses comes in as a parameter, because parameters live in the coroutine
    // frame.
    auto sender = [](Channel::Sender s, std::atomic<int>& r, std::atomic<bool>& busy, int value) -> Task<void> {
      busy.store(true);
      r.store(co_await s.send(value) ? 1 : 0);
    };
    set.spawn(sender(tx, result, sending, 2));
    auto parked = co_eventually([&sending] { return sending.load(); });
    const bool first_parked = co_await std::move(parked);
    CO_ASSERT_TRUE(first_parked);
    // The single slot still holds 1, so the send of 2 cannot have completed.
    EXPECT_EQ(result.load(), -1);
    { auto got = co_await receiver->recv(); EXPECT_EQ(got, 1); }
    { auto got = co_await receiver->recv(); EXPECT_EQ(got, 2); }
    // Receiving 1 moved 2 into the queue and woke the send with true; the join makes sure the task
    // has stored that result.
    co_await set.join_next();
    EXPECT_EQ(result.load(), 1);

    { auto got = co_await tx.send(3); EXPECT_TRUE(got); }
    sending.store(false);
    set.spawn(sender(tx, result, sending, 4));
    auto parked_again = co_eventually([&sending] { return sending.load(); });
    const bool second_parked = co_await std::move(parked_again);
    CO_ASSERT_TRUE(second_parked);
    // Drops the queued 3 and fails the send of 4, so result becomes 0.
    receiver.reset();
    co_await set.join_next();
    EXPECT_EQ(result.load(), 0);
  }());
}

TEST(BoundedChannel, AbortedReceiverLeavesTheChannelUsable) {
  Runtime rt(2);
  rt.block_on([]() -> Task<void> {
    auto [tx, rx] = Channel::create(1);
    auto shared_rx = std::make_shared<Channel::Receiver>(std::move(rx));
    TaskSet set;
    std::atomic<bool> receiving{false};
    auto h = set.spawn([](std::shared_ptr<Channel::Receiver> r, std::atomic<bool>& busy) -> Task<void> {
      busy.store(true);
      co_await r->recv();
    }(shared_rx, receiving));
    auto parked = co_eventually([&receiving] { return receiving.load(); });
    const bool receiver_parked = co_await std::move(parked);
    CO_ASSERT_TRUE(receiver_parked);
    h.abort();
    // The aborted receive must be over before the send: 9 has to reach the next recv, not be lost
    // with the old one.
    auto o = co_await set.join_next();
    EXPECT_EQ(o->kind, JoinOutcome::Kind::Cancelled);
    { auto got = co_await tx.send(9); EXPECT_TRUE(got); }
    { auto got = co_await shared_rx->recv(); EXPECT_EQ(got, 9); }
  }());
}

}  // namespace
}  // namespace karvel::platform
