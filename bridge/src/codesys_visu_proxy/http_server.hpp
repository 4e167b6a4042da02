// The proxy's HTTP server on one listening socket: HTTP/1.0 and HTTP/1.1
// (keep-alive, upgrades) and HTTP/2 with prior knowledge, told apart by the
// HTTP/2 connection preface, each connection served in a task of its own, and
// a graceful stop.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "codesys_visu_proxy/http_message.hpp"

namespace karvel_bridge::codesys_visu_proxy {

// Log target of the server's own records.
inline constexpr std::string_view kServerLogTarget = "karvel_bridge::codesys_visu_proxy::server";

class HttpServer {
 public:
  // `acceptor` is bound and listening; its executor's execution context runs
  // the connections, each on a strand of its own.
  HttpServer(asio::ip::tcp::acceptor acceptor, Handler handler);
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
