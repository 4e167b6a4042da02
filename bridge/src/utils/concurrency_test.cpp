/*
 * Puts three futures, one after another, into the same TaskSet and checks that join_next tells a
 * normal return, an escaped exception and an abort apart.
 */
#include "utils/concurrency.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "runtime/co_assert.hpp"

namespace karvel_bridge::utils {
namespace {

using karvel::platform::JoinOutcome;
using karvel::platform::Runtime;
using karvel::platform::Task;
using karvel::platform::TaskSet;
using namespace std::chrono_literals;

// The wrapped future's own end decides the member's outcome; a result is
// dropped and does not turn into a failure.
TEST(SpawnIntoTaskSet, MemberEndsAsItsFutureEnds) {
  Runtime rt(2);
  rt.block_on([]() -> Task<void> {
    TaskSet set;
    spawn_into_task_set(set, []() -> Task<std::string> {
      co_await karvel::platform::sleep_for(1ms);
      co_return "dropped";
    }());
    auto returned = co_await set.join_next();
    CO_ASSERT_TRUE(returned);
    EXPECT_EQ(returned->kind, JoinOutcome::Kind::Returned);

    spawn_into_task_set(set, []() -> Task<void> {
      co_await karvel::platform::sleep_for(1ms);
      throw std::runtime_error("component failed");
    }());
    auto panicked = co_await set.join_next();
    CO_ASSERT_TRUE(panicked);
    EXPECT_EQ(panicked->kind, JoinOutcome::Kind::Panicked);
    EXPECT_EQ(panicked->panic_message, "component failed");

    // The one-hour sleep cannot run out during the test, so the member is still pending when
    // abort_all is called and Cancelled can only come from the abort.
    spawn_into_task_set(set, []() -> Task<void> { co_await karvel::platform::sleep_for(1h); }());
    // Both earlier members left the set when they were joined, so only the sleeper is counted.
    EXPECT_EQ(set.size(), 1u);
    set.abort_all();
    auto cancelled = co_await set.join_next();
    CO_ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->kind, JoinOutcome::Kind::Cancelled);
  }());
}

}  // namespace
}  // namespace karvel_bridge::utils
