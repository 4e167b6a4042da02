// The connection task behind a WebSocket upgrade answered by the proxy.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "codesys_visu_proxy/http/message.hpp"
#include "codesys_visu_proxy/websocket/upgrade.hpp"
#include "codesys_visu_proxy/websocket/websocket_settings.hpp"

namespace karvel_bridge::codesys_visu_proxy {

// The upstream side of one upgrade: where to connect, the browser's key and
// the handshake's headers (`host` first, then the browser's headers).
struct UpstreamHandshake {
  WebSocketUpstream target;
  std::string key;
  Headers headers;
};

// Spawns the connection task, detached, on `executor` (on a strand of it when
// it is shared) and returns the callback that hands it the browser's
// connection after the 101. The task gives up when the callback has not run
// within the settings' handover limit.
std::function<void(UpgradedConnection)> start_websocket_connection(const asio::any_io_executor& executor,
                                                                   UpstreamHandshake upstream,
                                                                   const WebSocketSettings& settings,
                                                                   ExecutorKind kind = ExecutorKind::Shared);

}  // namespace karvel_bridge::codesys_visu_proxy
