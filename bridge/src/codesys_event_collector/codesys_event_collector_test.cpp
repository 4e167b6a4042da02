/*
 * Runs the collector against a fake extension on a temporary socket and checks the events a
 * subscriber receives while the runtime stops, comes back and the collector is cancelled. The
 * second test never calls start() and sends on the channel by hand, to pin down which receiver
 * sees which event.
 */
#include "codesys_event_collector/codesys_event_collector.hpp"

#include <gtest/gtest.h>

#include "codesys_event_collector/codesys_connector.hpp"
#include "codesys_event_collector/collector_test_support.hpp"
#include "fake_extension/fake_extension.hpp"
#include "runtime/runtime.hpp"

namespace karvel_bridge::codesys_event_collector {
namespace {

using karvel::tools::FakeExtension;
using namespace testing;

constexpr auto kStateChanged = static_cast<std::uint32_t>(EventId::CmpAppEvtStateChanged);

TEST(CodesysEventCollector, FollowsTheRuntimeFromSocketToEvents) {
  LogCapture log;
  karvel::platform::Runtime runtime(2);
  TempDir dir;
  const auto socket = dir.path() / "events.sock";
  auto fake = std::make_unique<FakeExtension>(socket.string());
  karvel::platform::CancelToken token;
  auto tasks = std::make_unique<karvel::platform::TaskSet>(runtime.executor());

  CodesysEventCollector collector(socket);
  EventReceiver leds = collector.subscribe();
  collector.start(token, *tasks);
  EXPECT_EQ(tasks->size(), 2u);

  EXPECT_EQ(next_event(leds), "RuntimeStart");
  // The connection for this event must be open before the fake sends on it. The state number 2
  // arrives as Stop.
  ASSERT_TRUE(fake->wait_for_open(kStateChanged, 1));
  fake->send(kStateChanged, karvel::tools::encode_full_event(kStateChanged, "PLC_PRG", 2));
  EXPECT_EQ(next_event(leds), R"(StateChanged(StateChangedValue { application_name: "PLC_PRG", state: Stop }))");
  // The subscriptions connect one after another: all five are registered
  // before the runtime goes.
  ASSERT_TRUE(log.wait_for("Registration for", 5));

  fake.reset();  // the runtime goes away with its socket
  EXPECT_EQ(next_event(leds), "RuntimeStop");
  fake = std::make_unique<FakeExtension>(socket.string());
  EXPECT_EQ(next_event(leds), "RuntimeStart");
  ASSERT_TRUE(fake->wait_for_requests(5));
  // Both runtime starts registered all five events before the stop.
  EXPECT_TRUE(log.wait_for("Registration for", 10));

  token.cancel();
  for (EventId id : SUBSCRIBED_EVENTS) {
    EXPECT_TRUE(fake->wait_for_open(static_cast<std::uint32_t>(id), 0));
  }
  // Dropped only after the connections were seen to close, so that their closing is owed to the
  // cancel and not to the destruction of the tasks.
  tasks.reset();
  EXPECT_EQ(next_event(leds, 50ms), "nothing");
  // Still five for each of the two runtime starts: the cancel led to no further registration.
  EXPECT_EQ(log.matching("Registration for").size(), 10u);
}

TEST(CodesysEventCollector, ReceiversMadeBeforeStartSeeEveryEventAndLaterOnesOnlyLaterEvents) {
  karvel::platform::Runtime runtime(1);
  CodesysEventCollector collector("/run/karvel-test/events.sock");
  // send() returns a value when it fails, so has_value() means failure here and ASSERT_FALSE below
  // means success.
  EXPECT_TRUE(collector.event_sender().send(CodesysEvent::runtime_stop()).has_value())
      << "no receiver yet: the send fails";
  EventReceiver first = collector.subscribe();
  ASSERT_FALSE(collector.event_sender().send(CodesysEvent::exit_done()));
  // Subscribed between the two sends, so this receiver misses ExitDone and gets ResetDone alone.
  EventReceiver second = collector.subscribe();
  ASSERT_FALSE(collector.event_sender().send(CodesysEvent::reset_done()));
  EXPECT_EQ(next_event(first), "ExitDone");
  EXPECT_EQ(next_event(first), "ResetDone");
  EXPECT_EQ(next_event(second), "ResetDone");
  EXPECT_EQ(next_event(second, 20ms), "nothing");
}

}  // namespace
}  // namespace karvel_bridge::codesys_event_collector
