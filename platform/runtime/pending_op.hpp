// Building blocks of the runtime's own asynchronous primitives (cancel token,
// task set, channels, signal streams): a suspended operation that completes on
// its own executor, and a queue of such operations that honours per-operation
// cancellation.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace karvel::platform::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// One suspended operation with the completion signature
// void(error_code, Args...). It is always completed through a post to the
// executor associated with its handler, never inline, and the cancellation
// slot is cleared on that executor right before the handler runs, which is
// the thread that installed it: cancellation slots are not thread-safe.
template <class... Args>
class PendingOp {
 public:
  using Handler = asio::any_completion_handler<void(error_code, Args...)>;

  template <class H, class Fallback>
  PendingOp(H&& handler, const Fallback& fallback)
      : executor_(asio::get_associated_executor(handler, fallback)),
        slot_(asio::get_associated_cancellation_slot(handler)),
        handler_(std::forward<H>(handler)) {}

  PendingOp(PendingOp&&) noexcept = default;
  // Boost 1.81's move assignment of any_completion_handler wraps the moved
  // handler in a new one, which installs a handler of its own in the
  // operation's cancellation slot and so drops the canceller there. A queue
  // that shifts its waiters (an erase from the middle) would leave them
  // uncancellable; this assignment moves by construction and swap instead.
  PendingOp& operator=(PendingOp&& other) noexcept {
    executor_ = std::move(other.executor_);
    slot_ = other.slot_;
    Handler moved(std::move(other.handler_));
    handler_.swap(moved);
    return *this;
  }

  asio::cancellation_slot slot() const { return slot_; }

  void complete(Args... args) && { std::move(*this).finish(error_code{}, std::move(args)...); }
  // Completes with operation_aborted and value-initialised results.
  void cancel() && { std::move(*this).finish(asio::error::operation_aborted, Args{}...); }

 private:
  void finish(error_code ec, Args... args) && {
    asio::post(executor_, [slot = slot_, handler = std::move(handler_), ec,
                           results = std::make_tuple(std::move(args)...)]() mutable {
      if (slot.is_connected()) slot.clear();
      std::apply([&](auto&&... r) { std::move(handler)(ec, std::move(r)...); }, std::move(results));
    });
  }

  asio::any_io_executor executor_;
  asio::cancellation_slot slot_;
  Handler handler_;
};

// Operations waiting on one primitive, in arrival order. Not synchronised on
// its own: the owning state guards it with its mutex `mu`.
template <class Op>
class WaiterQueue {
 public:
  std::uint64_t push(Op op) {
    const std::uint64_t id = next_id_++;
    entries_.push_back(Entry{id, std::move(op)});
    return id;
  }
  std::optional<Op> take(std::uint64_t id) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id == id) {
        Op op = std::move(it->op);
        entries_.erase(it);
        return op;
      }
    }
    return std::nullopt;
  }
  std::optional<Op> pop_front() {
    if (entries_.empty()) return std::nullopt;
    Op op = std::move(entries_.front().op);
    entries_.pop_front();
    return op;
  }
  std::deque<Op> take_all() {
    std::deque<Op> all;
    for (auto& e : entries_) all.push_back(std::move(e.op));
    entries_.clear();
    return all;
  }
  bool empty() const { return entries_.empty(); }
  // Next id push() will hand out; used to install a canceller before pushing.
  std::uint64_t next_id() const { return next_id_; }

 private:
  struct Entry {
    std::uint64_t id;
    Op op;
  };
  std::deque<Entry> entries_;
  std::uint64_t next_id_ = 1;
};

template <class State, class Op>
struct Canceller {
  Canceller(std::weak_ptr<State> s, WaiterQueue<Op> State::*q, std::uint64_t i)
      : state(std::move(s)), queue(q), id(i) {}
  void operator()(asio::cancellation_type_t) {
    auto s = state.lock();
    if (!s) return;
    std::unique_lock lock(s->mu);
    std::optional<Op> op = (s.get()->*queue).take(id);
    lock.unlock();
    if (op) std::move(*op).cancel();
  }
  std::weak_ptr<State> state;
  WaiterQueue<Op> State::*queue;
  std::uint64_t id;
};


// Queues `op` on `(state->*queue)`, which the caller's lock on state->mu
// guards, and connects the operation's cancellation slot so that any
// cancellation takes the operation out of the queue and completes it with
// operation_aborted. `slot` is the slot of the operation (op.slot() for a
// PendingOp). The canceller is installed before the operation is queued, so
// no other thread can complete it (and clear the slot) meanwhile.
template <class State, class Op>
void enqueue_cancellable(const std::shared_ptr<State>& state, WaiterQueue<Op> State::*queue,
                         asio::cancellation_slot slot, Op op) {
  WaiterQueue<Op>& q = state.get()->*queue;
  if (slot.is_connected()) {
    slot.template emplace<Canceller<State, Op>>(std::weak_ptr<State>(state), queue, q.next_id());
  }
  q.push(std::move(op));
}

}  // namespace karvel::platform::detail
