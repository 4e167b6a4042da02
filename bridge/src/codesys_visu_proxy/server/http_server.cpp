#include "codesys_visu_proxy/server/http_server.hpp"

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "codesys_visu_proxy/http/socket_io.hpp"
#include "codesys_visu_proxy/server/http1_connection.hpp"
#include "codesys_visu_proxy/server/server_state.hpp"
#include "log/log.hpp"
#include "codesys_visu_proxy/names.hpp"

namespace karvel_bridge::codesys_visu_proxy {

using boost::system::system_error;
using asio::redirect_error;
using asio::use_awaitable;

namespace {

Task<void> accept_loop(std::shared_ptr<HttpServer::State> state) {
  for (;;) {
    tcp::socket socket(state->next_connection_executor());
    error_code ec;
    co_await state->acceptor.async_accept(socket, redirect_error(use_awaitable, ec));
    if (state->stopping) co_return;
    if (ec) {
      // A connection that died in the backlog says nothing about the listener.
      if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
          ec == asio::error::connection_aborted) {
        continue;
      }
      karvel::log::Record(karvel::log::Level::Error, kServerLogTarget)
          .message(fmt::format("accept error: {}", io_error_text(ec)))
          .emit();
      state->retry_timer.expires_after(std::chrono::seconds(1));
      co_await state->retry_timer.async_wait(redirect_error(use_awaitable, ec));
      if (state->stopping) co_return;
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (KLOG_ENABLED(karvel::log::Level::Trace)) {
      const auto peer = socket.remote_endpoint(ignored);
      const std::string address = peer.address().to_string();
      KLOG_TRACE(kServerLogTarget, "connection {}:{} accepted", peer.address().is_v6() ? "[" + address + "]" : address,
                 peer.port());
    }
    auto connection = std::make_shared<ClientConnection>(std::move(socket), state);
    state->connections.insert(connection);
    // The completion handler holds the connection, and so the signal behind
    // the slot, until Asio has let go of the slot.
    asio::co_spawn(
        connection->executor(),
        [connection]() -> Task<void> {
          try {
            co_await connection->run();
          } catch (const system_error& e) {
            KLOG_TRACE(kServerLogTarget, "failed to serve connection: {}", io_error_text(e.code()));
          } catch (const std::exception& e) {
            KLOG_TRACE(kServerLogTarget, "failed to serve connection: {}", e.what());
          }
          connection->close();
          connection->untrack();
        },
        asio::bind_cancellation_slot(connection->abandon_slot(), [connection](const std::exception_ptr&) {}));
  }
}

Task<void> wind_down(std::shared_ptr<HttpServer::State> state) {
  KLOG_TRACE(kServerLogTarget, "received graceful shutdown signal. Telling tasks to shutdown");
  KLOG_TRACE(kServerLogTarget, "signal received, not accepting new connections");
  state->stopping = true;
  error_code ignored;
  state->acceptor.close(ignored);
  state->retry_timer.cancel();
  for (const auto& connection : state->connections) {
    asio::post(connection->executor(), [connection] { connection->request_shutdown(); });
  }
  KLOG_TRACE(kServerLogTarget, "waiting for {} task(s) to finish", state->connections.size());
  while (!state->connections.empty()) co_await state->all_closed.wait();
}

}  // namespace

HttpServer::HttpServer(tcp::acceptor acceptor, Handler handler,
                       std::vector<asio::any_io_executor> connection_executors, ServerSettings settings)
    : state_(std::make_shared<State>(std::move(acceptor), std::move(handler), std::move(connection_executors),
                                     settings)) {}

HttpServer::~HttpServer() = default;

tcp::endpoint HttpServer::local_endpoint() const { return state_->acceptor.local_endpoint(); }

Task<void> HttpServer::serve(std::function<Task<void>()> shutdown_signal) {
  auto state = state_;
  // Should this task be dropped before its graceful stop, the listener still
  // closes and no further connection is accepted.
  struct CloseListener {
    std::shared_ptr<State> state;
    ~CloseListener() {
      asio::post(state->strand, [state = state] {
        state->stopping = true;
        error_code ignored;
        state->acceptor.close(ignored);
        state->retry_timer.cancel();
      });
    }
  } close_listener{state};
  asio::co_spawn(state->strand, accept_loop(state), asio::detached);
  co_await shutdown_signal();
  // Built outside the co_await: GCC 12 may destroy temporaries of a
  // co_await expression twice. The wind-down runs on the server's strand and
  // is not bound to this task's cancellation slot: an abort of this task
  // would otherwise be forwarded across strands to an operation that may
  // already be gone. An aborted serve task thus ends with its wind-down.
  auto stop = asio::co_spawn(state->strand, wind_down(state),
                             asio::bind_cancellation_slot(asio::cancellation_slot(), use_awaitable));
  co_await std::move(stop);
}

}  // namespace karvel_bridge::codesys_visu_proxy
