#include "runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "runtime/co_assert.hpp"
#include "test_support/drop_watch.hpp"
#include "test_support/eventually.hpp"

namespace karvel::platform {
namespace {

using namespace std::chrono_literals;
using Kind = JoinOutcome::Kind;
using test_support::co_eventually;
using test_support::DropWatch;
using test_support::eventually;

TEST(Runtime, BlockOnReturnsValueAndRethrows) {
  Runtime rt(2);
  const auto main_thread = std::this_thread::get_id();
  EXPECT_EQ(rt.block_on([&]() -> Task<int> {
    EXPECT_EQ(std::this_thread::get_id(), main_thread);
    co_await sleep_for(1ms);
    EXPECT_EQ(std::this_thread::get_id(), main_thread);
    co_return 42;
  }()),
            42);
  EXPECT_THROW(rt.block_on([]() -> Task<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }()),
               std::runtime_error);
}

TEST(Runtime, SpawnBlockingRunsOnThePoolAndResumesOnTheCaller) {
  Runtime rt(2);
  rt.block_on([]() -> Task<void> {
    const auto caller = std::this_thread::get_id();
    const auto worker = co_await spawn_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    bool threw = false;
    try {
      co_await spawn_blocking([]() -> int { throw std::runtime_error("blocking failed"); });
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    co_await spawn_blocking([] {});
  }());
}

// A task aborted while its blocking job runs: the job finishes, the task
// goes no further than its next co_await, and nothing is left dangling.
TEST(Runtime, AbortDuringABlockingJobEndsTheTaskAfterTheJob) {
  Runtime rt(2);
  rt.block_on([]() -> Task<void> {
    TaskSet set;
    std::promise<void> release;
    std::atomic<bool> in_job{false};
    std::atomic<bool> went_on{false};
    auto handle = set.spawn([](std::shared_future<void> f, std::atomic<bool>& in, std::atomic<bool>& on) -> Task<void> {
      // Named first: a lambda with a shared_future inside a co_await
      // expression would be destroyed twice (see runtime.hpp).
      auto job = [f, &in] {
        in.store(true);
        f.wait();
        return 7;
      };
      const int value = co_await spawn_blocking(std::move(job));
      co_await sleep_for(1ms);
      on.store(value == 7);
    }(release.get_future().share(), in_job, went_on));
    auto job_runs = co_eventually([&in_job] { return in_job.load(); });
    const bool job_runs_done = co_await std::move(job_runs);
    CO_ASSERT_TRUE(job_runs_done);
    // The abort reaches the task's strand before the job's completion,
    // which the release below lets it post only now.
    handle.abort();
    release.set_value();
    auto outcome = co_await set.join_next();
    CO_ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, Kind::Cancelled);
    EXPECT_FALSE(went_on.load());
  }());
}

// Shutdown drops every task still alive: one waiting on a timer, and tasks
// parked on primitives that their own frames keep alive (a channel whose
// both ends it holds, a token only it knows), which nothing else would ever
// release.
TEST(Runtime, ShutdownDropsSuspendedTasks) {
  DropWatch on_timer;
  DropWatch on_channel;
  DropWatch on_token;
  auto reached_end = std::make_shared<std::atomic<bool>>(false);
  // Counted by each task in the step that suspends it: once all three have
  // counted, stopping the workers leaves each one suspended.
  auto suspending = std::make_shared<std::atomic<int>>(0);
  {
    Runtime rt(2);
    spawn(rt.executor(), []([[maybe_unused]] std::shared_ptr<void> frame, std::shared_ptr<std::atomic<int>> count,
                            std::shared_ptr<std::atomic<bool>> end) -> Task<void> {
      count->fetch_add(1);
      co_await sleep_for(1h);
      end->store(true);
    }(on_timer.token(), suspending, reached_end));
    auto [tx, rx] = BoundedChannel<int>::create(1);
    spawn(rt.worker_executors().back(),
          []([[maybe_unused]] std::shared_ptr<void> frame, [[maybe_unused]] BoundedChannel<int>::Sender tx,
             BoundedChannel<int>::Receiver rx, std::shared_ptr<std::atomic<int>> count,
             std::shared_ptr<std::atomic<bool>> end) -> Task<void> {
            count->fetch_add(1);
            auto got = co_await rx.recv();
            end->store(got.has_value());
          }(on_channel.token(), std::move(tx), std::move(rx), suspending, reached_end));
    spawn(rt.executor(), []([[maybe_unused]] std::shared_ptr<void> frame, CancelToken token,
                            std::shared_ptr<std::atomic<int>> count, std::shared_ptr<std::atomic<bool>> end) -> Task<void> {
      count->fetch_add(1);
      co_await token.cancelled();
      end->store(true);
    }(on_token.token(), CancelToken{}, suspending, reached_end));
    ASSERT_TRUE(eventually([&] { return suspending->load() == 3; }));
    EXPECT_FALSE(on_timer.dropped() || on_channel.dropped() || on_token.dropped());
    rt.shutdown();
    EXPECT_TRUE(on_timer.dropped());
    EXPECT_TRUE(on_channel.dropped());
    EXPECT_TRUE(on_token.dropped());
  }
  EXPECT_FALSE(reached_end->load());
}

// A blocking job that hangs does not hold a bounded shutdown: the suspended
// tasks are dropped before the wait, the task awaiting the job is left as it
// is, and a later shutdown finishes once the job has ended, dropping that
// task without resuming it.
TEST(Runtime, BoundedShutdownGivesUpOnAHungJobAfterDroppingTheTasks) {
  DropWatch suspended;
  DropWatch awaiting;
  auto went_on = std::make_shared<std::atomic<bool>>(false);
  auto in_job = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> release;
  Runtime rt(2);
  spawn(rt.executor(), []([[maybe_unused]] std::shared_ptr<void> frame) -> Task<void> { co_await sleep_for(1h); }(
                           suspended.token()));
  spawn(rt.executor(), []([[maybe_unused]] std::shared_ptr<void> frame, std::shared_future<void> f,
                          std::shared_ptr<std::atomic<bool>> in, std::shared_ptr<std::atomic<bool>> on) -> Task<void> {
    auto job = [f, in] {
      in->store(true);
      f.wait();
    };
    co_await spawn_blocking(std::move(job));
    on->store(true);
  }(awaiting.token(), release.get_future().share(), in_job, went_on));
  ASSERT_TRUE(eventually([&] { return in_job->load(); }));
  EXPECT_FALSE(suspended.dropped());

  EXPECT_FALSE(rt.shutdown(50ms));
  EXPECT_TRUE(suspended.dropped());
  EXPECT_FALSE(awaiting.dropped());

  release.set_value();
  EXPECT_TRUE(rt.shutdown(10s));
  EXPECT_TRUE(awaiting.dropped());
  EXPECT_FALSE(went_on->load());
}

TEST(CancelToken, CancelWakesEveryWaiterOnAnyThread) {
  Runtime rt(3);
  rt.block_on([&]() -> Task<void> {
    CancelToken token;
    CancelToken clone = token;
    TaskSet set;
    std::atomic<int> waiting{0};
    std::atomic<int> woken{0};
    for (int i = 0; i < 3; ++i) {
      // Counted in the step that parks the task on the token.
      set.spawn([](CancelToken t, std::atomic<int>& n, std::atomic<int>& w) -> Task<void> {
        n.fetch_add(1);
        co_await t.cancelled();
        w.fetch_add(1);
      }(clone, waiting, woken));
    }
    auto all_waiting = co_eventually([&waiting] { return waiting.load() == 3; });
    const bool all_waiting_done = co_await std::move(all_waiting);
    CO_ASSERT_TRUE(all_waiting_done);
    EXPECT_EQ(woken.load(), 0);
    EXPECT_FALSE(token.is_cancelled());
    std::thread([clone] { clone.cancel(); }).join();
    EXPECT_TRUE(token.is_cancelled());
    for (int i = 0; i < 3; ++i) {
      auto outcome = co_await set.join_next();
      CO_ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome->kind, Kind::Returned) << outcome->failure_text();
    }
    EXPECT_EQ(woken.load(), 3);
    // Once cancelled, a new wait completes at once.
    co_await token.cancelled();
  }());
}

// Waits of one token that are cancelled on their own (the losing side of a
// parallel wait) leave the other waits as they were, wherever they stood in
// line: each can still be cancelled on its own, and the token wakes the rest.
TEST(CancelToken, WaitsCancelledOutOfTheMiddleLeaveTheOthersIntact) {
  Runtime rt(2);
  rt.block_on([]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    constexpr int kWaits = 5;
    CancelToken token;
    std::vector<CancelToken> own(kWaits);
    std::atomic<int> waiting{0};
    std::atomic<int> by_own{0};
    std::atomic<int> by_token{0};
    TaskSet set;
    for (int i = 0; i < kWaits; ++i) {
      set.spawn([](CancelToken shared, CancelToken mine, std::atomic<int>& w, std::atomic<int>& o,
                   std::atomic<int>& t) -> Task<void> {
        w.fetch_add(1);
        auto wait = shared.cancelled() || mine.cancelled();
        const auto first = co_await std::move(wait);
        (first.index() == 0 ? t : o).fetch_add(1);
      }(token, own[i], waiting, by_own, by_token));
    }
    auto reaches = [](const std::atomic<int>& count, int value) {
      return co_eventually([&count, value] { return count.load() == value; });
    };
    auto all_waiting = reaches(waiting, kWaits);
    const bool started = co_await std::move(all_waiting);
    CO_ASSERT_TRUE(started);
    co_await sleep_for(1ms);
    int expected_own = 0;
    for (int i : {2, 1, 3}) {
      own[i].cancel();
      auto taken_out = reaches(by_own, ++expected_own);
      const bool ended_alone = co_await std::move(taken_out);
      CO_ASSERT_TRUE(ended_alone);
    }
    token.cancel();
    auto woken = reaches(by_token, kWaits - expected_own);
    const bool rest_woken = co_await std::move(woken);
    CO_ASSERT_TRUE(rest_woken);
    for (int i = 0; i < kWaits; ++i) {
      auto outcome = co_await set.join_next();
      CO_ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome->kind, Kind::Returned) << outcome->failure_text();
    }
  }());
}

TEST(TaskSet, ReportsHowEachMemberEnded) {
  Runtime rt(2);
  rt.block_on([]() -> Task<void> {
    TaskSet set;
    { auto got = co_await set.join_next(); EXPECT_EQ(got, std::nullopt); }
    auto returned = set.spawn([]() -> Task<void> { co_return; }());
    auto panicked = set.spawn([]() -> Task<void> {
      co_await sleep_for(1ms);
      throw std::runtime_error("socket \"x\" gone\n");
    }());
    // Throws before its first suspension, and not a std::exception.
    auto thrown_int = set.spawn([]() -> Task<void> {
      throw 7;
      co_return;
    }());
    auto cancelled = set.spawn([]() -> Task<void> { co_await sleep_for(1h); }());
    EXPECT_EQ(set.size(), 4u);
    cancelled.abort();

    std::set<std::uint64_t> ids;
    for (int i = 0; i < 4; ++i) {
      auto o = co_await set.join_next();
      CO_ASSERT_TRUE(o);
      ids.insert(o->id.value);
      if (o->id == returned.id()) {
        EXPECT_EQ(o->kind, Kind::Returned);
      } else if (o->id == panicked.id()) {
        EXPECT_EQ(o->kind, Kind::Panicked);
        EXPECT_EQ(o->failure_text(),
                  "task " + panicked.id().to_string() + " panicked with message \"socket \\\"x\\\" gone\\n\"");
      } else if (o->id == thrown_int.id()) {
        EXPECT_EQ(o->kind, Kind::Panicked);
        EXPECT_EQ(o->panic_message, std::nullopt);
        EXPECT_EQ(o->failure_text(), "task " + thrown_int.id().to_string() + " panicked");
      } else {
        EXPECT_EQ(o->id, cancelled.id());
        EXPECT_EQ(o->kind, Kind::Cancelled);
        EXPECT_EQ(o->failure_text(), "task " + cancelled.id().to_string() + " was cancelled");
      }
    }
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_TRUE(set.empty());
    { auto got = co_await set.join_next(); EXPECT_EQ(got, std::nullopt); }
  }());
}

// An aborted member runs none of its own code after the abort, also when it
// catches the abort's exception, and an abort before its first step keeps
// it from running at all.
TEST(TaskSet, AbortStopsTheMembersOwnCode) {
  Runtime rt(1);
  rt.block_on([]() -> Task<void> {
    TaskSet set;
    std::atomic<int> steps{0};
    std::atomic<bool> asleep{false};
    auto stubborn = set.spawn([](std::atomic<int>& s, std::atomic<bool>& a) -> Task<void> {
      for (;;) {
        try {
          a.store(true);
          co_await sleep_for(1h);
        } catch (...) {
        }
        s.fetch_add(1);
        co_await sleep_for(1ms);
        s.fetch_add(100);
      }
    }(steps, asleep));
    auto stubborn_asleep = co_eventually([&asleep] { return asleep.load(); });
    const bool stubborn_asleep_done = co_await std::move(stubborn_asleep);
    CO_ASSERT_TRUE(stubborn_asleep_done);
    // Keep the only worker busy so that the next member cannot start before
    // its abort.
    std::promise<void> release;
    auto busy = set.spawn([](std::shared_future<void> f) -> Task<void> {
      f.wait();
      co_return;
    }(release.get_future().share()));
    std::atomic<bool> started{false};
    auto never = set.spawn([](std::atomic<bool>& st) -> Task<void> {
      st.store(true);
      co_return;
    }(started));
    never.abort();
    stubborn.abort();
    release.set_value();
    for (int i = 0; i < 3; ++i) {
      auto o = co_await set.join_next();
      CO_ASSERT_TRUE(o);
      EXPECT_EQ(o->kind, o->id == busy.id() ? Kind::Returned : Kind::Cancelled) << o->failure_text();
    }
    EXPECT_FALSE(started.load());
    EXPECT_LE(steps.load(), 1);
  }());
}

TEST(TaskSet, DestroyingTheSetAbortsItsMembers) {
  Runtime rt(2);
  DropWatch member;
  rt.block_on([&]() -> Task<void> {
    std::atomic<bool> asleep{false};
    {
      TaskSet set;
      set.spawn([]([[maybe_unused]] std::shared_ptr<void> frame, std::atomic<bool>& a) -> Task<void> {
        a.store(true);
        co_await sleep_for(1h);
      }(member.token(), asleep));
      auto member_asleep = co_eventually([&asleep] { return asleep.load(); });
      const bool member_asleep_done = co_await std::move(member_asleep);
      CO_ASSERT_TRUE(member_asleep_done);
      EXPECT_FALSE(member.dropped());
    }
    auto member_dropped = co_eventually([&member] { return member.dropped(); });
    const bool was_dropped = co_await std::move(member_dropped);
    EXPECT_TRUE(was_dropped);
  }());
}

// The shell waits on join_next in a race with another operation: the loser
// is cancelled and no outcome is lost to it.
TEST(TaskSet, JoinNextCanLoseARaceWithoutLosingAnOutcome) {
  using namespace boost::asio::experimental::awaitable_operators;
  Runtime rt(2);
  rt.block_on([]() -> Task<void> {
    TaskSet set;
    CancelToken release;
    auto h = set.spawn([](CancelToken r) -> Task<void> { co_await r.cancelled(); }(release));
    auto race = set.join_next() || sleep_for(1ms);
    auto first = co_await std::move(race);
    EXPECT_EQ(first.index(), 1u);
    release.cancel();
    auto o = co_await set.join_next();
    CO_ASSERT_TRUE(o);
    EXPECT_EQ(o->id, h.id());
    EXPECT_EQ(o->kind, Kind::Returned);
  }());
}

TEST(JoinOutcome, QuotesControlCharactersAndBackslashes) {
  struct Case {
    std::string message, quoted;
  };
  for (const auto& c : {Case{"plain", "\"plain\""}, Case{"a\\b", "\"a\\\\b\""}, Case{"t\tr\r", "\"t\\tr\\r\""},
                        Case{std::string("nul\0x", 5), "\"nul\\0x\""}, Case{"\x1b[0m", "\"\\u{1b}[0m\""},
                        Case{"caf\xc3\xa9", "\"caf\xc3\xa9\""}}) {
    EXPECT_EQ(quote_escaped(c.message), c.quoted) << c.message;
  }
}

}  // namespace
}  // namespace karvel::platform
