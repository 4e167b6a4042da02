// The run LED of the device: the interface through which the bridge drives it,
// the discovery of a known run LED under the LED class directory, and the
// controller that does nothing on devices without one.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"

namespace karvel_bridge::led_controller {

using karvel::platform::Task;

// The run LED pair, a red and a green LED class device; both lit show orange.
// Each operation is awaited to its end before the next one is called; the
// operations are never called concurrently. Destroying a controller writes
// nothing, so the LEDs keep what they showed last.
class LedController {
 public:
  virtual ~LedController() = default;

  // Both LEDs off.
  virtual Task<void> led_all_off() = 0;
  // Red off, green on.
  virtual Task<void> led_green() = 0;
  // Red on, green on.
  virtual Task<void> led_orange() = 0;
  // Red on, green off.
  virtual Task<void> led_red() = 0;
  // The red LED blinks over a steady green one for a while; then both show
  // the brightness they had before.
  virtual Task<void> led_blink() = 0;

 protected:
  LedController() = default;
  LedController(const LedController&) = default;
  LedController& operator=(const LedController&) = default;
};

// A controller without effect, for devices without a known run LED. Every
// operation completes at once and logs nothing.
class MockLedController final : public LedController {
 public:
  Task<void> led_all_off() override;
  Task<void> led_green() override;
  Task<void> led_orange() override;
  Task<void> led_red() override;
  Task<void> led_blink() override;
};

// A known run LED: its LED class devices are named prefix + colour + ":" +
// name, e.g. "green:status-4" and "kzb:red:run".
struct RunLedCandidate {
  std::string_view prefix;
  std::string_view name;
};

// The known run LEDs, in the order they are looked for.
inline constexpr std::array<RunLedCandidate, 2> RUN_LED_CANDIDATES{{
    {"", "status-4"},
    {"kzb:", "run"},
}};

// The first candidate for which `exists` holds on its probe path, or nullptr.
// The probe path is the directory's text (lossy UTF-8), the prefix, "green:"
// and the name, concatenated without separators: the directory's trailing
// slash is what separates it from the device name. Probing stops at the
// first hit.
const RunLedCandidate* find_run_led(const std::filesystem::path& led_class_dir,
                                    const std::function<bool(const std::string&)>& exists);

// Looks once for a known run LED in `led_class_dir` (given with its trailing
// slash, e.g. "/sys/class/leds/"). A candidate counts as present when the
// status of its green LED, following symbolic links, can be read. Returns a
// file-backed controller for the first one present, or else logs a warning
// and returns a MockLedController. Reads and writes no LED file.
std::unique_ptr<LedController> create_led_controller(std::filesystem::path led_class_dir);

}  // namespace karvel_bridge::led_controller
