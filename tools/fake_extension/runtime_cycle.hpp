// The life of the CODESYS runtime as the bridge sees it on the events socket,
// played over and over for trying the bridge on a development machine:
//
//   1. the runtime extension comes up: the socket file appears and every
//      registration is accepted;
//   2. the application starts running: a StateChanged record, state Run;
//   3. the application stops: a StateChanged record, state Stop;
//   4. the application raises an exception: an AppException record;
//   5. the extension goes away: the socket file disappears, then its
//      connections end.
//
// Each step lasts `step`; step 1 lasts until the two events that the cycle
// sends on are registered (at most a few seconds more), so that no record
// goes to nobody.
#pragma once

#include <chrono>
#include <string>

namespace karvel::tools {

// Never returns; a failure to serve the socket throws std::system_error.
[[noreturn]] void play_runtime_cycle(const std::string& socket_path, std::chrono::milliseconds step);

}  // namespace karvel::tools
