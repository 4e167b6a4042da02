/*
 * Checks the file-backed LED controller against a temporary folder of ordinary files: text forms,
 * path building, the exact order of reads and writes, the blink and its restore, and the text of
 * each failure. Tasks go through run(), which blocks the calling thread on one shared runtime,
 * while panic_of() turns the exception that ends a task into text to compare. Order is judged by
 * an AccessRecorder, which is emptied by take(). Reading a file back through the fake folder is
 * recorded too, so the accesses are taken before the contents are checked.
 */
#include "led_controller/led_file_controller.hpp"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/eventually.hpp"

#include "led_controller/led_test_support.hpp"
#include "runtime/runtime.hpp"

namespace karvel_bridge::led_controller::led_file_controller {
namespace {

using karvel::platform::Runtime;
using testing::AccessRecorder;
using testing::FakeLedDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The static is built at the first call and lives to the end of the program, so the tests here
// share one runtime. The blink test also enters it from a second thread.
Runtime& runtime() {
  static Runtime rt(2);
  return rt;
}

// Blocks the calling thread until the task ends. An exception from the task must come out of
// block_on unchanged, because panic_of() relies on catching it here.
template <class T>
T run(Task<T> task) {
  return runtime().block_on(std::move(task));
}

// The text of the exception that ends `task`, or "<none>".
std::string panic_of(Task<void> task) {
  // Catches only what derives from std::exception; anything else passes through to the test
  // framework instead of becoming a text.
  try {
    run(std::move(task));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<none>";
}

TEST(LedFileValues, TextFormsAndBrightnessParsing) {
  EXPECT_EQ(text_form(LedColor::Red), "red");
  EXPECT_EQ(text_form(LedColor::Green), "green");
  EXPECT_EQ(text_form(BrightnessValue::On), "1");
  EXPECT_EQ(text_form(BrightnessValue::Off), "0");
  EXPECT_EQ(text_form(LedTrigger::NoTrigger), "none");
  EXPECT_EQ(text_form(LedTrigger::Timer), "timer");
  EXPECT_EQ(text_form(BlinkDelay::Slow), "500");
  EXPECT_EQ(text_form(BlinkDelay::Fast), "250");
  // The enumerator numbers run opposite to the file text: On is 0 but is written as "1". A cast to
  // int can therefore never stand in for text_form().
  EXPECT_EQ(static_cast<int>(BrightnessValue::On), 0);
  EXPECT_EQ(static_cast<int>(BrightnessValue::Off), 1);

  EXPECT_EQ(parse_brightness_value("1").value(), BrightnessValue::On);
  EXPECT_EQ(parse_brightness_value("0").value(), BrightnessValue::Off);
  // The parse is exact and does no trimming: "1\n" is refused here although the files hold it, so
  // a reader has to strip white space first. "255" is refused too, so a lit LED at another
  // brightness level does not count as On.
  for (const char* bad : {"", "01", "255", "on", " 1", "1\n", "2"}) {
    const auto parsed = parse_brightness_value(bad);
    ASSERT_FALSE(parsed.ok()) << '"' << bad << '"';
    EXPECT_EQ(parsed.error().message(), "VariantNotFound");
  }
}

TEST(LedFileController, FilePathsAreConcatenatedWithoutSeparators) {
  const LedFileController status4("/sys/class/leds/", "status-4");
  // The first argument is a plain text prefix rather than a directory: "/sys/class/leds/kzb:" +
  // "red" + ":" + "run" gives the LED kzb:red:run. A caller that means a whole folder must
  // therefore bring the trailing slash itself.
  const LedFileController run_led("/sys/class/leds/kzb:", "run");
  EXPECT_EQ(status4.led_file_path(LedColor::Red, "brightness"),
            "/sys/class/leds/red:status-4/brightness");
  EXPECT_EQ(status4.led_file_path(LedColor::Green, "brightness"),
            "/sys/class/leds/green:status-4/brightness");
  EXPECT_EQ(run_led.led_file_path(LedColor::Red, "brightness"),
            "/sys/class/leds/kzb:red:run/brightness");
  EXPECT_EQ(run_led.led_file_path(LedColor::Green, "delay_on"),
            "/sys/class/leds/kzb:green:run/delay_on");
  // Bytes that are not UTF-8 become U+FFFD in the path text.
  const LedFileController odd("/tmp/\xff/", "x\xe2\x82");
  // The two bytes after "x" are the start of a three-byte character that is cut short. They become
  // one replacement character together, not one each, just as the single byte 0xFF becomes one.
  EXPECT_EQ(odd.led_file_path(LedColor::Red, "trigger"),
            "/tmp/\xEF\xBF\xBD/red:x\xEF\xBF\xBD/trigger");
}

// A status-4 pair in a fake LED folder, with a recorder of its file accesses.
class Status4Pair : public ::testing::Test {
 protected:
  Status4Pair() {
    // Both LED directories must exist before the recorder is built, because its constructor throws
    // when a watch cannot be set. That is why it is emplaced in this body and not built as an
    // ordinary member.
    dir.add_led("red:status-4", "255\n", "[none] timer\n");
    dir.add_led("green:status-4", "255\n", "[none] timer\n");
    recorder_.emplace(dir, std::vector<std::string>{"red:status-4", "green:status-4"});
  }
  FakeLedDir dir;
  LedFileController controller{dir.class_dir(), "status-4", std::chrono::milliseconds(1)};
  std::optional<AccessRecorder> recorder_;
  AccessRecorder& recorder = *recorder_;
};

// One table row: the operation as a member pointer, the accesses it must make in order, and the
// text each brightness file must then hold. The texts are compared byte for byte, so they carry no
// line end.
struct SteadyCase {
  const char* name;
  Task<void> (LedFileController::*operation)();
  std::vector<std::string> accesses;
  const char* red;
  const char* green;
};

TEST_F(Status4Pair, SteadyOperationsWriteInTheirFixedOrder) {
  // Switching off clears both triggers before it touches either brightness. The three colour
  // operations instead finish red, trigger and brightness, before they start on green.
  const std::vector<SteadyCase> cases = {
      {"led_all_off", &LedFileController::led_all_off,
       {"W red:status-4/trigger", "W green:status-4/trigger", "W red:status-4/brightness",
        "W green:status-4/brightness"},
       "0", "0"},
      {"led_green", &LedFileController::led_green,
       {"W red:status-4/trigger", "W red:status-4/brightness", "W green:status-4/trigger",
        "W green:status-4/brightness"},
       "0", "1"},
      {"led_orange", &LedFileController::led_orange,
       {"W red:status-4/trigger", "W red:status-4/brightness", "W green:status-4/trigger",
        "W green:status-4/brightness"},
       "1", "1"},
      {"led_red", &LedFileController::led_red,
       {"W red:status-4/trigger", "W red:status-4/brightness", "W green:status-4/trigger",
        "W green:status-4/brightness"},
       "1", "0"},
  };
  for (const SteadyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Longer content than any write, so a missing truncation shows.
    for (const char* led : {"red:status-4", "green:status-4"}) {
      // Writing "0" over "255\n" without truncating would leave "055\n", which the comparison
      // below would catch.
      dir.write(led, "brightness", "255\n");
      dir.write(led, "trigger", "heartbeat\n");
    }
    // Throws away the setup's own four writes, which would otherwise head the list of the
    // operation under test.
    recorder.take();
    run((controller.*c.operation)());
    // Has to come before the dir.read() calls below, since each of them would add an "R" entry of
    // its own.
    EXPECT_THAT(recorder.take(), ElementsAreArray(c.accesses));
    EXPECT_EQ(dir.read("red:status-4", "brightness"), c.red);
    EXPECT_EQ(dir.read("green:status-4", "brightness"), c.green);
    EXPECT_EQ(dir.read("red:status-4", "trigger"), "none");
    EXPECT_EQ(dir.read("green:status-4", "trigger"), "none");
    // The exact list of names shows that a steady operation creates no delay_on or delay_off file.
    EXPECT_THAT(dir.files("red:status-4"), ElementsAre("brightness", "trigger"));
    EXPECT_THAT(dir.files("green:status-4"), ElementsAre("brightness", "trigger"));
    recorder.take();
  }
}

TEST_F(Status4Pair, ReadBrightnessTrimsUnicodeWhiteSpace) {
  // White space is stripped from both ends before the parse, so these pass although
  // parse_brightness_value() alone would refuse them. The no-break space is a literal of its own
  // because "\xA0" directly followed by 0 would be read as one longer hex escape.
  const std::vector<std::pair<std::string, BrightnessValue>> cases = {
      {"1\n", BrightnessValue::On},
      {" 0 ", BrightnessValue::Off},
      {"\t1\r\n", BrightnessValue::On},
      {"\xC2\xA0" "0\xE3\x80\x80", BrightnessValue::Off},  // no-break and ideographic space
      {std::string(4095, ' ') + "1", BrightnessValue::On},  // a whole page, the most that is read
  };
  for (const auto& [text, expected] : cases) {
    dir.write("red:status-4", "brightness", text);
    EXPECT_EQ(run(controller.read_brightness(LedColor::Red)), expected) << '"' << text << '"';
  }
}

TEST_F(Status4Pair, ReadBrightnessPanicsOnAnythingElse) {
  // Beyond a page, a file is not read whole, and so holds no value.
  const std::vector<std::string> texts = {"", "01", "255\n", "on", "1 1", "\xE2\x80\x8B" "1",
                                          std::string(4096, ' ') + "1"};
  for (const std::string& text : texts) {
    dir.write("green:status-4", "brightness", text);
    // Wraps the read in a task without a result, which is the type panic_of() takes. The coroutine
    // reaches `this` through the lambda object, so the lambda is kept in a named variable that
    // outlives the task.
    auto read = [this]() -> Task<void> { co_await controller.read_brightness(LedColor::Green); };
    EXPECT_EQ(panic_of(read()), "should convert string to BrightnessValue: VariantNotFound")
        << '"' << text.substr(0, 16) << '"';
  }
  // Invalid UTF-8 fails in the read step, before any parsing, so the message starts with "should
  // read" and not with "should convert".
  dir.write("green:status-4", "brightness", "1\xff");
  auto read = [this]() -> Task<void> { co_await controller.read_brightness(LedColor::Green); };
  EXPECT_EQ(panic_of(read()),
            "should read brightness value: InvalidData { message: \"stream did not contain "
            "valid UTF-8\" }");
  // Code 2 is ENOENT. The LED directory is still there and only the file is gone, so this also
  // shows that reading does not create it.
  std::filesystem::remove(dir.root() / "green:status-4" / "brightness");
  EXPECT_EQ(panic_of(read()),
            "should read brightness value: Os { code: 2, message: \"No such file or directory\" }");
}

// Snapshot of the pair's files: red brightness, trigger, delay_on, delay_off;
// green brightness, trigger.
std::vector<std::string> snapshot(const FakeLedDir& dir, const std::string& red,
                                  const std::string& green) {
  // A braced list is evaluated from left to right, so a recorder sees these six reads in a fixed
  // order. A file that does not exist yet shows up as "<absent>" instead of failing.
  return {dir.read(red, "brightness"),  dir.read(red, "trigger"),
          dir.read(red, "delay_on"),    dir.read(red, "delay_off"),
          dir.read(green, "brightness"), dir.read(green, "trigger")};
}

TEST(LedFileControllerBlink, BlinksOverGreenAndRestoresTheBrightnessReadBefore) {
  struct Case {
    const char* red_before;
    const char* green_before;
    const char* red_after;
    const char* green_after;
  };
  // The files start with a line end and finish without one, because the restore writes the text
  // form of the parsed value and not the bytes that were read.
  for (const Case& c : {Case{"1\n", "0\n", "1", "0"}, Case{"0\n", "0\n", "0", "0"},
                        Case{"0\n", "1\n", "0", "1"}}) {
    SCOPED_TRACE(c.red_before);
    FakeLedDir dir;
    dir.add_led("kzb:red:run", c.red_before, "[none] timer\n");
    dir.add_led("kzb:green:run", c.green_before, "[none] timer\n");
    // The pause has to be long enough for this thread to notice the 13th access and take its
    // snapshot while the blink is still waiting.
    const auto blink = std::chrono::milliseconds(600);
    LedFileController controller(dir.class_dir() + "kzb:", "run", blink);
    AccessRecorder recorder(dir, {"kzb:red:run", "kzb:green:run"});

    std::vector<std::string> first, during, last;
    const auto start = std::chrono::steady_clock::now();
    // run() returns only after the restore, so the blink gets a thread of its own while this one
    // looks at the files halfway through.
    std::thread blinker([&] { run(controller.led_blink()); });
    // The first 13 accesses end with the delays; the blink then waits.
    ASSERT_TRUE(recorder.wait_for(13, karvel::test_support::kPatience));
    first = recorder.take();
    const auto mid = snapshot(dir, "kzb:red:run", "kzb:green:run");
    // The snapshot's own reads, and nothing of the blink in between.
    during = recorder.take();
    blinker.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    last = recorder.take();

    EXPECT_THAT(first, ElementsAre("R kzb:red:run/brightness", "R kzb:green:run/brightness",
                                   // led_all_off
                                   "W kzb:red:run/trigger", "W kzb:green:run/trigger",
                                   "W kzb:red:run/brightness", "W kzb:green:run/brightness",
                                   // led_orange
                                   "W kzb:red:run/trigger", "W kzb:red:run/brightness",
                                   "W kzb:green:run/trigger", "W kzb:green:run/brightness",
                                   // the blink
                                   "W kzb:red:run/trigger", "W kzb:red:run/delay_on",
                                   "W kzb:red:run/delay_off"));
    EXPECT_EQ(during.size(), 6u);
    EXPECT_THAT(during, ::testing::Each(::testing::StartsWith("R ")));
    // Both LEDs are lit and only red is on the timer, with 250 on and 250 off, so on a real device
    // red flashes over a steady green.
    EXPECT_THAT(mid, ElementsAre("1", "timer", "250", "250", "1", "none"));
    // These 6 writes bring the whole blink to 19 accesses. The triggers go back to "none" before
    // the old brightness is written, so the timer no longer drives red when its value is restored.
    EXPECT_THAT(last, ElementsAre(  // led_all_off
                          "W kzb:red:run/trigger", "W kzb:green:run/trigger",
                          "W kzb:red:run/brightness", "W kzb:green:run/brightness",
                          // the restore
                          "W kzb:red:run/brightness", "W kzb:green:run/brightness"));
    // Nothing after the blink touches the delay files, and as plain files they keep their 250.
    EXPECT_THAT(snapshot(dir, "kzb:red:run", "kzb:green:run"),
                ElementsAre(c.red_after, "none", "250", "250", c.green_after, "none"));
    EXPECT_THAT(dir.files("kzb:green:run"), ElementsAre("brightness", "trigger"));
    // Only a lower bound is checked, since a busy machine can stretch the run but never shorten
    // the wait.
    EXPECT_GE(elapsed, blink);
  }
}

TEST(LedFileControllerBlink, UnparsableBrightnessPanicsBeforeAnyWrite) {
  struct Case {
    const char* red;
    const char* green;
    std::vector<std::string> accesses;
  };
  // Red is read and parsed before green is opened, so a bad red value leaves one access and a bad
  // green value leaves two.
  for (const Case& c : {Case{"255\n", "0\n", {"R red:status-4/brightness"}},
                        Case{"1\n", "255\n",
                             {"R red:status-4/brightness", "R green:status-4/brightness"}}}) {
    FakeLedDir dir;
    dir.add_led("red:status-4", c.red);
    dir.add_led("green:status-4", c.green);
    LedFileController controller(dir.class_dir(), "status-4", std::chrono::milliseconds(1));
    AccessRecorder recorder(dir, {"red:status-4", "green:status-4"});
    EXPECT_EQ(panic_of(controller.led_blink()),
              "should convert string to BrightnessValue: VariantNotFound");
    EXPECT_THAT(recorder.take(), ElementsAreArray(c.accesses));
    // The line end is still there, which shows that the file was not rewritten even with an equal
    // value.
    EXPECT_EQ(dir.read("red:status-4", "brightness"), c.red);
    EXPECT_EQ(dir.read("green:status-4", "brightness"), c.green);
  }
}

TEST(LedFileControllerWrite, MissingRedLedPanicsAtTheFirstRedWrite) {
  FakeLedDir dir;
  dir.add_led("green:status-4", "1\n");
  LedFileController controller(dir.class_dir(), "status-4");
  // Only green is watched, because a watch on the absent red directory would make the recorder
  // throw.
  AccessRecorder recorder(dir, {"green:status-4"});
  EXPECT_EQ(panic_of(controller.led_green()),
            "should write LED file: Os { code: 2, message: \"No such file or directory\" }");
  // led_all_off writes the red trigger first as well; nothing of green follows.
  EXPECT_EQ(panic_of(controller.led_all_off()),
            "should write LED file: Os { code: 2, message: \"No such file or directory\" }");
  // Taken before green is read back, as that read would put an entry in the list.
  EXPECT_THAT(recorder.take(), ::testing::IsEmpty());
  EXPECT_EQ(dir.read("green:status-4", "brightness"), "1\n");
}

TEST(LedFileControllerWrite, CreatesAbsentFilesWithMode666LessUmask) {
  FakeLedDir dir;
  dir.add_led("red:status-4");
  LedFileController controller(dir.class_dir(), "status-4");
  // The umask belongs to the whole process, so it also holds on whichever thread the task runs,
  // and it is put back right after the write to keep it from other tests.
  const mode_t old_mask = ::umask(027);
  run(controller.write_led_file(LedColor::Red, "delay_on", BlinkDelay::Slow));
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir.root() / "red:status-4" / "delay_on").c_str(), &st), 0);
  // 0666 with the bits of 027 removed is 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(dir.read("red:status-4", "delay_on"), "500");
}

}  // namespace
}  // namespace karvel_bridge::led_controller::led_file_controller
