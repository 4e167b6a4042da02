#include "codesys_visu_proxy/upstream/reverse_proxy.hpp"

#include "log/log.hpp"

namespace karvel_bridge::codesys_visu_proxy {

ReverseProxy::ReverseProxy(std::string proxy_target, std::shared_ptr<HttpClient> client,
                           std::shared_ptr<WebSocketUpgradeHandler> websocket)
    : proxy_target_(std::move(proxy_target)),
      upstream_(UpstreamTarget::parse(proxy_target_)),
      client_(std::move(client)),
      websocket_(std::move(websocket)) {}

Task<Response> ReverseProxy::operator()(Request& request) const {
  // Each dump is made only when it goes to the log.
  const bool trace = KLOG_ENABLED(karvel::log::Level::Trace);
  if (trace) {
    karvel::log::Record(karvel::log::Level::Trace, kReverseProxyLogTarget)
        .message("Proxying request")
        .display("method", request.method)
        .display("uri", request.target)
        .emit();
    karvel::log::Record(karvel::log::Level::Trace, kReverseProxyLogTarget)
        .message("Original headers")
        .display("headers", dump_headers(request.headers))
        .emit();
  }
  if (websocket_ && websocket_->is_upgrade_request(request)) co_return co_await websocket_->handle(request);

  // The upstream target: the path and query exactly as received, "/" for a
  // request of "/" or one without path (authority form).
  std::string_view rest = target_path_and_query(request.target);
  std::string origin;
  if (rest.empty() || rest.starts_with('?')) {
    origin = "/" + std::string(rest);
  } else if (rest.starts_with('/')) {
    origin = std::string(rest);
  }

  HttpClient::Outgoing outgoing;
  outgoing.method = request.method;
  outgoing.target = origin;
  // The request's headers are not needed past this point: move them. Every
  // end-to-end field goes on; the client writes `host` and the body's
  // framing itself.
  outgoing.headers = std::move(request.headers);
  remove_hop_by_hop(outgoing.headers, {"host", "content-length"});
  outgoing.body = request.body;
  outgoing.has_body = request.has_body;
  outgoing.content_length = request.content_length;
  if (trace) {
    karvel::log::Record(karvel::log::Level::Trace, kReverseProxyLogTarget)
        .message("Forwarding headers")
        .display("forwarded_headers", dump_headers(outgoing.headers))
        .emit();
  }

  std::string error_text;
  try {
    if (origin.empty()) throw ClientError(ClientError::Kind::InvalidUri, "invalid request target");
    if (!upstream_) throw ClientError(ClientError::Kind::InvalidUri, upstream_.error().message());
    Response response = co_await client_->send(*upstream_, outgoing);
    if (trace) {
      karvel::log::Record(karvel::log::Level::Trace, kReverseProxyLogTarget)
          .message("Received response")
          .display("status", response.status)
          .display("headers", dump_headers(response.headers))
          .display("version", version_text(response.version))
          .emit();
    }
    // The answer's framing is the server's own to write for its client.
    remove_hop_by_hop(response.headers);
    co_return response;
  } catch (const ClientError& e) {
    error_text = e.what();
  }
  karvel::log::Record(karvel::log::Level::Error, kReverseProxyLogTarget)
      .message("Proxy error occurred")
      .display("err", error_text)
      .emit();
  Response failed;
  failed.status = 502;
  failed.body = Body::bytes("Failed to connect to upstream server: " + error_text);
  co_return failed;
}

}  // namespace karvel_bridge::codesys_visu_proxy
