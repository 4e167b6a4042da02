#include "codesys_visu_proxy/reverse_proxy.hpp"

// GCC 12 pairs the coroutine frame's operator delete with the aligned
// allocation inside Asio's frame recycling and warns; the pair is Asio's own
// and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>

#include "codesys_visu_proxy/http1_parser.hpp"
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
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBodyChunk = 64 * 1024;
// The read buffer of an upstream connection between answers.
constexpr std::size_t kHeadBuffer = 2 * 1024;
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

UpstreamTarget UpstreamTarget::parse(std::string_view uri) {
  UpstreamTarget target;
  constexpr std::string_view kScheme = "http://";
  if (!uri.starts_with(kScheme)) return target;
  std::string_view authority = uri.substr(kScheme.size());
  if (authority.empty() || authority.find_first_of("/?#@ \t\r\n") != std::string_view::npos) return target;
  std::string_view host = authority;
  std::string_view host_text = authority;  // the host as written, brackets included
  std::string_view port;
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return target;
    host = authority.substr(1, close - 1);
    host_text = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return target;
      port = rest.substr(1);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      host_text = host;
      port = authority.substr(colon + 1);
      if (host.find(':') != std::string_view::npos) return target;  // an IPv6 literal needs brackets
    }
  }
  if (host.empty()) return target;
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return target;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return target;
    }
    target.port = static_cast<unsigned short>(value);
  }
  target.authority = std::string(authority);
  // The `host` value names the port only when it is not http's default.
  target.host_header = target.port == 80 ? std::string(host_text) : target.authority;
  target.host = std::string(host);
  target.valid = true;
  return target;
}

// ---------------------------------------------------------------------------
// Connection pool

namespace {
struct UpstreamConnection {
  // Beast reads as much as the buffer's free capacity allows (at least 512
  // bytes): room for a usual answer head and a small body read at once.
  // Bodies of declared length bypass it; a chunked body grows it to a
  // whole body piece, and it shrinks back when the connection goes idle.
  UpstreamConnection(tcp::socket s, tcp p) : socket(std::move(s)), protocol(p) { buffer.reserve(kHeadBuffer); }
  tcp::socket socket;
  // IPv4 or IPv6, kept for moving the socket to another context without
  // asking the kernel.
  tcp protocol;
  beast::flat_buffer buffer;
};

bool same_context(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

// The connection with its socket handed over to `ex`'s execution context, so
// that its completions run where the task using it runs; nullptr when the
// socket cannot be moved (it is closed then).
std::unique_ptr<UpstreamConnection> move_to(std::unique_ptr<UpstreamConnection> connection,
                                            const asio::any_io_executor& ex) {
  error_code ec;
  tcp::socket moved = move_socket(connection->socket, connection->protocol, ex, ec);
  if (ec) return nullptr;
  connection->socket = std::move(moved);
  return connection;
}

// Whether an idle connection can still carry a request: the upstream has
// neither closed it nor sent anything unasked.
bool still_usable(UpstreamConnection& connection) {
  if (connection.buffer.size() != 0) return false;
  char byte;
  ssize_t n = ::recv(connection.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}
}  // namespace

// Idle connections are kept per host in shards, one for each execution
// context (worker) that used them last, each shard with a lock of its own: a
// worker puts its connections back and takes them out again without meeting
// the other workers on one lock. Only a worker without an idle connection of
// its own looks into the other shards. The limit of idle connections holds
// for a host as a whole.
struct HttpClient::Pool : std::enable_shared_from_this<HttpClient::Pool> {
  static constexpr std::size_t kShards = 16;

  Pool(asio::any_io_executor ex, ClientSettings s)
      : settings(s), strand(asio::make_strand(ex)), reaper(strand) {}

  struct Idle {
    std::unique_ptr<UpstreamConnection> connection;
    Clock::time_point since;
  };

  // Each on cache lines of its own: workers lock and change their own shards
  // without pulling a neighbour's across cores.
  struct alignas(64) Shard {
    std::mutex mutex;
    std::deque<Idle> idle;  // the longest idle first
    std::atomic<std::size_t> size{0};  // idle.size(), to pass empty shards without locking
  };

  struct Host {
    // Never below the number of connections in the shards: it rises before
    // a connection goes in and falls after one came out.
    alignas(64) std::atomic<std::size_t> idle{0};
    std::array<Shard, kShards> shards;
  };

  // The shard of an execution context: the first free slot claims one for a
  // context not seen before. Slots are never given back, so a context seen
  // before is found ahead of any free slot. Past kShards contexts, they share.
  std::size_t shard_of(const asio::any_io_executor& ex) {
    const void* context = &asio::query(ex, asio::execution::context);
    for (std::size_t i = 0; i < kShards; ++i) {
      const void* owner = owners[i].load(std::memory_order_acquire);
      if (owner == nullptr && owners[i].compare_exchange_strong(owner, context, std::memory_order_acq_rel)) return i;
      if (owner == context) return i;
    }
    return std::hash<const void*>{}(context) % kShards;
  }

  // Hosts are never removed while the pool lives, so a thread remembers the
  // last host it found and finds it again without the map's lock, which every
  // worker would otherwise take twice per request.
  Host* find(const std::string& key) {
    struct LastFound {
      std::uint64_t pool = 0;
      std::string key;
      Host* host = nullptr;
    };
    thread_local LastFound last;
    if (last.pool == id && last.key == key) return last.host;
    Host* found = nullptr;
    {
      std::shared_lock lock(hosts_mutex);
      auto it = hosts.find(key);
      if (it != hosts.end()) found = it->second.get();
    }
    if (found) last = {id, key, found};
    return found;
  }

  Host& host(const std::string& key) {
    if (Host* found = find(key)) return *found;
    std::unique_lock lock(hosts_mutex);
    auto& slot = hosts[key];
    if (!slot) slot = std::make_unique<Host>();
    return *slot;
  }

  // The newest (or the longest) idle entry of `shard`, if it has one.
  static std::optional<Idle> take(Host& host, Shard& shard, bool newest) {
    if (shard.size.load(std::memory_order_relaxed) == 0) return std::nullopt;
    std::optional<Idle> entry;
    {
      std::lock_guard lock(shard.mutex);
      if (shard.idle.empty()) return std::nullopt;
      if (newest) {
        entry = std::move(shard.idle.back());
        shard.idle.pop_back();
      } else {
        entry = std::move(shard.idle.front());
        shard.idle.pop_front();
      }
      shard.size.store(shard.idle.size(), std::memory_order_relaxed);
    }
    host.idle.fetch_sub(1);
    return entry;
  }

  // The most recently idle connection to `key` that can still carry a
  // request, for a task on `ex`: one of ex's own shard first, otherwise one
  // moved over from another context. Whether a connection is still usable is
  // asked of the kernel outside any lock.
  std::unique_ptr<UpstreamConnection> checkout(const std::string& key, const asio::any_io_executor& ex) {
    Host* h = find(key);
    if (h == nullptr) return nullptr;
    const std::size_t home = shard_of(ex);
    for (std::size_t i = 0; i < kShards && h->idle.load() > 0;) {
      std::optional<Idle> entry = take(*h, h->shards[(home + i) % kShards], true);
      if (!entry) {
        ++i;
        continue;
      }
      if (Clock::now() - entry->since >= settings.idle_timeout || !still_usable(*entry->connection)) continue;
      if (same_context(entry->connection->socket.get_executor(), ex)) return std::move(entry->connection);
      if (auto moved = move_to(std::move(entry->connection), ex)) return moved;
    }
    return nullptr;
  }

  void checkin(const std::string& key, std::unique_ptr<UpstreamConnection> connection) {
    if (closed) return;
    if (connection->buffer.capacity() > kHeadBuffer) {
      connection->buffer = beast::flat_buffer();
      connection->buffer.reserve(kHeadBuffer);
    }
    Host& h = host(key);
    Shard& shard = h.shards[shard_of(connection->socket.get_executor())];
    const bool over_limit = h.idle.fetch_add(1) >= settings.max_idle_per_host;
    {
      std::lock_guard lock(shard.mutex);
      shard.idle.push_back({std::move(connection), Clock::now()});
      shard.size.store(shard.idle.size(), std::memory_order_relaxed);
    }
    if (over_limit) evict_one(h);
    // A close that came meanwhile may have emptied the shards before this
    // connection went in.
    if (closed) {
      drain(h);
      return;
    }
    // Looked at before it is set: every worker puts connections back, and the
    // flag is set once for many of them.
    if (!reaper_armed.load() && !reaper_armed.exchange(true)) {
      asio::co_spawn(strand, reap(shared_from_this()), asio::detached);
    }
  }

  // Closes the longest idle connection of the fullest shard.
  static void evict_one(Host& h) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      Shard* fullest = &h.shards[0];
      for (Shard& shard : h.shards) {
        if (shard.size.load(std::memory_order_relaxed) > fullest->size.load(std::memory_order_relaxed)) {
          fullest = &shard;
        }
      }
      if (take(h, *fullest, false)) return;
    }
  }

  // Closes every idle connection of `h`.
  static void drain(Host& h) {
    for (Shard& shard : h.shards) {
      while (take(h, shard, false)) {
      }
    }
  }

  // Closes the connections idle for the idle timeout or longer; returns when
  // the longest idle one left became idle.
  std::optional<Clock::time_point> expire() {
    std::optional<Clock::time_point> oldest;
    std::vector<Idle> expired;  // closed after the locks are given back
    {
      std::shared_lock lock(hosts_mutex);
      const Clock::time_point now = Clock::now();
      for (auto& [key, h] : hosts) {
        for (Shard& shard : h->shards) {
          if (shard.size.load(std::memory_order_relaxed) == 0) continue;
          std::size_t dropped = 0;
          {
            std::lock_guard shard_lock(shard.mutex);
            while (!shard.idle.empty() && now - shard.idle.front().since >= settings.idle_timeout) {
              expired.push_back(std::move(shard.idle.front()));
              shard.idle.pop_front();
              ++dropped;
            }
            shard.size.store(shard.idle.size(), std::memory_order_relaxed);
            if (!shard.idle.empty() && (!oldest || shard.idle.front().since < *oldest)) {
              oldest = shard.idle.front().since;
            }
          }
          h->idle.fetch_sub(dropped);
        }
      }
    }
    return oldest;
  }

  bool any_idle() {
    std::shared_lock lock(hosts_mutex);
    for (auto& [key, h] : hosts) {
      if (h->idle.load() > 0) return true;
    }
    return false;
  }

  // Closes connections idle for longer than the idle timeout, until none is
  // left idle.
  static Task<void> reap(std::shared_ptr<Pool> self) {
    for (;;) {
      std::optional<Clock::time_point> oldest = self->expire();
      if (!oldest || self->closed) {
        self->reaper_armed = false;
        // A connection put back meanwhile may have found the reaper still
        // armed: go on for it, unless another reaper has started since.
        if (self->closed || !self->any_idle() || self->reaper_armed.exchange(true)) co_return;
        continue;
      }
      self->reaper.expires_at(*oldest + self->settings.idle_timeout);
      error_code ec;
      co_await self->reaper.async_wait(redirect_error(use_awaitable, ec));
    }
  }

  void close() {
    closed = true;
    {
      std::shared_lock lock(hosts_mutex);
      for (auto& [key, h] : hosts) drain(*h);
    }
    asio::post(strand, [self = shared_from_this()] { self->reaper.cancel(); });
  }

  std::size_t idle_count(const std::string& key) {
    Host* h = find(key);
    return h == nullptr ? 0 : h->idle.load();
  }

  ClientSettings settings;
  // Tells pools apart in the threads' memory of the last host found.
  const std::uint64_t id = next_pool_id.fetch_add(1) + 1;
  static inline std::atomic<std::uint64_t> next_pool_id{0};
  std::array<std::atomic<const void*>, kShards> owners{};
  std::shared_mutex hosts_mutex;
  std::unordered_map<std::string, std::unique_ptr<Host>> hosts;
  std::atomic<bool> reaper_armed{false};
  std::atomic<bool> closed{false};
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer reaper;
};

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
  UpstreamBody(std::unique_ptr<UpstreamConnection> connection, std::unique_ptr<ResponseParser> parser,
               std::shared_ptr<HttpClient::Pool> pool, std::string key, bool reusable)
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
    if (connection_ && connection_->buffer.capacity() < kBodyChunk) connection_->buffer.reserve(kBodyChunk);
    for (;;) {
      if (!connection_ || parser_->is_done() || out.size() == 0) co_return 0;
      parser_->set_body_buffer(out.data(), out.size());
      error_code ec;
      co_await http::async_read_some(connection_->socket, connection_->buffer, *parser_,
                                     redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        connection_.reset();
        throw system_error(ec);
      }
      std::size_t n = out.size() - parser_->body_room();
      release_if_done();
      if (n > 0) co_return n;
    }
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

  std::unique_ptr<UpstreamConnection> connection_;
  std::unique_ptr<ResponseParser> parser_;
  std::uint64_t remaining_ = 0;
  bool keep_alive_ = false;
  std::shared_ptr<HttpClient::Pool> pool_;
  std::string key_;
};

void set_socket_options(tcp::socket& socket, std::chrono::seconds keepalive) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  int idle = static_cast<int>(keepalive.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);  // first probe
}

Task<std::unique_ptr<UpstreamConnection>> connect(asio::any_io_executor ex, const UpstreamTarget& target,
                                                   const ClientSettings& settings) {
  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto literal = asio::ip::make_address(target.host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, target.port);
  } else {
    tcp::resolver resolver(ex);
    std::string service = std::to_string(target.port);
    auto results = co_await resolver.async_resolve(target.host, service, redirect_error(use_awaitable, ec));
    if (ec) throw_client_error(ClientError::Kind::Connect, ec);
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  beast::tcp_stream stream(ex);
  stream.expires_after(settings.connect_timeout);
  ec = asio::error::host_not_found;
  tcp protocol = tcp::v4();
  for (const tcp::endpoint& endpoint : endpoints) {
    error_code ignored;
    stream.socket().close(ignored);
    protocol = endpoint.protocol();
    stream.socket().open(protocol, ec);
    if (ec) continue;
    stream.socket().set_option(asio::socket_base::reuse_address(true), ignored);
    co_await stream.async_connect(endpoint, redirect_error(use_awaitable, ec));
    if (!ec || ec == beast::error::timeout) break;
  }
  if (ec) throw_client_error(ClientError::Kind::Connect, ec);
  stream.expires_never();
  auto connection = std::make_unique<UpstreamConnection>(stream.release_socket(), protocol);
  set_socket_options(connection->socket, settings.tcp_keepalive);
  co_return connection;
}

}  // namespace

HttpClient::HttpClient(asio::any_io_executor ex, ClientSettings settings)
    : ex_(std::move(ex)), settings_(settings), pool_(std::make_shared<Pool>(ex_, settings)) {}

HttpClient::~HttpClient() { pool_->close(); }

std::size_t HttpClient::idle_connections(const std::string& authority) const { return pool_->idle_count(authority); }

Task<Response> HttpClient::send(const UpstreamTarget& target, Outgoing& request) {
  if (!target.valid) throw ClientError(ClientError::Kind::InvalidUri, "invalid upstream URI");
  // The framing is the client's own: a known length, or chunks.
  const bool chunked = request.has_body && !request.content_length;
  std::string length;
  if (request.content_length && (request.has_body || *request.content_length == 0)) {
    length = std::to_string(*request.content_length);
  }
  std::string head;
  head.reserve(request.method.size() + request.target.size() + target.host_header.size() + length.size() + 64 +
               header_block_size(request.headers));
  head += request.method;
  head += ' ';
  head += request.target;
  head += " HTTP/1.1\r\nhost: ";
  head += target.host_header;
  head += "\r\n";
  if (chunked) {
    head += "transfer-encoding: chunked\r\n";
  } else if (!length.empty()) {
    head += "content-length: ";
    head += length;
    head += "\r\n";
  }
  append_header_block(head, request.headers);

  // New connections are made on, and pooled ones moved to, the calling
  // task's executor: their completions then need no hand-over.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  std::unique_ptr<UpstreamConnection> connection;
  for (int attempt = 0;; ++attempt) {
    connection = pool_->checkout(target.authority, here);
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
    auto buffer = std::make_unique_for_overwrite<char[]>(kBodyChunk);
    char* chunk = buffer.get();
    // A body of known length is sent to exactly that length: reads ask for
    // no more than is left, and a body that ends early fails the request.
    std::optional<std::uint64_t> left = request.content_length;
    for (;;) {
      std::size_t room = left ? static_cast<std::size_t>(std::min<std::uint64_t>(kBodyChunk, *left)) : kBodyChunk;
      std::size_t n = room == 0 ? 0 : co_await request.body->read_some(asio::buffer(chunk, room));
      error_code ec;
      if (chunked) {
        std::string size = n == 0 ? std::string("0\r\n\r\n") : fmt::format("{:x}\r\n", n);
        std::array<asio::const_buffer, 3> parts{asio::buffer(size), asio::buffer(chunk, n),
                                                asio::buffer("\r\n", n == 0 ? 0 : 2)};
        ec = co_await write_all(connection->socket, parts);
      } else if (n > 0) {
        ec = co_await write_all(connection->socket, asio::buffer(chunk, n));
        *left -= n;
      } else if (*left > 0) {
        throw system_error(http::error::partial_message);  // the client's body ended before its length
      }
      if (ec) throw_client_error(ClientError::Kind::SendRequest, ec);
      if (n == 0) break;
    }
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
                                                              target.authority, request.method != "CONNECT"));
  co_return response;
}

// ---------------------------------------------------------------------------
// Reverse proxy

namespace {
void trace_record(std::string message, std::string_view field, std::string value) {
  karvel::log::Record(karvel::log::Level::Trace, kReverseProxyLogTarget)
      .message(std::move(message))
      .display(field, value)
      .emit();
}
}  // namespace

ReverseProxy::ReverseProxy(std::string proxy_target, std::shared_ptr<HttpClient> client,
                           std::shared_ptr<WebSocketUpgradeHandler> websocket)
    : proxy_target_(std::move(proxy_target)),
      upstream_(UpstreamTarget::parse(proxy_target_)),
      client_(std::move(client)),
      websocket_(std::move(websocket)) {}

Task<Response> ReverseProxy::operator()(Request& request) const {
  bool trace = karvel::log::enabled(karvel::log::Level::Trace);
  if (trace) {
    karvel::log::Record(karvel::log::Level::Trace, kReverseProxyLogTarget)
        .message("Proxying request")
        .display("method", request.method)
        .display("uri", request.target)
        .emit();
    trace_record("Original headers", "headers", dump_headers(request.headers));
  }
  if (websocket_ && websocket_->is_upgrade_request(request)) co_return co_await websocket_->handle(request);

  // The upstream target: the path and query exactly as received, "/" for a
  // request of "/" or one without path (authority form).
  std::string_view rest = target_path_and_query(request.target);
  std::string origin;
  if (rest.empty() || rest.starts_with('?')) {
    origin = "/" + std::string(rest);
  } else if (rest.starts_with('/')) {
    origin = std::string(rest);
  }

  HttpClient::Outgoing outgoing;
  outgoing.method = request.method;
  outgoing.target = origin;
  // The request's headers are not needed past this point: move them. Every
  // end-to-end field goes on; the client writes `host` and the body's
  // framing itself.
  outgoing.headers = std::move(request.headers);
  remove_hop_by_hop(outgoing.headers, {"host", "content-length"});
  outgoing.body = request.body;
  outgoing.has_body = request.has_body;
  outgoing.content_length = request.content_length;
  if (trace) trace_record("Forwarding headers", "forwarded_headers", dump_headers(outgoing.headers));

  std::string error_text;
  try {
    if (origin.empty()) throw ClientError(ClientError::Kind::InvalidUri, "invalid request target");
    Response response = co_await client_->send(upstream_, outgoing);
    if (trace) {
      karvel::log::Record(karvel::log::Level::Trace, kReverseProxyLogTarget)
          .message("Received response")
          .display("status", response.status)
          .display("headers", dump_headers(response.headers))
          .display("version", version_text(response.version))
          .emit();
    }
    // The answer's framing is the server's own to write for its client.
    remove_hop_by_hop(response.headers);
    co_return response;
  } catch (const ClientError& e) {
    error_text = e.what();
  }
  karvel::log::Record(karvel::log::Level::Error, kReverseProxyLogTarget)
      .message("Proxy error occurred")
      .display("err", error_text)
      .emit();
  Response failed;
  failed.status = 502;
  failed.body = Body::bytes("Failed to connect to upstream server: " + error_text);
  co_return failed;
}

}  // namespace karvel_bridge::codesys_visu_proxy
