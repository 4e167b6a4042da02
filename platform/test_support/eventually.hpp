// Tests wait until what they wait for is true, up to a bound generous enough
// for sanitizer builds and emulation on two CPUs, instead of sleeping a fixed
// time and hoping the other side is there by then.
#pragma once

#include <chrono>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace karvel::test_support {

// How long a test waits for something that should happen soon.
inline constexpr std::chrono::milliseconds kPatience{30000};

// Polls `condition` on this thread until it holds; false when it still does
// not after `bound`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The same inside a coroutine, polling on a timer of its own executor.
// Awaited from a named local, into a named local (GCC 12 and temporaries in
// co_await expressions):
//   auto ready = co_eventually([&] { return done.load(); });
//   const bool is_ready = co_await std::move(ready);
template <class Condition>
boost::asio::awaitable<bool> co_eventually(Condition condition, std::chrono::milliseconds bound = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) co_return condition();
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

}  // namespace karvel::test_support
