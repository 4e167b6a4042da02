// Bounded channel from plain threads to one task.
//
// Its capacity is one shared buffer of `buffer` messages plus one slot
// reserved for each sender. A send always adds its message; if that puts
// the channel over its shared buffer, the sending thread then blocks until
// the task has taken a message. So with a buffer of one and a single sender,
// a send that finds the channel empty returns at once, a send that finds one
// message waiting adds its own and waits, and at most two messages wait. A
// slow task holds up the sending thread, never the other way round.
//
// The receiving end is awaited by a task; it yields nullopt once every
// sender is gone and everything queued was taken.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "sync/park.hpp"

namespace karvel::platform::thread_channel {

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t buffer);

namespace detail {

template <class T>
struct Shared {
  explicit Shared(std::size_t buffer) : buffer(buffer) {}

  // Takes out the parked receive, if any, to be woken once `mu` is let go;
  // called with `mu` held.
  void wake_receiver(DeferredWakes<>& wakes) { receiver.wake_all(wakes); }

  std::mutex mu;
  std::condition_variable unparked;
  const std::size_t buffer;
  std::deque<T> queue;
  // Senders that went over the shared buffer, waiting for the task to take a
  // message; each taken message releases the first of them.
  std::deque<bool*> parked;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // The receive parked for a message, if any.
  WaitQueue<Waiter<>> receiver;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) {
    std::lock_guard lock(shared_->mu);
    ++shared_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() {
    if (!shared_) return;
    DeferredWakes<> wakes;
    std::lock_guard lock(shared_->mu);
    if (--shared_->senders == 0) shared_->wake_receiver(wakes);
  }

  // Sends from a plain thread (never from a task: it blocks the thread).
  // Returns false when the receiving end is gone, before or while waiting.
  bool blocking_send(T value) {
    auto& s = *shared_;
    DeferredWakes<> wakes;
    std::unique_lock lock(s.mu);
    if (!s.receiver_alive) return false;
    s.queue.push_back(std::move(value));
    s.wake_receiver(wakes);
    if (s.queue.size() <= s.buffer) return true;
    bool released = false;
    s.parked.push_back(&released);
    // The receiver is woken before this thread waits for it.
    lock.unlock();
    wakes.run();
    lock.lock();
    s.unparked.wait(lock, [&] { return released || !s.receiver_alive; });
    if (!released) {
      std::erase(s.parked, &released);
      return false;
    }
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {
    shared_->senders = 1;
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next message; nullopt once every sender is gone and nothing is left.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      TryRecv taken = try_recv();
      if (!taken.would_wait()) co_return std::move(taken.value);
      co_await park_unless(
          shared_->mu, [this] { return !shared_->queue.empty() || shared_->senders == 0; },
          [this](std::shared_ptr<Waiter<>> waiter) { shared_->receiver.push(std::move(waiter)); });
    }
  }

  // What recv would yield without waiting.
  struct TryRecv {
    std::optional<T> value;  // a message that waited
    bool closed = false;     // no message, and every sender is gone
    bool would_wait() const { return !value && !closed; }
  };
  TryRecv try_recv() {
    auto& s = *shared_;
    std::lock_guard lock(s.mu);
    if (!s.queue.empty()) {
      TryRecv out{std::move(s.queue.front()), false};
      s.queue.pop_front();
      if (!s.parked.empty()) {
        *s.parked.front() = true;
        s.parked.pop_front();
        s.unparked.notify_all();
      }
      return out;
    }
    return TryRecv{std::nullopt, s.senders == 0};
  }

  // Drops the receiving end: queued messages are discarded, and every send,
  // a waiting one included, fails from now on.
  void close() {
    if (!shared_) return;
    std::deque<T> dropped;
    WaitQueue<Waiter<>> forgotten;
    {
      std::lock_guard lock(shared_->mu);
      shared_->receiver_alive = false;
      dropped.swap(shared_->queue);
      shared_->parked.clear();
      std::swap(forgotten, shared_->receiver);
      shared_->unparked.notify_all();
    }
    shared_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t buffer) {
  auto shared = std::make_shared<detail::Shared<T>>(buffer);
  Sender<T> sender(shared);
  Receiver<T> receiver(shared);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace karvel::platform::thread_channel
