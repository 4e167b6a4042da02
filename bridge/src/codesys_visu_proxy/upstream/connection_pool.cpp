#include "codesys_visu_proxy/upstream/connection_pool.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codesys_visu_proxy/http/socket_io.hpp"

namespace karvel_bridge::codesys_visu_proxy {

using tcp = asio::ip::tcp;
using boost::system::error_code;
using asio::redirect_error;
using asio::use_awaitable;

namespace {

bool same_context(const asio::any_io_executor& a, const asio::any_io_executor& b) {
  return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

// The connection with its socket handed over to `ex`'s execution context, so
// that its completions run where the task using it runs; nullptr when the
// socket cannot be moved (it is closed then).
std::unique_ptr<PooledConnection> move_to(std::unique_ptr<PooledConnection> connection,
                                          const asio::any_io_executor& ex) {
  error_code ec;
  tcp::socket moved = move_socket(connection->socket, connection->protocol, ex, ec);
  if (ec) return nullptr;
  connection->socket = std::move(moved);
  return connection;
}

// Whether an idle connection can still carry a request: the upstream has
// neither closed it nor sent anything unasked.
bool still_usable(PooledConnection& connection) {
  if (connection.buffer.size() != 0) return false;
  char byte;
  ssize_t n = ::recv(connection.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

ConnectionPool::ConnectionPool(asio::any_io_executor ex, Clock::duration idle_timeout, std::size_t max_idle_per_host)
    : idle_timeout_(idle_timeout),
      max_idle_per_host_(max_idle_per_host),
      strand_(asio::make_strand(ex)),
      reaper_(strand_) {}

// The shard of an execution context: the first free slot claims one for a
// context not seen before. Slots are never given back, so a context seen
// before is found ahead of any free slot. Past kShards contexts, they share.
std::size_t ConnectionPool::shard_of(const asio::any_io_executor& ex) {
  const void* context = &asio::query(ex, asio::execution::context);
  for (std::size_t i = 0; i < kShards; ++i) {
    const void* owner = owners_[i].load(std::memory_order_acquire);
    if (owner == nullptr && owners_[i].compare_exchange_strong(owner, context, std::memory_order_acq_rel)) return i;
    if (owner == context) return i;
  }
  return std::hash<const void*>{}(context) % kShards;
}

// Hosts are never removed while the pool lives, so a thread remembers the
// last host it found and finds it again without the map's lock, which every
// worker would otherwise take twice per request.
ConnectionPool::Host* ConnectionPool::find(const std::string& key) {
  struct LastFound {
    std::uint64_t pool = 0;
    std::string key;
    Host* host = nullptr;
  };
  thread_local LastFound last;
  if (last.pool == id_ && last.key == key) return last.host;
  Host* found = nullptr;
  {
    std::shared_lock lock(hosts_mutex_);
    auto it = hosts_.find(key);
    if (it != hosts_.end()) found = it->second.get();
  }
  if (found) last = {id_, key, found};
  return found;
}

ConnectionPool::Host& ConnectionPool::host(const std::string& key) {
  if (Host* found = find(key)) return *found;
  std::unique_lock lock(hosts_mutex_);
  auto& slot = hosts_[key];
  if (!slot) slot = std::make_unique<Host>();
  return *slot;
}

// The newest (or the longest) idle entry of `shard`, if it has one.
std::optional<ConnectionPool::Idle> ConnectionPool::take(Host& host, Shard& shard, bool newest) {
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
std::unique_ptr<PooledConnection> ConnectionPool::checkout(const std::string& key, const asio::any_io_executor& ex) {
  Host* h = find(key);
  if (h == nullptr) return nullptr;
  const std::size_t home = shard_of(ex);
  for (std::size_t i = 0; i < kShards && h->idle.load() > 0;) {
    std::optional<Idle> entry = take(*h, h->shards[(home + i) % kShards], true);
    if (!entry) {
      ++i;
      continue;
    }
    if (Clock::now() - entry->since >= idle_timeout_ || !still_usable(*entry->connection)) continue;
    if (same_context(entry->connection->socket.get_executor(), ex)) return std::move(entry->connection);
    if (auto moved = move_to(std::move(entry->connection), ex)) return moved;
  }
  return nullptr;
}

void ConnectionPool::checkin(const std::string& key, std::unique_ptr<PooledConnection> connection) {
  if (closed_) return;
  if (connection->buffer.capacity() > kPooledHeadBuffer) {
    connection->buffer = boost::beast::flat_buffer();
    connection->buffer.reserve(kPooledHeadBuffer);
  }
  Host& h = host(key);
  Shard& shard = h.shards[shard_of(connection->socket.get_executor())];
  const bool over_limit = h.idle.fetch_add(1) >= max_idle_per_host_;
  {
    std::lock_guard lock(shard.mutex);
    shard.idle.push_back({std::move(connection), Clock::now()});
    shard.size.store(shard.idle.size(), std::memory_order_relaxed);
  }
  if (over_limit) evict_one(h);
  // A close that came meanwhile may have emptied the shards before this
  // connection went in.
  if (closed_) {
    drain(h);
    return;
  }
  // Looked at before it is set: every worker puts connections back, and the
  // flag is set once for many of them.
  if (!reaper_armed_.load() && !reaper_armed_.exchange(true)) {
    asio::co_spawn(strand_, reap(shared_from_this()), asio::detached);
  }
}

// Closes the longest idle connection of the fullest shard.
void ConnectionPool::evict_one(Host& h) {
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
void ConnectionPool::drain(Host& h) {
  for (Shard& shard : h.shards) {
    while (take(h, shard, false)) {
    }
  }
}

// Closes the connections idle for the idle timeout or longer; returns when
// the longest idle one left became idle.
std::optional<ConnectionPool::Clock::time_point> ConnectionPool::expire() {
  std::optional<Clock::time_point> oldest;
  std::vector<Idle> expired;  // closed after the locks are given back
  {
    std::shared_lock lock(hosts_mutex_);
    const Clock::time_point now = Clock::now();
    for (auto& [key, h] : hosts_) {
      for (Shard& shard : h->shards) {
        if (shard.size.load(std::memory_order_relaxed) == 0) continue;
        std::size_t dropped = 0;
        {
          std::lock_guard shard_lock(shard.mutex);
          while (!shard.idle.empty() && now - shard.idle.front().since >= idle_timeout_) {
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

bool ConnectionPool::any_idle() {
  std::shared_lock lock(hosts_mutex_);
  for (auto& [key, h] : hosts_) {
    if (h->idle.load() > 0) return true;
  }
  return false;
}

// Closes connections idle for longer than the idle timeout, until none is
// left idle.
Task<void> ConnectionPool::reap(std::shared_ptr<ConnectionPool> self) {
  for (;;) {
    std::optional<Clock::time_point> oldest = self->expire();
    if (!oldest || self->closed_) {
      self->reaper_armed_ = false;
      // A connection put back meanwhile may have found the reaper still
      // armed: go on for it, unless another reaper has started since.
      if (self->closed_ || !self->any_idle() || self->reaper_armed_.exchange(true)) co_return;
      continue;
    }
    self->reaper_.expires_at(*oldest + self->idle_timeout_);
    error_code ec;
    co_await self->reaper_.async_wait(redirect_error(use_awaitable, ec));
  }
}

void ConnectionPool::close() {
  closed_ = true;
  {
    std::shared_lock lock(hosts_mutex_);
    for (auto& [key, h] : hosts_) drain(*h);
  }
  asio::post(strand_, [self = shared_from_this()] { self->reaper_.cancel(); });
}

std::size_t ConnectionPool::idle_count(const std::string& key) {
  Host* h = find(key);
  return h == nullptr ? 0 : h->idle.load();
}

}  // namespace karvel_bridge::codesys_visu_proxy
