// What both relays of a WebSocket connection share: the connection that runs
// one relay task per direction until the first one ends, the upstream
// connection after its handshake, and the Close that fails a connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "codesys_visu_proxy/http/message.hpp"
#include "codesys_visu_proxy/http/socket_io.hpp"

namespace karvel_bridge::codesys_visu_proxy {

// Limit for a closing handshake to complete once a Close went out.
inline constexpr std::chrono::seconds kCloseTimeout{5};
// Control frames waiting to be forwarded to one stream. A peer that sends
// Pings faster than the other side takes them loses the surplus rather
// than growing the queue.
inline constexpr std::size_t kMaxPendingControl = 16;

// A failure of the connection task before the relay starts.
struct ConnectionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The Close code that tells a peer why the relay fails its connection: its
// message or frame is over the limits (1009), a text is not UTF-8 (1007), or
// its frames break the protocol (1002).
std::uint16_t close_code_for(const boost::system::error_code& ec);

// Sends a Close with `code` on `socket` as far as the socket takes it at
// once: the connection ends right after, and a peer that does not read
// must not hold it.
void send_failure_close(asio::ip::tcp::socket& socket, std::uint16_t code, bool masked);

enum class Direction { ClientToUpstream, UpstreamToClient };

// The upstream connection after its handshake.
struct UpstreamConnection {
  asio::ip::tcp::socket socket;
  std::string already_read;  // what the upstream sent past its 101
  std::string extensions;    // the extensions it accepted, as it answered them
};

// What every relayed connection does: it runs one relay task per direction
// until the first one ends, logs how it ended and closes both connections.
// Everything of the connection runs on its one serialized executor.
class RelayedConnection : public std::enable_shared_from_this<RelayedConnection> {
 public:
  virtual ~RelayedConnection() = default;

  Task<void> run();

 protected:
  // One direction, until its source closes or fails.
  virtual Task<boost::system::error_code> relay(Direction direction) = 0;
  virtual void close_sockets() = 0;
  // Called whenever a relay has ended, the first and the second.
  virtual void relay_ended() {}

  bool stopping_ = false;
  std::size_t ended_relays_ = 0;

 private:
  using End = std::pair<Direction, std::optional<std::string>>;

  // Completion of one relay: the first to end is kept, with its error text.
  static std::function<void(std::exception_ptr, boost::system::error_code)> on_end(
      std::shared_ptr<RelayedConnection> self, Direction direction);

  std::optional<End> first_end_;
  std::optional<Wakeup> ended_;
};

}  // namespace karvel_bridge::codesys_visu_proxy
