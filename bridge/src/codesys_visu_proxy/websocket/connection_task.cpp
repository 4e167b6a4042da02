// One relayed WebSocket connection: the browser's side (server role) and an
// upstream connection of the proxy's own (client role), with one relay task
// per direction.
//
// Both handshakes are done by the proxy itself: the HTTP server has already
// answered the browser with 101, and the upstream handshake carries the
// browser's own key and headers. When the upstream accepted no extension,
// frames then pass through unchanged (frame_relay.hpp). When it compresses,
// its messages must be inflated for the browser, and both sides go through
// the WebSocket engine (engine_relay.hpp).
//
// Everything of one connection runs on one serialized executor (a strand, or a
// worker context run by one thread): the connection task, both relays and the
// senders of the relay's own frames. Each socket thus sees at most one read
// (its source relay) and one write at a time, all on one executor.
#include "codesys_visu_proxy/websocket/connection_task.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <fmt/format.h>

#include "codesys_visu_proxy/http/dial.hpp"
#include "codesys_visu_proxy/http/http1_parser.hpp"
#include "codesys_visu_proxy/http/http1_writer.hpp"
#include "codesys_visu_proxy/websocket/engine_relay.hpp"
#include "codesys_visu_proxy/websocket/frame_relay.hpp"
#include "codesys_visu_proxy/websocket/relayed_connection.hpp"
#include "log/log.hpp"
#include "codesys_visu_proxy/names.hpp"

namespace karvel_bridge::codesys_visu_proxy {

namespace {

// Largest head of the upstream's handshake answer.
constexpr std::uint32_t kMaxHandshakeAnswerHead = 8 * 1024;

// A time limit as the error texts give it: "5 s", or "250 ms" below whole
// seconds.
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{} s", limit.count() / 1000);
  return fmt::format("{} ms", limit.count());
}

// Connects to the upstream and performs the WebSocket handshake with the
// browser's key and headers, all within `limit`.
Task<UpstreamConnection> connect_upstream(const UpstreamHandshake& upstream, std::chrono::milliseconds limit) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Dial dial(executor, limit);
  auto failure = [&dial, limit](const error_code& ec) {
    return ConnectionError(dial.timed_out() ? "upstream WebSocket connect and handshake timed out after " + limit_text(limit)
                                            : io_error_text(ec));
  };

  const WebSocketUpstream& target = upstream.target;
  if (error_code ec = co_await dial.connect(target.host, target.port)) throw failure(ec);
  error_code ignored;
  dial.socket.set_option(tcp::no_delay(true), ignored);

  std::string head = Http1Head::request("GET", target.path, upstream.headers).fields(upstream.headers).finish();
  if (error_code ec = co_await write_head_and_data(dial.socket, head)) throw failure(ec);

  beast::flat_buffer buffer;
  Http1Parser<false> answer;
  answer.header_limit(kMaxHandshakeAnswerHead);
  if (error_code ec = co_await read_head(dial.socket, buffer, answer)) throw failure(ec);
  dial.finish();

  if (answer.status != 101) {
    throw ConnectionError(fmt::format("upstream answered the WebSocket handshake with status {}", answer.status));
  }
  // The first value of each field counts, as in the browser's request.
  auto first = [&answer](std::string_view name) { return find_header(answer.headers, name).value_or(""); };
  if (!iequals(first("upgrade"), "websocket") || !lists_token(first("connection"), "upgrade")) {
    throw ConnectionError("upstream answered the WebSocket handshake without upgrading the connection");
  }
  if (first("sec-websocket-accept") != websocket_accept_value(upstream.key)) {
    throw ConnectionError("upstream answered the WebSocket handshake with a wrong sec-websocket-accept");
  }
  std::string already_read(static_cast<const char*>(buffer.data().data()), buffer.size());
  std::string extensions(first("sec-websocket-extensions"));
  co_return UpstreamConnection{std::move(dial.socket), std::move(already_read), std::move(extensions)};
}

// The task of one upgraded connection: it waits for the browser's
// connection, connects to the upstream, and runs the relay between them, all
// on its one serialized executor.
class ConnectionTask : public std::enable_shared_from_this<ConnectionTask> {
 public:
  ConnectionTask(const asio::any_io_executor& executor, UpstreamHandshake upstream, const WebSocketSettings& settings)
      : executor_(executor), handover_timer_(executor), upstream_(std::move(upstream)), settings_(settings) {}

  // Hands the browser's connection over; called from any thread.
  void hand_over(UpgradedConnection connection) {
    asio::post(executor_, [self = shared_from_this(), connection = std::move(connection)]() mutable {
      self->handed_.emplace(std::move(connection));
      self->handover_timer_.cancel();
    });
  }

  Task<void> run() {
    std::shared_ptr<RelayedConnection> relay;
    try {
      UpgradedConnection client = co_await take_handover();
      UpstreamConnection connection = co_await connect_upstream(upstream_, settings_.upstream_timeout);
      if (connection.extensions.empty()) {
        relay = make_frame_relay(std::move(client.socket), std::move(client.buffered), std::move(connection));
      } else {
        // Built outside the co_await: GCC 12 may destroy temporaries of a
        // co_await expression twice.
        auto opening = open_engine_relay(std::move(client.socket), std::move(client.buffered), std::move(connection));
        relay = co_await std::move(opening);
      }
    } catch (const std::exception& e) {
      // Dropping the browser's connection closes it without a Close.
      KLOG_ERROR(kWebSocketLogTarget, "WebSocket connection error: {}", e.what());
      co_return;
    }
    auto relaying = relay->run();
    co_await std::move(relaying);
    KLOG_TRACE(kWebSocketLogTarget, "WebSocket connection closed gracefully");
  }

 private:
  // The browser's connection once the HTTP server handed it over, on this
  // task's executor.
  Task<UpgradedConnection> take_handover() {
    handover_timer_.expires_after(settings_.handover_timeout);
    if (!handed_) co_await handover_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!handed_) {
      throw ConnectionError(fmt::format("the connection was not handed over within {} after the upgrade",
                                        limit_text(settings_.handover_timeout)));
    }
    UpgradedConnection handed = std::move(*handed_);
    handed_.reset();
    error_code ec;
    if (handed.socket.get_executor() == executor_) {
      handed.socket.set_option(tcp::no_delay(true), ec);
      co_return handed;
    }
    // Move the socket onto this connection's executor.
    const tcp protocol = handed.socket.local_endpoint(ec).protocol();
    if (ec) throw ConnectionError(io_error_text(ec));
    tcp::socket socket = move_socket(handed.socket, protocol, executor_, ec);
    if (ec) throw ConnectionError(io_error_text(ec));
    socket.set_option(tcp::no_delay(true), ec);
    co_return UpgradedConnection{std::move(socket), std::move(handed.buffered)};
  }

  asio::any_io_executor executor_;
  asio::steady_timer handover_timer_;
  std::optional<UpgradedConnection> handed_;
  UpstreamHandshake upstream_;
  WebSocketSettings settings_;
};

}  // namespace

std::function<void(UpgradedConnection)> start_websocket_connection(const asio::any_io_executor& executor,
                                                                   UpstreamHandshake upstream,
                                                                   const WebSocketSettings& settings,
                                                                   ExecutorKind kind) {
  asio::any_io_executor home =
      kind == ExecutorKind::Serialized ? executor : asio::any_io_executor(asio::make_strand(executor));
  auto task = std::make_shared<ConnectionTask>(home, std::move(upstream), settings);
  asio::co_spawn(home, [task] { return task->run(); }, asio::detached);
  return [task](UpgradedConnection connection) { task->hand_over(std::move(connection)); };
}

}  // namespace karvel_bridge::codesys_visu_proxy
