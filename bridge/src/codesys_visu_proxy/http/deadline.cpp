#include "codesys_visu_proxy/http/deadline.hpp"

#include <algorithm>

namespace karvel_bridge::codesys_visu_proxy {

Deadline::Deadline(const boost::asio::any_io_executor& ex, Clock::duration shortest, std::function<void()> on_expiry)
    : state_(std::make_shared<State>(ex)) {
  state_->shortest = shortest;
  state_->on_expiry = std::move(on_expiry);
}

Deadline::~Deadline() { cancel(); }

void Deadline::start(Clock::duration limit) {
  State& s = *state_;
  s.limit = limit;
  s.since = Clock::now();
  if (!s.armed && !s.cancelled) arm(state_, s.since);
}

void Deadline::cancel() {
  State& s = *state_;
  if (s.cancelled) return;
  s.cancelled = true;
  s.on_expiry = nullptr;
  if (s.armed) s.timer.cancel();
}

// The timer never runs further ahead than the shortest limit: a limit
// started later then ends no earlier than the timer fires, and so the timer
// needs no change when a connection goes from one wait to the next.
void Deadline::arm(const std::shared_ptr<State>& state, Clock::time_point now) {
  State& s = *state;
  s.armed = true;
  s.timer.expires_at(std::min(s.since + s.limit, now + s.shortest));
  s.timer.async_wait([state](const boost::system::error_code& ec) {
    State& s = *state;
    s.armed = false;
    if (ec || s.cancelled || s.limit == Clock::duration::zero()) return;
    const Clock::time_point now = Clock::now();
    if (now < s.since + s.limit) {
      arm(state, now);
      return;
    }
    s.limit = Clock::duration::zero();
    if (s.on_expiry) s.on_expiry();
  });
}

}  // namespace karvel_bridge::codesys_visu_proxy
