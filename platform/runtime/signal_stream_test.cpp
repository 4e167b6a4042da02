#include "runtime/signal_stream.hpp"

#include <signal.h>

#include <chrono>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "runtime/co_assert.hpp"
#include "runtime/runtime.hpp"

namespace karvel::platform {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Returns once every signal raised before has been handed to its streams.
// The signal thread hands out what it finds pending, lower numbers first,
// each time it wakes. A SIGUSR2 raised after a first one has arrived wakes it
// once more after everything raised before: the SIGUSR1 raised before it are
// handed out by the time it arrives.
Task<void> deliveries_before_are_handed_out(SignalStream& barrier) {
  for (int round = 0; round < 2; ++round) {
    ::raise(SIGUSR2);
    co_await barrier.next();
  }
}

TEST(SignalStream, DeliveriesCoalesceAndTheHandlerOutlivesTheStream) {
  Runtime rt(2);
  rt.block_on([]() -> Task<void> {
    auto barrier = SignalStream::open(SIGUSR2);
    {
      auto stream = SignalStream::open(SIGUSR1);
      // Delivered before anyone waits: kept as one pending event.
      ::raise(SIGUSR1);
      ::raise(SIGUSR1);
      co_await deliveries_before_are_handed_out(barrier);
      co_await stream.next();
      TaskSet set;
      auto waiting = set.spawn([](SignalStream& s) -> Task<void> { co_await s.next(); }(stream));
      // Given time to find a second event, which must not be there.
      auto race = set.join_next() || sleep_for(20ms);
      auto still_waiting = co_await std::move(race);
      EXPECT_EQ(still_waiting.index(), 1u) << "two deliveries gave two events";
      ::kill(::getpid(), SIGUSR1);
      auto o = co_await set.join_next();
      CO_ASSERT_TRUE(o);
      EXPECT_EQ(o->kind, JoinOutcome::Kind::Returned);
      EXPECT_EQ(o->id, waiting.id());
    }
    // No stream open: the delivery is lost, and the handler still keeps the
    // default action (ending the process) away.
    ::raise(SIGUSR1);
    co_await deliveries_before_are_handed_out(barrier);
    auto stream = SignalStream::open(SIGUSR1);
    auto race = stream.next() || sleep_for(20ms);
    auto lost = co_await std::move(race);
    EXPECT_EQ(lost.index(), 1u);
  }());
}

TEST(SignalStream, OpeningAnInvalidSignalFails) {
  EXPECT_THROW(SignalStream::open(0), std::system_error);
  EXPECT_THROW(SignalStream::open(1000), std::system_error);
}

}  // namespace
}  // namespace karvel::platform
