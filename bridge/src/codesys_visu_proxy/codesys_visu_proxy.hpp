// The visualization proxy: the bridge's HTTP and WebSocket endpoint in front
// of the CODESYS web server, with the built-in fallback page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "codesys_visu_proxy/http/message.hpp"
#include "codesys_visu_proxy/server/http_server.hpp"
#include "codesys_visu_proxy/websocket/websocket_settings.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/task_set.hpp"

namespace karvel_bridge::codesys_visu_proxy {

inline constexpr std::string_view kLogTarget = "karvel_bridge::codesys_visu_proxy";

// "http://" + address + ":" + port, for example http://127.0.0.1:65530.
std::string format_proxy_target(std::string_view codesys_address, std::uint16_t codesys_http_webserver_port);

// The router with the fallback routes and the reverse proxy to
// `proxy_target` behind it, with a new pooled client on `ex`; its WebSocket
// connections keep the time limits of `websocket`.
Handler build_proxy_router(const std::string& proxy_target, asio::any_io_executor ex,
                           const WebSocketSettings& websocket = {});

// Builds the proxy target, the router and the client, and spawns the serve
// task run_visu_proxy into `task_set`.
void start_visu_proxy(asio::ip::tcp::acceptor proxy_listener, std::uint16_t codesys_http_webserver_port,
                      std::string_view codesys_address, karvel::platform::CancelToken cancel_token,
                      karvel::platform::TaskSet& task_set);

// The serve task: logs where it listens, serves `router` on `listener` and
// stops gracefully once `cancel_token` is cancelled. Panics (throws) with
// "Failed to get listener address" when the listener's address is unreadable.
// Connections are dealt out over `connection_executors` (each run by one
// thread) when given, as HttpServer does; `settings` holds the server's time
// limits (tests shorten them).
Task<void> run_visu_proxy(asio::ip::tcp::acceptor listener, Handler router, std::string proxy_target,
                          karvel::platform::CancelToken cancel_token,
                          std::vector<asio::any_io_executor> connection_executors = {},
                          ServerSettings settings = {});

}  // namespace karvel_bridge::codesys_visu_proxy
