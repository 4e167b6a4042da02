#include "codesys_visu_proxy/upstream/http_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "codesys_visu_proxy/http/dial.hpp"
#include "codesys_visu_proxy/http/http1_framing.hpp"
#include "codesys_visu_proxy/http/http1_parser.hpp"
#include "codesys_visu_proxy/http/http1_writer.hpp"
#include "codesys_visu_proxy/http/socket_io.hpp"
#include "codesys_visu_proxy/upstream/connection_pool.hpp"
#include "log/log.hpp"
#include "codesys_visu_proxy/names.hpp"

namespace karvel_bridge::codesys_visu_proxy {

using boost::system::system_error;
using asio::redirect_error;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBodyChunk = 64 * 1024;
// Largest answer head accepted from the upstream.
constexpr std::uint32_t kMaxResponseHead = 1024 * 1024;
// Interim answers (1xx) skipped for one request; one more is a failure.
constexpr int kMaxInterimAnswers = 16;

std::string_view kind_name(ClientError::Kind kind) {
  switch (kind) {
    case ClientError::Kind::Connect: return "Connect";
    case ClientError::Kind::SendRequest: return "SendRequest";
    case ClientError::Kind::InvalidUri: return "InvalidUri";
  }
  return "Unknown";
}

using ResponseParser = Http1Parser<false>;

}  // namespace

namespace {
// The error for a failed upstream operation. An operation aborted because
// the request's own task is being stopped (its client went away) is not an
// upstream failure and stays what it is.
[[noreturn]] void throw_client_error(ClientError::Kind kind, const error_code& ec) {
  if (ec == asio::error::operation_aborted) throw system_error(ec);
  throw ClientError(kind, io_error_text(ec));
}
}  // namespace

ClientError::ClientError(Kind kind, std::string cause)
    : std::runtime_error(fmt::format("client error ({})", kind_name(kind))), kind_(kind), cause_(std::move(cause)) {}

// ---------------------------------------------------------------------------
// Client

namespace {

// The body of an upstream answer, read from its connection as the
// downstream side asks for it. A body of declared length is read straight
// into the caller's buffer; a chunked body, or one that ends with the
// connection, goes through the parser. A connection read to the end of a
// keep-alive answer goes back to the pool.
class UpstreamBody final : public BodyReader {
 public:
  // `reusable`: the request allows the connection to carry another one (a
  // CONNECT does not: a success answer would turn it into a tunnel).
  UpstreamBody(std::unique_ptr<PooledConnection> connection, std::unique_ptr<ResponseParser> parser,
               std::shared_ptr<ConnectionPool> pool, std::string key, bool reusable)
      : connection_(std::move(connection)), pool_(std::move(pool)), key_(std::move(key)) {
    keep_alive_ = reusable && parser->keep_alive();
    if (parser->is_done()) {
      remaining_ = 0;
    } else if (!parser->chunked() && parser->content_length()) {
      remaining_ = *parser->content_length();
    } else {
      parser_ = std::move(parser);  // the parser finds where the body ends
    }
    release_if_done();
  }

  Task<std::size_t> read_some(asio::mutable_buffer out) override {
    if (parser_) {
      auto n = co_await read_parsed(out);
      co_return n;
    }
    if (!connection_ || remaining_ == 0 || out.size() == 0) co_return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
    std::size_t n;
    beast::flat_buffer& buffered = connection_->buffer;
    if (buffered.size() > 0) {
      n = asio::buffer_copy(asio::buffer(out.data(), want), buffered.data());
      buffered.consume(n);
    } else {
      error_code ec;
      n = co_await connection_->socket.async_read_some(asio::buffer(out.data(), want),
                                                       redirect_error(use_awaitable, ec));
      if (ec) {
        connection_.reset();
        throw system_error(ec == asio::error::eof ? error_code(http::error::partial_message) : ec);
      }
    }
    remaining_ -= n;
    release_if_done();
    co_return n;
  }

 private:
  Task<std::size_t> read_parsed(asio::mutable_buffer out) {
    if (!connection_) co_return 0;
    if (connection_->buffer.capacity() < kBodyChunk) connection_->buffer.reserve(kBodyChunk);
    const BodyRead read = co_await read_body_some(connection_->socket, connection_->buffer, *parser_, out);
    if (read.error) {
      connection_.reset();
      throw system_error(read.error);
    }
    release_if_done();
    co_return read.size;
  }

  bool done() const { return parser_ ? parser_->is_done() : remaining_ == 0; }

  // An answer read to its end leaves the connection to the pool, unless
  // either side ends it or the upstream sent more than the answer.
  void release_if_done() {
    if (connection_ && done()) {
      if (keep_alive_ && connection_->buffer.size() == 0) pool_->checkin(key_, std::move(connection_));
      connection_.reset();
    }
  }

  std::unique_ptr<PooledConnection> connection_;
  std::unique_ptr<ResponseParser> parser_;
  std::uint64_t remaining_ = 0;
  bool keep_alive_ = false;
  std::shared_ptr<ConnectionPool> pool_;
  std::string key_;
};

void set_socket_options(tcp::socket& socket, std::chrono::seconds keepalive) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int idle = static_cast<int>(keepalive.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);  // first probe
}

Task<std::unique_ptr<PooledConnection>> connect(asio::any_io_executor ex, const UpstreamTarget& target,
                                                const ClientSettings& settings) {
  Dial dial(ex, settings.connect_timeout);
  error_code ec = co_await dial.connect(target.host, target.port);
  dial.finish();
  if (dial.timed_out()) throw ClientError(ClientError::Kind::Connect, "connect timed out");
  if (ec) throw_client_error(ClientError::Kind::Connect, ec);
  auto connection = std::make_unique<PooledConnection>(std::move(dial.socket), dial.protocol);
  set_socket_options(connection->socket, settings.tcp_keepalive);
  co_return connection;
}

}  // namespace

HttpClient::HttpClient(asio::any_io_executor ex, ClientSettings settings)
    : ex_(std::move(ex)), settings_(settings), pool_(std::make_shared<ConnectionPool>(ex_, settings.idle_timeout, settings.max_idle_per_host)) {}

HttpClient::~HttpClient() { pool_->close(); }

std::size_t HttpClient::idle_connections(const std::string& host) const { return pool_->idle_count(host); }

Task<Response> HttpClient::send(const UpstreamTarget& target, Outgoing& request) {
  // The framing is the client's own, from what was read of the request.
  const Http1Framing framing = request_framing(request.has_body, request.content_length);
  const std::string head = Http1Head::request(request.method, request.target, request.headers,
                                              target.host_header.size() + 48)
                               .field("host", target.host_header)
                               .framing_field(framing)
                               .fields(request.headers)
                               .finish();

  // New connections are made on, and pooled ones moved to, the calling
  // task's executor: their completions then need no hand-over.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  std::unique_ptr<PooledConnection> connection;
  for (int attempt = 0;; ++attempt) {
    connection = pool_->checkout(target.host_header, here);
    bool reused = connection != nullptr;
    if (!connection) {
      // Built outside the co_await: GCC 12 may destroy temporaries of a
      // co_await expression twice.
      auto connecting = connect(here, target, settings_);
      connection = co_await std::move(connecting);
    }
    error_code ec;
    const std::size_t sent = send_some_now(connection->socket, asio::buffer(head), ec);
    if (!ec && sent < head.size()) ec = co_await write_rest(connection->socket, asio::buffer(head), sent);
    if (!ec) break;
    // A pooled connection that the upstream closed meanwhile: the request
    // was not sent, so it goes out once more on a fresh connection.
    if (reused && attempt == 0) continue;
    throw_client_error(ClientError::Kind::SendRequest, ec);
  }

  if (request.has_body) {
    // A body of known length is sent to exactly that length; one that ends
    // before it fails the request.
    auto writing = write_body(connection->socket, {}, *request.body, framing, kBodyChunk);
    if (error_code ec = co_await std::move(writing)) throw_client_error(ClientError::Kind::SendRequest, ec);
  }

  auto parser = std::make_unique<ResponseParser>();
  for (int interim = 0;; ++interim) {
    parser->header_limit(kMaxResponseHead);
    parser->body_limit(boost::none);
    if (request.method == "HEAD") parser->skip(true);
    error_code ec = co_await read_head(connection->socket, connection->buffer, *parser);
    if (ec) throw_client_error(ClientError::Kind::SendRequest, ec);
    unsigned status = parser->status;
    // Nothing here asks for an upgrade: a 101 leaves a connection that no
    // longer speaks HTTP, and it is dropped with the request.
    if (status == 101) throw ClientError(ClientError::Kind::SendRequest, "upstream switched protocols unasked");
    // Interim answers (100 Continue and the like) are not passed on.
    if (status >= 100 && status < 200) {
      if (interim == kMaxInterimAnswers) {
        throw ClientError(ClientError::Kind::SendRequest, "too many interim answers from upstream");
      }
      parser = std::make_unique<ResponseParser>();
      continue;
    }
    break;
  }

  Response response;
  response.status = parser->status;
  response.version = parser->version == 10 ? 10 : 11;
  response.reason = std::move(parser->reason);
  response.headers = std::move(parser->headers);
  response.body = Body::stream(std::make_unique<UpstreamBody>(std::move(connection), std::move(parser), pool_,
                                                              target.host_header, request.method != "CONNECT"));
  co_return response;
}

}  // namespace karvel_bridge::codesys_visu_proxy
