// The time limits of a relayed WebSocket connection before its relay starts.
// The service keeps the defaults; tests shorten them.
#pragma once

#include <chrono>

namespace karvel_bridge::codesys_visu_proxy {

struct WebSocketSettings {
  // From the 101 until the HTTP server hands the browser's connection over.
  std::chrono::milliseconds handover_timeout{std::chrono::seconds(5)};
  // Connecting to the upstream and its handshake, together.
  std::chrono::milliseconds upstream_timeout{std::chrono::seconds(5)};
};

}  // namespace karvel_bridge::codesys_visu_proxy
