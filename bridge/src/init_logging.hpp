// Installs the process-wide log subscriber of karvel-bridge.
#pragma once

#include <optional>

#include "log/log.hpp"

namespace karvel_bridge {

// Installs the global subscriber with `level` as the maximum level (INFO when
// there is none), writing to standard output with colours unless NO_COLOR is
// set, and logs the level in use. Called once per process; throws
// std::runtime_error ("Unable to install global subscriber: ...") when a
// subscriber is installed already.
void init_logging(std::optional<karvel::log::Level> level);

}  // namespace karvel_bridge
