#include "codesys_visu_proxy/http_server.hpp"

// GCC 12 pairs the coroutine frame's operator delete with the aligned
// allocation inside Asio's frame recycling and warns; the pair is Asio's own
// and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "codesys_visu_proxy/http1_parser.hpp"
#include "codesys_visu_proxy/http2_session.hpp"
#include "codesys_visu_proxy/io_util.hpp"
#include "log/log.hpp"

namespace karvel_bridge::codesys_visu_proxy {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using boost::system::system_error;
using asio::redirect_error;
using asio::use_awaitable;

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Size of one body piece moved from a handler's body to the client.
constexpr std::size_t kBodyChunk = 64 * 1024;
// A request body left unread by the handler is read and dropped up to this
// size to keep the connection; a longer rest closes it.
constexpr std::size_t kMaxDrain = 256 * 1024;

void trace(std::string message) {
  karvel::log::Record(karvel::log::Level::Trace, kServerLogTarget).message(std::move(message)).emit();
}

}  // namespace

class Connection;

struct HttpServer::State {
  State(tcp::acceptor a, Handler h, std::vector<asio::any_io_executor> executors, ServerSettings s)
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

  tcp::acceptor acceptor;
  Handler handler;
  std::vector<asio::any_io_executor> connection_executors;
  const ServerSettings settings;
  std::size_t next_executor = 0;
  // Owns the accept loop, the listener and the set of tracked connections.
  asio::strand<asio::any_io_executor> strand;
  std::set<std::shared_ptr<Connection>> connections;
  bool stopping = false;
  Wakeup all_closed;
  asio::steady_timer retry_timer;
};

// ---------------------------------------------------------------------------
// One accepted connection. Everything it does runs on its socket's executor:
// a strand of its own or a single-threaded context.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<HttpServer::State> server)
      : socket_(std::move(socket)), server_(std::move(server)) {}

  asio::any_io_executor executor() { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }
  const Handler& handler() const { return server_->handler; }
  bool shutdown_requested() const { return shutdown_requested_; }

  Task<void> run();
  // On the connection's strand: wind down after the answer in progress.
  void request_shutdown();
  // Stops tracking this connection (it was handed over to an upgrade).
  void untrack() {
    asio::post(server_->strand, [server = server_, self = shared_from_this()] {
      if (server->connections.erase(self) > 0 && server->connections.empty()) server->all_closed.notify();
    });
  }

 private:
  Task<void> serve_http1(beast::flat_buffer& buffer);
  Task<bool> write_http1_response(Response& response, const Request& request, bool keep_alive);

  tcp::socket socket_;
  std::shared_ptr<HttpServer::State> server_;
  bool shutdown_requested_ = false;
  // HTTP/1: waiting for the next request's head (or for the first bytes).
  bool idle_ = true;
  std::shared_ptr<Http2Session> http2_;
};


// ---------------------------------------------------------------------------
// HTTP/1

namespace {

using RequestParser = Http1Parser<true>;

// The body of an HTTP/1 request, read from the connection as the handler
// asks for it. Sends "100 Continue" before the first read when the client
// waits for it.
class Http1BodyReader final : public BodyReader {
 public:
  Http1BodyReader(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser, bool send_continue)
      : socket_(socket), buffer_(buffer), parser_(parser), send_continue_(send_continue) {}

  Task<std::size_t> read_some(asio::mutable_buffer out) override {
    if (parser_.is_done() || out.size() == 0) co_return 0;
    if (send_continue_) {
      send_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(socket_, asio::buffer(kContinue), use_awaitable);
    }
    if (!started_) {
      // Beast reads as much as the buffer's free capacity allows: room for a
      // whole piece keeps uploads from being read 512 bytes at a time.
      buffer_.reserve(kBodyChunk);
      started_ = true;
    }
    for (;;) {
      parser_.set_body_buffer(out.data(), out.size());
      error_code ec;
      co_await http::async_read_some(socket_, buffer_, parser_, redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) throw system_error(ec);
      std::size_t n = out.size() - parser_.body_room();
      if (n > 0 || parser_.is_done()) co_return n;
    }
  }

  // Whether the client still waits for "100 Continue" and so has sent no
  // body yet.
  bool continue_pending() const { return send_continue_; }

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool send_continue_;
  bool started_ = false;
};

std::string http1_head(unsigned version, unsigned status, std::string_view reason, const Headers& headers) {
  if (reason.empty()) reason = standard_reason(status);
  std::string head;
  head.reserve(32 + reason.size() + header_block_size(headers));
  head += version_text(version);
  head += ' ';
  head += std::to_string(status);
  head += ' ';
  head += reason;
  head += "\r\n";
  append_header_block(head, headers);
  return head;
}

// An answer for a request the server could not read, then the connection closes.
std::string_view http1_error_answer(const error_code& ec) {
  if (ec == http::error::header_limit) {
    return "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  }
  return "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
}

}  // namespace

Task<void> Connection::run() {
  beast::flat_buffer buffer;
  // Tell HTTP/2 with prior knowledge from HTTP/1 by the connection preface:
  // read until the bytes differ from it or all 24 of it have come.
  for (;;) {
    std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::size_t n = std::min(seen.size(), kHttp2Preface.size());
    if (seen.substr(0, n) != kHttp2Preface.substr(0, n)) break;
    if (n == kHttp2Preface.size()) {
      idle_ = false;
      http2_ = make_http2_session(socket_, server_->handler, server_->settings);
      co_await http2_->serve(buffer);
      co_return;
    }
    if (shutdown_requested_) co_return;
    error_code ec;
    std::size_t got = co_await socket_.async_read_some(buffer.prepare(4096), redirect_error(use_awaitable, ec));
    buffer.commit(got);
    if (ec) {
      if (buffer.size() == 0 && is_disconnect(ec)) co_return;
      throw system_error(ec);
    }
  }
  co_await serve_http1(buffer);
}

void Connection::request_shutdown() {
  trace("signal received in task, starting graceful shutdown");
  shutdown_requested_ = true;
  if (http2_) {
    http2_->shutdown();
  } else if (idle_) {
    error_code ignored;
    socket_.cancel(ignored);
  }
}

Task<void> Connection::serve_http1(beast::flat_buffer& buffer) {
  for (;;) {
    RequestParser parser;
    parser.header_limit(kMaxRequestHead);
    parser.body_limit(boost::none);
    idle_ = true;
    if (shutdown_requested_) co_return;
    error_code ec = co_await read_head(socket_, buffer, parser);
    idle_ = false;
    if (ec) {
      if (is_disconnect(ec) && (buffer.size() == 0 || shutdown_requested_)) co_return;
      if (ec.category() == make_error_code(http::error::bad_target).category() && ec != http::error::partial_message) {
        // A request that cannot be read: answer it, then close.
        error_code ignored;
        co_await asio::async_write(socket_, asio::buffer(http1_error_answer(ec)), redirect_error(use_awaitable, ignored));
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
      }
      throw system_error(ec);
    }

    Request request;
    request.method = std::move(parser.method);
    request.target = std::move(parser.target);
    request.version = parser.version == 10 ? 10 : 11;
    request.headers = std::move(parser.headers);
    if (auto length = parser.content_length()) request.content_length = *length;
    request.has_body = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
    bool client_keep_alive = parser.keep_alive();
    bool send_continue = request.version == 11 && request.has_body &&
                         iequals(find_header(request.headers, "expect").value_or(""), "100-continue");
    Http1BodyReader body(socket_, buffer, parser, send_continue);
    request.body = &body;

    Response response = co_await server_->handler(request);
    bool keep_alive = co_await write_http1_response(response, request, client_keep_alive);
    if (response.status == 101 && response.on_upgrade) {
      // The connection now belongs to the upgrade: hand over the socket with
      // whatever the client sent past the request's head.
      std::string rest(static_cast<const char*>(buffer.data().data()), buffer.size());
      untrack();
      response.on_upgrade(UpgradedConnection{std::move(socket_), std::move(rest)});
      co_return;
    }

    // Read and drop a short rest of the request body: the connection can then
    // serve the next request, and a close does not reset it under the answer
    // with unread bytes. A long rest, or one the client holds back for
    // "100 Continue", ends the connection.
    if (!parser.is_done()) {
      if (!body.continue_pending()) {
        auto scratch = std::make_unique_for_overwrite<char[]>(kBodyChunk);
        std::size_t drained = 0;
        while (!parser.is_done() && drained <= kMaxDrain) {
          drained += co_await body.read_some(asio::buffer(scratch.get(), kBodyChunk));
        }
      }
      keep_alive = keep_alive && parser.is_done();
    }
    if (!keep_alive || shutdown_requested_) {
      error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

Task<bool> Connection::write_http1_response(Response& response, const Request& request, bool keep_alive) {
  unsigned version = (request.version == 10 || response.version == 10) ? 10 : 11;
  Headers& headers = response.headers;
  // A success answer to CONNECT has no body; it would start a tunnel, which
  // this server does not carry, so the connection closes after it.
  bool connect_success = request.method == "CONNECT" && response.status >= 200 && response.status < 300;
  bool head_only = request.method == "HEAD" || status_has_no_body(response.status) || connect_success;
  if (connect_success) keep_alive = false;
  if (shutdown_requested_ || header_lists(headers, "connection", "close")) keep_alive = false;

  enum class Framing { None, Length, Chunked, UntilClose };
  Framing framing;
  if (head_only) {
    framing = Framing::None;
  } else if (!response.body.is_stream()) {
    framing = Framing::Length;
    if (!has_header(headers, "content-length")) {
      headers.push_back({"content-length", std::to_string(response.body.data().size())});
    }
  } else if (is_chunked(headers)) {
    if (version == 11) {
      framing = Framing::Chunked;
    } else {
      // An HTTP/1.0 client knows no chunks: send the body as it is and
      // end it by closing.
      remove_headers(headers, "transfer-encoding");
      framing = Framing::UntilClose;
    }
  } else if (has_header(headers, "content-length")) {
    framing = Framing::Length;
  } else {
    framing = Framing::UntilClose;
  }
  if (framing == Framing::UntilClose || response.status == 101) keep_alive = false;
  if (response.status == 101 && response.on_upgrade) keep_alive = true;  // not ours to close
  if (version == 10 && keep_alive && !header_lists(headers, "connection", "keep-alive")) {
    headers.push_back({"connection", "keep-alive"});
  } else if (version == 11 && !keep_alive && response.status != 101 && !header_lists(headers, "connection", "close")) {
    headers.push_back({"connection", "close"});
  }

  std::string head = http1_head(version, response.status, response.reason, headers);
  if (framing == Framing::None) {
    if (auto ec = co_await write_all(socket_, asio::buffer(head))) throw system_error(ec);
    co_return keep_alive;
  }
  if (!response.body.is_stream()) {
    auto data = response.body.data();
    std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(data.data(), data.size())};
    error_code ec;
    const std::size_t sent = send_some_now(socket_, parts, ec);
    if (!ec && sent < asio::buffer_size(parts)) ec = co_await write_rest(socket_, parts, sent);
    if (ec) throw system_error(ec);
    co_return keep_alive;
  }

  // A streamed body: each piece goes out as it comes, the head together
  // with the first one.
  BodyReader& reader = *response.body.reader();
  // Held only while the answer streams: room for a short body whole, for a
  // body piece otherwise.
  std::size_t room = kBodyChunk;
  if (framing == Framing::Length) {
    room = static_cast<std::size_t>(std::clamp<std::uint64_t>(declared_length(headers).value_or(kBodyChunk), 1,
                                                              kBodyChunk));
  }
  auto buffer = std::make_unique_for_overwrite<char[]>(room);
  char* chunk = buffer.get();
  bool head_sent = false;
  // A body of declared length ends with its last declared byte: no further
  // read is needed to learn that.
  std::optional<std::uint64_t> left;
  if (framing == Framing::Length) left = declared_length(headers);
  for (;;) {
    std::size_t n = 0;
    if (left != std::optional<std::uint64_t>(0)) {
      n = co_await reader.read_some(asio::buffer(chunk, next_read_size(room, left)));
      if (left) *left -= n;
    }
    std::string prefix = head_sent ? std::string() : std::move(head);
    head_sent = true;
    if (framing == Framing::Chunked) {
      if (n == 0) {
        prefix += "0\r\n\r\n";
        if (auto ec = co_await write_all(socket_, asio::buffer(prefix))) throw system_error(ec);
        co_return keep_alive;
      }
      prefix += fmt::format("{:x}\r\n", n);
      std::array<asio::const_buffer, 3> parts{asio::buffer(prefix), asio::buffer(chunk, n), asio::buffer("\r\n", 2)};
      if (auto ec = co_await write_all(socket_, parts)) throw system_error(ec);
    } else {
      if (n > 0 || !prefix.empty()) {
        std::array<asio::const_buffer, 2> parts{asio::buffer(prefix), asio::buffer(chunk, n)};
        error_code ec;
        const std::size_t sent = send_some_now(socket_, parts, ec);
        if (!ec && sent < asio::buffer_size(parts)) ec = co_await write_rest(socket_, parts, sent);
        if (ec) throw system_error(ec);
      }
      if (n == 0 || left == std::optional<std::uint64_t>(0)) co_return keep_alive;
    }
  }
}

// ---------------------------------------------------------------------------
// The server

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
    if (karvel::log::enabled(karvel::log::Level::Trace)) {
      auto peer = socket.remote_endpoint(ignored);
      trace(fmt::format("connection {}:{} accepted",
                        peer.address().is_v6() ? "[" + peer.address().to_string() + "]" : peer.address().to_string(),
                        peer.port()));
    }
    auto connection = std::make_shared<Connection>(std::move(socket), state);
    state->connections.insert(connection);
    asio::co_spawn(
        connection->executor(),
        [connection]() -> Task<void> {
          try {
            co_await connection->run();
          } catch (const system_error& e) {
            trace(fmt::format("failed to serve connection: {}", io_error_text(e.code())));
          } catch (const std::exception& e) {
            trace(fmt::format("failed to serve connection: {}", e.what()));
          }
          error_code ignored;
          connection->socket().close(ignored);
          connection->untrack();
        },
        asio::detached);
  }
}

Task<void> wind_down(std::shared_ptr<HttpServer::State> state) {
  trace("received graceful shutdown signal. Telling tasks to shutdown");
  trace("signal received, not accepting new connections");
  state->stopping = true;
  error_code ignored;
  state->acceptor.close(ignored);
  state->retry_timer.cancel();
  for (const auto& connection : state->connections) {
    asio::post(connection->executor(), [connection] { connection->request_shutdown(); });
  }
  trace(fmt::format("waiting for {} task(s) to finish", state->connections.size()));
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
