// WebSocket upgrades through the reverse proxy: the proxy answers the
// browser's handshake itself with 101, opens a WebSocket connection of its own
// to the same path on the upstream, and relays messages both ways.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "codesys_visu_proxy/http/message.hpp"
#include "codesys_visu_proxy/upstream/reverse_proxy.hpp"
#include "codesys_visu_proxy/websocket/websocket_settings.hpp"

namespace karvel_bridge::codesys_visu_proxy {

// The WebSocket records belong to the reverse proxy and carry its target.
inline constexpr std::string_view kWebSocketLogTarget = kReverseProxyLogTarget;

// Whether `request` asks for a WebSocket upgrade: the first `upgrade` value is
// "websocket" (ASCII case ignored, whole value), the first `connection` value
// lists an "upgrade" token, and `sec-websocket-key` and
// `sec-websocket-version` are present. Any method. Logs the four outcomes at
// TRACE.
bool is_websocket_upgrade(const Request& request);

// The `sec-websocket-accept` value for `key`: base64 of the SHA-1 digest of
// the key, taken as it is, followed by the protocol's fixed GUID.
std::string websocket_accept_value(std::string_view key);

// How the executor given for a connection task runs its work.
enum class ExecutorKind {
  // Possibly on several threads at once: the task takes a strand of it.
  Shared,
  // One piece of work at a time already (a strand, or a context run by one
  // thread): the task runs on it directly.
  Serialized,
};

// Answers a request that passed is_websocket_upgrade: a 101 with `upgrade`,
// `connection` and `sec-websocket-accept` whose on_upgrade starts the relay,
// or a 500 "WebSocket upgrade failed: ..." when the key or the upstream URL
// is unusable. The connection task runs detached on `executor` (on a strand
// of its own when the executor is shared); it waits for the connection to be
// handed over, then connects to the upstream, each within the limit of
// `settings`, and relays until one side ends.
Response handle_websocket_upgrade(const Request& request, std::string_view proxy_target,
                                  const asio::any_io_executor& executor, const WebSocketSettings& settings = {},
                                  ExecutorKind kind = ExecutorKind::Shared);

// The reverse proxy's hook: the upgrade test and handling above, for the
// proxy's single target. Each WebSocket connection task runs on the executor
// of the HTTP connection that asked for the upgrade, which serves one piece of
// work at a time: the browser's socket and the upstream's are then served by
// one worker.
class WebSocketUpgrade final : public WebSocketUpgradeHandler {
 public:
  explicit WebSocketUpgrade(std::string proxy_target, const WebSocketSettings& settings = {})
      : proxy_target_(std::move(proxy_target)), settings_(settings) {}
  bool is_upgrade_request(const Request& request) const override { return is_websocket_upgrade(request); }
  Task<Response> handle(Request& request) override;

 private:
  std::string proxy_target_;
  WebSocketSettings settings_;
};

}  // namespace karvel_bridge::codesys_visu_proxy
