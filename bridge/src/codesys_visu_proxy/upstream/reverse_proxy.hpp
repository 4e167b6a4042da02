// The reverse proxy to the CODESYS web server: every request that is not the
// fallback page's goes upstream through the shared client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "codesys_visu_proxy/http/message.hpp"
#include "codesys_visu_proxy/http/upstream_url.hpp"
#include "codesys_visu_proxy/upstream/http_client.hpp"

namespace karvel_bridge::codesys_visu_proxy {

// Takes over requests that ask for a WebSocket upgrade before they would be
// forwarded as plain requests.
class WebSocketUpgradeHandler {
 public:
  virtual ~WebSocketUpgradeHandler() = default;
  virtual bool is_upgrade_request(const Request& request) const = 0;
  // Answers the upgrade request: 101 (with Response::on_upgrade set to take
  // the connection over) or an error answer.
  virtual Task<Response> handle(Request& request) = 0;
};

// Forwards every request to `proxy_target` with the shared client, streaming
// both bodies. The request goes with its end-to-end fields only, and the
// answer comes back with its end-to-end fields only. An unreachable upstream
// gives a 502 of the proxy's own.
class ReverseProxy {
 public:
  ReverseProxy(std::string proxy_target, std::shared_ptr<HttpClient> client,
               std::shared_ptr<WebSocketUpgradeHandler> websocket = nullptr);

  Task<Response> operator()(Request& request) const;

  const std::string& proxy_target() const { return proxy_target_; }

 private:
  std::string proxy_target_;
  boost::system::result<UpstreamTarget> upstream_;
  std::shared_ptr<HttpClient> client_;
  std::shared_ptr<WebSocketUpgradeHandler> websocket_;
};

}  // namespace karvel_bridge::codesys_visu_proxy
