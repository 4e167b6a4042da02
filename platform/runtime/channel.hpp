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

#include "runtime/pending_op.hpp"

namespace karvel::platform {

namespace detail {

template <class T>
struct ChannelState {
  // A send waiting for room, with the value it will put in the queue.
  struct SendOp {
    T value;
    PendingOp<bool> op;
    void cancel() && { std::move(op).cancel(); }
  };

  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mu;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaiterQueue<PendingOp<std::optional<T>>> receivers;
  WaiterQueue<SendOp> blocked_senders;

  // Moves the first blocked send into the queue, if there is room. Called
  // with `mu` held; returns the operation to complete after unlocking.
  std::optional<SendOp> admit_blocked_sender() {
    if (queue.size() >= capacity) return std::nullopt;
    auto s = blocked_senders.pop_front();
    if (s) queue.push_back(std::move(s->value));
    return s;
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
      namespace asio = boost::asio;
      return asio::async_initiate<const asio::use_awaitable_t<>, void(detail::error_code, bool)>(
          [state = state_](auto handler, T value) {
            auto ex = asio::get_associated_executor(handler);
            detail::PendingOp<bool> op(std::move(handler), ex);
            std::unique_lock lock(state->mu);
            if (!state->receiver_alive) {
              lock.unlock();
              std::move(op).complete(false);
              return;
            }
            if (state->queue.size() < state->capacity && state->blocked_senders.empty()) {
              state->queue.push_back(std::move(value));
              auto receiver = state->receivers.pop_front();
              std::optional<T> item;
              if (receiver) {
                item = std::move(state->queue.front());
                state->queue.pop_front();
              }
              lock.unlock();
              if (receiver) std::move(*receiver).complete(std::move(item));
              std::move(op).complete(true);
              return;
            }
            auto slot = op.slot();
            detail::enqueue_cancellable(state, &State::blocked_senders, slot,
                                        typename State::SendOp{std::move(value), std::move(op)});
          },
          asio::use_awaitable, std::move(value));
    }

    // Puts `value` in the queue if there is room right now; false when the
    // channel is full or the receiver is gone.
    bool try_send(T value) {
      std::unique_lock lock(state_->mu);
      if (!state_->receiver_alive || state_->queue.size() >= state_->capacity || !state_->blocked_senders.empty()) {
        return false;
      }
      auto receiver = state_->receivers.pop_front();
      if (receiver) {
        lock.unlock();
        std::move(*receiver).complete(std::optional<T>(std::move(value)));
        return true;
      }
      state_->queue.push_back(std::move(value));
      return true;
    }

   private:
    void release() {
      if (!state_) return;
      std::unique_lock lock(state_->mu);
      if (--state_->senders == 0) {
        auto receivers = state_->receivers.take_all();
        lock.unlock();
        for (auto& r : receivers) std::move(r).complete(std::nullopt);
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
      namespace asio = boost::asio;
      return asio::async_initiate<const asio::use_awaitable_t<>, void(detail::error_code, std::optional<T>)>(
          [state = state_](auto handler) {
            auto ex = asio::get_associated_executor(handler);
            detail::PendingOp<std::optional<T>> op(std::move(handler), ex);
            std::unique_lock lock(state->mu);
            if (!state->queue.empty()) {
              std::optional<T> item(std::move(state->queue.front()));
              state->queue.pop_front();
              auto admitted = state->admit_blocked_sender();
              lock.unlock();
              if (admitted) std::move(admitted->op).complete(true);
              std::move(op).complete(std::move(item));
              return;
            }
            if (state->senders == 0) {
              lock.unlock();
              std::move(op).complete(std::nullopt);
              return;
            }
            auto slot = op.slot();
            detail::enqueue_cancellable(state, &State::receivers, slot, std::move(op));
          },
          asio::use_awaitable);
    }

   private:
    void release() {
      if (!state_) return;
      std::unique_lock lock(state_->mu);
      state_->receiver_alive = false;
      state_->queue.clear();
      auto senders = state_->blocked_senders.take_all();
      lock.unlock();
      for (auto& s : senders) std::move(s.op).complete(false);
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
