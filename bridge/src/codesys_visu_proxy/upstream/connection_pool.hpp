// The idle keep-alive connections of the proxy's HTTP client, per upstream
// host, kept until they have been idle for the idle timeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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

// Every worker takes connections out and puts them back, and a reaper closes
// the ones idle for too long: all of them through one lock, which guards the
// idle lists and the pool's flags together (see Locked). A worker takes the
// most recently idle connection of its own execution context when there is
// one, so that a socket seldom has to move between contexts. At most
// max_idle_per_host connections are kept per host; one more closes the
// longest idle.
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  using Clock = std::chrono::steady_clock;
  // The clock that idle times are measured with; tests pass one they move.
  using Now = std::function<Clock::time_point()>;

  ConnectionPool(asio::any_io_executor ex, Clock::duration idle_timeout, std::size_t max_idle_per_host,
                 Now now = &Clock::now);

  // The most recently idle connection to `key` that can still carry a
  // request, for a task on `ex`, its socket moved to ex's context if it was
  // registered elsewhere; nullptr when there is none. Whether a connection
  // is still usable is asked of the kernel outside the lock.
  std::unique_ptr<PooledConnection> checkout(const std::string& key, const asio::any_io_executor& ex);
  void checkin(const std::string& key, std::unique_ptr<PooledConnection> connection);
  // Closes every idle connection; none is kept from now on.
  void close();
  // The connections kept idle for `key`.
  std::size_t idle_count(const std::string& key);

 private:
  struct Idle {
    std::unique_ptr<PooledConnection> connection;
    const void* context;  // the execution context its socket is registered with
    Clock::time_point since;
  };
  using IdleList = std::vector<Idle>;  // the longest idle first

  struct State {
    std::unordered_map<std::string, IdleList> hosts;
    bool closed = false;
    bool reaping = false;  // a reaper task runs, or has been spawned
  };
  // The state, reached only with the lock held.
  class Locked {
   public:
    explicit Locked(ConnectionPool& pool) : lock_(pool.mutex_), state_(pool.state_) {}
    State* operator->() { return &state_; }

   private:
    std::lock_guard<std::mutex> lock_;
    State& state_;
  };

  // Moves the entries of `list` idle for the timeout or longer at `now` to
  // `expired`, to be closed once the lock is given back.
  void expire(IdleList& list, Clock::time_point now, std::vector<Idle>& expired) const;
  static Task<void> reap(std::shared_ptr<ConnectionPool> self);

  const Clock::duration idle_timeout_;
  const std::size_t max_idle_per_host_;
  const Now now_;
  std::mutex mutex_;
  State state_;
  // The reaper's timer, used on strand_ only.
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer reaper_;
};

}  // namespace karvel_bridge::codesys_visu_proxy
