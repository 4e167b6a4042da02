/*
 * Chooses the controller for the device's run LED. create_led_controller passes a check based on
 * stat to find_run_led, then builds a file controller from the matching entry or falls back to the
 * mock. Because the check is a parameter, the search itself touches no file system and can be run
 * on made-up paths.
 */
#include "led_controller/led_controller.hpp"

#include <sys/stat.h>

#include "led_controller/led_file_controller.hpp"
#include "log/log.hpp"
#include "utf8/utf8.hpp"

namespace karvel_bridge::led_controller {
namespace {

constexpr std::string_view kLogTarget = "karvel_bridge::led_controller";

// stat follows links, so a link whose target is gone counts as absent. The file type is not looked
// at.
bool status_readable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Task<void> MockLedController::led_all_off() { co_return; }
Task<void> MockLedController::led_green() { co_return; }
Task<void> MockLedController::led_orange() { co_return; }
Task<void> MockLedController::led_red() { co_return; }
Task<void> MockLedController::led_blink() { co_return; }

const RunLedCandidate* find_run_led(const std::filesystem::path& led_class_dir,
                                    const std::function<bool(const std::string&)>& exists) {
  const std::string dir_text = karvel::utf8::lossy(led_class_dir.native());
  // Iterates by reference because the address of the entry is returned; it points into a table
  // with static storage, so it stays valid and the caller must not free it.
  for (const RunLedCandidate& candidate : RUN_LED_CANDIDATES) {
    std::string probe = dir_text;
    probe.append(candidate.prefix).append("green:").append(candidate.name);
    if (exists(probe)) return &candidate;
  }
  return nullptr;
}

std::unique_ptr<LedController> create_led_controller(std::filesystem::path led_class_dir) {
  const RunLedCandidate* found = find_run_led(led_class_dir, status_readable);
  if (found == nullptr) {
    KLOG_WARN(kLogTarget, "No known run led found. Using no-op controller.");
    return std::make_unique<MockLedController>();
  }
  // The usual path join: a separator only when the directory lacks one.
  return std::make_unique<LedFileController>(led_class_dir / std::string(found->prefix),
                                             std::filesystem::path(std::string(found->name)));
}

}  // namespace karvel_bridge::led_controller
