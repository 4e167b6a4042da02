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
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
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
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "codesys_visu_proxy/deadline.hpp"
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
  Connection(tcp::socket socket, std::shared_ptr<HttpServer::State> server);

  asio::any_io_executor executor() { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }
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
    error_code ignored;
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
  Task<error_code> read_request_head(Http1Parser<true>& parser, bool first);
  Task<bool> write_http1_response(Response& response, const Request& request, bool keep_alive);
  Task<void> refuse(std::string_view answer);
  void start_next_read();
  void next_read_done(const error_code& ec, std::size_t n);
  Task<void> wait_next_read();
  void time_out();
  void log_abandoned();

  tcp::socket socket_;
  std::shared_ptr<HttpServer::State> server_;
  // What was read from the client and not yet parsed. A member: a read
  // under way fills it while the connection's task does other work.
  beast::flat_buffer buffer_;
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
  error_code next_read_error_;
  std::optional<asio::any_completion_handler<void()>> next_read_waiter_;
  std::shared_ptr<Http2Session> http2_;
};

Connection::Connection(tcp::socket socket, std::shared_ptr<HttpServer::State> server)
    : socket_(std::move(socket)),
      server_(std::move(server)),
      deadline_(socket_.get_executor(),
                std::min(server_->settings.request_head_timeout, server_->settings.keep_alive_timeout),
                [this] { time_out(); }) {}

// ---------------------------------------------------------------------------
// HTTP/1

namespace {

using RequestParser = Http1Parser<true>;

// The body of an HTTP/1 request, read from the connection as the handler
// asks for it. Sends "100 Continue" before the first read when the client
// waits for it. Once the body is read to its end, the connection starts
// reading for the next request.
class Http1BodyReader final : public BodyReader {
 public:
  Http1BodyReader(Connection& connection, beast::flat_buffer& buffer, RequestParser& parser, bool send_continue)
      : connection_(connection), buffer_(buffer), parser_(parser), send_continue_(send_continue) {}

  Task<std::size_t> read_some(asio::mutable_buffer out) override {
    if (parser_.is_done() || out.size() == 0) co_return 0;
    tcp::socket& socket = connection_.socket();
    if (send_continue_) {
      send_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(kContinue), use_awaitable);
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
      co_await http::async_read_some(socket, buffer_, parser_, redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        failure_ = ec;
        throw system_error(ec);
      }
      std::size_t n = out.size() - parser_.body_room();
      if (parser_.is_done()) connection_.request_body_read();
      if (n > 0 || parser_.is_done()) co_return n;
    }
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
  Connection& connection_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool send_continue_;
  bool started_ = false;
  error_code failure_;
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

constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// An answer for a request the server could not read, then the connection closes.
std::string_view http1_error_answer(const error_code& ec) {
  if (ec == http::error::header_limit) {
    return "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  }
  return kBadRequest;
}

// The answer that refuses a request whose head was read, before anything
// is done with it; empty when the request can be served. A request must
// carry exactly one `host` (HTTP/1.0: at most one). A body is framed by
// content-length or by a transfer coding that ends in one `chunked`, never
// by both; a coding other than chunked is not implemented, and an HTTP/1.0
// request cannot be framed by one. Anything else would leave the body's end
// to whoever reads the fields next, and so open the way for a request
// hidden in a body.
std::string_view refusal(const RequestParser& parser) {
  if (parser.host_fields > 1 || (parser.version == 11 && parser.host_fields == 0)) return kBadRequest;
  if (parser.transfer_encoding_fields == 0) return {};
  if (parser.version < 11 || parser.content_length_fields > 0) return kBadRequest;
  std::size_t codings = 0;
  std::size_t chunked = 0;
  bool last_chunked = false;
  for (const Header& h : parser.headers) {
    if (!iequals(h.name, "transfer-encoding")) continue;
    std::string_view value = h.value;
    for (;;) {
      const std::size_t comma = value.find(',');
      std::string_view coding = value.substr(0, comma);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) {
        ++codings;
        last_chunked = iequals(coding, "chunked");
        chunked += last_chunked;
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (!last_chunked || chunked != 1) return kBadRequest;
  if (codings != 1) return kNotImplemented;
  return {};
}

}  // namespace

Task<void> Connection::run() {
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
      http2_ = make_http2_session(socket_, server_->handler, server_->settings);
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

namespace {
// "30s", or "300ms" for a limit that is no whole number of seconds.
std::string limit_text(std::chrono::steady_clock::duration limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}
}  // namespace

// The time limit ran out: end the wait, which ends the connection.
void Connection::time_out() {
  timed_out_ = true;
  if (karvel::log::enabled(karvel::log::Level::Debug)) {
    std::string message =
        waiting_ == Waiting::Idle
            ? fmt::format("closing connection idle for {}", limit_text(settings().keep_alive_timeout))
            : fmt::format("closing connection whose request head was not complete within {}",
                          limit_text(settings().request_head_timeout));
    karvel::log::Record(karvel::log::Level::Debug, kServerLogTarget).message(std::move(message)).emit();
  }
  error_code ignored;
  socket_.cancel(ignored);
}

void Connection::log_abandoned() {
  karvel::log::Record(karvel::log::Level::Debug, kServerLogTarget)
      .message("client went away while its request was served; request abandoned")
      .emit();
}

void Connection::start_next_read() {
  next_read_pending_ = true;
  const std::size_t size = beast::read_size(buffer_, 65536);
  socket_.async_read_some(buffer_.prepare(size), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->next_read_done(ec, n);
  });
}

void Connection::next_read_done(const error_code& ec, std::size_t n) {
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

Task<void> Connection::wait_next_read() {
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
Task<error_code> Connection::read_request_head(RequestParser& parser, bool first) {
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
Task<void> Connection::refuse(std::string_view answer) {
  error_code ignored;
  co_await asio::async_write(socket_, asio::buffer(answer), redirect_error(use_awaitable, ignored));
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

Task<void> Connection::serve_http1() {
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
      trace(fmt::format("refusing request: {}", answer.substr(0, answer.find('\r'))));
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
      trace("refusing request: malformed body");
      co_await refuse(kBadRequest);
      co_return;
    }
    bool keep_alive = false;
    try {
      keep_alive = co_await write_http1_response(response, request, client_keep_alive);
    } catch (const std::exception&) {
      serving_ = false;
      if (client_gone_) {
        log_abandoned();
        co_return;
      }
      throw;
    }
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
  } else if (has_header(headers, "content-length")) {
    framing = Framing::Length;
  } else if (version == 11) {
    // A stream of unknown length goes in chunks, whatever framing it came
    // with from its source.
    framing = Framing::Chunked;
    if (!is_chunked(headers)) headers.push_back({"transfer-encoding", "chunked"});
  } else {
    // An HTTP/1.0 client knows no chunks: send the body as it is and end it
    // by closing.
    remove_headers(headers, "transfer-encoding");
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
    // The completion handler holds the connection, and so the signal behind
    // the slot, until Asio has let go of the slot.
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
          connection->close();
          connection->untrack();
        },
        asio::bind_cancellation_slot(connection->abandon_slot(), [connection](const std::exception_ptr&) {}));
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
