#include "lib.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "log/test_capture.hpp"
#include "runtime/co_assert.hpp"
#include "test_support/drop_watch.hpp"
#include "test_support/eventually.hpp"
#include "utils/concurrency.hpp"

namespace karvel_bridge {
namespace {

namespace platform = karvel::platform;
using namespace std::chrono_literals;
using platform::CancelToken;
using platform::Result;
using platform::Task;
using platform::TaskSet;
using service::StartedComponents;
using karvel::test_support::DropWatch;
using utils::spawn_into_task_set;

// The log of the service run, without colours, in a memory file.
class ServiceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    log_fd_ = ::memfd_create("log", MFD_CLOEXEC);
    ASSERT_TRUE(karvel::log::install_global_subscriber({.max_level = karvel::log::Level::Info, .ansi = false, .fd = log_fd_})
                    .ok());
  }
  void TearDown() override {
    karvel::log::test_hooks::reset_subscriber();
    ::close(log_fd_);
  }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::string text = karvel::log::test_support::read_all(log_fd_);
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  // Runs supervise with `start` on a fresh runtime; `before_wait` gets the
  // sending end of the shutdown channel (moved in: dropping it closes it).
  // Afterwards it waits for `settled`, so that what the stop set off in the
  // tasks has happened before the runtime goes away.
  Result<void> run(service::ComponentStarter start,
                   std::function<void(std::optional<ShutdownSender>&)> use_sender = {},
                   std::function<bool()> settled = {}) {
    platform::Runtime rt(2);
    return rt.block_on([&]() -> Task<Result<void>> {
      auto channel = ShutdownChannel::create(kShutdownChannelCapacity);
      std::optional<ShutdownSender> sender(std::move(channel.first));
      if (use_sender) use_sender(sender);
      auto supervised = service::supervise(std::move(channel.second), std::move(start));
      Result<void> result = co_await std::move(supervised);
      if (settled) {
        auto settling = karvel::test_support::co_eventually(settled);
        [[maybe_unused]] const bool done = co_await std::move(settling);
      }
      co_return result;
    }());
  }

  int log_fd_ = -1;
};

// Holds `frame` (a DropWatch's token) until the task is dropped.
Task<void> run_until_aborted([[maybe_unused]] std::shared_ptr<void> frame) { co_await platform::sleep_for(1h); }

TEST_F(ServiceRun, AReturningComponentFailsTheServiceAndAbortsTheOthers) {
  DropWatch other;
  CancelToken seen_token;
  auto result = run([&](TaskSet& set, const CancelToken& token) -> StartedComponents {
    seen_token = token;
    spawn_into_task_set(set, run_until_aborted(other.token()));
    spawn_into_task_set(set, []() -> Task<void> {
      co_await platform::sleep_for(5ms);
    }());
    return nullptr;
  }, {}, [&] { return other.dropped(); });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Thread closed unexpectedly");
  EXPECT_TRUE(result.error().causes().empty());
  EXPECT_TRUE(seen_token.is_cancelled());
  EXPECT_TRUE(other.dropped());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(ServiceRun, APanickingComponentFailsTheServiceWithItsMessage) {
  auto result = run([&](TaskSet& set, const CancelToken&) -> StartedComponents {
    spawn_into_task_set(set, []() -> Task<void> {
      co_await platform::sleep_for(1ms);
      throw std::runtime_error("watched \"dir\"\tgone");
    }());
    return nullptr;
  });
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().message(),
              ::testing::MatchesRegex(R"(task [0-9]+ panicked with message "watched \\"dir\\"\\tgone")"));
}

TEST_F(ServiceRun, AnEmptyTaskSetIsAnError) {
  auto result = run([](TaskSet&, const CancelToken&) -> StartedComponents { return nullptr; });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Unexpected empty JoinSet");
}

// A message, or the channel closing because its sender is gone, is a
// requested stop: logged, the token cancelled, success. The components are
// released before the service returns.
TEST_F(ServiceRun, AShutdownMessageOrAClosedChannelStopsWithSuccess) {
  for (const bool send_message : {true, false}) {
    DropWatch aborted;
    auto saw_cancel = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> held_watch = held;
    const auto logged_before = static_cast<std::ptrdiff_t>(log_lines().size());
    auto result = run(
        [&](TaskSet& set, const CancelToken& token) -> StartedComponents {
          spawn_into_task_set(set, run_until_aborted(aborted.token()));
          auto started = std::make_shared<std::atomic<bool>>(false);
          spawn_into_task_set(set, [](CancelToken t, std::shared_ptr<std::atomic<bool>> st,
                                      std::shared_ptr<std::atomic<bool>> saw) -> Task<void> {
            st->store(true);
            co_await t.cancelled();
            saw->store(true);
            co_await platform::sleep_for(1h);
          }(token, started, saw_cancel));
          // The component must be running when the stop comes, or the abort
          // would drop it before it sees the token.
          while (!started->load()) std::this_thread::yield();
          return std::move(held);
        },
        [&](std::optional<ShutdownSender>& sender) {
          if (send_message) {
            EXPECT_TRUE(sender->try_send({}));
          } else {
            sender.reset();
          }
        },
        [&] { return saw_cancel->load() && aborted.dropped(); });
    EXPECT_TRUE(result.ok()) << send_message;
    EXPECT_TRUE(held_watch.expired());
    EXPECT_TRUE(saw_cancel->load());
    EXPECT_TRUE(aborted.dropped());
    const auto lines = log_lines();
    EXPECT_THAT(std::vector<std::string>(lines.begin() + logged_before, lines.end()),
                ::testing::ElementsAre(" INFO karvel_bridge: Abort signal received. Shutting down."));
  }
}

// A stop request and a task's end, both ready when the wait starts: either
// may win, and over many runs both do.
TEST_F(ServiceRun, AStopRequestAndATaskEndReadyTogetherWinEqually) {
  int stopped = 0, failed = 0;
  for (int i = 0; i < 40; ++i) {
    auto result = run(
        [](TaskSet& set, const CancelToken&) -> StartedComponents {
          auto ended = std::make_shared<std::atomic<bool>>(false);
          spawn_into_task_set(set, [](std::shared_ptr<std::atomic<bool>> e) -> Task<void> {
            e->store(true);
            co_return;
          }(ended));
          // Let the task end, and its end be recorded, before the wait.
          while (!ended->load()) std::this_thread::yield();
          std::this_thread::sleep_for(5ms);
          return nullptr;
        },
        [](std::optional<ShutdownSender>& sender) { EXPECT_TRUE(sender->try_send({})); });
    (result.ok() ? stopped : failed)++;
    if (!result.ok()) {
      EXPECT_EQ(result.error().message(), "Thread closed unexpectedly");
    }
  }
  EXPECT_GT(stopped, 0);
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace karvel_bridge
