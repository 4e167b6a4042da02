// The engine is brought into the open state by a handshake against
// RelaySocket, which keeps the engine's handshake bytes off the wire and
// answers them itself.
#include "codesys_visu_proxy/websocket/engine_relay.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "codesys_visu_proxy/http/http1_parser.hpp"
#include "codesys_visu_proxy/http/http1_writer.hpp"
#include "codesys_visu_proxy/websocket/frames.hpp"
#include "codesys_visu_proxy/websocket/upgrade.hpp"
#include "codesys_visu_proxy/names.hpp"

namespace karvel_bridge::codesys_visu_proxy {

namespace websocket = beast::websocket;

namespace {

// The engine's write buffer.
constexpr std::size_t kWriteBuffer = 128u << 10;
// The most a relay takes from its source at once and hands on as one frame:
// the memory of a direction, whatever the size of its messages.
constexpr std::size_t kPiece = 64u << 10;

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
template <class CompletionHandler>
void async_teardown(beast::role_type role, RelaySocket& socket, CompletionHandler&& handler) {
  websocket::async_teardown(role, socket.next_layer(), std::forward<CompletionHandler>(handler));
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

// The upstream's side of the engine's own handshake: the 101 to the request
// the engine wrote, with the extensions the real upstream accepted.
std::string engine_handshake_answer(std::string_view written, const std::string& extensions) {
  Http1Parser<true> request;
  error_code ec;
  request.put(asio::buffer(written.data(), written.size()), ec);
  const std::string_view key = find_header(request.headers, "sec-websocket-key").value_or("");
  Http1Head answer = Http1Head::status(11, 101, "Switching Protocols", {});
  answer.field("Upgrade", "websocket").field("Connection", "Upgrade").field("Sec-WebSocket-Accept",
                                                                          websocket_accept_value(key));
  if (!extensions.empty()) answer.field("Sec-WebSocket-Extensions", extensions);
  return answer.finish();
}

// Counts a write under way for as long as it lasts.
class WriteScope {
 public:
  explicit WriteScope(int& count) : count_(count) { ++count_; }
  ~WriteScope() { --count_; }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

 private:
  int& count_;
};

// Control frames waiting to be sent on one stream, and whether a sender is
// at work on them.
struct ControlQueue {
  std::deque<std::pair<websocket::frame_type, websocket::ping_data>> frames;
  bool sending = false;
};

// A connection whose upstream compresses its messages (permessage-deflate,
// which the browser was not offered in the proxy's own answer): both sides go
// through the WebSocket engine, which inflates what the upstream sends; the
// relay hands messages on in pieces as they come.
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
      return engine_handshake_answer(written, extensions);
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

  // One direction: the messages of `from` go to `to` piece by piece as the
  // engine hands them over (inflated, where `from` compresses), each piece
  // as a frame of the same message on `to`, so no message is ever held
  // whole. A Close, or the end of `from`, becomes a Close without code or
  // reason on `to`.
  Task<error_code> pass(WsStream& from, WsStream& to) {
    const auto piece = std::make_unique_for_overwrite<unsigned char[]>(kPiece);
    bool in_message = false;  // what went to `to` last did not end its message
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(piece.get(), kPiece),
                                                   asio::as_tuple(asio::use_awaitable));
      if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::operation_aborted) {
        // A Close (the engine has answered it), the end of the source, or
        // the source closed by the other direction's closing handshake.
        if (stopping_ || !to.is_open()) co_return error_code{};
        const WriteScope scope(writing(to));
        auto [close_ec] = co_await to.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
        if (close_ec == asio::error::operation_aborted) co_return error_code{};
        co_return close_ec;
      }
      if (ec) {
        // The engine fails a connection that breaks the protocol itself,
        // with a Close. A frame over the relay's own size limit reaches it
        // as a failure of the socket, so that Close is the relay's to send.
        if (ec == websocket_frame_too_big() && writing(from) == 0) {
          send_failure_close(from.next_layer().next_layer(), close_code_for(ec), &from != &client_);
        }
        co_return ec;
      }
      const bool last = from.is_message_done();
      // A read that only met control frames, or compressed bytes that gave
      // nothing yet.
      if (n == 0 && !last) continue;
      if (!in_message) to.text(from.got_text());
      in_message = !last;
      const WriteScope scope(writing(to));
      auto [write_ec, written] =
          co_await to.async_write_some(last, asio::buffer(piece.get(), n), asio::as_tuple(asio::use_awaitable));
      // A destination that closed meanwhile (its peer's Close, answered by
      // the engine) ends this direction too.
      if (write_ec == asio::error::operation_aborted && !to.is_open()) co_return error_code{};
      if (write_ec) co_return write_ec;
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
      const WriteScope scope(writing(to));
      auto [ec] = kind == websocket::frame_type::ping
                      ? co_await to.async_ping(payload, asio::as_tuple(asio::use_awaitable))
                      : co_await to.async_pong(payload, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    queue.frames.clear();
    queue.sending = false;
  }

  // The writes of the relay's own to `stream` under way: a piece of a
  // message, a control frame or a Close, each of which may be on the wire in
  // part. The engine runs them one after the other, but more than one may be
  // waiting at a time.
  int& writing(WsStream& stream) { return &stream == &client_ ? writing_client_ : writing_upstream_; }

  WsStream client_;
  std::optional<WsStream> upstream_;
  ControlQueue to_client_;
  ControlQueue to_upstream_;
  int writing_client_ = 0;
  int writing_upstream_ = 0;
};

}  // namespace

Task<std::shared_ptr<RelayedConnection>> open_engine_relay(tcp::socket client, std::string client_read,
                                                           UpstreamConnection upstream) {
  auto engine = std::make_shared<Relay>(std::move(client));
  co_await engine->open_client(std::move(client_read));
  co_await engine->open_upstream(std::move(upstream));
  co_return engine;
}

}  // namespace karvel_bridge::codesys_visu_proxy
