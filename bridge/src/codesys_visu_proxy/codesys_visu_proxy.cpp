/*
 * Runs the HTTP proxy in front of the CODESYS web server. Starting it builds the target URL and a
 * router whose handler passes requests to one shared reverse proxy, then spawns the serving task,
 * which owns the listener and runs until the cancel token fires or serving fails. A failure leaves
 * the task as an exception.
 */
#include "codesys_visu_proxy/codesys_visu_proxy.hpp"

#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "codesys_visu_proxy/upstream/reverse_proxy.hpp"
#include "codesys_visu_proxy/router.hpp"
#include "codesys_visu_proxy/websocket/upgrade.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace karvel_bridge::codesys_visu_proxy {

std::string format_proxy_target(std::string_view codesys_address, std::uint16_t codesys_http_webserver_port) {
  return fmt::format("http://{}:{}", codesys_address, codesys_http_webserver_port);
}

Handler build_proxy_router(const std::string& proxy_target, asio::any_io_executor ex,
                           const WebSocketSettings& websocket_settings) {
  auto websocket = std::make_shared<WebSocketUpgrade>(proxy_target, websocket_settings);
  auto client = std::make_shared<HttpClient>(std::move(ex));
  auto proxy = std::make_shared<ReverseProxy>(proxy_target, std::move(client), std::move(websocket));
  // The handler holds the proxy by shared pointer, so copies of it use the same client and the
  // proxy lives as long as the last copy.
  return make_router([proxy](Request& request) { return (*proxy)(request); });
}

void start_visu_proxy(asio::ip::tcp::acceptor proxy_listener, std::uint16_t codesys_http_webserver_port,
                      std::string_view codesys_address, karvel::platform::CancelToken cancel_token,
                      karvel::platform::TaskSet& task_set) {
  std::string proxy_target = format_proxy_target(codesys_address, codesys_http_webserver_port);
  // Must come before the spawn below, which moves the listener and the target away.
  Handler router = build_proxy_router(proxy_target, proxy_listener.get_executor());
  // The connections are spread over every worker of the runtime.
  std::vector<asio::any_io_executor> connection_executors;
  // Outside a runtime there is no current one, and the list stays empty.
  if (auto* runtime = karvel::platform::Runtime::current()) connection_executors = runtime->worker_executors();
  task_set.spawn(run_visu_proxy(std::move(proxy_listener), std::move(router), std::move(proxy_target),
                                std::move(cancel_token), std::move(connection_executors)));
}

Task<void> run_visu_proxy(asio::ip::tcp::acceptor listener, Handler router, std::string proxy_target,
                          karvel::platform::CancelToken cancel_token,
                          std::vector<asio::any_io_executor> connection_executors, ServerSettings settings) {
  boost::system::error_code ec;
  // Read before the listener is moved into the server.
  auto local = listener.local_endpoint(ec);
  if (ec) throw std::runtime_error("Failed to get listener address");
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" is logged as
  // "[::1]".
  std::string address = local.address().is_v6() ? fmt::format("[{}]", local.address().to_string())
                                                 : local.address().to_string();
  KLOG_INFO(kLogTarget, "Proxy listening on http://{}:{}, proxying to {}", address, local.port(), proxy_target);
  HttpServer server(std::move(listener), std::move(router), std::move(connection_executors), settings);
  try {
    // Built outside the co_await: GCC 12 may destroy temporaries of a
    // co_await expression twice.
    auto served = server.serve([cancel_token]() -> Task<void> { co_await cancel_token.cancelled(); });
    co_await std::move(served);
  } catch (const boost::system::system_error& e) {
    // Passed on unchanged so that an abort is not reported as a serving failure; other system
    // errors get the fixed message.
    if (e.code() == asio::error::operation_aborted) throw;  // the task is being aborted
    throw std::runtime_error("Failed to serve proxy");
  }
}

}  // namespace karvel_bridge::codesys_visu_proxy
