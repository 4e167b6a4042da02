// What the proxy's HTTP server shares with its connections: the listener,
// the handler, the time limits, and the set of connections a graceful stop
// waits for. The accept loop, the listener and the set belong to the
// server's strand.
#pragma once

#include <memory>
#include <set>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "codesys_visu_proxy/http/socket_io.hpp"
#include "codesys_visu_proxy/server/http_server.hpp"

namespace karvel_bridge::codesys_visu_proxy {

class ClientConnection;

struct HttpServer::State {
  State(asio::ip::tcp::acceptor a, Handler h, std::vector<asio::any_io_executor> executors, ServerSettings s)
      : acceptor(std::move(a)),
        handler(std::move(h)),
        connection_executors(std::move(executors)),
        settings(s),
        strand(asio::make_strand(acceptor.get_executor())),
        all_closed(strand),
        retry_timer(strand) {}

  // The executor for the next accepted connection.
  asio::any_io_executor next_connection_executor() {
    if (connection_executors.empty()) return asio::make_strand(acceptor.get_executor());
    next_executor = (next_executor + 1) % connection_executors.size();
    return connection_executors[next_executor];
  }

  asio::ip::tcp::acceptor acceptor;
  Handler handler;
  std::vector<asio::any_io_executor> connection_executors;
  const ServerSettings settings;
  std::size_t next_executor = 0;
  // Owns the accept loop, the listener and the set of tracked connections.
  asio::strand<asio::any_io_executor> strand;
  std::set<std::shared_ptr<ClientConnection>> connections;
  bool stopping = false;
  Wakeup all_closed;
  asio::steady_timer retry_timer;
};

}  // namespace karvel_bridge::codesys_visu_proxy
