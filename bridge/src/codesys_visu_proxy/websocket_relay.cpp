// One relayed WebSocket connection: the browser's side (server role) and an
// upstream connection of the proxy's own (client role), with one relay task
// per direction.
//
// Both handshakes are done by the proxy itself: the HTTP server has already
// answered the browser with 101, and the upstream handshake carries the
// browser's own key and headers. When the upstream accepted no extension,
// frames then pass through unchanged (FrameRelay). When it compresses, its
// messages must be inflated for the browser, and both sides go through the
// WebSocket engine (Relay). The engine is brought into the open state by a
// handshake against RelaySocket, which keeps the engine's handshake bytes off
// the wire and answers them itself.
//
// Everything of one connection runs on one serialized executor (a strand, or a
// worker context run by one thread): the connection task, both relays and the
// senders of the relay's own frames. Each socket thus sees at most one read
// (its source relay) and one write at a time, all on one executor.
#include "codesys_visu_proxy/websocket_relay.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "codesys_visu_proxy/io_util.hpp"
#include "codesys_visu_proxy/websocket_frames.hpp"
#include "log/log.hpp"

namespace karvel_bridge::codesys_visu_proxy {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr auto kHandoverTimeout = 5s;
constexpr auto kUpstreamTimeout = 5s;
// Limit for a closing handshake to complete once a Close went out.
constexpr auto kCloseTimeout = 5s;
constexpr std::size_t kWriteBuffer = 128u << 10;
// A relay's message buffer keeps its capacity between messages up to this
// size; a larger one is given back after the message went on.
constexpr std::size_t kKeptMessageBuffer = 64u << 10;
// Control frames waiting to be forwarded to one stream. A peer that sends
// Pings faster than the other side takes them loses the surplus rather
// than growing the queue.
constexpr std::size_t kMaxPendingControl = 16;

void trace(std::string message) {
  if (!karvel::log::enabled(karvel::log::Level::Trace)) return;
  karvel::log::Record(karvel::log::Level::Trace, kWebSocketLogTarget).message(std::move(message)).emit();
}

// A failure of the connection task before the relay starts.
struct ConnectionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// --- Frame size limit ---------------------------------------------------------

// Follows the frame headers in the bytes a peer sends and tells when one
// announces a payload above kMaxFrame. The engine itself limits only whole
// messages.
class FrameSizeGuard {
 public:
  // False once a frame header over the limit has been seen.
  bool feed(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      if (payload_left_ > 0) {
        std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
        data += skip;
        size -= skip;
        payload_left_ -= skip;
        continue;
      }
      head_[head_size_++] = *data++;
      --size;
      if (head_size_ < frame_head_size(head_, head_size_)) continue;
      const std::uint64_t length = frame_payload_length(head_);
      if (length > kMaxWebSocketFrame) return false;
      payload_left_ = length;
      head_size_ = 0;
    }
    return true;
  }

 private:
  unsigned char head_[14] = {};
  std::size_t head_size_ = 0;
  std::uint64_t payload_left_ = 0;
};

// --- The engine's next layer ------------------------------------------------------

// A TCP socket as the WebSocket engine's next layer. While a handshake is
// staged, what the engine writes is kept instead of sent and its reads are
// answered by a responder; afterwards the bytes the peer had sent already are
// read first, then the socket. Every byte read from the peer passes the
// frame size check.
class RelaySocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using Responder = std::function<std::string(std::string_view written)>;

  explicit RelaySocket(tcp::socket socket) : socket_(std::move(socket)) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  tcp::socket& next_layer() noexcept { return socket_; }
  const tcp::socket& next_layer() const noexcept { return socket_; }

  void stage_handshake(Responder responder) {
    responder_ = std::move(responder);
    written_.clear();
  }
  void finish_handshake(std::string already_read) {
    responder_ = nullptr;
    written_.clear();
    input_ = std::move(already_read);
    input_pos_ = 0;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(ReadSomeOp<MutableBuffers>{*this, buffers},
                                                                      token, socket_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& buffers) {
          if (!responder_) {
            socket_.async_write_some(buffers, std::move(handler));
            return;
          }
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::const_buffer b = *it;
            written_.append(static_cast<const char*>(b.data()), b.size());
            n += b.size();
          }
          asio::post(socket_.get_executor(), beast::bind_front_handler(std::move(handler), error_code{}, n));
        },
        token, buffers);
  }

 private:
  template <class MutableBuffers>
  struct ReadSomeOp {
    RelaySocket& self_socket;
    MutableBuffers buffers;
    enum class State { Start, FromInput, FromSocket } state = State::Start;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      RelaySocket& s = self_socket;
      switch (state) {
        case State::Start:
          if (s.responder_ || s.input_pos_ < s.input_.size()) {
            state = State::FromInput;
            asio::post(s.socket_.get_executor(), std::move(self));
            return;
          }
          state = State::FromSocket;
          s.socket_.async_read_some(buffers, std::move(self));
          return;
        case State::FromInput: {
          if (s.responder_) {
            s.input_ = s.responder_(s.written_);
            s.input_pos_ = 0;
            s.written_.clear();
          }
          std::size_t copied = asio::buffer_copy(
              buffers, asio::buffer(s.input_.data() + s.input_pos_, s.input_.size() - s.input_pos_));
          if (!s.responder_ && !s.check(buffers, copied)) {
            self.complete(websocket_frame_too_big(), 0);
            return;
          }
          s.input_pos_ += copied;
          if (s.input_pos_ == s.input_.size()) {
            s.input_.clear();
            s.input_pos_ = 0;
          }
          self.complete(error_code{}, copied);
          return;
        }
        case State::FromSocket:
          if (!ec && !s.check(buffers, n)) ec = websocket_frame_too_big();
          self.complete(ec, ec == websocket_frame_too_big() ? 0 : n);
          return;
      }
    }
  };

  template <class MutableBuffers>
  bool check(const MutableBuffers& buffers, std::size_t n) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n > 0; ++it) {
      asio::mutable_buffer b = *it;
      std::size_t part = std::min(n, b.size());
      if (!guard_.feed(static_cast<const unsigned char*>(b.data()), part)) return false;
      n -= part;
    }
    return true;
  }

  tcp::socket socket_;
  Responder responder_;
  std::string written_;
  std::string input_;
  std::size_t input_pos_ = 0;
  FrameSizeGuard guard_;
};

// The engine closes a connection through these; they act on the socket.
template <class Handler>
void async_teardown(beast::role_type role, RelaySocket& socket, Handler&& handler) {
  websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}
[[maybe_unused]] void teardown(beast::role_type role, RelaySocket& socket, error_code& ec) {
  websocket::teardown(role, socket.next_layer(), ec);
}

using WsStream = websocket::stream<RelaySocket>;

void configure(WsStream& ws) {
  ws.read_message_max(kMaxWebSocketMessage);
  ws.write_buffer_bytes(kWriteBuffer);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kCloseTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
}

// The Close code that tells a peer why the relay fails its connection: its
// message or frame is over the limits (1009), a text is not UTF-8 (1007), or
// its frames break the protocol (1002).
std::uint16_t close_code_for(const error_code& ec) {
  if (ec == websocket_frame_too_big() || ec == websocket::error::message_too_big) return 1009;
  if (ec == websocket::error::bad_frame_payload || ec == websocket::error::bad_close_payload) return 1007;
  return 1002;
}

// Sends a Close with `code` on `socket` as far as the socket takes it at
// once: the connection ends right after, and a peer that does not read
// must not hold it.
void send_failure_close(tcp::socket& socket, std::uint16_t code, bool masked) {
  const std::array<unsigned char, 2> payload{static_cast<unsigned char>(code >> 8),
                                             static_cast<unsigned char>(code & 0xff)};
  const std::string frame = control_frame(ControlKind::Close, payload, masked);
  const asio::const_buffer piece = asio::buffer(frame);
  error_code ignored;
  send_now(socket, std::span<const asio::const_buffer>(&piece, 1), ignored);
}

// The value of the first `name` field in an HTTP head, ASCII case ignored.
std::string_view head_field(std::string_view head, std::string_view name) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    std::string_view line = head.substr(pos, head.find("\r\n", pos) - pos);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return value;
    }
  }
  return {};
}

// --- The relayed connection -----------------------------------------------------

enum class Direction { ClientToUpstream, UpstreamToClient };

// The upstream connection after its handshake.
struct UpstreamConnection {
  tcp::socket socket;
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
  virtual Task<error_code> relay(Direction direction) = 0;
  virtual void close_sockets() = 0;
  // Called whenever a relay has ended, the first and the second.
  virtual void relay_ended() {}

  bool stopping_ = false;
  std::size_t ended_relays_ = 0;

 private:
  using End = std::pair<Direction, std::optional<std::string>>;

  // Completion of one relay: the first to end is kept, with its error text.
  static auto on_end(std::shared_ptr<RelayedConnection> self, Direction direction) {
    return [self = std::move(self), direction](std::exception_ptr failure, error_code ec) {
      ++self->ended_relays_;
      self->relay_ended();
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
      self->first_end_.emplace(direction, std::move(error));
      self->ended_->notify();
    };
  }

  std::optional<End> first_end_;
  std::optional<Wakeup> ended_;
};

Task<void> RelayedConnection::run() {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  ended_.emplace(executor);
  // The relays' completion handlers hold the connection, so the relay that
  // is still running when this task ends finds it intact.
  asio::co_spawn(executor, relay(Direction::ClientToUpstream), on_end(self, Direction::ClientToUpstream));
  asio::co_spawn(executor, relay(Direction::UpstreamToClient), on_end(self, Direction::UpstreamToClient));
  while (!first_end_) co_await ended_->wait();

  const auto& [direction, error] = *first_end_;
  if (!error) {
    trace("WebSocket connection closed gracefully");
  } else if (direction == Direction::ClientToUpstream) {
    KLOG_ERROR(kWebSocketLogTarget, "Client to upstream task failed: {}", *error);
  } else {
    KLOG_ERROR(kWebSocketLogTarget, "Upstream to client task failed: {}", *error);
  }
  // The other relay ends here too: its peer may never close on its own.
  stopping_ = true;
  close_sockets();
}

// --- Frames passed through ------------------------------------------------------------

// A connection whose upstream accepted no extension: the frames of both sides
// pass through unchanged (see websocket_frames.hpp), and the relay answers
// the Pings and Closes it receives itself, as the protocol requires of each
// endpoint it stands in for.
class FrameRelay final : public RelayedConnection {
 public:
  FrameRelay(tcp::socket client, std::string client_read, UpstreamConnection upstream)
      : client_(std::move(client), std::move(client_read), true),
        upstream_(std::move(upstream.socket), std::move(upstream.already_read), false),
        closing_(client_.socket.get_executor()) {}

 private:
  static constexpr std::size_t kReadBuffer = 4096;

  // One side of the connection: its socket, the frames read from it, and the
  // state of what is written to it.
  struct Side {
    Side(tcp::socket s, std::string read, bool is_client)
        : socket(std::move(s)),
          already_read(std::move(read)),
          reader(is_client),
          masks_output(!is_client),
          idle(socket.get_executor()) {}
    tcp::socket socket;
    std::string already_read;  // sent by the peer before the relay began
    std::size_t already_taken = 0;
    FrameReader reader;
    std::array<unsigned char, kReadBuffer> input{};
    // Frames of the relay's own to a server are masked.
    const bool masks_output;
    bool busy = false;        // a write to the socket is under way
    bool in_frame = false;    // a forwarded frame is written in part
    bool close_sent = false;  // a Close went out, or the side ended: nothing more goes there
    // Frames of the relay's own waiting for the end of a forwarded frame.
    std::deque<std::string> own;
    Wakeup idle;  // wakes the forwarding relay when `busy` clears
  };

  // Forwarded bytes of one read, gathered into as few pieces as they allow.
  struct Gather {
    std::array<asio::const_buffer, 8> parts;
    std::size_t count = 0;
    bool ends_frame = false;
    bool add(std::span<const unsigned char> bytes) {
      if (count > 0) {
        asio::const_buffer& last = parts[count - 1];
        if (static_cast<const unsigned char*>(last.data()) + last.size() == bytes.data()) {
          last = asio::const_buffer(last.data(), last.size() + bytes.size());
          return true;
        }
      }
      if (count == parts.size()) return false;
      parts[count++] = asio::buffer(bytes.data(), bytes.size());
      return true;
    }
    // Drops the first `n` bytes, which went out.
    void consume(std::size_t n) {
      std::size_t first = 0;
      while (first < count && n >= parts[first].size()) n -= parts[first++].size();
      if (first < count) parts[first] += n;
      std::copy(parts.begin() + static_cast<std::ptrdiff_t>(first), parts.begin() + static_cast<std::ptrdiff_t>(count),
                parts.begin());
      count -= first;
    }
  };

  Task<error_code> relay(Direction direction) override {
    return direction == Direction::ClientToUpstream ? pass(client_, upstream_) : pass(upstream_, client_);
  }

  void close_sockets() override {
    closing_.cancel();
    error_code ignored;
    client_.socket.close(ignored);
    upstream_.socket.close(ignored);
  }

  void relay_ended() override { closing_.cancel(); }

  // The next bytes of `from`: what its peer sent before the relay began,
  // then reads of the socket.
  static Task<std::size_t> read(Side& from, error_code& ec) {
    ec = {};
    if (from.already_taken < from.already_read.size()) {
      const std::size_t n = std::min(kReadBuffer, from.already_read.size() - from.already_taken);
      std::memcpy(from.input.data(), from.already_read.data() + from.already_taken, n);
      from.already_taken += n;
      if (from.already_taken == from.already_read.size()) from.already_read = std::string();
      co_return n;
    }
    auto [read_ec, n] =
        co_await from.socket.async_read_some(asio::buffer(from.input), asio::as_tuple(asio::use_awaitable));
    ec = read_ec;
    co_return n;
  }

  // Frames from `from` go to `to` as they came, piece by piece as they
  // arrive. A Close, or the end of `from`, becomes a Close without code or
  // reason on `to`.
  Task<error_code> pass(Side& from, Side& to) {
    Gather out;
    bool dropping = false;  // the frame being read goes nowhere: `to` is closed
    for (;;) {
      error_code read_ec;
      const std::size_t n = co_await read(from, read_ec);
      if (read_ec == asio::error::eof) {
        from.close_sent = true;  // the peer is gone: nothing goes there any more
        error_code ec = co_await close_toward(to);
        co_return ec;
      }
      // The source closed because the connection ends.
      if (read_ec == asio::error::operation_aborted) co_return error_code{};
      if (read_ec) co_return read_ec;

      std::span<const unsigned char> input(from.input.data(), n);
      for (;;) {
        error_code ec;
        std::optional<FrameEvent> event = from.reader.next(input, ec);
        if (ec) {
          fail_toward(from, ec);
          co_return ec;
        }
        if (!event) break;
        if (event->kind == FrameEvent::Kind::Forward) {
          if (event->begins_frame) dropping = to.close_sent;
          if (dropping) continue;
          if (!out.add(event->bytes)) {
            // Full: what it holds goes first (its frame state is the last
            // event's).
            if (!forward_now(to, out, ec)) ec = co_await forward(to, out);
            if (ec) co_return ec;
            out.add(event->bytes);
          }
          out.ends_frame = event->ends_frame;
          continue;
        }
        // A control frame: the bytes before it go first.
        if (!forward_now(to, out, ec)) ec = co_await forward(to, out);
        if (ec) co_return ec;
        if (event->control == ControlKind::Close) {
          // A Close that answers one of ours ends this direction; any other
          // is answered with its code and goes on without code or reason.
          if (from.close_sent) co_return error_code{};
          std::span<const unsigned char> code = event->payload.first(std::min<std::size_t>(event->payload.size(), 2));
          std::string answer = control_frame(ControlKind::Close, code, from.masks_output);
          co_await send_own(from, std::move(answer));
          from.close_sent = true;
          ec = co_await close_toward(to);
          co_return ec;
        }
        if (!to.close_sent) {
          out.add(event->bytes);
          out.ends_frame = true;
          if (!forward_now(to, out, ec)) ec = co_await forward(to, out);
          if (ec) co_return ec;
        }
        if (event->control == ControlKind::Ping) {
          std::string pong = control_frame(ControlKind::Pong, event->payload, from.masks_output);
          co_await send_own(from, std::move(pong));
        }
      }
      error_code ec;
      if (!forward_now(to, out, ec)) ec = co_await forward(to, out);
      if (ec) co_return ec;
    }
  }

  // Sends the gathered bytes to `to` at once when nothing else is being
  // written there and the socket takes them all: true when that is done (or
  // failed, with `ec` set). Otherwise what went out is dropped from `out`,
  // and forward() must send the rest.
  static bool forward_now(Side& to, Gather& out, error_code& ec) {
    ec = {};
    if (out.count == 0) return true;
    if (to.busy || out.count > 4) return false;
    const std::size_t sent = send_now(to.socket, std::span<const asio::const_buffer>(out.parts.data(), out.count), ec);
    if (ec == asio::error::would_block) {
      ec = {};
      return false;
    }
    if (ec) return true;
    out.consume(sent);
    if (out.count > 0) return false;
    to.in_frame = !out.ends_frame;
    // Frames of the relay's own that waited for the end of this frame.
    return to.in_frame || to.own.empty();
  }

  // Writes the gathered bytes to `to`, after a frame of the relay's own that
  // is being written, and then the relay's own frames that waited for the
  // end of a forwarded frame.
  static Task<error_code> forward(Side& to, Gather& out) {
    while (to.busy) co_await to.idle.wait();
    to.busy = true;
    error_code ec;
    if (out.count > 0) {
      ec = co_await write_all(to.socket, std::span<const asio::const_buffer>(out.parts.data(), out.count));
      out.count = 0;
      to.in_frame = !out.ends_frame;
    }
    if (!ec && !to.in_frame) ec = co_await write_own(to);
    to.busy = false;
    co_return ec;
  }

  // Writes the queued frames of the relay's own; the caller holds `busy`.
  static Task<error_code> write_own(Side& to) {
    while (!to.own.empty()) {
      std::string frame = std::move(to.own.front());
      to.own.pop_front();
      error_code ec = co_await write_all(to.socket, asio::buffer(frame));
      if (ec) {
        to.own.clear();
        co_return ec;
      }
    }
    co_return error_code{};
  }

  // Sends a frame of the relay's own to `side` now, or queues it when a
  // forwarded frame is written to it in part. A peer that sends Pings faster
  // than it takes the answers loses the surplus. A failed write is left to
  // the relay that forwards to `side`, which meets the broken socket too.
  static Task<void> send_own(Side& side, std::string frame) {
    if (side.close_sent || side.own.size() >= kMaxPendingControl) co_return;
    side.own.push_back(std::move(frame));
    if (side.busy || side.in_frame) co_return;
    side.busy = true;
    co_await write_own(side);
    side.busy = false;
    side.idle.notify();
  }

  // Fails the connection toward a peer that broke the protocol: it gets a
  // Close with the code for `ec` first, unless a Close went there before or
  // something else is being written to it (a forwarded frame may be in
  // progress).
  static void fail_toward(Side& side, const error_code& ec) {
    if (side.close_sent || side.in_frame || side.busy) return;
    side.close_sent = true;
    send_failure_close(side.socket, close_code_for(ec), side.masks_output);
  }

  // Sends `to` a Close without code or reason, unless one went there before
  // or a forwarded frame was cut off in the middle (the source ended inside
  // it), and then waits up to kCloseTimeout for `to` to answer: the relay
  // reading it ends on its Close or on its end.
  Task<error_code> close_toward(Side& to) {
    if (to.close_sent || to.in_frame) co_return error_code{};
    to.close_sent = true;
    while (to.busy) co_await to.idle.wait();
    to.own.push_back(control_frame(ControlKind::Close, {}, to.masks_output));
    to.busy = true;
    error_code ec = co_await write_own(to);
    to.busy = false;
    to.idle.notify();
    if (ec) co_return ec;
    const std::size_t ended_before = ended_relays_;
    closing_.expires_after(kCloseTimeout);
    while (ended_relays_ == ended_before && !stopping_) {
      auto [wait_ec] = co_await closing_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!wait_ec) break;  // no answer in time
    }
    co_return error_code{};
  }

  Side client_;
  Side upstream_;
  asio::steady_timer closing_;
};

// --- Messages through the engine ----------------------------------------------------

// Control frames waiting to be sent on one stream, and whether a sender is
// at work on them.
struct ControlQueue {
  std::deque<std::pair<websocket::frame_type, websocket::ping_data>> frames;
  bool sending = false;
};

// A connection whose upstream compresses its messages (permessage-deflate,
// which the browser was not offered in the proxy's own answer): both sides go
// through the WebSocket engine, which inflates what the upstream sends and
// relays whole messages.
class Relay final : public RelayedConnection {
 public:
  explicit Relay(tcp::socket client) : client_(std::move(client)) { configure(client_); }

  // The browser's side: the server already answered its handshake.
  Task<void> open_client(std::string already_read) {
    client_.next_layer().stage_handshake([](std::string_view) { return std::string(); });
    http::request<http::empty_body> request{http::verb::get, "/", 11};
    request.set(http::field::host, "proxy");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(http::field::sec_websocket_version, "13");
    auto [ec] = co_await client_.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (ec) throw ConnectionError(io_error_text(ec));
    client_.next_layer().finish_handshake(std::move(already_read));
  }

  // The upstream side, after its handshake: what the upstream accepted of
  // the browser's extension offer is set up on this side, so its frames can
  // be read.
  Task<void> open_upstream(UpstreamConnection connection) {
    upstream_.emplace(std::move(connection.socket));
    configure(*upstream_);
    websocket::permessage_deflate deflate;
    deflate.client_enable = !connection.extensions.empty();
    upstream_->set_option(deflate);
    upstream_->next_layer().stage_handshake([extensions = connection.extensions](std::string_view written) {
      std::string answer = fmt::format(
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: {}\r\n",
          websocket_accept_value(head_field(written, "sec-websocket-key")));
      if (!extensions.empty()) answer += "Sec-WebSocket-Extensions: " + extensions + "\r\n";
      return answer + "\r\n";
    });
    auto [ec] = co_await upstream_->async_handshake("upstream", "/", asio::as_tuple(asio::use_awaitable));
    if (ec) throw ConnectionError(io_error_text(ec));
    upstream_->next_layer().finish_handshake(std::move(connection.already_read));
    client_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      forward_control(*upstream_, to_upstream_, kind, payload);
    });
    upstream_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      forward_control(client_, to_client_, kind, payload);
    });
  }

 private:
  Task<error_code> relay(Direction direction) override {
    return direction == Direction::ClientToUpstream ? pass(client_, *upstream_) : pass(*upstream_, client_);
  }

  void close_sockets() override {
    error_code ignored;
    client_.next_layer().next_layer().close(ignored);
    upstream_->next_layer().next_layer().close(ignored);
  }

  // One direction: messages from `from` go to `to` as they came; a Close, or
  // the end of `from`, becomes a Close without code or reason on `to`.
  Task<error_code> pass(WsStream& from, WsStream& to) {
    beast::flat_buffer message;
    for (;;) {
      auto [ec, n] = co_await from.async_read(message, asio::as_tuple(asio::use_awaitable));
      if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::operation_aborted) {
        // A Close (the engine has answered it), the end of the source, or
        // the source closed by the other direction's closing handshake.
        if (stopping_ || !to.is_open()) co_return error_code{};
        auto [close_ec] = co_await to.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
        if (close_ec == asio::error::operation_aborted) co_return error_code{};
        co_return close_ec;
      }
      if (ec) {
        // The engine fails a connection that breaks the protocol itself,
        // with a Close. A frame over the relay's own size limit reaches it
        // as a failure of the socket, so that Close is the relay's to send.
        if (ec == websocket_frame_too_big() && !writing(from)) {
          send_failure_close(from.next_layer().next_layer(), close_code_for(ec), &from != &client_);
        }
        co_return ec;
      }
      to.text(from.got_text());
      writing(to) = true;
      auto [write_ec, written] = co_await to.async_write(message.data(), asio::as_tuple(asio::use_awaitable));
      writing(to) = false;
      // A destination that closed meanwhile (its peer's Close, answered by
      // the engine) ends this direction too.
      if (write_ec == asio::error::operation_aborted && !to.is_open()) co_return error_code{};
      if (write_ec) co_return write_ec;
      message.consume(message.size());
      if (message.capacity() > kKeptMessageBuffer) message.shrink_to_fit();
    }
  }

  void forward_control(WsStream& to, ControlQueue& queue, websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::close || stopping_) return;
    if (queue.frames.size() >= kMaxPendingControl) return;
    queue.frames.emplace_back(kind, websocket::ping_data(payload.data(), payload.size()));
    if (!queue.sending) {
      queue.sending = true;
      asio::co_spawn(to.get_executor(), send_control(shared_from_this(), to, queue), asio::detached);
    }
  }

  // Sends the queued control frames one by one. A failure stops it; the
  // relays see the broken stream on their own.
  Task<void> send_control([[maybe_unused]] std::shared_ptr<RelayedConnection> keep, WsStream& to, ControlQueue& queue) {
    while (!queue.frames.empty() && !stopping_ && to.is_open()) {
      auto [kind, payload] = queue.frames.front();
      queue.frames.pop_front();
      writing(to) = true;
      auto [ec] = kind == websocket::frame_type::ping
                      ? co_await to.async_ping(payload, asio::as_tuple(asio::use_awaitable))
                      : co_await to.async_pong(payload, asio::as_tuple(asio::use_awaitable));
      writing(to) = false;
      if (ec) break;
    }
    queue.frames.clear();
    queue.sending = false;
  }

  // Whether the relay is writing a message or control frame to `stream`.
  bool& writing(WsStream& stream) { return &stream == &client_ ? writing_client_ : writing_upstream_; }

  WsStream client_;
  std::optional<WsStream> upstream_;
  ControlQueue to_client_;
  ControlQueue to_upstream_;
  bool writing_client_ = false;
  bool writing_upstream_ = false;
};

// --- The connection task -----------------------------------------------------------

// The browser's connection on its way from the HTTP server to the task, which
// runs on `executor`.
struct Handover {
  explicit Handover(const asio::any_io_executor& ex) : executor(ex), timer(ex) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;
  std::optional<UpgradedConnection> connection;
};

Task<UpgradedConnection> take_handover(std::shared_ptr<Handover> handover) {
  handover->timer.expires_after(kHandoverTimeout);
  if (!handover->connection) co_await handover->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!handover->connection) throw ConnectionError("the connection was not handed over within 5 s after the upgrade");
  UpgradedConnection handed = std::move(*handover->connection);
  handover->connection.reset();
  error_code ec;
  if (handed.socket.get_executor() == handover->executor) {
    handed.socket.set_option(tcp::no_delay(true), ec);
    co_return handed;
  }
  // Move the socket onto this connection's executor.
  const tcp protocol = handed.socket.local_endpoint(ec).protocol();
  if (ec) throw ConnectionError(io_error_text(ec));
  tcp::socket socket = move_socket(handed.socket, protocol, handover->executor, ec);
  if (ec) throw ConnectionError(io_error_text(ec));
  socket.set_option(tcp::no_delay(true), ec);
  co_return UpgradedConnection{std::move(socket), std::move(handed.buffered)};
}

// What the upstream connection needs while it is dialled; the deadline's
// handler may outlive the dialling coroutine.
struct Dial {
  explicit Dial(const asio::any_io_executor& executor) : resolver(executor), socket(executor) {}
  tcp::resolver resolver;
  tcp::socket socket;
  bool timed_out = false;
};

// Connects to the upstream and performs the WebSocket handshake with the
// browser's key and headers, all within kUpstreamTimeout.
Task<UpstreamConnection> connect_upstream(const UpstreamHandshake& upstream) {
  auto executor = co_await asio::this_coro::executor;
  auto dial = std::make_shared<Dial>(executor);
  asio::steady_timer deadline(executor, kUpstreamTimeout);
  deadline.async_wait([dial](error_code ec) {
    if (ec) return;
    dial->timed_out = true;
    dial->resolver.cancel();
    error_code ignored;
    dial->socket.close(ignored);
  });
  auto failure = [&dial](const error_code& ec) {
    return ConnectionError(dial->timed_out ? std::string("upstream WebSocket connect and handshake timed out after 5 s")
                                           : io_error_text(ec));
  };

  const WebSocketUpstream& target = upstream.target;
  auto [resolve_ec, endpoints] = co_await dial->resolver.async_resolve(target.host, std::to_string(target.port),
                                                                       asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) throw failure(resolve_ec);
  auto [connect_ec, endpoint] =
      co_await asio::async_connect(dial->socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) throw failure(connect_ec);
  error_code ignored;
  dial->socket.set_option(tcp::no_delay(true), ignored);

  std::string head = "GET " + target.path + " HTTP/1.1\r\n";
  for (const Header& header : upstream.headers) head += header.name + ": " + header.value + "\r\n";
  head += "\r\n";
  auto [write_ec, written] =
      co_await asio::async_write(dial->socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  if (write_ec) throw failure(write_ec);

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  auto [read_ec, read] =
      co_await http::async_read_header(dial->socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (read_ec) throw failure(read_ec);
  deadline.cancel();

  const auto& answer = parser.get();
  if (answer.result_int() != 101) {
    throw ConnectionError(fmt::format("upstream answered the WebSocket handshake with status {}", answer.result_int()));
  }
  if (!iequals(answer[http::field::upgrade], "websocket") || !lists_token(answer[http::field::connection], "upgrade")) {
    throw ConnectionError("upstream answered the WebSocket handshake without upgrading the connection");
  }
  if (answer[http::field::sec_websocket_accept] != websocket_accept_value(upstream.key)) {
    throw ConnectionError("upstream answered the WebSocket handshake with a wrong sec-websocket-accept");
  }
  std::string already_read(static_cast<const char*>(buffer.data().data()), buffer.size());
  std::string extensions(answer[http::field::sec_websocket_extensions]);
  co_return UpstreamConnection{std::move(dial->socket), std::move(already_read), std::move(extensions)};
}

Task<void> run_connection(std::shared_ptr<Handover> handover, UpstreamHandshake upstream) {
  std::shared_ptr<RelayedConnection> relay;
  try {
    UpgradedConnection client = co_await take_handover(handover);
    UpstreamConnection connection = co_await connect_upstream(upstream);
    if (connection.extensions.empty()) {
      relay = std::make_shared<FrameRelay>(std::move(client.socket), std::move(client.buffered), std::move(connection));
    } else {
      auto engine = std::make_shared<Relay>(std::move(client.socket));
      relay = engine;
      co_await engine->open_client(std::move(client.buffered));
      co_await engine->open_upstream(std::move(connection));
    }
  } catch (const std::exception& e) {
    // Dropping the browser's connection closes it without a Close.
    KLOG_ERROR(kWebSocketLogTarget, "WebSocket connection error: {}", e.what());
    co_return;
  }
  co_await relay->run();
  trace("WebSocket connection closed gracefully");
}

}  // namespace

std::function<void(UpgradedConnection)> start_websocket_connection(const asio::any_io_executor& executor,
                                                                   UpstreamHandshake upstream, ExecutorKind kind) {
  asio::any_io_executor home =
      kind == ExecutorKind::Serialized ? executor : asio::any_io_executor(asio::make_strand(executor));
  auto handover = std::make_shared<Handover>(home);
  asio::co_spawn(home, run_connection(handover, std::move(upstream)), asio::detached);
  return [handover](UpgradedConnection connection) {
    asio::post(handover->executor, [handover, connection = std::move(connection)]() mutable {
      handover->connection.emplace(std::move(connection));
      handover->timer.cancel();
    });
  };
}

}  // namespace karvel_bridge::codesys_visu_proxy
