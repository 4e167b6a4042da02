// The tool's only diagnostic channel: one line on standard error per failure.
#pragma once

#include <string_view>

#include "error/error.hpp"

namespace karvel_healthcheck {

// Writes `text` and a line end to standard error in one unbuffered write,
// repeating short and interrupted writes. A failure to write is ignored: there
// is nowhere left to report it.
void print_error_line(std::string_view text);

// What karvel::io::write_all or send_all gave back, as the tool reports it:
// success, the system's error, or "failed to write whole buffer".
karvel::platform::Result<void> write_result(int outcome);

}  // namespace karvel_healthcheck
