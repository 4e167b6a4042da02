// The proxy's HTTP server on one listening socket: HTTP/1.0 and HTTP/1.1
// (keep-alive, upgrades) and HTTP/2 with prior knowledge, told apart by the
// HTTP/2 connection preface, each connection served in a task of its own, and
// a graceful stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "codesys_visu_proxy/http/message.hpp"

namespace karvel_bridge::codesys_visu_proxy {

// Log target of the server's own records.
inline constexpr std::string_view kServerLogTarget = "karvel_bridge::codesys_visu_proxy::server";

// Largest request head accepted on HTTP/1; a bigger one gets 431.
inline constexpr std::uint32_t kMaxRequestHead = 64 * 1024;

// How long a client may hold a connection while it sends nothing the server
// can act on. Answers in progress, and the wait for an upstream's answer, are
// never cut by these limits.
struct ServerSettings {
  // A request head must be complete this long after it began: after the
  // accept for a connection's first request, after its first bytes for a
  // later one.
  std::chrono::steady_clock::duration request_head_timeout = std::chrono::seconds(30);
  // An HTTP/1 connection between two requests (keep-alive) closes after
  // this long.
  std::chrono::steady_clock::duration keep_alive_timeout = std::chrono::seconds(60);
  // An HTTP/2 connection without an open stream is told GOAWAY and closed
  // after this long.
  std::chrono::steady_clock::duration http2_idle_timeout = std::chrono::seconds(60);
};

class HttpServer {
 public:
  // `acceptor` is bound and listening. Without `connection_executors`, its
  // executor's execution context runs the connections, each on a strand of
  // its own. With them, the connections are dealt out over those executors
  // in turn, and everything a connection does runs on the one it was given;
  // each of them must be run by exactly one thread.
  HttpServer(asio::ip::tcp::acceptor acceptor, Handler handler,
             std::vector<asio::any_io_executor> connection_executors = {}, ServerSettings settings = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  asio::ip::tcp::endpoint local_endpoint() const;

  // Serves until `shutdown_signal` completes, then stops accepting, closes
  // the listener, tells every connection to wind down (idle HTTP/1
  // connections close at once, answers in progress finish, HTTP/2 sends
  // GOAWAY and finishes its open streams) and returns once every tracked
  // connection has closed.
  Task<void> serve(std::function<Task<void>()> shutdown_signal);

  struct State;  // shared with the connections; defined by the implementation

 private:
  std::shared_ptr<State> state_;
};

}  // namespace karvel_bridge::codesys_visu_proxy
