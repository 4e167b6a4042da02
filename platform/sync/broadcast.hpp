// Broadcast channel with lag reports: many senders, many receivers, every
// receiver gets its own copy of every value sent after it was made.
//
//   auto [tx, rx] = broadcast::channel<Event>(64);
//   if (auto failed = tx.send(event)) { /* no receiver: failed->value is the event */ }
//   auto result = co_await rx.recv();   // a value, Lagged{n} or Closed
//
// The channel holds the last `capacity` values in a ring made once. A send
// overwrites the oldest slot and never waits; a receiver that falls more than
// `capacity` behind loses the oldest values it has not taken, and its next
// receive reports Lagged{n} with the number lost before it yields the oldest
// value still held. Closed is reported only after every sender is gone and
// the receiver has taken everything still held.
//
// Senders and receivers may live on any thread; each receiver belongs to one
// task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "sync/park.hpp"

namespace karvel::platform::broadcast {

// The receiver fell behind and lost `n` values.
struct Lagged {
  std::uint64_t n;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};

// Every sender is gone and everything held was taken.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

template <class T>
using RecvResult = std::variant<T, Lagged, Closed>;

// A send that found no receiver; hands the value back.
template <class T>
struct SendError {
  T value;
};

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

namespace detail {

template <class T>
struct Slot {
  std::uint64_t pos = 0;
  std::optional<T> value;
};

template <class T>
struct Shared {
  explicit Shared(std::size_t capacity) : slots(capacity) {}

  // Takes out every parked receive, to be woken once `mu` is let go; called
  // with `mu` held.
  void wake_all(DeferredWakes<>& wakes) { waiters.wake_all(wakes); }

  std::mutex mu;
  std::vector<Slot<T>> slots;
  std::uint64_t tail = 0;  // position of the next value sent
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaitQueue<Waiter<>> waiters;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  // A copy is one more sender of the same channel.
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) {
      std::lock_guard lock(shared_->mu);
      ++shared_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { release(); }

  // Stores `value` for every receiver that exists now. Never waits. Fails,
  // handing the value back, only when no receiver exists.
  [[nodiscard]] std::optional<SendError<T>> send(T value) const {
    DeferredWakes<> wakes;
    std::lock_guard lock(shared_->mu);
    if (shared_->receivers == 0) return SendError<T>{std::move(value)};
    auto& slot = shared_->slots[shared_->tail % shared_->slots.size()];
    slot.pos = shared_->tail;
    slot.value = std::move(value);
    ++shared_->tail;
    shared_->wake_all(wakes);
    return std::nullopt;
  }

  // A new receiver that sees every value sent from now on.
  Receiver<T> subscribe() const { return Receiver<T>(shared_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mu);
    return shared_->receivers;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);

  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mu);
    ++shared_->senders;
  }

  void release() {
    if (!shared_) return;
    DeferredWakes<> wakes;
    std::lock_guard lock(shared_->mu);
    if (--shared_->senders == 0) shared_->wake_all(wakes);
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept
      : shared_(std::move(other.shared_)), next_(other.next_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
      next_ = other.next_;
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next value, a lag report, or Closed; waits while there is nothing.
  boost::asio::awaitable<RecvResult<T>> recv() {
    for (;;) {
      if (auto result = try_recv()) co_return std::move(*result);
      co_await park_unless(
          shared_->mu, [this] { return ready_locked(); },
          [this](std::shared_ptr<Waiter<>> waiter) { shared_->waiters.push(std::move(waiter)); });
    }
  }

  // What recv would yield now, or nullopt when it would wait.
  std::optional<RecvResult<T>> try_recv() {
    std::lock_guard lock(shared_->mu);
    auto& s = *shared_;
    const std::uint64_t capacity = s.slots.size();
    if (next_ < s.tail) {
      if (s.tail - next_ > capacity) {
        const std::uint64_t oldest = s.tail - capacity;
        const std::uint64_t lost = oldest - next_;
        next_ = oldest;
        return RecvResult<T>(std::in_place_index<1>, Lagged{lost});
      }
      const auto& slot = s.slots[next_ % capacity];
      ++next_;
      return RecvResult<T>(std::in_place_index<0>, *slot.value);
    }
    if (s.senders == 0) return RecvResult<T>(std::in_place_index<2>);
    return std::nullopt;
  }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);

  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mu);
    ++shared_->receivers;
    next_ = shared_->tail;
  }

  bool ready_locked() const { return next_ < shared_->tail || shared_->senders == 0; }

  void release() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mu);
      --shared_->receivers;
    }
    shared_.reset();  // may free the state, mutex included: not under its lock
  }

  std::shared_ptr<detail::Shared<T>> shared_;
  std::uint64_t next_ = 0;
};

// A channel holding the last `capacity` values (at least 1), with one sender
// and one receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("broadcast channel capacity must be positive");
  auto shared = std::make_shared<detail::Shared<T>>(capacity);
  Sender<T> sender(shared);
  Receiver<T> receiver(shared);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace karvel::platform::broadcast

// "SendError(<value>)": the failed send with the value's own "{}" form.
template <class T>
struct fmt::formatter<karvel::platform::broadcast::SendError<T>> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const karvel::platform::broadcast::SendError<T>& error, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "SendError({})", error.value);
  }
};
