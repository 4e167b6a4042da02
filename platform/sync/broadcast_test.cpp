/*
 * Checks the broadcast channel through its public calls, with small integers as values so that
 * order and loss can be read off. The single-threaded cases send first and then empty the receiver
 * with try_recv, which makes the expected sequence exact. The waiting cases run a receiving
 * coroutine on an io_context, polled by hand to park it or run by other threads, and then wake,
 * shut down or abort it.
 */
#include "sync/broadcast.hpp"

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "test_support/eventually.hpp"

namespace karvel::platform::broadcast {
namespace {

namespace asio = boost::asio;

// Everything a receiver yields right now, as text: "L6" for a lag, "C" for
// closed, the value otherwise.
std::vector<std::string> drain(Receiver<int>& rx) {
  std::vector<std::string> out;
  while (auto r = rx.try_recv()) {
    if (auto* v = std::get_if<int>(&*r)) out.push_back(std::to_string(*v));
    if (auto* l = std::get_if<Lagged>(&*r)) out.push_back("L" + std::to_string(l->n));
    // Closed has to end the loop: try_recv returns it again on each further call, whereas an open
    // channel with nothing left gives nullopt.
    if (std::holds_alternative<Closed>(*r)) {
      out.push_back("C");
      break;
    }
  }
  return out;
}

// Both ends are included, so numbers(4, 4) holds just "4".
std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

TEST(Broadcast, ReceiverThatTakesNothingLosesOnlyWhatExceedsTheCapacity) {
  struct Case {
    int sent;
    std::vector<std::string> expected;
  };
  auto with_lag = [](std::uint64_t n, std::vector<std::string> rest) {
    rest.insert(rest.begin(), "L" + std::to_string(n));
    return rest;
  };
  // With 70 sent into 64 slots, the receiver is at position 0 and the tail at 70; the oldest held
  // position is 70 - 64 = 6, so 6 are lost and position 6 holds the value 7. At 64 sent the
  // distance equals the capacity, which is not yet a lag.
  const Case cases[] = {
      {3, numbers(1, 3)},
      {64, numbers(1, 64)},
      {65, with_lag(1, numbers(2, 65))},
      {70, with_lag(6, numbers(7, 70))},  // the 7th event comes right after the lag
      {200, with_lag(136, numbers(137, 200))},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = channel<int>(64);
    for (int i = 1; i <= c.sent; ++i) ASSERT_FALSE(tx.send(i).has_value());
    EXPECT_EQ(drain(rx), c.expected) << c.sent << " sent";
  }
}

TEST(Broadcast, LateReceiverSeesOnlyLaterValuesAndEveryReceiverGetsItsCopy) {
  auto [tx, first] = channel<int>(64);
  for (int i = 1; i <= 3; ++i) ASSERT_FALSE(tx.send(i));
  // The new receiver starts at the current tail, position 3, which the value 4 then fills.
  Receiver<int> late = tx.subscribe();
  ASSERT_FALSE(tx.send(4));
  EXPECT_EQ(drain(first), numbers(1, 4));
  EXPECT_EQ(drain(late), numbers(4, 4));
}

TEST(Broadcast, SendWithoutReceiverFailsAndHandsTheValueBack) {
  auto [tx, rx] = channel<std::string>(4);
  { Receiver<std::string> gone = std::move(rx); }
  // The move left rx without a channel, so the count was lowered once, by `gone`, and rx's own
  // destructor will not lower it again.
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto failed = tx.send("kept");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->value, "kept");
  EXPECT_EQ(fmt::format("{}", *failed), "SendError(kept)");
  // The refused send neither filled a slot nor moved the tail, so "kept" cannot turn up here.
  Receiver<std::string> again = tx.subscribe();
  EXPECT_FALSE(tx.send("delivered").has_value());
  auto got = again.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<std::string>(*got), "delivered");
}

TEST(Broadcast, ClosedOnlyAfterLastSenderIsGoneAndEverythingWasTaken) {
  auto [tx, rx] = channel<int>(64);
  {
    Sender<int> copy = tx;
    ASSERT_FALSE(copy.send(1));
  }
  EXPECT_EQ(drain(rx), numbers(1, 1));  // a sender is left: not closed
  ASSERT_FALSE(tx.send(2));
  { Sender<int> last = std::move(tx); }
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"2", "C"}));
}

TEST(Broadcast, WaitingReceiverIsWokenBySendAndByTheLastSenderLeaving) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(8);
  std::atomic<int> receiving{0};
  // The lambda captures nothing and takes references as parameters: its closure is a temporary
  // that dies before the coroutine finishes, while parameters live in the coroutine's frame.
  auto fut = asio::co_spawn(
      io,
      [](Receiver<int>& rx, std::atomic<int>& receiving) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> out;
        for (;;) {
          // Counted in the step that parks the receive.
          receiving.fetch_add(1);
          auto r = co_await rx.recv();
          if (std::holds_alternative<Closed>(r)) break;
          // At most two values are sent into eight slots, so no lag can occur; std::get would
          // throw on one.
          out.push_back(std::to_string(std::get<int>(r)));
        }
        co_return out;
      }(rx, receiving),
      asio::use_future);
  std::thread runner([&] { io.run(); });
  ASSERT_TRUE(test_support::eventually([&] { return receiving == 1; }));
  ASSERT_FALSE(tx.send(1));
  ASSERT_TRUE(test_support::eventually([&] { return receiving == 2; }));
  ASSERT_FALSE(tx.send(2));
  { Sender<int> last = std::move(tx); }
  EXPECT_EQ(fut.get(), numbers(1, 2));
  runner.join();
}

// An io_context whose services can be shut down while it still exists, as
// the runtime's are when the program stops.
struct StoppedContext : asio::io_context {
  // The base class keeps shutdown() protected, so it takes a derived type to call it.
  void shut_down() { shutdown(); }
};

TEST(Broadcast, ShutdownDropsAParkedReceiverWithoutHanging) {
  // The shutdown destroys the parked receive, and with it the task that owns
  // the receiver, whose release takes the channel's lock. A send or a
  // sender's release on another thread then finds no receiver; neither may
  // hang on that lock.
  for (bool by_send : {true, false}) {
    StoppedContext io;
    auto [tx, rx] = channel<int>(4);
    std::optional<Sender<int>> sender(std::move(tx));
    // The coroutine owns the receiver by value, so the parked task itself keeps the channel alive
    // until its frame is destroyed.
    asio::co_spawn(
        asio::make_strand(io),
        [](Receiver<int> owned) -> asio::awaitable<void> { co_await owned.recv(); }(std::move(rx)),
        asio::detached);
    io.poll();  // the receive parks
    ASSERT_EQ(sender->receiver_count(), 1u);
    io.shut_down();
    EXPECT_EQ(sender->receiver_count(), 0u);
    // On a thread of its own, left behind if it hangs.
    auto finished = std::make_shared<std::promise<bool>>();
    // The detached thread shares ownership of the promise, so it can still set it after a failed
    // assertion has ended the test.
    std::future<bool> done = finished->get_future();
    std::thread([finished, by_send, sender = std::move(sender)]() mutable {
      bool refused = !by_send || sender->send(1).has_value();
      sender.reset();
      // Set only after the sender is gone, so a hang in either the send or the release shows up as
      // a timeout.
      finished->set_value(refused);
    }).detach();
    ASSERT_EQ(done.wait_for(test_support::kPatience), std::future_status::ready)
        << (by_send ? "send" : "dropping the sender") << " hangs";
    EXPECT_TRUE(done.get());
  }
}

TEST(Broadcast, AbortedReceiveEndsWithOperationAbortedAndLeavesTheChannelUsable) {
  asio::io_context io;
  auto [tx, rx] = channel<int>(8);
  asio::cancellation_signal abort;
  std::atomic<bool> aborted{false};
  asio::co_spawn(io, [](Receiver<int>& rx, std::atomic<bool>& aborted) -> asio::awaitable<void> {
    try {
      co_await rx.recv();
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
  }(rx, aborted), asio::bind_cancellation_slot(abort.slot(), asio::detached));
  // Polling runs the coroutine up to its park, so the abort finds a waiter to take. The resumption
  // it causes is posted, and run() below carries it out.
  io.poll();
  abort.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(aborted);
  // The aborted waiter is still queued but has no handler left, so this send's wake skips it. The
  // abort did not move the receiver's position either, so 5 is still to come.
  ASSERT_FALSE(tx.send(5));
  EXPECT_EQ(drain(rx), numbers(5, 5));
}

// Two senders and two receivers on four threads; every receiver sees each
// sender's values in its order, and values plus lag reports add up.
TEST(Broadcast, ConcurrentSendersAndReceiversKeepOneOrder) {
  constexpr int kPerSender = 5000;
  asio::io_context io;
  auto [tx, rx0] = channel<int>(64);
  Receiver<int> rx1 = tx.subscribe();
  auto consume = [](Receiver<int>& rx, int kPerSender) -> asio::awaitable<std::uint64_t> {
    std::uint64_t accounted = 0;
    // One entry per sender, starting below 0 so that the first sender's value 0 passes the check.
    int last[2] = {-1, -1};
    for (;;) {
      auto r = co_await rx.recv();
      if (std::holds_alternative<Closed>(r)) break;
      if (auto* lag = std::get_if<Lagged>(&r)) {
        // The lost values count towards the total. `last` stays as it is, since the order check
        // allows gaps.
        accounted += lag->n;
        continue;
      }
      const int v = std::get<int>(r);
      // The first sender uses 0 to 4999 and the second 5000 to 9999, so 7321 / 5000 = 1 names the
      // second.
      const int who = v / kPerSender;
      EXPECT_GT(v, last[who]);
      last[who] = v;
      ++accounted;
    }
    co_return accounted;
  };
  auto f0 = asio::co_spawn(io, consume(rx0, kPerSender), asio::use_future);
  auto f1 = asio::co_spawn(io, consume(rx1, kPerSender), asio::use_future);
  std::thread w0([&] { io.run(); });
  std::thread w1([&] { io.run(); });
  {
    Sender<int> a = tx;
    // Moving tx, not copying it, leaves no sender outside the two threads. A remaining one would
    // keep the channel open, and the futures below would never become ready.
    Sender<int> b = std::move(tx);
    std::thread s0([a = std::move(a)] {
      for (int i = 0; i < kPerSender; ++i) EXPECT_FALSE(a.send(i));
    });
    std::thread s1([b = std::move(b)] {
      for (int i = 0; i < kPerSender; ++i) EXPECT_FALSE(b.send(kPerSender + i));
    });
    s0.join();
    s1.join();
  }
  // Both receivers existed before the first send, so each must account for all 10000 values,
  // received or reported lost.
  EXPECT_EQ(f0.get(), 2u * kPerSender);
  EXPECT_EQ(f1.get(), 2u * kPerSender);
  w0.join();
  w1.join();
}

}  // namespace
}  // namespace karvel::platform::broadcast
