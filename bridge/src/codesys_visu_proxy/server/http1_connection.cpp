#include "codesys_visu_proxy/server/http1_connection.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/async_result.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "codesys_visu_proxy/http/http1_framing.hpp"
#include "codesys_visu_proxy/http/http1_writer.hpp"
#include "log/log.hpp"
#include "codesys_visu_proxy/names.hpp"

namespace karvel_bridge::codesys_visu_proxy {

using boost::system::system_error;
using asio::redirect_error;
using asio::use_awaitable;

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Size of one body piece read from the client.
constexpr std::size_t kBodyChunk = 64 * 1024;
// A request body left unread by the handler is read and dropped up to this
// size to keep the connection; a longer rest closes it.
constexpr std::size_t kMaxDrain = 256 * 1024;

}  // namespace

ClientConnection::ClientConnection(tcp::socket socket, std::shared_ptr<HttpServer::State> server)
    : executor_(socket.get_executor()),
      socket_(std::move(socket)),
      server_(std::move(server)),
      deadline_(executor_,
                std::min(server_->settings.request_head_timeout, server_->settings.keep_alive_timeout),
                [this] { time_out(); }) {}

namespace {

// The body of an HTTP/1 request, read from the connection as the handler
// asks for it. Sends "100 Continue" before the first read when the client
// waits for it. Once the body is read to its end, the connection starts
// reading for the next request.
class Http1BodyReader final : public BodyReader {
 public:
  Http1BodyReader(ClientConnection& connection, beast::flat_buffer& buffer, RequestParser& parser, bool send_continue)
      : connection_(connection), buffer_(buffer), parser_(parser), send_continue_(send_continue) {}

  Task<std::size_t> read_some(asio::mutable_buffer out) override {
    if (parser_.is_done() || out.size() == 0) co_return 0;
    tcp::socket& socket = connection_.socket();
    if (send_continue_) {
      send_continue_ = false;
      if (error_code ec = co_await write_head_and_data(socket, kContinue)) throw system_error(ec);
    }
    if (!started_) {
      // Reads take as much as the buffer's free capacity allows: room for a
      // whole piece keeps uploads from being read 512 bytes at a time.
      buffer_.reserve(kBodyChunk);
      started_ = true;
    }
    const BodyRead read = co_await read_body_some(socket, buffer_, parser_, out);
    if (read.error) {
      failure_ = read.error;
      throw system_error(read.error);
    }
    if (parser_.is_done()) connection_.request_body_read();
    co_return read.size;
  }

  // Whether the client still waits for "100 Continue" and so has sent no
  // body yet.
  bool continue_pending() const { return send_continue_; }
  // Whether reading failed because the body broke the rules of its framing
  // (a malformed chunk, for example), rather than by the client going away.
  bool malformed() const {
    return failure_.category() == make_error_code(http::error::bad_chunk).category() &&
           failure_ != http::error::partial_message && failure_ != http::error::end_of_stream;
  }

 private:
  ClientConnection& connection_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool send_continue_;
  bool started_ = false;
  error_code failure_;
};

}  // namespace

Task<void> ClientConnection::run() {
  // A new connection has request_head_timeout for its first request's head
  // (or for the HTTP/2 preface).
  deadline_.start(settings().request_head_timeout);
  // Tell HTTP/2 with prior knowledge from HTTP/1 by the connection preface:
  // read until the bytes differ from it or all 24 of it have come.
  for (;;) {
    std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    std::size_t n = std::min(seen.size(), kHttp2Preface.size());
    if (seen.substr(0, n) != kHttp2Preface.substr(0, n)) break;
    if (n == kHttp2Preface.size()) {
      idle_ = false;
      deadline_.stop();
      // The session takes the socket: from here on the connection only
      // tracks it and passes the graceful stop on.
      http2_ = make_http2_session(std::move(socket_), server_->handler, server_->settings);
      co_await http2_->serve(buffer_);
      co_return;
    }
    if (shutdown_requested_) co_return;
    error_code ec;
    std::size_t got = co_await socket_.async_read_some(buffer_.prepare(4096), redirect_error(use_awaitable, ec));
    buffer_.commit(got);
    if (ec) {
      if (timed_out_) co_return;
      if (buffer_.size() == 0 && is_disconnect(ec)) co_return;
      throw system_error(ec);
    }
  }
  co_await serve_http1();
}

void ClientConnection::request_shutdown() {
  KLOG_TRACE(kServerLogTarget, "signal received in task, starting graceful shutdown");
  shutdown_requested_ = true;
  if (http2_) {
    http2_->shutdown();
  } else if (idle_) {
    error_code ignored;
    socket_.cancel(ignored);
  }
}

namespace {
// "30s", or "300ms" for a limit that is no whole number of seconds.
std::string limit_text(std::chrono::steady_clock::duration limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}
}  // namespace

// The time limit ran out: end the wait, which ends the connection.
void ClientConnection::time_out() {
  timed_out_ = true;
  if (waiting_ == Waiting::Idle) {
    KLOG_DEBUG(kServerLogTarget, "closing connection idle for {}", limit_text(settings().keep_alive_timeout));
  } else {
    KLOG_DEBUG(kServerLogTarget, "closing connection whose request head was not complete within {}",
               limit_text(settings().request_head_timeout));
  }
  error_code ignored;
  socket_.cancel(ignored);
}

void ClientConnection::log_abandoned() {
  KLOG_DEBUG(kServerLogTarget, "client went away while its request was served; request abandoned");
}

void ClientConnection::start_next_read() {
  next_read_pending_ = true;
  const std::size_t size = beast::read_size(buffer_, 65536);
  socket_.async_read_some(buffer_.prepare(size), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->next_read_done(ec, n);
  });
}

void ClientConnection::next_read_done(const error_code& ec, std::size_t n) {
  next_read_pending_ = false;
  buffer_.commit(n);
  next_read_error_ = ec;
  if (next_read_waiter_) {
    auto waiter = std::move(*next_read_waiter_);
    next_read_waiter_.reset();
    std::move(waiter)();
    return;
  }
  // The client closed or reset the connection while its request is served:
  // nobody waits for the answer any more. The request is abandoned, and
  // with it its upstream connection.
  if (ec && ec != asio::error::operation_aborted && serving_ && !client_gone_) {
    client_gone_ = true;
    abandon_.emit(asio::cancellation_type::terminal);
  }
}

Task<void> ClientConnection::wait_next_read() {
  if (!next_read_pending_) co_return;
  // Built outside the co_await: GCC 12 may destroy temporaries of a
  // co_await expression twice.
  auto done = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) { next_read_waiter_.emplace(std::move(handler)); }, use_awaitable);
  co_await std::move(done);
}

// Reads the next request's head. Between two requests, a connection may wait
// keep_alive_timeout for the next one's first bytes; a head must then be
// complete within request_head_timeout (for the first request, counted from
// the accept).
Task<error_code> ClientConnection::read_request_head(RequestParser& parser, bool first) {
  if (buffer_.size() == 0) {
    waiting_ = Waiting::Idle;
    deadline_.start(settings().keep_alive_timeout);
    if (!next_read_pending_) start_next_read();
    co_await wait_next_read();
    if (next_read_error_) {
      co_return next_read_error_ == asio::error::eof && buffer_.size() == 0 ? error_code(http::error::end_of_stream)
                                                                             : next_read_error_;
    }
  }
  if (!first) {
    waiting_ = Waiting::Head;
    deadline_.start(settings().request_head_timeout);
  }
  error_code ec = co_await read_head(socket_, buffer_, parser);
  co_return ec;
}

// Answers a request that is refused and closes the connection.
Task<void> ClientConnection::refuse(std::string_view answer) {
  co_await write_head_and_data(socket_, answer);
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

Task<void> ClientConnection::serve_http1() {
  for (bool first = true;; first = false) {
    RequestParser parser;
    parser.header_limit(kMaxRequestHead);
    parser.body_limit(boost::none);
    idle_ = true;
    if (shutdown_requested_) co_return;
    error_code ec = co_await read_request_head(parser, first);
    idle_ = false;
    deadline_.stop();
    if (timed_out_) co_return;  // even when the head came in the same moment
    if (ec) {
      if (is_disconnect(ec) && (buffer_.size() == 0 || shutdown_requested_)) co_return;
      if (ec.category() == make_error_code(http::error::bad_target).category() && ec != http::error::partial_message) {
        // A request that cannot be read: answer it, then close.
        co_await refuse(http1_error_answer(ec));
      }
      throw system_error(ec);
    }
    if (std::string_view answer = refusal(parser); !answer.empty()) {
      KLOG_TRACE(kServerLogTarget, "refusing request: {}", answer.substr(0, answer.find('\r')));
      co_await refuse(answer);
      co_return;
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
    Http1BodyReader body(*this, buffer_, parser, send_continue);
    request.body = &body;
    // A request without body is read whole already.
    if (parser.is_done()) request_body_read();

    // While the request is served, a client that leaves abandons it: the
    // terminal cancellation stops the handler, and the answer, where they
    // wait, and ends the connection.
    serving_ = true;
    Response response;
    bool malformed_body = false;
    try {
      response = co_await server_->handler(request);
    } catch (const std::exception&) {
      serving_ = false;
      if (client_gone_) {
        log_abandoned();
        co_return;
      }
      if (!body.malformed()) throw;
      malformed_body = true;
    }
    if (malformed_body) {
      // The body broke its framing after the request had gone on; the
      // handler's upstream connection went with the failure. The client is
      // told, as its answer has not begun.
      KLOG_TRACE(kServerLogTarget, "refusing request: malformed body");
      co_await refuse(kBadRequest);
      co_return;
    }
    Http1Answer answer = frame_answer(response, request, client_keep_alive && !shutdown_requested_);
    try {
      auto writing = write_message(socket_, answer.head, answer.framing, response.body, kBodyChunk);
      if (error_code ec = co_await std::move(writing)) throw system_error(ec);
    } catch (const std::exception&) {
      serving_ = false;
      if (client_gone_) {
        log_abandoned();
        co_return;
      }
      throw;
    }
    bool keep_alive = answer.keep_alive;
    serving_ = false;
    if (response.status == 101 && response.on_upgrade) {
      // The connection now belongs to the upgrade: hand over the socket with
      // whatever the client sent past the request's head.
      if (next_read_pending_) {
        error_code ignored;
        socket_.cancel(ignored);
        co_await wait_next_read();
      }
      std::string rest(static_cast<const char*>(buffer_.data().data()), buffer_.size());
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

}  // namespace karvel_bridge::codesys_visu_proxy
