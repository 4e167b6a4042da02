// The reverse proxy to the CODESYS web server and its pooled HTTP/1.1 client.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "codesys_visu_proxy/http_message.hpp"

namespace karvel_bridge::codesys_visu_proxy {

// Log target of the reverse proxy's and its client's records.
inline constexpr std::string_view kReverseProxyLogTarget = "karvel_bridge::codesys_visu_proxy::reverse_proxy";

// A request the client could not complete: "client error (<kind>)", where the
// kind is Connect for an upstream that cannot be reached (refused, reset,
// unresolvable, connect timeout) and SendRequest for a connection that failed
// while the request was sent or before its answer had come.
class ClientError : public std::runtime_error {
 public:
  enum class Kind { Connect, SendRequest, InvalidUri };
  ClientError(Kind kind, std::string cause);
  Kind kind() const { return kind_; }
  // The lower-level error behind it.
  const std::string& cause() const { return cause_; }

 private:
  Kind kind_;
  std::string cause_;
};

// Where the client sends requests: the scheme "http", the authority, the
// `host` value, and the host and port to connect to.
struct UpstreamTarget {
  std::string authority;
  std::string host_header;  // the authority without the scheme's default port 80
  std::string host;  // without the brackets of an IPv6 literal
  unsigned short port = 80;
  bool valid = false;

  // From an absolute http URI without path ("http://127.0.0.1:65530").
  static UpstreamTarget parse(std::string_view uri);
};

struct ClientSettings {
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
  std::chrono::seconds tcp_keepalive{60};
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  std::size_t max_idle_per_host = 32;
};

// An HTTP/1.1 client with a pool of keep-alive connections per host. Shared by
// all connections of the server; safe to use from any thread.
class HttpClient {
 public:
  explicit HttpClient(asio::any_io_executor ex, ClientSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  struct Outgoing {
    std::string method;
    std::string target;  // origin form: "/path?query"
    // End-to-end fields only: no `host`, which the client adds from the
    // target, no `content-length` or `transfer-encoding`, which it writes
    // for the framing it uses, and no other hop-by-hop field.
    Headers headers;
    // The body and how it is framed upstream: with a content-length when its
    // length is known (exactly that many bytes are sent), chunked otherwise.
    // A request without body carries `content-length: 0` when it declared
    // that length, and no framing field otherwise.
    BodyReader* body = nullptr;
    bool has_body = false;
    std::optional<std::uint64_t> content_length;
  };

  // Sends the request and returns the upstream's answer as soon as its head
  // has come; the body streams from the connection as it is read. The
  // connection goes back to the pool only after a complete, well-framed
  // exchange: the request sent whole, the answer's body read to its end,
  // both sides keeping the connection, and nothing further received. Interim
  // answers are skipped, at most 16 of them; a 101 (the connection switched
  // to another protocol without being asked) or a 17th interim answer is a
  // failure of the request, and its connection is closed.
  // Throws ClientError for upstream failures; a failure of `request.body`
  // (the downstream client) and the abort of the calling task (its client
  // went away, or its HTTP/2 stream was reset) propagate as they are.
  Task<Response> send(const UpstreamTarget& target, Outgoing& request);

  // Idle connections kept for `authority`.
  std::size_t idle_connections(const std::string& authority) const;

  struct Pool;

 private:
  asio::any_io_executor ex_;
  ClientSettings settings_;
  std::shared_ptr<Pool> pool_;
};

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
  UpstreamTarget upstream_;
  std::shared_ptr<HttpClient> client_;
  std::shared_ptr<WebSocketUpgradeHandler> websocket_;
};

}  // namespace karvel_bridge::codesys_visu_proxy
