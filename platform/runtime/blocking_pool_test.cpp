// The pool for blocking work: threads only on demand, up to the limit, with
// the jobs beyond it queued; shutdown drops what has not started.
#include "runtime/blocking_pool.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "test_support/eventually.hpp"

namespace karvel::platform {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, StartsThreadsOnlyForWaitingJobsUpToItsLimit) {
  BlockingPool pool(2);
  EXPECT_EQ(pool.threads(), 0u);

  // Two jobs that block until released take both threads; a third waits
  // for one of them and still runs.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> done{0};
  std::promise<void> all_done;
  for (int i = 0; i < 3; ++i) {
    pool.submit([released, &done, &all_done] {
      released.wait();
      if (++done == 3) all_done.set_value();
    });
  }
  EXPECT_EQ(pool.threads(), 2u);
  release.set_value();
  ASSERT_EQ(all_done.get_future().wait_for(test_support::kPatience), std::future_status::ready);

  // A free thread takes the next job: no new thread.
  std::promise<void> ran;
  pool.submit([&ran] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(test_support::kPatience), std::future_status::ready);
  EXPECT_EQ(pool.threads(), 2u);
}

TEST(BlockingPool, ShutdownFinishesRunningJobsAndDropsQueuedOnes) {
  BlockingPool pool(1);
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first_finished{false};
  pool.submit([&started, released, &first_finished] {
    started.set_value();
    released.wait();
    first_finished = true;
  });
  started.get_future().wait();
  // Queued behind the running job; it owns a move-only value that must be
  // destroyed, not run.
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  std::atomic<bool> second_ran{false};
  pool.submit([owned = std::move(owned), &second_ran, token = std::make_unique<int>(1)] { second_ran = true; });

  auto stopping = std::async(std::launch::async, [&pool] { pool.shutdown(); });
  // The queued job is dropped as the shutdown begins; the running one is
  // released only then.
  const bool queued_dropped = test_support::eventually([&watch] { return watch.expired(); });
  release.set_value();
  ASSERT_TRUE(queued_dropped);
  ASSERT_EQ(stopping.wait_for(test_support::kPatience), std::future_status::ready);
  EXPECT_TRUE(first_finished);
  EXPECT_FALSE(second_ran);
  EXPECT_TRUE(watch.expired());

  bool late_ran = false;
  pool.submit([&late_ran] { late_ran = true; });  // after shutdown: dropped
  EXPECT_FALSE(late_ran);
  EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace karvel::platform
