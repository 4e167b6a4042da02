// One relayed WebSocket connection: the browser's side (server role) and an
// upstream connection of the proxy's own (client role), with one relay task
// per direction.
//
// Both handshakes are done outside the engine: the HTTP server has already
// answered the browser with 101, and the upstream handshake carries the
// browser's own key and headers. The engine is then brought into the open
// state by a handshake against RelaySocket, which keeps the engine's
// handshake bytes off the wire and answers them itself.
//
// Everything of one connection runs on one serialized executor (a strand, or a
// worker context run by one thread): the connection task, both relays and the
// senders of forwarded control frames. Each stream thus sees
// at most one read (its source relay) and one write of each kind (its
// destination relay, its control sender) at a time, all on one executor.
#include "codesys_visu_proxy/websocket_relay.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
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
constexpr std::size_t kMaxMessage = 64u << 20;
constexpr std::uint64_t kMaxFrame = 16u << 20;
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

class RelayErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "websocket_relay"; }
  std::string message(int) const override { return "WebSocket frame larger than the 16 MiB limit"; }
};

const RelayErrorCategory kRelayErrorCategory;
const error_code kFrameTooBig(1, kRelayErrorCategory);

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
      if (head_size_ < header_size()) continue;
      std::uint64_t length = head_[1] & 0x7f;
      std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
      if (extended > 0) {
        length = 0;
        for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | head_[2 + i];
      }
      if (length > kMaxFrame) return false;
      payload_left_ = length;
      head_size_ = 0;
    }
    return true;
  }

 private:
  std::size_t header_size() const {
    if (head_size_ < 2) return 2;
    std::size_t length = head_[1] & 0x7f;
    std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    std::size_t mask = (head_[1] & 0x80) ? 4 : 0;
    return 2 + extended + mask;
  }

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
            self.complete(kFrameTooBig, 0);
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
          if (!ec && !s.check(buffers, n)) ec = kFrameTooBig;
          self.complete(ec, ec == kFrameTooBig ? 0 : n);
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
  ws.read_message_max(kMaxMessage);
  ws.write_buffer_bytes(kWriteBuffer);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kCloseTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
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

// Control frames waiting to be sent on one stream, and whether a sender is
// at work on them.
struct ControlQueue {
  std::deque<std::pair<websocket::frame_type, websocket::ping_data>> frames;
  bool sending = false;
};

class Relay : public std::enable_shared_from_this<Relay> {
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

  // The upstream side, after its handshake. The browser's extension offer
  // went upstream with its other headers; what the upstream accepted of it
  // (permessage-deflate) is set up on this side, so its frames can be read.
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
  }

 private:
  using End = std::pair<Direction, std::optional<std::string>>;

  // Completion of one relay: the first to end is kept, with its error text.
  static auto on_end(std::shared_ptr<Relay> self, Direction direction) {
    return [self = std::move(self), direction](std::exception_ptr failure, error_code ec) {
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

 public:
  // Runs both relays until the first one ends, logs how it ended and
  // closes both connections.
  Task<void> run() {
    auto self = shared_from_this();
    WsStream& upstream = *upstream_;
    client_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      forward_control(*upstream_, to_upstream_, kind, payload);
    });
    upstream.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      forward_control(client_, to_client_, kind, payload);
    });

    auto executor = co_await asio::this_coro::executor;
    ended_.emplace(executor);
    // The relays and their completion handlers hold the connection, so the
    // relay that is still running when this task ends finds it intact.
    asio::co_spawn(executor, relay(self, client_, upstream), on_end(self, Direction::ClientToUpstream));
    asio::co_spawn(executor, relay(self, upstream, client_), on_end(self, Direction::UpstreamToClient));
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
    error_code ignored;
    client_.next_layer().next_layer().close(ignored);
    upstream.next_layer().next_layer().close(ignored);
  }

 private:
  // One direction: messages from `from` go to `to` as they came; a Close, or
  // the end of `from`, becomes a Close without code or reason on `to`.
  static Task<error_code> relay(std::shared_ptr<Relay> self, WsStream& from, WsStream& to) {
    beast::flat_buffer message;
    for (;;) {
      auto [ec, n] = co_await from.async_read(message, asio::as_tuple(asio::use_awaitable));
      if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::operation_aborted) {
        // A Close (the engine has answered it), the end of the source, or
        // the source closed by the other direction's closing handshake.
        if (self->stopping_ || !to.is_open()) co_return error_code{};
        auto [close_ec] = co_await to.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
        if (close_ec == asio::error::operation_aborted) co_return error_code{};
        co_return close_ec;
      }
      if (ec) co_return ec;
      to.text(from.got_text());
      auto [write_ec, written] = co_await to.async_write(message.data(), asio::as_tuple(asio::use_awaitable));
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
  static Task<void> send_control(std::shared_ptr<Relay> self, WsStream& to, ControlQueue& queue) {
    while (!queue.frames.empty() && !self->stopping_ && to.is_open()) {
      auto [kind, payload] = queue.frames.front();
      queue.frames.pop_front();
      auto [ec] = kind == websocket::frame_type::ping
                      ? co_await to.async_ping(payload, asio::as_tuple(asio::use_awaitable))
                      : co_await to.async_pong(payload, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    queue.frames.clear();
    queue.sending = false;
  }

  WsStream client_;
  std::optional<WsStream> upstream_;
  ControlQueue to_client_;
  ControlQueue to_upstream_;
  std::optional<End> first_end_;
  std::optional<Wakeup> ended_;
  bool stopping_ = false;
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
  tcp::socket socket = move_socket(handed.socket, handover->executor, ec);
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
  std::shared_ptr<Relay> relay;
  try {
    UpgradedConnection client = co_await take_handover(handover);
    relay = std::make_shared<Relay>(std::move(client.socket));
    co_await relay->open_client(std::move(client.buffered));
    UpstreamConnection connection = co_await connect_upstream(upstream);
    co_await relay->open_upstream(std::move(connection));
  } catch (const std::exception& e) {
    // Dropping `relay` closes the browser's connection without a Close.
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
