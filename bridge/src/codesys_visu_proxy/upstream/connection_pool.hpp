// The idle keep-alive connections of the proxy's HTTP client, per upstream
// host, kept until they have been idle for the idle timeout.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "codesys_visu_proxy/http/message.hpp"

namespace karvel_bridge::codesys_visu_proxy {

// The read buffer of an upstream connection between answers.
inline constexpr std::size_t kPooledHeadBuffer = 2 * 1024;

// One connection of the client to the upstream, idle in the pool or carrying
// a request.
struct PooledConnection {
  // Beast reads as much as the buffer's free capacity allows (at least 512
  // bytes): room for a usual answer head and a small body read at once.
  // Bodies of declared length bypass it; a chunked body grows it to a
  // whole body piece, and it shrinks back when the connection goes idle.
  PooledConnection(asio::ip::tcp::socket s, asio::ip::tcp p) : socket(std::move(s)), protocol(p) {
    buffer.reserve(kPooledHeadBuffer);
  }
  asio::ip::tcp::socket socket;
  // IPv4 or IPv6, kept for moving the socket to another context without
  // asking the kernel.
  asio::ip::tcp protocol;
  boost::beast::flat_buffer buffer;
};

// Idle connections are kept per host in shards, one for each execution
// context (worker) that used them last, each shard with a lock of its own: a
// worker puts its connections back and takes them out again without meeting
// the other workers on one lock. Only a worker without an idle connection of
// its own looks into the other shards. The limit of idle connections holds
// for a host as a whole.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionPool(asio::any_io_executor ex, Clock::duration idle_timeout, std::size_t max_idle_per_host);

  // The most recently idle connection to `key` that can still carry a
  // request, for a task on `ex`: one of ex's own shard first, otherwise one
  // moved over from another context. Whether a connection is still usable is
  // asked of the kernel outside any lock.
  std::unique_ptr<PooledConnection> checkout(const std::string& key, const asio::any_io_executor& ex);
  void checkin(const std::string& key, std::unique_ptr<PooledConnection> connection);
  // Closes every idle connection; none is kept from now on.
  void close();
  std::size_t idle_count(const std::string& key);

 private:
  static constexpr std::size_t kShards = 16;

  struct Idle {
    std::unique_ptr<PooledConnection> connection;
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

  std::size_t shard_of(const asio::any_io_executor& ex);
  Host* find(const std::string& key);
  Host& host(const std::string& key);
  static std::optional<Idle> take(Host& host, Shard& shard, bool newest);
  static void evict_one(Host& h);
  static void drain(Host& h);
  std::optional<Clock::time_point> expire();
  bool any_idle();
  static Task<void> reap(std::shared_ptr<ConnectionPool> self);

  const Clock::duration idle_timeout_;
  const std::size_t max_idle_per_host_;
  // Tells pools apart in the threads' memory of the last host found.
  const std::uint64_t id_ = next_pool_id.fetch_add(1) + 1;
  static inline std::atomic<std::uint64_t> next_pool_id{0};
  std::array<std::atomic<const void*>, kShards> owners_{};
  std::shared_mutex hosts_mutex_;
  std::unordered_map<std::string, std::unique_ptr<Host>> hosts_;
  std::atomic<bool> reaper_armed_{false};
  std::atomic<bool> closed_{false};
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer reaper_;
};

}  // namespace karvel_bridge::codesys_visu_proxy
