// The tool's only diagnostic channel: one line on standard error per failure.
#pragma once

#include <string_view>

namespace karvel_healthcheck {

// Writes `text` and a line end to standard error in one unbuffered write,
// repeating short and interrupted writes. A failure to write is ignored: there
// is nowhere left to report it.
void print_error_line(std::string_view text);

}  // namespace karvel_healthcheck
