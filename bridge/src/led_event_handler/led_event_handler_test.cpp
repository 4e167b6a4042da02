/*
 * Tests the event handler as a running task: what it logs, which operation it starts, and in what
 * order. Most tests use HandlerTest: capture() is called first if log lines matter, start() then
 * spawns the handler with a controller, and send() feeds the channel. FakeController notes its
 * calls in a shared Calls object, while some tests use the file controller on a fake LED folder
 * instead. The handler runs on the runtime's threads, so results are awaited with eventually() or
 * wait_for() before they are compared.
 */
#include "led_event_handler/led_event_handler.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/eventually.hpp"

#include "led_controller/led_file_controller.hpp"
#include "led_controller/led_test_support.hpp"

namespace karvel_bridge::led_event_handler {
namespace {

namespace broadcast = karvel::platform::broadcast;
using codesys_event_collector::StateChangedValue;
using event_protocol::ApplicationState;
using karvel::platform::CancelToken;
using karvel::platform::JoinOutcome;
using karvel::platform::Runtime;
using led_controller::LedFileController;
using led_controller::testing::AccessRecorder;
using led_controller::testing::FakeLedDir;
using led_controller::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The start of an INFO line, leading space included; the debug form of the event follows directly.
constexpr const char* kInfo = " INFO karvel_bridge::led_event_handler: Received event: ";

using karvel::test_support::eventually;

CodesysEvent state_changed(std::string name, ApplicationState state) {
  return CodesysEvent::state_changed(StateChangedValue{std::move(name), state});
}

// What the fake controller saw: each operation with the number of log lines
// written when it started. A blink may be held open until released.
struct Calls {
  // Guards the two vectors, which the handler's task fills while the test looks on. `log` and
  // `hold_blink` are read without the lock, so they have to be set before start().
  std::mutex mu;
  std::vector<std::string> operations;
  std::vector<std::size_t> log_lines_at_start;
  const LogCapture* log = nullptr;
  bool hold_blink = false;
  CancelToken release_blink;

  void record(std::string operation) {
    // Without a capture the count is 0. The handler logs an event before it starts the operation,
    // so the event's own line is already counted here.
    const std::size_t lines = log ? log->lines().size() : 0;
    // Both vectors grow under one lock. A test that has seen n operations through seen() can
    // therefore rely on n line counts as well.
    std::lock_guard lock(mu);
    operations.push_back(std::move(operation));
    log_lines_at_start.push_back(lines);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return operations;
  }
};

// The handler takes ownership of the controller, so the records live in a shared object that the
// test keeps its own pointer to.
class FakeController final : public LedController {
 public:
  explicit FakeController(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  Task<void> led_all_off() override { return op("led_all_off"); }
  Task<void> led_green() override { return op("led_green"); }
  Task<void> led_orange() override { return op("led_orange"); }
  Task<void> led_red() override { return op("led_red"); }
  Task<void> led_blink() override {
    calls_->record("led_blink");
    // The token serves as a gate: the blink stays suspended here until the test cancels it. The
    // separate "done" entry then shows whether anything ran in between.
    if (calls_->hold_blink) co_await calls_->release_blink.cancelled();
    calls_->record("led_blink done");
  }

 private:
  // The coroutine keeps only the pointer, which is enough because the callers pass string
  // literals.
  Task<void> op(const char* name) {
    calls_->record(name);
    co_return;
  }
  std::shared_ptr<Calls> calls_;
};

// A runtime, an event channel and a task set with the handler in it. The log
// capture outlives the runtime, whose threads may still log until it is gone.
class HandlerTest : public ::testing::Test {
 protected:
  // Has to be called before start(), so that the fake controller finds the log from its first
  // operation on.
  LogCapture& capture(int max_level = 3 /* Info */) {
    log_capture.emplace(max_level);
    calls->log = &*log_capture;
    return *log_capture;
  }
  void start(std::unique_ptr<LedController> controller) {
    // The capacity of 64 is what the lag test counts on. The only sender is kept in `tx`, so
    // resetting that closes the channel.
    auto [sender, receiver] = broadcast::channel<CodesysEvent>(64);
    tx.emplace(std::move(sender));
    spawn_led_event_handler(std::move(receiver), std::move(controller), tasks);
  }
  // send() hands back a value when it fails. The assertion leaves only this helper and not the
  // test that called it.
  void send(CodesysEvent event) { ASSERT_FALSE(tx->send(std::move(event)).has_value()); }
  std::unique_ptr<LedController> fake() { return std::make_unique<FakeController>(calls); }

  std::optional<LogCapture> log_capture;
  Runtime rt{2};
  // Declared after the runtime and so destroyed before it, since the set works on that runtime's
  // executor.
  karvel::platform::TaskSet tasks{rt.executor()};
  std::optional<broadcast::Sender<CodesysEvent>> tx;
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
};

TEST(LedOperationFor, MapsEveryEventToItsOperation) {
  struct Case {
    CodesysEvent event;
    LedOperation operation;
  };
  // A null operation marks an event that is only logged. The Stop row uses another application
  // name than the rest, as the name must not matter, and several states beside Run and Stop stand
  // for those without an operation.
  const std::vector<Case> cases = {
      {CodesysEvent::start_done(), nullptr},
      {CodesysEvent::stop_done(), nullptr},
      {CodesysEvent::reset_done(), &LedController::led_orange},
      {CodesysEvent::exit_done(), &LedController::led_orange},
      {CodesysEvent::all_boot_projects_loaded(), nullptr},
      {state_changed("a", ApplicationState::None), nullptr},
      {state_changed("a", ApplicationState::Run), &LedController::led_green},
      {state_changed("other", ApplicationState::Stop), &LedController::led_orange},
      {state_changed("a", ApplicationState::DebugHaltOnBp), nullptr},
      {state_changed("a", ApplicationState::AsDebugStep), nullptr},
      {state_changed("a", ApplicationState::SingleCycle), nullptr},
      {CodesysEvent::app_exception(), &LedController::led_red},
      {CodesysEvent::device_interactive_login(), &LedController::led_blink},
      {CodesysEvent::runtime_start(), nullptr},
      {CodesysEvent::runtime_stop(), &LedController::led_all_off},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(led_operation_for(c.event) == c.operation) << debug_form(c.event);
  }
}

TEST_F(HandlerTest, LogsEveryEventBeforeItsOperation) {
  LogCapture& log = capture();
  start(fake());
  const std::vector<CodesysEvent> events = {
      CodesysEvent::runtime_start(),        CodesysEvent::runtime_stop(),
      state_changed("App", ApplicationState::Run),
      state_changed("App", ApplicationState::DebugHaltOnBp),
      CodesysEvent::reset_done(),           CodesysEvent::app_exception(),
      CodesysEvent::all_boot_projects_loaded(), CodesysEvent::exit_done(),
  };
  for (const auto& e : events) send(e);
  ASSERT_TRUE(eventually([&] { return log.lines().size() == events.size(); }));
  // Waited for separately, because the line of the last event is written before its operation
  // starts: eight lines do not yet mean five calls.
  ASSERT_TRUE(eventually([&] { return calls->seen().size() == 5; }));

  EXPECT_THAT(log.lines(),
              ElementsAre(std::string(kInfo) + "RuntimeStart", std::string(kInfo) + "RuntimeStop",
                          std::string(kInfo) +
                              "StateChanged(StateChangedValue { application_name: \"App\", "
                              "state: Run })",
                          std::string(kInfo) +
                              "StateChanged(StateChangedValue { application_name: \"App\", "
                              "state: DebugHaltOnBp })",
                          std::string(kInfo) + "ResetDone", std::string(kInfo) + "AppException",
                          std::string(kInfo) + "AllBootProjectsLoaded",
                          std::string(kInfo) + "ExitDone"));
  EXPECT_THAT(calls->seen(),
              ElementsAre("led_all_off", "led_green", "led_orange", "led_red", "led_orange"));
  // Each operation started after the line of its own event, and before the
  // line of the next event.
  EXPECT_THAT(calls->log_lines_at_start, ElementsAre(2, 3, 5, 6, 8));
}

TEST_F(HandlerTest, BlinkRunsToItsEndBeforeTheNextEventIsTaken) {
  LogCapture& log = capture();
  calls->hold_blink = true;
  start(fake());
  send(CodesysEvent::device_interactive_login());
  // One entry means that the blink has begun and is held open. Sent any earlier, the stop would
  // not be sure to arrive during the blink.
  ASSERT_TRUE(eventually([&] { return calls->seen().size() == 1; }));
  send(CodesysEvent::runtime_stop());
  // Given time to take it, which the handler must not during the blink.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log.lines().size(), 1u) << "RuntimeStop was taken during the blink";
  calls->release_blink.cancel();
  ASSERT_TRUE(eventually([&] { return calls->seen().size() == 3; }));
  EXPECT_THAT(calls->seen(), ElementsAre("led_blink", "led_blink done", "led_all_off"));
  // The end of the blink still sees a single line, so RuntimeStop was logged only after it.
  EXPECT_THAT(calls->log_lines_at_start, ElementsAre(1, 1, 2));
}

TEST_F(HandlerTest, SeventyEventsDuringABlinkLagBySix) {
  LogCapture& log = capture();
  FakeLedDir dir;
  dir.add_led("red:status-4", "0\n");
  dir.add_led("green:status-4", "1\n");
  AccessRecorder recorder(dir, {"red:status-4", "green:status-4"});
  // The pause must outlast the 70 sends below, since a handler that woke up in between would free
  // places in the channel and change the size of the lag.
  start(std::make_unique<LedFileController>(dir.class_dir(), "status-4",
                                            std::chrono::milliseconds(500)));
  send(CodesysEvent::device_interactive_login());
  // 13 accesses: the blink has set its delays and waits.
  ASSERT_TRUE(recorder.wait_for(13, karvel::test_support::kPatience));
  recorder.take();
  // The six oldest are lost: their led_red never runs.
  for (int i = 1; i <= 6; ++i) send(CodesysEvent::app_exception());
  // These 63 events with the 6 before and the stop after make 70. The channel holds 64, so 70 - 64
  // = 6 are lost. State None starts no operation, so these leave no trace in the files.
  for (int i = 7; i <= 69; ++i) send(state_changed("app " + std::to_string(i), ApplicationState::None));
  send(CodesysEvent::runtime_stop());
  // One line for the login, one for the lag warning and 64 for the events that survived.
  ASSERT_TRUE(eventually([&] { return log.lines().size() == 1 + 1 + 64; }));
  // The last log line comes before the stop's writes, so these are awaited too: 6 that end the
  // blink and 4 of led_all_off.
  ASSERT_TRUE(recorder.wait_for(6 + 4, karvel::test_support::kPatience));

  std::vector<std::string> expected = {std::string(kInfo) + "DeviceInteractiveLogin",
                                       " WARN karvel_bridge::led_event_handler: LedEventHandler: "
                                       "Event channel lagged events: 6"};
  // The warning stands before "app 7" because the lag is reported first and receiving then resumes
  // with the oldest event still held.
  for (int i = 7; i <= 69; ++i) {
    expected.push_back(std::string(kInfo) + "StateChanged(StateChangedValue { application_name: \"app " +
                       std::to_string(i) + "\", state: None })");
  }
  expected.push_back(std::string(kInfo) + "RuntimeStop");
  EXPECT_THAT(log.lines(), ElementsAreArray(expected));
  // The blink's end and restore, then led_all_off of the stop; no led_red.
  EXPECT_THAT(recorder.take(),
              ElementsAre("W red:status-4/trigger", "W green:status-4/trigger",
                          "W red:status-4/brightness", "W green:status-4/brightness",
                          "W red:status-4/brightness", "W green:status-4/brightness",
                          "W red:status-4/trigger", "W green:status-4/trigger",
                          "W red:status-4/brightness", "W green:status-4/brightness"));
  EXPECT_EQ(dir.read("red:status-4", "brightness"), "0");
}

TEST_F(HandlerTest, AtWarnLevelNothingIsLoggedAndOperationsStillRun) {
  LogCapture& log = capture(2 /* Warn */);
  start(fake());
  send(state_changed("App", ApplicationState::Run));
  send(state_changed("App", ApplicationState::Stop));
  ASSERT_TRUE(eventually([&] { return calls->seen().size() == 2; }));
  EXPECT_THAT(calls->seen(), ElementsAre("led_green", "led_orange"));
  // Checking for no lines is meaningful at this point: each line would have been written before
  // its operation, and both operations have been seen.
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(HandlerTest, MockControllerOnlyLogs) {
  LogCapture& log = capture();
  start(std::make_unique<led_controller::MockLedController>());
  send(CodesysEvent::device_interactive_login());
  send(CodesysEvent::runtime_stop());
  // The match below is exact, so a line added by the mock's own operations would fail it. The
  // second line also shows that the mock's blink came to an end, since the next event is taken
  // only after that.
  ASSERT_TRUE(eventually([&] { return log.lines().size() == 2; }));
  EXPECT_THAT(log.lines(), ElementsAre(std::string(kInfo) + "DeviceInteractiveLogin",
                                       std::string(kInfo) + "RuntimeStop"));
}

TEST_F(HandlerTest, ClosedChannelEndsTheTaskWithAPanic) {
  start(fake());
  send(CodesysEvent::runtime_stop());
  tx.reset();  // the last sender
  // Blocks until the task has ended. The exception thrown in the handler is not lost but arrives
  // here as a Panicked outcome carrying its text.
  const std::optional<JoinOutcome> outcome = rt.block_on(tasks.join_next());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, JoinOutcome::Kind::Panicked);
  EXPECT_EQ(outcome->panic_message, "LedEventHandler: Event channel closed unexpectedly");
  // The event still held was handled first.
  EXPECT_THAT(calls->seen(), ElementsAre("led_all_off"));
}

TEST_F(HandlerTest, FileControllerFollowsTheEvents) {
  FakeLedDir dir;
  dir.add_led("red:status-4", "1\n");
  dir.add_led("green:status-4", "0\n");
  AccessRecorder recorder(dir, {"red:status-4", "green:status-4"});
  start(std::make_unique<LedFileController>(dir.class_dir(), "status-4",
                                            std::chrono::milliseconds(200)));
  send(state_changed("App", ApplicationState::Run));
  // Four writes complete led_green, so both brightness files hold their final text when they are
  // read below.
  ASSERT_TRUE(recorder.wait_for(4, karvel::test_support::kPatience));
  EXPECT_THAT(recorder.take(), ElementsAre("W red:status-4/trigger", "W red:status-4/brightness",
                                           "W green:status-4/trigger",
                                           "W green:status-4/brightness"));
  EXPECT_EQ(dir.read("red:status-4", "brightness"), "0");
  EXPECT_EQ(dir.read("green:status-4", "brightness"), "1");
  // Drops the two reads just made through `dir`, so that the count for the blink starts from
  // nothing.
  recorder.take();

  // A blink, and a stop sent right behind it: the stop's writes come only
  // after the blink's 19 accesses, restore included.
  send(CodesysEvent::device_interactive_login());
  send(CodesysEvent::runtime_stop());
  // The blink's 19 are 2 reads, 4 writes of led_all_off, 4 of led_orange, 3 for the timer, then 4
  // of led_all_off again and 2 for the restore.
  ASSERT_TRUE(recorder.wait_for(19 + 4, karvel::test_support::kPatience));
  const auto accesses = recorder.take();
  ASSERT_EQ(accesses.size(), 23u);
  EXPECT_THAT(std::vector(accesses.begin(), accesses.begin() + 2),
              ElementsAre("R red:status-4/brightness", "R green:status-4/brightness"));
  // Entries 17 and 18 are the restore, the last of the blink, and entries 19 to 22 are the four
  // writes of the stop.
  EXPECT_THAT(std::vector(accesses.begin() + 17, accesses.end()),
              ElementsAre("W red:status-4/brightness", "W green:status-4/brightness",
                          "W red:status-4/trigger", "W green:status-4/trigger",
                          "W red:status-4/brightness", "W green:status-4/brightness"));
  EXPECT_EQ(dir.read("red:status-4", "brightness"), "0");
  // The blink had restored green to "1", the value led_green left behind, so a "0" here can only
  // come from the stop that ran after it.
  EXPECT_EQ(dir.read("green:status-4", "brightness"), "0");
  EXPECT_EQ(dir.read("red:status-4", "trigger"), "none");
}

TEST_F(HandlerTest, MissingRedLedEndsTheTaskAtTheFirstRedWrite) {
  FakeLedDir dir;
  dir.add_led("green:status-4", "1\n");
  start(std::make_unique<LedFileController>(dir.class_dir(), "status-4"));
  send(CodesysEvent::runtime_start());  // logged only: no write, no panic
  // led_red starts with the red trigger, whose directory does not exist, so the task ends before
  // it gets to green.
  send(CodesysEvent::app_exception());
  const std::optional<JoinOutcome> outcome = rt.block_on(tasks.join_next());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->kind, JoinOutcome::Kind::Panicked);
  EXPECT_EQ(outcome->panic_message,
            "should write LED file: Os { code: 2, message: \"No such file or directory\" }");
  EXPECT_EQ(dir.read("green:status-4", "brightness"), "1\n");
  // This is the default text add_led() wrote, unchanged, so not even green's trigger was touched
  // before the failure.
  EXPECT_EQ(dir.read("green:status-4", "trigger"), "[none] timer heartbeat\n");
}

}  // namespace
}  // namespace karvel_bridge::led_event_handler
