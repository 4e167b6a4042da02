// Bounded multi-producer, single-consumer channel between tasks.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sync/park.hpp"

namespace karvel::platform {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mu;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitQueue<Waiter<std::optional<T>>> receivers;
  // Sends waiting for room, each with the value it will put in the queue.
  WaitQueue<Waiter<bool>, T> blocked_senders;

  // Hands `value` to the parked receive, if there is one, or queues it. Called
  // with `mu` held, with room in the queue.
  void put(T value, DeferredWakes<std::optional<T>>& received) {
    if (auto receiver = receivers.take_first()) {
      received.add(std::move(receiver->completion), std::optional<T>(std::move(value)));
      return;
    }
    queue.push_back(std::move(value));
  }

  // Moves the first blocked send into the queue, if there is room; its wake
  // goes into `admitted`. Called with `mu` held.
  void admit_blocked_sender(DeferredWakes<bool>& admitted) {
    if (queue.size() >= capacity) return;
    if (auto send = blocked_senders.take_first()) {
      queue.push_back(std::move(send->payload));
      admitted.add(std::move(send->completion), true);
    }
  }
};

}  // namespace detail

// Bounded multi-producer single-consumer channel between tasks. Closes when
// every sender is gone; the receiver then yields nullopt after what is
// queued. A send waits while the channel is full and fails (false) once the
// receiver is gone.
template <class T>
struct BoundedChannel {
  using State = detail::ChannelState<T>;

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Sender(const Sender& o) : state_(o.state_) {
      if (state_) {
        std::lock_guard lock(state_->mu);
        ++state_->senders;
      }
    }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(state_, o.state_);
      return *this;
    }
    ~Sender() { release(); }

    // Puts `value` in the queue, waiting for room; false when the receiver
    // is gone (the value is dropped then).
    // Not a coroutine itself: lambda temporaries stay out of co_await
    // expressions, which GCC 12 destroys twice.
    boost::asio::awaitable<bool> send(T value) {
      return park<bool>([state = state_, value = std::move(value)](std::shared_ptr<Waiter<bool>> sender) mutable {
        DeferredWakes<bool> sent;
        DeferredWakes<std::optional<T>> received;
        std::lock_guard lock(state->mu);
        if (!state->receiver_alive) {
          if (auto completion = sender->take()) sent.add(std::move(*completion), false);
          return;
        }
        if (state->queue.size() < state->capacity && !state->blocked_senders.has_parked()) {
          state->put(std::move(value), received);
          if (auto completion = sender->take()) sent.add(std::move(*completion), true);
          return;
        }
        state->blocked_senders.push(std::move(sender), std::move(value));
      });
    }

    // Puts `value` in the queue if there is room right now; false when the
    // channel is full or the receiver is gone.
    bool try_send(T value) {
      DeferredWakes<std::optional<T>> received;
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive || state_->queue.size() >= state_->capacity || state_->blocked_senders.has_parked()) {
        return false;
      }
      state_->put(std::move(value), received);
      return true;
    }

   private:
    void release() {
      if (!state_) return;
      {
        DeferredWakes<std::optional<T>> closed;
        std::lock_guard lock(state_->mu);
        if (--state_->senders == 0) state_->receivers.wake_all(closed, std::optional<T>());
      }
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Receiver() { release(); }

    // The next value; nullopt once every sender is gone and the queue is
    // drained. One receive at a time.
    boost::asio::awaitable<std::optional<T>> recv() {
      return park<std::optional<T>>([state = state_](std::shared_ptr<Waiter<std::optional<T>>> receiver) {
        DeferredWakes<bool> admitted;
        DeferredWakes<std::optional<T>> received;
        std::lock_guard lock(state->mu);
        if (!state->queue.empty()) {
          std::optional<T> item(std::move(state->queue.front()));
          state->queue.pop_front();
          state->admit_blocked_sender(admitted);
          if (auto completion = receiver->take()) received.add(std::move(*completion), std::move(item));
          return;
        }
        if (state->senders == 0) {
          if (auto completion = receiver->take()) received.add(std::move(*completion), std::nullopt);
          return;
        }
        state->receivers.push(std::move(receiver));
      });
    }

   private:
    void release() {
      if (!state_) return;
      {
        std::deque<T> dropped;
        DeferredWakes<bool> refused;
        std::lock_guard lock(state_->mu);
        state_->receiver_alive = false;
        dropped.swap(state_->queue);
        state_->blocked_senders.wake_all(refused, false);
      }
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> create(std::size_t capacity) {
    auto state = std::make_shared<State>(capacity);
    return {Sender(state), Receiver(state)};
  }
  // The channel needs no executor of its own: every operation completes on
  // the executor of the task that awaits it.
  static std::pair<Sender, Receiver> create(const boost::asio::any_io_executor&, std::size_t capacity) {
    return create(capacity);
  }
};

}  // namespace karvel::platform
