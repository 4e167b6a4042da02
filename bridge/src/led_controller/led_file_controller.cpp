#include "led_controller/led_file_controller.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "io/write_all.hpp"
#include "led_controller/utf8_text.hpp"
#include "utf8/utf8.hpp"

namespace karvel_bridge::led_controller::led_file_controller {
namespace {

using karvel::platform::spawn_blocking;

// A failed file access, in the form the panic texts show.
struct IoFailure {
  std::string debug_form;

  static IoFailure os(int err) {
    return {fmt::format("Os {{ code: {}, message: \"{}\" }}", err,
                        std::system_category().message(err))};
  }
};

// open(O_CREAT | O_TRUNC, 0666), write everything, close.
std::optional<IoFailure> write_whole_file(const std::string& path, std::string_view content) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return IoFailure::os(errno);
  std::optional<IoFailure> failure;
  if (const int err = karvel::io::write_all(fd, content); err == karvel::io::kWroteZero) {
    failure = IoFailure{"WriteZero { message: \"failed to write whole buffer\" }"};
  } else if (err != 0) {
    failure = IoFailure::os(err);
  }
  // A failed close can still report a lost write; EINTR leaves the descriptor
  // closed on Linux and must not be retried.
  if (::close(fd) != 0 && errno != EINTR && !failure) failure = IoFailure::os(errno);
  return failure;
}

// The most a brightness file is read of: a kernel attribute file is one page
// at most, and a valid brightness text is a digit and a line end.
constexpr std::size_t kMaxBrightnessFileSize = 4096;

struct ReadOutcome {
  std::string text;
  std::optional<IoFailure> failure;
  bool too_large = false;  // more than kMaxBrightnessFileSize bytes, not read whole
};

// The whole file, which must be UTF-8 text of at most
// kMaxBrightnessFileSize bytes.
ReadOutcome read_whole_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {{}, IoFailure::os(errno)};
  ReadOutcome out;
  char buffer[256];
  while (out.text.size() <= kMaxBrightnessFileSize) {
    // One byte beyond the limit tells a file that is too large.
    const std::size_t want = std::min(sizeof buffer, kMaxBrightnessFileSize + 1 - out.text.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.failure = IoFailure::os(errno);
      break;
    }
    if (n == 0) break;
    out.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.too_large = out.text.size() > kMaxBrightnessFileSize;
  if (!out.failure && !out.too_large && !karvel::utf8::is_valid(out.text)) {
    out.failure = IoFailure{"InvalidData { message: \"stream did not contain valid UTF-8\" }"};
  }
  return out;
}

}  // namespace

std::string_view text_form(LedColor color) {
  return color == LedColor::Red ? "red" : "green";
}
std::string_view text_form(BrightnessValue value) {
  return value == BrightnessValue::On ? "1" : "0";
}
std::string_view text_form(LedTrigger trigger) {
  return trigger == LedTrigger::NoTrigger ? "none" : "timer";
}
std::string_view text_form(BlinkDelay delay) {
  return delay == BlinkDelay::Slow ? "500" : "250";
}

Result<BrightnessValue> parse_brightness_value(std::string_view text) {
  if (text == "1") return BrightnessValue::On;
  if (text == "0") return BrightnessValue::Off;
  return karvel::platform::Error("VariantNotFound");
}

LedFileController::LedFileController(std::filesystem::path dir_prefix,
                                     std::filesystem::path led_name,
                                     std::chrono::steady_clock::duration blink_duration)
    : dir_prefix_(std::move(dir_prefix)),
      led_name_(std::move(led_name)),
      blink_duration_(blink_duration) {}

std::filesystem::path LedFileController::led_file_path(LedColor color,
                                                       std::string_view file_name) const {
  std::string text = karvel::utf8::lossy(dir_prefix_.native());
  text.append(text_form(color)).append(":").append(karvel::utf8::lossy(led_name_.native()));
  text.append("/").append(file_name);
  return std::filesystem::path(std::move(text));
}

Task<void> LedFileController::write_led_text(LedColor color, std::string_view file_name,
                                             std::string_view content) const {
  // The job captures only a pointer into this frame, which outlives it: GCC 12
  // may destroy the captures of a callable handed through a co_await twice.
  const std::string path = led_file_path(color, file_name).native();
  const std::pair<const std::string*, std::string_view> job{&path, content};
  const std::optional<IoFailure> failure =
      co_await spawn_blocking([job = &job] { return write_whole_file(*job->first, job->second); });
  if (failure) throw std::runtime_error("should write LED file: " + failure->debug_form);
}

Task<void> LedFileController::set_led(LedColor color, BrightnessValue brightness) const {
  co_await write_led_file(color, "trigger", LedTrigger::NoTrigger);
  co_await write_led_file(color, "brightness", brightness);
}

Task<BrightnessValue> LedFileController::read_brightness(LedColor color) const {
  const std::string path = led_file_path(color, "brightness").native();
  const ReadOutcome read =
      co_await spawn_blocking([path = &path] { return read_whole_file(*path); });
  if (read.failure) {
    throw std::runtime_error("should read brightness value: " + read.failure->debug_form);
  }
  // A file too large to be read whole holds no brightness value.
  Result<BrightnessValue> value =
      read.too_large ? Result<BrightnessValue>(karvel::platform::Error("VariantNotFound"))
                     : parse_brightness_value(trim_unicode_whitespace(read.text));
  if (!value) {
    throw std::runtime_error("should convert string to BrightnessValue: " +
                             value.error().message());
  }
  co_return value.value();
}

Task<void> LedFileController::led_all_off() {
  co_await write_led_file(LedColor::Red, "trigger", LedTrigger::NoTrigger);
  co_await write_led_file(LedColor::Green, "trigger", LedTrigger::NoTrigger);
  co_await write_led_file(LedColor::Red, "brightness", BrightnessValue::Off);
  co_await write_led_file(LedColor::Green, "brightness", BrightnessValue::Off);
}

Task<void> LedFileController::led_green() {
  co_await set_led(LedColor::Red, BrightnessValue::Off);
  co_await set_led(LedColor::Green, BrightnessValue::On);
}

Task<void> LedFileController::led_orange() {
  co_await set_led(LedColor::Red, BrightnessValue::On);
  co_await set_led(LedColor::Green, BrightnessValue::On);
}

Task<void> LedFileController::led_red() {
  co_await set_led(LedColor::Red, BrightnessValue::On);
  co_await set_led(LedColor::Green, BrightnessValue::Off);
}

Task<void> LedFileController::led_blink() {
  const BrightnessValue red_before = co_await read_brightness(LedColor::Red);
  const BrightnessValue green_before = co_await read_brightness(LedColor::Green);
  co_await led_all_off();
  co_await led_orange();
  // The delay files exist only while the timer trigger is active, so the
  // trigger goes first.
  co_await write_led_file(LedColor::Red, "trigger", LedTrigger::Timer);
  co_await write_led_file(LedColor::Red, "delay_on", BlinkDelay::Fast);
  co_await write_led_file(LedColor::Red, "delay_off", BlinkDelay::Fast);
  co_await karvel::platform::sleep_for(blink_duration_);
  co_await led_all_off();
  co_await write_led_file(LedColor::Red, "brightness", red_before);
  co_await write_led_file(LedColor::Green, "brightness", green_before);
}

}  // namespace karvel_bridge::led_controller::led_file_controller
