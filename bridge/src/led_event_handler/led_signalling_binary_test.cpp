// The built karvel-bridge drives the run LED from the runtime's events, end to
// end: a fake runtime extension serves the events socket and a fake LED
// folder takes the place of the LED class folder, both at the bridge's fixed
// paths inside its private mount namespace.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/eventually.hpp"

#include "fake_extension/fake_extension.hpp"
#include "led_controller/led_test_support.hpp"
#include "testing/bridge_process.hpp"

namespace karvel_bridge::led_event_handler {
namespace {

using namespace std::chrono_literals;
using karvel::tools::encode_full_event;
using karvel::tools::FakeExtension;
using karvel_bridge::testing::BridgeProcess;
using led_controller::testing::AccessRecorder;
using led_controller::testing::FakeLedDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint32_t kInteractiveLogin = 0x10001;
constexpr std::uint32_t kResetDone = 0x10006;
constexpr std::uint32_t kExitDone = 0x1000F;
constexpr std::uint32_t kStateChanged = 0x1002B;
constexpr std::uint32_t kAppException = 0x8001C;

// Waits until the pair's brightness files read `red` and `green`.
bool leds_show(const FakeLedDir& dir, const std::string& red, const std::string& green) {
  return karvel::test_support::eventually([&] {
    return dir.read("red:status-4", "brightness") == red && dir.read("green:status-4", "brightness") == green;
  });
}

TEST(LedSignallingBinary, LedsFollowTheRuntimesEvents) {
  if (auto reason = karvel_bridge::testing::namespaces_unavailable()) GTEST_SKIP() << *reason;
  FakeLedDir leds;
  leds.add_led("red:status-4", "1\n");
  leds.add_led("green:status-4", "1\n");
  const std::filesystem::path events_dir = leds.root().parent_path() / "events";
  std::filesystem::create_directory(events_dir);
  std::optional<AccessRecorder> recorder;
  recorder.emplace(leds, std::vector<std::string>{"red:status-4", "green:status-4"});

  BridgeProcess bridge({.mounts = karvel_bridge::testing::PrivateMounts{events_dir, leds.root()},
                        .private_network = true});
  // No events socket at start: RuntimeStop switches both LEDs off.
  ASSERT_TRUE(recorder->wait_for(4, karvel::test_support::kPatience)) << bridge.stdout_text() << bridge.stderr_text();
  EXPECT_THAT(recorder->take(),
              ElementsAre("W red:status-4/trigger", "W green:status-4/trigger",
                          "W red:status-4/brightness", "W green:status-4/brightness"));
  EXPECT_TRUE(leds_show(leds, "0", "0"));

  {
    // The runtime starts: the bridge registers for its events.
    FakeExtension extension((events_dir / "events.sock").string());
    for (std::uint32_t id : {kExitDone, kResetDone, kStateChanged, kAppException, kInteractiveLogin}) {
      ASSERT_TRUE(extension.wait_for_open(id, 1, karvel::test_support::kPatience)) << std::hex << id << "\n" << bridge.stdout_text();
    }

    extension.send(kStateChanged, encode_full_event(kStateChanged, "App", 1));
    EXPECT_TRUE(leds_show(leds, "0", "1")) << "green";
    extension.send(kAppException, encode_full_event(kAppException, "App", 0));
    EXPECT_TRUE(leds_show(leds, "1", "0")) << "red";
    extension.send(kStateChanged, encode_full_event(kStateChanged, "Other", 2));
    EXPECT_TRUE(leds_show(leds, "1", "1")) << "orange";

    // A login blinks the red LED over the green one for 5 s, then restores
    // the orange it found.
    recorder->take();
    const auto blink_start = std::chrono::steady_clock::now();
    extension.send(kInteractiveLogin, encode_full_event(kInteractiveLogin, "", 0));
    ASSERT_TRUE(recorder->wait_for(13, karvel::test_support::kPatience));
    EXPECT_EQ(leds.read("red:status-4", "trigger"), "timer");
    EXPECT_EQ(leds.read("red:status-4", "delay_on"), "250");
    EXPECT_EQ(leds.read("red:status-4", "delay_off"), "250");
    recorder->take();
    ASSERT_TRUE(recorder->wait_for(6, karvel::test_support::kPatience));
    EXPECT_GE(std::chrono::steady_clock::now() - blink_start, 5s);
    EXPECT_TRUE(leds_show(leds, "1", "1")) << "restored";
    EXPECT_EQ(leds.read("red:status-4", "trigger"), "none");

    // Events of different ids travel on different connections, in no fixed
    // order between them: each waits for the effect of the one before.
    for (const std::uint32_t orange_event : {kExitDone, kResetDone}) {
      extension.send(kStateChanged, encode_full_event(kStateChanged, "App", 1));
      EXPECT_TRUE(leds_show(leds, "0", "1")) << "green again";
      extension.send(orange_event, encode_full_event(orange_event, "App", 0));
      EXPECT_TRUE(leds_show(leds, "1", "1")) << "orange from " << std::hex << orange_event;
    }
  }
  // The runtime removes its socket: both LEDs off.
  EXPECT_TRUE(leds_show(leds, "0", "0")) << "off when the runtime stops";

  bridge.send_signal(SIGTERM);
  const auto status = bridge.wait(karvel::test_support::kPatience);
  ASSERT_TRUE(status);
  const std::string& log = bridge.stdout_text();
  EXPECT_TRUE(status->exited) << "signal " << status->signal << "\n" << log << bridge.stderr_text();
  EXPECT_EQ(status->code, 0) << log << bridge.stderr_text();
  const std::string info = " INFO karvel_bridge::led_event_handler: Received event: ";
  for (const std::string event :
       {"RuntimeStop", "RuntimeStart",
        "StateChanged(StateChangedValue { application_name: \"App\", state: Run })", "AppException",
        "StateChanged(StateChangedValue { application_name: \"Other\", state: Stop })",
        "DeviceInteractiveLogin", "ExitDone", "ResetDone"}) {
    EXPECT_THAT(log, HasSubstr(info + event + "\n"));
  }
  EXPECT_THAT(log, Not(HasSubstr("No known run led found")));
}

}  // namespace
}  // namespace karvel_bridge::led_event_handler
