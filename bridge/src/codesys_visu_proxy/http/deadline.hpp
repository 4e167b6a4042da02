// A limit on how long a connection may wait for its peer, kept lazily:
// start() and stop() only note the limit and the time, and one timer, armed
// no further ahead than the shortest limit the connection uses, looks at the
// limit in force when it fires. A connection that serves request after
// request thus costs no timer operation per request, only a clock read. The
// one time limit of the proxy's connections: the server's limits on its
// clients, and the limits on connecting to the upstream.
//
// Not thread-safe: every call, and the expiry, run on the connection's own
// executor (a strand, or a context run by one thread).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace karvel_bridge::codesys_visu_proxy {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `shortest` is the shortest limit start() will be given; `on_expiry` runs
  // on `ex` once a limit has passed without start() or stop() since, and
  // then the deadline is stopped.
  Deadline(const boost::asio::any_io_executor& ex, Clock::duration shortest, std::function<void()> on_expiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // The wait that begins now may last `limit`.
  void start(Clock::duration limit);
  // No limit until the next start(): the connection is busy.
  void stop() { state_->limit = Clock::duration::zero(); }
  // No limit ever again; the timer's pending wait ends. Call it on the
  // executor before the connection is released.
  void cancel();

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    Clock::duration shortest{};
    Clock::duration limit{};  // zero: none
    Clock::time_point since;
    bool armed = false;
    bool cancelled = false;
    std::function<void()> on_expiry;
  };
  static void arm(const std::shared_ptr<State>& state, Clock::time_point now);

  // Shared with the timer's pending wait, which may end after this object.
  std::shared_ptr<State> state_;
};

}  // namespace karvel_bridge::codesys_visu_proxy
