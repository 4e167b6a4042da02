/*
 * Covers the discovery of the run LED and the two controllers it can end in. find_run_led is
 * tested with predicates that record the probed paths, and create_led_controller with a temporary
 * LED folder, a log capture and an access recorder. The mock's operations run on a real runtime to
 * show that they finish without suspending.
 */
#include "led_controller/led_controller.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "led_controller/led_file_controller.hpp"
#include "led_controller/led_test_support.hpp"
#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace karvel_bridge::led_controller {
namespace {

namespace fs = std::filesystem;
using testing::AccessRecorder;
using testing::FakeLedDir;
using testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kNoLedWarning =
    " WARN karvel_bridge::led_controller: No known run led found. Using no-op controller.";

// The file controller that `controller` is, or a failure.
const LedFileController& as_file_controller(const std::unique_ptr<LedController>& controller) {
  const auto* file = dynamic_cast<const LedFileController*>(controller.get());
  // Throws because gtest's fatal assertions need a function returning void; the exception still
  // fails the test that called it.
  if (file == nullptr) throw std::runtime_error("not a LedFileController");
  return *file;
}

TEST(FindRunLed, ProbesGreenLedsByConcatenationAndStopsAtTheFirstHit) {
  std::vector<std::string> probes;
  auto none = [&](const std::string& p) {
    probes.push_back(p);
    return false;
  };
  EXPECT_EQ(find_run_led("/sys/class/leds/", none), nullptr);
  EXPECT_THAT(probes, ElementsAre("/sys/class/leds/green:status-4", "/sys/class/leds/kzb:green:run"));

  probes.clear();
  // Without the trailing slash the device name runs straight on from the directory's last
  // component, as the expected paths show.
  EXPECT_EQ(find_run_led("/sys/class/leds", none), nullptr);
  EXPECT_THAT(probes, ElementsAre("/sys/class/ledsgreen:status-4", "/sys/class/ledskzb:green:run"));

  probes.clear();
  auto all = [&](const std::string& p) {
    probes.push_back(p);
    return true;
  };
  // Compares addresses, so the result has to be the table entry itself and not an equal copy.
  EXPECT_EQ(find_run_led("/sys/class/leds/", all), &RUN_LED_CANDIDATES[0]);
  EXPECT_THAT(probes, ElementsAre("/sys/class/leds/green:status-4"));
}

TEST(CreateLedController, ChoosesTheFirstCandidateWhoseGreenLedResolves) {
  struct Case {
    const char* name;
    std::function<void(FakeLedDir&)> setup;
    std::string dir_prefix;  // relative to the folder with its slash
    std::string led_name;
  };
  const std::vector<Case> cases = {
      {"both present",
       [](FakeLedDir& d) {
         // Both candidates have a green LED here, so the order of the table decides and status-4
         // wins.
         d.add_led("green:status-4");
         d.add_led("red:status-4");
         d.add_led("kzb:green:run");
         d.add_led("kzb:red:run");
       },
       "", "status-4"},
      {"only run", [](FakeLedDir& d) { d.add_led("kzb:green:run"); }, "kzb:", "run"},
      {"dangling status-4 link",
       [](FakeLedDir& d) {
         // The link exists but its target does not, so stat fails and the search moves on to the
         // second candidate.
         fs::create_directory_symlink(d.root() / "../devices/gone", d.root() / "green:status-4");
         d.add_led("kzb:green:run");
       },
       "kzb:", "run"},
      {"plain directory", [](FakeLedDir& d) { fs::create_directory(d.root() / "green:status-4"); },
       "", "status-4"},
      {"plain file",
       [](FakeLedDir& d) { std::ofstream(d.root() / "green:status-4") << "x"; }, "", "status-4"},
      {"red missing", [](FakeLedDir& d) { d.add_led("green:status-4"); }, "", "status-4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLedDir dir;
    c.setup(dir);
    // Started after the setup, so that it covers the creation of the controller alone.
    LogCapture log;
    const auto controller = create_led_controller(dir.class_dir());
    const LedFileController& file = as_file_controller(controller);
    // Joining an empty prefix leaves the directory with its trailing slash unchanged; for "kzb:"
    // the expected text is the directory followed by "kzb:".
    EXPECT_EQ(file.dir_prefix(), dir.class_dir() + c.dir_prefix);
    EXPECT_EQ(file.led_name(), c.led_name);
    EXPECT_THAT(log.lines(), IsEmpty());
  }
}

// Only the green LED of a known name counts: the two red ones are never probed, and "green:other"
// matches no entry in the table.
TEST(CreateLedController, FallsBackToTheMockWithOneWarning) {
  FakeLedDir dir;
  dir.add_led("red:status-4");   // no green LED beside it
  dir.add_led("kzb:red:run");
  dir.add_led("green:other");
  LogCapture log;
  const auto controller = create_led_controller(dir.class_dir());
  EXPECT_NE(dynamic_cast<MockLedController*>(controller.get()), nullptr);
  EXPECT_THAT(log.lines(), ElementsAre(kNoLedWarning));
}

TEST(CreateLedController, DirectoryWithoutTrailingSlashProbesBesideIt) {
  FakeLedDir dir;
  dir.add_led("green:status-4");
  dir.add_led("kzb:green:run");
  {
    LogCapture log;
    // Both LEDs exist inside the folder, yet the probes look for "<folder>green:status-4" and
    // "<folder>kzb:green:run" next to it and find nothing.
    const auto controller = create_led_controller(dir.root());
    EXPECT_NE(dynamic_cast<MockLedController*>(controller.get()), nullptr);
    EXPECT_THAT(log.lines(), ElementsAre(kNoLedWarning));
  }
  // A probe path "<folder>kzb:green:run" beside the folder is a hit, and the
  // prefix is then joined with a separator.
  fs::create_directory(dir.root().native() + "kzb:green:run");
  const auto controller = create_led_controller(dir.root());
  const LedFileController& file = as_file_controller(controller);
  EXPECT_EQ(file.dir_prefix(), dir.root().native() + "/kzb:");
  EXPECT_EQ(file.led_name(), "run");
  // This directory lies beside the folder and not in it, so the test removes it itself.
  fs::remove(dir.root().native() + "kzb:green:run");
}

TEST(CreateLedController, DiscoveryTouchesNoLedFile) {
  FakeLedDir dir;
  dir.add_led("green:status-4");
  dir.add_led("red:status-4");
  // Created after the LEDs, so that setting them up is not recorded as access.
  AccessRecorder recorder(dir, {"green:status-4", "red:status-4"});
  auto controller = create_led_controller(dir.class_dir());
  controller.reset();  // destroying it writes nothing either
  EXPECT_THAT(recorder.take(), IsEmpty());
}

TEST(MockLedController, EveryOperationCompletesAtOnceWithoutTrace) {
  LogCapture log(5 /* Trace */);
  karvel::platform::Runtime rt(1);
  MockLedController mock;
  LedController& controller = mock;
  int completed = 0;
  bool suspended = false;
  // The closure is a temporary that lives until the end of this full expression. Since block_on
  // returns only when the task is done, the captures stay valid for the whole coroutine.
  rt.block_on([&]() -> Task<void> {
    const auto ex = co_await boost::asio::this_coro::executor;
    for (int round = 0; round < 3; ++round) {
      for (auto op : {&LedController::led_all_off, &LedController::led_green,
                      &LedController::led_orange, &LedController::led_red,
                      &LedController::led_blink}) {
        // A handler queued on this executor runs only if the operation
        // suspends and hands the thread back.
        bool other_ran = false;
        boost::asio::post(ex, [&other_ran] { other_ran = true; });
        co_await (controller.*op)();
        // Accumulates over all rounds, so a single suspending operation is enough to fail the
        // test.
        suspended = suspended || other_ran;
        ++completed;
        // Queues this coroutine behind the handler posted above, which therefore runs while the
        // other_ran it refers to still exists.
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
      }
    }
  }());
  // Three rounds of five operations.
  EXPECT_EQ(completed, 15);
  EXPECT_FALSE(suspended);
  EXPECT_THAT(log.lines(), IsEmpty());
}

}  // namespace
}  // namespace karvel_bridge::led_controller
