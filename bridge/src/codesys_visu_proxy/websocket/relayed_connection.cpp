/*
 * Starts one relay coroutine per direction and ends the whole connection as soon as either is
 * done. The completion handler made by on_end stores the first outcome in first_end_ and wakes
 * run(), which logs that outcome, sets stopping_ and closes both sockets. The second relay then
 * finishes on its own, after run() has returned, kept alive by the shared pointers it holds. The
 * two free functions pick and send the Close frame for a failed connection.
 */
#include "codesys_visu_proxy/websocket/relayed_connection.hpp"

#include <array>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include "codesys_visu_proxy/websocket/frames.hpp"
#include "codesys_visu_proxy/websocket/upgrade.hpp"
#include "log/log.hpp"
#include "codesys_visu_proxy/names.hpp"

namespace karvel_bridge::codesys_visu_proxy {

namespace websocket = beast::websocket;

std::uint16_t close_code_for(const error_code& ec) {
  if (ec == websocket_frame_too_big() || ec == websocket::error::message_too_big) return 1009;
  if (ec == websocket::error::bad_frame_payload || ec == websocket::error::bad_close_payload) return 1007;
  // Every error not matched above maps to 1002, so an unmasked frame ends up here too.
  return 1002;
}

void send_failure_close(tcp::socket& socket, std::uint16_t code, bool masked) {
  // The code goes out high byte first: 1009 is 0x03f1, so the payload is 03 f1.
  const std::array<unsigned char, 2> payload{static_cast<unsigned char>(code >> 8),
                                             static_cast<unsigned char>(code & 0xff)};
  const std::string frame = control_frame(ControlKind::Close, payload, masked);
  // The buffer only points into `frame`, so the string has to live until send_now returns.
  const asio::const_buffer piece = asio::buffer(frame);
  error_code ignored;
  send_now(socket, std::span<const asio::const_buffer>(&piece, 1), ignored);
}

std::function<void(std::exception_ptr, error_code)> RelayedConnection::on_end(std::shared_ptr<RelayedConnection> self,
                                                                             Direction direction) {
  return [self = std::move(self), direction](std::exception_ptr failure, error_code ec) {
    // Counted before the hook runs, so relay_ended() sees 1 for the first relay and 2 for the
    // second.
    ++self->ended_relays_;
    self->relay_ended();
    // Closing the sockets in run() usually makes the other relay fail as well; that later outcome
    // is dropped here and never logged as the cause.
    if (self->first_end_) return;
    std::optional<std::string> error;
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        error = "unknown failure";
      }
    } else if (ec) {
      error = io_error_text(ec);
    }
    // Stored before the wakeup, because run() checks first_end_ again after each wait.
    self->first_end_.emplace(direction, std::move(error));
    self->ended_->notify();
  };
}

Task<void> RelayedConnection::run() {
  auto executor = co_await asio::this_coro::executor;
  // Has to exist before a relay is spawned, since the completion handler dereferences it.
  ended_.emplace(executor);
  // Each relay holds the connection, so the relay that is still running when
  // this task ends finds it intact.
  for (const Direction direction : {Direction::ClientToUpstream, Direction::UpstreamToClient}) {
    asio::co_spawn(
        executor, [self = shared_from_this(), direction] { return self->relay(direction); },
        on_end(shared_from_this(), direction));
  }
  while (!first_end_) co_await ended_->wait();

  const auto& [direction, error] = *first_end_;
  if (!error) {
    KLOG_TRACE(kWebSocketLogTarget, "WebSocket connection closed gracefully");
  } else if (direction == Direction::ClientToUpstream) {
    KLOG_ERROR(kWebSocketLogTarget, "Client to upstream task failed: {}", *error);
  } else {
    KLOG_ERROR(kWebSocketLogTarget, "Upstream to client task failed: {}", *error);
  }
  // The other relay ends here too: its peer may never close on its own.
  stopping_ = true;
  close_sockets();
}

}  // namespace karvel_bridge::codesys_visu_proxy
