/*
 * Installs the process-wide subscriber first and logs the chosen level through it afterwards.
 */
#include "init_logging.hpp"

#include <stdexcept>
#include <unistd.h>

#include "lib.hpp"

namespace karvel_bridge {

void init_logging(std::optional<karvel::log::Level> level) {
  const karvel::log::Level max_level = level.value_or(karvel::log::Level::Info);
  auto installed = karvel::log::install_global_subscriber({
      .max_level = max_level,
      .ansi = karvel::log::ansi_from_environment(),
      .fd = STDOUT_FILENO,
  });
  if (!installed) {
    throw std::runtime_error("Unable to install global subscriber: " + installed.error().message());
  }
  // An INFO line, so it is filtered out when the maximum level is Warn or Error.
  KLOG_INFO(kLogTarget, "Starting with log level: {}", karvel::log::level_debug_form(max_level));
}

}  // namespace karvel_bridge
