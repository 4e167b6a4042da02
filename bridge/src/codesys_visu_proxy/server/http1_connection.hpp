// One connection accepted by the proxy's HTTP server: HTTP/1 requests served
// one after the other, or, once the HTTP/2 connection preface has come, the
// HTTP/2 session it becomes.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "codesys_visu_proxy/http/http1_parser.hpp"
#include "codesys_visu_proxy/http/message.hpp"
#include "codesys_visu_proxy/http/deadline.hpp"
#include "codesys_visu_proxy/server/http2_session.hpp"
#include "codesys_visu_proxy/server/server_state.hpp"

namespace karvel_bridge::codesys_visu_proxy {

using RequestParser = Http1Parser<true>;

// One accepted connection. Everything it does runs on its socket's executor:
// a strand of its own or a single-threaded context.
class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  ClientConnection(asio::ip::tcp::socket socket, std::shared_ptr<HttpServer::State> server);

  asio::any_io_executor executor() { return executor_; }
  asio::ip::tcp::socket& socket() { return socket_; }
  const Handler& handler() const { return server_->handler; }
  const ServerSettings& settings() const { return server_->settings; }
  bool shutdown_requested() const { return shutdown_requested_; }
  // The slot the connection's task is spawned with: a client that leaves
  // while its HTTP/1 request is served stops the task through it.
  asio::cancellation_slot abandon_slot() { return abandon_.slot(); }

  Task<void> run();
  // On the connection's strand: wind down after the answer in progress.
  void request_shutdown();
  // Stops tracking this connection (it was handed over to an upgrade).
  void untrack() {
    asio::post(server_->strand, [server = server_, self = shared_from_this()] {
      if (server->connections.erase(self) > 0 && server->connections.empty()) server->all_closed.notify();
    });
  }
  // On the connection's strand, once its task has ended: closes the socket
  // and stops its time limit.
  void close() {
    deadline_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  // HTTP/1: the request's body has been read to its end. From now on the
  // client's socket is read for the next request, which also tells when
  // the client goes away.
  void request_body_read() {
    if (buffer_.size() == 0 && !next_read_pending_) start_next_read();
  }

 private:
  // What the connection waits for while its time limit runs.
  enum class Waiting { Head, Idle };

  Task<void> serve_http1();
  Task<boost::system::error_code> read_request_head(Http1Parser<true>& parser, bool first);
  Task<void> refuse(std::string_view answer);
  void start_next_read();
  void next_read_done(const boost::system::error_code& ec, std::size_t n);
  Task<void> wait_next_read();
  void time_out();
  void log_abandoned();

  // The socket's executor, kept: an HTTP/2 session takes the socket over.
  asio::any_io_executor executor_;
  asio::ip::tcp::socket socket_;
  std::shared_ptr<HttpServer::State> server_;
  // What was read from the client and not yet parsed. A member: a read
  // under way fills it while the connection's task does other work.
  boost::beast::flat_buffer buffer_;
  Deadline deadline_;
  Waiting waiting_ = Waiting::Head;
  bool timed_out_ = false;
  bool shutdown_requested_ = false;
  // HTTP/1: waiting for the next request's head (or for the first bytes).
  bool idle_ = true;
  // HTTP/1: a request is being served, from its handler's start to the end
  // of its answer; a client that goes away meanwhile abandons it.
  bool serving_ = false;
  bool client_gone_ = false;
  asio::cancellation_signal abandon_;
  // HTTP/1: the read of the next request's first bytes, started as soon as
  // the current request is read whole, and the task waiting for it.
  bool next_read_pending_ = false;
  boost::system::error_code next_read_error_;
  std::optional<asio::any_completion_handler<void()>> next_read_waiter_;
  std::shared_ptr<Http2Session> http2_;
};

}  // namespace karvel_bridge::codesys_visu_proxy
