// The controller of a real run LED pair, driven through the attribute files of
// its two Linux LED class devices: `brightness` and `trigger` of both, and
// `delay_on` and `delay_off` of the red one.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "led_controller/led_controller.hpp"

namespace karvel_bridge::led_controller::led_file_controller {

using karvel::platform::Result;

enum class LedColor : std::uint8_t { Red = 0, Green = 1 };
enum class BrightnessValue : std::uint8_t { On = 0, Off = 1 };
enum class LedTrigger : std::uint8_t { NoTrigger = 0, Timer = 1 };
// Content of `delay_on` and `delay_off`, in milliseconds.
enum class BlinkDelay : std::uint8_t { Slow = 0, Fast = 1 };

// The exact text each value is written as, without fill or line end:
// "red"/"green", "1"/"0", "none"/"timer", "500"/"250".
std::string_view text_form(LedColor color);
std::string_view text_form(BrightnessValue value);
std::string_view text_form(LedTrigger trigger);
std::string_view text_form(BlinkDelay delay);

// Exactly "1" is On and exactly "0" is Off; every other text fails with the
// error "VariantNotFound".
Result<BrightnessValue> parse_brightness_value(std::string_view text);

// A value that is written to an attribute file.
template <class T>
concept LedFileValue = std::same_as<T, BrightnessValue> || std::same_as<T, LedTrigger> ||
                       std::same_as<T, BlinkDelay>;

// How long led_blink lets the red LED blink.
inline constexpr std::chrono::seconds BLINK_DURATION{5};

// Drives the LED pair named dir_prefix + colour + ":" + led_name. Holds no
// open file and no record of what it has shown; every access reads or writes
// a whole file on the runtime's blocking pool and is awaited before the next.
// A failed access throws (the panic of the task that runs the operation);
// what was written before stays written.
class LedFileController final : public LedController {
 public:
  // `blink_duration` is BLINK_DURATION except in tests.
  LedFileController(std::filesystem::path dir_prefix, std::filesystem::path led_name,
                    std::chrono::steady_clock::duration blink_duration = BLINK_DURATION);

  const std::filesystem::path& dir_prefix() const { return dir_prefix_; }
  const std::filesystem::path& led_name() const { return led_name_; }

  // Clears both triggers, then switches both LEDs off.
  Task<void> led_all_off() override;
  // set_led(Red, Off), then set_led(Green, On).
  Task<void> led_green() override;
  // set_led(Red, On), then set_led(Green, On).
  Task<void> led_orange() override;
  // set_led(Red, On), then set_led(Green, Off).
  Task<void> led_red() override;
  // Reads both brightness values, switches all off and then orange, starts
  // the red LED's timer trigger at 250 ms on and off, waits the blink
  // duration, switches all off and writes the two brightness values back.
  Task<void> led_blink() override;

  // dir_prefix + colour + ":" + led_name + "/" + file_name, as text with each
  // invalid UTF-8 sequence replaced by U+FFFD.
  std::filesystem::path led_file_path(LedColor color, std::string_view file_name) const;

  // Writes the value's text form as the whole content of the file: created
  // with mode 0666 less the umask when absent, truncated, no line end.
  // Throws std::runtime_error "should write LED file: <error>" on failure.
  template <LedFileValue V>
  Task<void> write_led_file(LedColor color, std::string_view file_name, V value) const {
    return write_led_text(color, file_name, text_form(value));
  }

  // Removes the LED's trigger, then sets its brightness.
  Task<void> set_led(LedColor color, BrightnessValue brightness) const;

  // The LED's current brightness. Throws std::runtime_error
  // "should read brightness value: <error>" when the file cannot be read as
  // UTF-8, or "should convert string to BrightnessValue: VariantNotFound"
  // when its text, trimmed of white space, is neither "1" nor "0".
  Task<BrightnessValue> read_brightness(LedColor color) const;

 private:
  Task<void> write_led_text(LedColor color, std::string_view file_name,
                            std::string_view content) const;

  std::filesystem::path dir_prefix_;
  std::filesystem::path led_name_;
  std::chrono::steady_clock::duration blink_duration_;
};

}  // namespace karvel_bridge::led_controller::led_file_controller

namespace karvel_bridge::led_controller {
using led_file_controller::LedFileController;
}  // namespace karvel_bridge::led_controller
