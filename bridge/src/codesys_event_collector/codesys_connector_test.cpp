#include "codesys_event_collector/codesys_connector.hpp"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codesys_event_collector/collector_test_support.hpp"
#include "fake_extension/fake_extension.hpp"
#include "runtime/runtime.hpp"
#include "test_support/eventually.hpp"

namespace karvel_bridge::codesys_event_collector {
namespace {

namespace asio = boost::asio;
using karvel::tools::Answer;
using karvel::tools::FakeExtension;
using namespace testing;
using karvel::test_support::eventually;

constexpr auto id_of(EventId id) { return static_cast<std::uint32_t>(id); }

// The pause between attempts in these tests: the tests wait for the attempts
// themselves, not for the clock.
constexpr RetryDelay kRetryDelay = 20ms;

std::vector<std::uint32_t> table_order(std::size_t rounds = 1) {
  std::vector<std::uint32_t> out;
  for (std::size_t r = 0; r < rounds; ++r) {
    for (EventId id : SUBSCRIBED_EVENTS) out.push_back(id_of(id));
  }
  return out;
}

// The connector's loop on a runtime with `workers` threads, fed through the
// test's own sender, against a fake extension.
class ConnectorTest : public ::testing::Test {
 protected:
  explicit ConnectorTest(unsigned workers = 2) : runtime_(workers) {}
  // Runs the service's shutdown to its end before the runtime goes: the
  // loop is aborted and collected, the token cancelled, and the subscription
  // tasks stopped and collected. The runtime's shutdown drops what is still
  // queued without running it; a cancel watcher waiting in the subscriptions
  // set for tasks dropped that way, or a loop waiting on the channel after
  // its abort was dropped, keeps the connector copy that owns what it waits
  // on, and that cycle is never freed.
  ~ConnectorTest() override {
    if (tasks_) {
      tasks_->abort_all();
      while (runtime_.block_on(tasks_->join_next())) {
      }
    }
    token_.cancel();
    runtime_.block_on(connector_.stop_subscriptions());
  }

  void start_loop() {
    EventReceiver receiver = connector_.event_sender().subscribe();
    tasks_->spawn(CodesysConnector::run(connector_, std::move(receiver)));
  }
  void publish(CodesysEvent event) { ASSERT_FALSE(events_.first.send(std::move(event)).has_value()); }
  std::size_t subscription_count() {
    return asio::co_spawn(runtime_.executor(), connector_.subscription_count(), asio::use_future).get();
  }
  bool all_open(std::size_t count) {
    for (EventId id : SUBSCRIBED_EVENTS) {
      if (!fake_->wait_for_open(id_of(id), count)) return false;
    }
    return true;
  }

  LogCapture log_;
  karvel::platform::Runtime runtime_;
  TempDir dir_;
  std::filesystem::path socket_ = dir_.path() / "events.sock";
  std::unique_ptr<FakeExtension> fake_ = std::make_unique<FakeExtension>(socket_.string());
  karvel::platform::CancelToken token_;
  std::pair<EventSender, EventReceiver> events_ =
      karvel::platform::broadcast::channel<CodesysEvent>(EVENT_CHANNEL_CAPACITY);
  CodesysConnector connector_{events_.first, socket_, token_, kRetryDelay};
  std::unique_ptr<karvel::platform::TaskSet> tasks_ =
      std::make_unique<karvel::platform::TaskSet>(runtime_.executor());
};

// One worker: the five tasks reach connect_lock in the order they were spawned.
class ConnectorOneWorkerTest : public ConnectorTest {
 protected:
  ConnectorOneWorkerTest() : ConnectorTest(1) {}
};

TEST_F(ConnectorOneWorkerTest, RuntimeStartRegistersTheFiveEventsInTableOrderOnce) {
  start_loop();
  publish(CodesysEvent::runtime_start());
  ASSERT_TRUE(fake_->wait_for_requests(5));
  EXPECT_EQ(fake_->requested_events(), table_order());
  // Only the connects are serialised: the replies are read by five
  // independent tasks, so the INFO lines come in any order.
  ASSERT_TRUE(log_.wait_for("Registration for", 5));
  const auto registered = [](const char* name) {
    return std::string(" INFO karvel_bridge::codesys_event_collector::codesys_event_subscriber: Registration for '") +
           name + "' succeeded";
  };
  EXPECT_THAT(log_.matching("Registration for"),
              ::testing::UnorderedElementsAre(
                  registered("CmpAppEvtExitDone"), registered("CmpAppEvtResetDone"),
                  registered("CmpAppEvtStateChanged"), registered("CmpAppEvtCmpAppException"),
                  registered("CmpDeviceEvtCmpDeviceInteractiveLogin")));

  // A second RuntimeStart without a stop between changes nothing; the
  // tasks' own events are ignored by the connector.
  ASSERT_TRUE(all_open(1));
  fake_->send(id_of(EventId::CmpAppEvtExitDone), karvel::tools::encode_short_event(0));
  EXPECT_EQ(next_event(events_.second), "RuntimeStart");
  EXPECT_EQ(next_event(events_.second), "ExitDone");
  publish(CodesysEvent::runtime_start());
  EXPECT_FALSE(fake_->wait_for_requests(6, 300ms));
  EXPECT_EQ(subscription_count(), 5u);

  // RuntimeStop aborts and collects them before the next event is taken;
  // the next RuntimeStart subscribes again.
  publish(CodesysEvent::runtime_stop());
  publish(CodesysEvent::runtime_start());
  ASSERT_TRUE(fake_->wait_for_requests(10));
  EXPECT_EQ(fake_->requested_events(), table_order(2));
  EXPECT_TRUE(all_open(1)) << "the connections of the first round were closed";
  EXPECT_TRUE(log_.matching("Could not subscribe").empty());
  token_.cancel();
  EXPECT_TRUE(all_open(0));
}

TEST_F(ConnectorTest, CancelStopsTheSubscriptionsThroughTheCancelWatchers) {
  start_loop();
  publish(CodesysEvent::runtime_start());
  ASSERT_TRUE(all_open(1));
  // Aborting the service's task set ends only the connector's own loop.
  tasks_.reset();
  // Given time to close them, which it must not.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(all_open(1));
  token_.cancel();
  EXPECT_TRUE(all_open(0));
  EXPECT_EQ(subscription_count(), 0u);
  EXPECT_TRUE(log_.matching("Could not subscribe").empty()) << "an abort logs nothing";
}

// A cancel watcher ends with the subscriptions of its start: starts and stops
// of the runtime leave no copy of the connector behind, and the service's
// stop still reaches the subscriptions of the current start.
TEST_F(ConnectorTest, CancelWatcherEndsWithTheSubscriptionsOfItsStart) {
  start_loop();
  for (int round = 0; round < 3; ++round) {
    publish(CodesysEvent::runtime_start());
    ASSERT_TRUE(all_open(1)) << round;
    publish(CodesysEvent::runtime_stop());
    ASSERT_TRUE(all_open(0)) << round;
  }
  // Left: the test's connector and the loop's copy.
  EXPECT_TRUE(eventually([&] { return connector_.copies() == 2; })) << connector_.copies();

  publish(CodesysEvent::runtime_start());
  ASSERT_TRUE(all_open(1));
  tasks_.reset();  // the loop goes; the watcher of this start is left
  token_.cancel();
  EXPECT_TRUE(all_open(0));
  EXPECT_EQ(subscription_count(), 0u);
}

TEST_F(ConnectorTest, StopWhileTasksWaitForTheConnectLockLeavesTheLockFree) {
  start_loop();
  // A connect that takes long: the test holds the lock, the tasks queue.
  auto held = connector_.connect_lock().try_lock();
  ASSERT_TRUE(held.has_value());
  publish(CodesysEvent::runtime_start());
  ASSERT_TRUE(eventually([&] { return subscription_count() == 5; }));
  // Given time to queue on the lock; the stop must find them there or on
  // their way to it alike.
  std::this_thread::sleep_for(20ms);
  publish(CodesysEvent::runtime_stop());
  EXPECT_TRUE(eventually([&] { return subscription_count() == 0; }));
  held->unlock();
  EXPECT_FALSE(connector_.connect_lock().is_locked()) << "an aborted waiter kept the lock";
  EXPECT_TRUE(fake_->requested_events().empty());

  publish(CodesysEvent::runtime_start());
  ASSERT_TRUE(fake_->wait_for_requests(5));
  EXPECT_TRUE(log_.matching("Could not subscribe").empty());
  token_.cancel();
}

TEST_F(ConnectorTest, LagIsLoggedAndTheNextEventHandled) {
  EventReceiver receiver = connector_.event_sender().subscribe();
  for (int i = 0; i < 66; ++i) publish(CodesysEvent::app_exception());
  publish(CodesysEvent::runtime_start());
  tasks_->spawn(CodesysConnector::run(connector_, std::move(receiver)));
  ASSERT_TRUE(fake_->wait_for_requests(5));
  ASSERT_TRUE(log_.wait_for("missed events"));
  EXPECT_EQ(log_.matching("missed events"),
            std::vector<std::string>{" WARN karvel_bridge::codesys_event_collector::codesys_connector: "
                                     "CodesysConnector: Event channel missed events: 3"});
  token_.cancel();
}

TEST_F(ConnectorTest, ClosedChannelEndsTheLoopWithItsPanic) {
  auto [gone, receiver] = karvel::platform::broadcast::channel<CodesysEvent>(4);
  { EventSender drop = std::move(gone); }
  tasks_->spawn(CodesysConnector::run(connector_, std::move(receiver)));
  auto outcome = runtime_.block_on(tasks_->join_next());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->panic_message, "CodesysConnector: Event channel closed unexpectedly");
}

// Tasks that gave up stay in the set: a RuntimeStart without a RuntimeStop
// before it subscribes nothing; the next stop and start do.
TEST_F(ConnectorTest, TasksThatGaveUpAreReplacedOnlyAfterAStop) {
  for (EventId id : SUBSCRIBED_EVENTS) fake_->set_answer(id_of(id), Answer::NoSuchEvent);
  start_loop();
  publish(CodesysEvent::runtime_start());
  ASSERT_TRUE(log_.wait_for("ERROR", 5));
  EXPECT_EQ(fake_->requested_events().size(), 15u) << "three attempts per event";
  EXPECT_EQ(log_.matching("Could not subscribe to event: No such event").size(), 15u);

  for (EventId id : SUBSCRIBED_EVENTS) fake_->set_answer(id_of(id), Answer::Success);
  publish(CodesysEvent::runtime_start());
  EXPECT_FALSE(fake_->wait_for_requests(16, 300ms));
  EXPECT_EQ(subscription_count(), 5u);

  publish(CodesysEvent::runtime_stop());
  publish(CodesysEvent::runtime_start());
  ASSERT_TRUE(all_open(1));
  EXPECT_EQ(fake_->requested_events().size(), 20u);
  token_.cancel();
}

// The whole life of one task: three attempts, each followed by the retry
// delay, then the final ERROR once the delay after the third has passed.
TEST_F(ConnectorTest, SubscriptionTaskGivesUpAfterThreeAttempts) {
  fake_.reset();  // no socket
  constexpr RetryDelay kDelay = 100ms;
  const CodesysConnector connector(events_.first, socket_, token_, kDelay);
  const auto started = Clock::now();
  auto done = asio::co_spawn(runtime_.executor(), run_event_subscription(connector, EventId::CmpAppEvtExitDone),
                             asio::use_future);
  ASSERT_EQ(done.wait_for(karvel::test_support::kPatience), std::future_status::ready);
  done.get();
  ASSERT_TRUE(log_.wait_for("Could not subscribe to event CmpAppEvtExitDone."));
  const auto lines = log_.lines();
  std::vector<std::string> texts;
  std::vector<Clock::time_point> at;
  for (const auto& line : lines) {
    texts.push_back(line.text);
    at.push_back(line.at);
  }
  const std::string trace =
      "TRACE karvel_bridge::codesys_event_collector::codesys_connector: "
      "Could not subscribe to event: No such file or directory (os error 2)";
  EXPECT_EQ(texts, (std::vector<std::string>{
                       trace, trace, trace,
                       "ERROR karvel_bridge::codesys_event_collector::codesys_connector: "
                       "Could not subscribe to event CmpAppEvtExitDone."}));
  ASSERT_EQ(at.size(), 4u);
  // The ERROR comes after the three pauses; a slow machine only makes it
  // later.
  EXPECT_GE(at[3] - started, 3 * kDelay);
}

}  // namespace
}  // namespace karvel_bridge::codesys_event_collector
