// The pool of idle upstream connections on its own, with a clock the tests
// move: the limit of idle connections, expiry by idle time and the
// preference for a connection of the caller's own context.
#include "codesys_visu_proxy/upstream/connection_pool.hpp"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "codesys_visu_proxy/testing/test_support.hpp"
#include "codesys_visu_proxy/names.hpp"

namespace karvel_bridge::codesys_visu_proxy {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectionPool::Clock;

// A clock that stands still until the test moves it.
class ManualClock {
 public:
  ConnectionPool::Now now() {
    return [this] { return start_ + Clock::duration(elapsed_.load()); };
  }
  void set(Clock::duration elapsed) { elapsed_ = elapsed.count(); }

 private:
  const Clock::time_point start_ = Clock::now();
  std::atomic<Clock::rep> elapsed_{0};
};

// Connections to a loopback listener, with the listener's ends kept to see
// which of them the pool closes.
class Peers {
 public:
  explicit Peers(testing::IoThreads& io) : listener_(testing::loopback_listener(io.executor())) {}

  std::unique_ptr<PooledConnection> connect(const asio::any_io_executor& ex) {
    tcp::socket socket(ex);
    socket.connect(listener_.local_endpoint());
    accepted_.push_back(listener_.accept());
    return std::make_unique<PooledConnection>(std::move(socket), tcp::v4());
  }
  // Whether the pool's end of connection `i` has been closed.
  bool closed(std::size_t i) {
    char byte;
    return ::recv(accepted_[i].native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  // Closes the listener's end of connection `i`, as an upstream would.
  void close_peer(std::size_t i) { accepted_[i].close(); }
  // The connection whose pool end `connection` is, by its local port.
  std::size_t index_of(const PooledConnection& connection) {
    for (std::size_t i = 0; i < accepted_.size(); ++i) {
      if (accepted_[i].remote_endpoint().port() == connection.socket.local_endpoint().port()) return i;
    }
    return accepted_.size();
  }

 private:
  tcp::acceptor listener_;
  std::vector<tcp::socket> accepted_;
};

TEST(ConnectionPool, KeepsAtMostItsLimitAndExpiresByIdleTime) {
  testing::IoThreads io(1);
  Peers peers(io);
  ManualClock clock;
  auto pool = std::make_shared<ConnectionPool>(io.executor(), 60s, 32, clock.now());
  // 40 connections put back one second apart: the 8 longest idle are closed.
  for (int i = 0; i < 40; ++i) {
    clock.set(std::chrono::seconds(i));
    pool->checkin("up", peers.connect(io.executor()));
  }
  EXPECT_EQ(pool->idle_count("up"), 32u);
  EXPECT_EQ(pool->idle_count("other"), 0u);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(peers.closed(i), i < 8) << i;

  // At 80 s, the ones idle since 20 s or earlier have been idle for the
  // timeout: taking one out closes them and gives the newest.
  clock.set(80s);
  std::unique_ptr<PooledConnection> taken = pool->checkout("up", io.executor());
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(peers.index_of(*taken), 39u);
  EXPECT_EQ(pool->idle_count("up"), 18u);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(peers.closed(i), i <= 20) << i;

  // Once all have expired, none is given.
  clock.set(100s);
  EXPECT_EQ(pool->checkout("up", io.executor()), nullptr);
  EXPECT_EQ(pool->idle_count("up"), 0u);
  EXPECT_TRUE(peers.closed(38));
  pool->close();
}

// A connection whose upstream end has closed is passed over; one of the
// caller's own context goes before a newer one of another context, which
// moves over when it is the only one left; after close() nothing is kept.
TEST(ConnectionPool, TakesUsableConnectionsOfItsOwnContextFirst) {
  testing::IoThreads io(1);
  testing::IoThreads other(1);
  Peers peers(io);
  auto pool = std::make_shared<ConnectionPool>(io.executor(), 60s, 32);
  pool->checkin("up", peers.connect(io.executor()));
  pool->checkin("up", peers.connect(other.executor()));
  pool->checkin("up", peers.connect(io.executor()));
  peers.close_peer(2);

  std::unique_ptr<PooledConnection> own = pool->checkout("up", io.executor());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(peers.index_of(*own), 0u);
  EXPECT_EQ(pool->idle_count("up"), 1u);
  std::unique_ptr<PooledConnection> moved = pool->checkout("up", io.executor());
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(peers.index_of(*moved), 1u);
  EXPECT_EQ(&asio::query(moved->socket.get_executor(), asio::execution::context), &io.io());
  EXPECT_EQ(pool->checkout("up", io.executor()), nullptr);

  pool->checkin("up", std::move(own));
  pool->close();
  EXPECT_EQ(pool->idle_count("up"), 0u);
  EXPECT_TRUE(peers.closed(0));
  pool->checkin("up", std::move(moved));
  EXPECT_EQ(pool->idle_count("up"), 0u);
  EXPECT_TRUE(peers.closed(1));
}

}  // namespace
}  // namespace karvel_bridge::codesys_visu_proxy
