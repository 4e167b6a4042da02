#include "diagnostics.hpp"

#include <unistd.h>

#include <string>

#include "io/write_all.hpp"

namespace karvel_healthcheck {

void print_error_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  // Nothing is left to do when standard error fails.
  (void)karvel::io::write_all(STDERR_FILENO, line);
}

karvel::platform::Result<void> write_result(int outcome) {
  if (outcome == karvel::io::kWroteZero) return karvel::platform::Error("failed to write whole buffer");
  if (outcome != 0) return karvel::platform::Error::from_errno(outcome);
  return {};
}

}  // namespace karvel_healthcheck
