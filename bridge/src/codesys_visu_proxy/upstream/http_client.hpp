// The proxy's HTTP/1.1 client to the upstream, with its pool of keep-alive
// connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "codesys_visu_proxy/http/message.hpp"
#include "codesys_visu_proxy/http/upstream_url.hpp"

namespace karvel_bridge::codesys_visu_proxy {

class ConnectionPool;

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

  // Idle connections kept for the target whose host_header is `host`.
  std::size_t idle_connections(const std::string& host) const;

 private:
  asio::any_io_executor ex_;
  ClientSettings settings_;
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace karvel_bridge::codesys_visu_proxy
