#include "codesys_visu_proxy/upstream/connection_pool.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codesys_visu_proxy/http/socket_io.hpp"
#include "codesys_visu_proxy/names.hpp"

namespace karvel_bridge::codesys_visu_proxy {

namespace {

const void* context_of(const asio::any_io_executor& ex) { return &asio::query(ex, asio::execution::context); }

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

ConnectionPool::ConnectionPool(asio::any_io_executor ex, Clock::duration idle_timeout, std::size_t max_idle_per_host,
                               Now now)
    : idle_timeout_(idle_timeout),
      max_idle_per_host_(max_idle_per_host),
      now_(std::move(now)),
      strand_(asio::make_strand(ex)),
      reaper_(strand_) {}

void ConnectionPool::expire(IdleList& list, Clock::time_point now, std::vector<Idle>& expired) const {
  auto end = std::find_if(list.begin(), list.end(), [&](const Idle& idle) { return now - idle.since < idle_timeout_; });
  std::move(list.begin(), end, std::back_inserter(expired));
  list.erase(list.begin(), end);
}

std::unique_ptr<PooledConnection> ConnectionPool::checkout(const std::string& key, const asio::any_io_executor& ex) {
  const void* here = context_of(ex);
  for (;;) {
    std::vector<Idle> expired;  // closed after the lock is given back
    std::optional<Idle> taken;
    {
      Locked state(*this);
      auto host = state->hosts.find(key);
      if (host == state->hosts.end()) return nullptr;
      IdleList& list = host->second;
      expire(list, now_(), expired);
      if (list.empty()) return nullptr;
      // The newest of this context, otherwise the newest of all.
      auto it = std::find_if(list.rbegin(), list.rend(), [here](const Idle& idle) { return idle.context == here; });
      auto at = it != list.rend() ? std::prev(it.base()) : std::prev(list.end());
      taken = std::move(*at);
      list.erase(at);
    }
    if (!still_usable(*taken->connection)) continue;
    if (taken->context == here) return std::move(taken->connection);
    if (auto moved = move_to(std::move(taken->connection), ex)) return moved;
  }
}

void ConnectionPool::checkin(const std::string& key, std::unique_ptr<PooledConnection> connection) {
  if (connection->buffer.capacity() > kPooledHeadBuffer) {
    connection->buffer = boost::beast::flat_buffer();
    connection->buffer.reserve(kPooledHeadBuffer);
  }
  const void* context = context_of(connection->socket.get_executor());
  std::optional<Idle> evicted;  // closed after the lock is given back
  bool spawn_reaper = false;
  {
    Locked state(*this);
    if (state->closed) return;
    IdleList& list = state->hosts[key];
    if (list.size() >= max_idle_per_host_) {
      evicted = std::move(list.front());
      list.erase(list.begin());
    }
    list.push_back({std::move(connection), context, now_()});
    spawn_reaper = !std::exchange(state->reaping, true);
  }
  if (spawn_reaper) asio::co_spawn(strand_, reap(shared_from_this()), asio::detached);
}

// Closes connections idle for the idle timeout, until none is left idle;
// wakes when the longest idle one left reaches it.
Task<void> ConnectionPool::reap(std::shared_ptr<ConnectionPool> self) {
  for (;;) {
    std::vector<Idle> expired;
    std::optional<Clock::time_point> oldest;
    Clock::time_point now;
    {
      Locked state(*self);
      if (state->closed) co_return;
      now = self->now_();
      for (auto& [key, list] : state->hosts) {
        self->expire(list, now, expired);
        if (!list.empty() && (!oldest || list.front().since < *oldest)) oldest = list.front().since;
      }
      // A connection put back later spawns the next reaper.
      if (!oldest) state->reaping = false;
    }
    expired.clear();
    if (!oldest) co_return;
    self->reaper_.expires_after(*oldest + self->idle_timeout_ - now);
    error_code ec;
    co_await self->reaper_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void ConnectionPool::close() {
  std::unordered_map<std::string, IdleList> closing;
  {
    Locked state(*this);
    state->closed = true;
    closing.swap(state->hosts);
  }
  asio::post(strand_, [self = shared_from_this()] { self->reaper_.cancel(); });
}

std::size_t ConnectionPool::idle_count(const std::string& key) {
  Locked state(*this);
  auto host = state->hosts.find(key);
  return host == state->hosts.end() ? 0 : host->second.size();
}

}  // namespace karvel_bridge::codesys_visu_proxy
