// Parking a task until something wakes it: the one mechanism behind every
// waiting primitive of the platform (cancel token, task set, channels,
// signal streams, asynchronous mutex, broadcast and thread channels).
//
// A task parks by awaiting park(): its completion handler goes into a
// Waiter, which the primitive keeps where a later wake finds it, usually a
// WaitQueue under the primitive's own lock. A Waiter is completed exactly
// once: by a wake, from any thread, or by an abort of the task (the
// cancellation of its pending operation), whichever takes it first.
// Completion always posts to the task's own executor; nothing resumes a
// task inline.
//
// Every parked task is known to the execution context its executor belongs
// to. Shutting that context down destroys the tasks still parked there, as
// it destroys those that wait on its timers and sockets. Without that, a
// task parked on a primitive that its own frame keeps alive (a receiver
// waiting on its channel) would never be released.
//
// A wake-up for a condition that any thread may make true:
//
//   std::mutex mu;  bool ready = false;  WaitQueue<Waiter<>> waiters;
//   // the task
//   co_await park_unless(mu, [&] { return ready; },
//                        [&](std::shared_ptr<Waiter<>> w) { waiters.push(std::move(w)); });
//   // the waker
//   DeferredWakes<> wakes;
//   std::lock_guard lock(mu);
//   ready = true;
//   waiters.wake_all(wakes);
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace karvel::platform {

namespace detail {

class ParkedSet;

// The part of a Waiter that its execution context's record of parked tasks
// sees, whatever the waiter's completion signature.
class Parked : public std::enable_shared_from_this<Parked> {
 public:
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

 protected:
  // Lists the waiter with the context of `executor`.
  explicit Parked(const boost::asio::any_io_executor& executor);
  ~Parked();
  // Called once the handler has been taken out, and on destruction: the
  // context no longer needs to know about this waiter.
  void unlist();

 private:
  friend class ParkedSet;
  // Takes the handler out, if it is still there, and destroys it unrun.
  virtual void drop() = 0;

  std::shared_ptr<ParkedSet> set_;
  // Links of the context's list, guarded by the set's lock.
  Parked* prev_ = nullptr;
  Parked* next_ = nullptr;
  bool listed_ = false;
};

}  // namespace detail

template <class... Args>
class DeferredWakes;

// One parked task: the completion handler of its suspended operation, with
// the signature void(error_code, Args...).
template <class... Args>
class Waiter final : public detail::Parked {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, Args...)>;

  // A handler taken out of its waiter, ready to be completed once.
  class Completion {
   public:
    Completion(Handler handler, boost::asio::any_io_executor executor, boost::asio::cancellation_slot slot)
        : handler_(std::move(handler)), executor_(std::move(executor)), slot_(slot) {}

    // Resumes the task on its executor with `ec` and `args`. When the task's
    // executor drops the work unrun (runtime shutdown), the arguments are
    // destroyed with it, so a value handed over (a lock guard) is released.
    void complete(boost::system::error_code ec, Args... args) && {
      boost::asio::post(executor_, [handler = std::move(handler_), slot = slot_, ec,
                                    ... args = std::move(args)]() mutable {
        // Runs where the task's cancellation is delivered, so the slot may be
        // cleared here; the handler must not outlive this operation.
        if (slot.is_connected()) slot.clear();
        std::move(handler)(ec, std::move(args)...);
      });
    }

   private:
    Handler handler_;
    boost::asio::any_io_executor executor_;
    boost::asio::cancellation_slot slot_;
  };

  Waiter(Handler handler, boost::asio::any_io_executor executor, boost::asio::cancellation_slot slot)
      : Parked(executor), handler_(std::move(handler)), executor_(std::move(executor)), slot_(slot) {}
  ~Waiter() { unlist(); }

  // The handler, if the operation has not been completed yet. Only the first
  // caller gets it; this decides between a wake and a cancellation.
  std::optional<Completion> take() {
    std::optional<Completion> out;
    {
      std::lock_guard lock(mu_);
      if (!handler_) return std::nullopt;
      out.emplace(std::move(*handler_), executor_, slot_);
      handler_.reset();
    }
    unlist();
    return out;
  }

  bool pending() const {
    std::lock_guard lock(mu_);
    return handler_.has_value();
  }

 private:
  void drop() override {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mu_);
      handler.swap(handler_);
    }
    // Destroyed here, outside the lock: the task's frame goes with it, and
    // what it releases may wake or drop other waiters.
  }

  mutable std::mutex mu_;
  std::optional<Handler> handler_;
  boost::asio::any_io_executor executor_;
  boost::asio::cancellation_slot slot_;
};

// Wakes taken out under a lock and completed once it is let go. Completing a
// wake can destroy the parked task there and then (when its executor has
// stopped, the posted resumption is destroyed unrun), and what the task
// releases as it goes (a receiver, a lock guard) may take that same lock.
// Declared before the lock guard, it completes its wakes after the guard
// has let go; run() completes them earlier, with the lock let go by hand.
template <class... Args>
class DeferredWakes {
 public:
  using Completion = typename Waiter<Args...>::Completion;

  DeferredWakes() = default;
  DeferredWakes(const DeferredWakes&) = delete;
  DeferredWakes& operator=(const DeferredWakes&) = delete;
  ~DeferredWakes() { run(); }

  // Completes `completion` with `args`.
  void add(Completion completion, Args... args) {
    wakes_.push_back(Wake{std::move(completion), {}, std::tuple<Args...>(std::move(args)...)});
  }
  // Completes `completion` with operation_aborted and value-initialised
  // results.
  void abort(Completion completion) {
    wakes_.push_back(Wake{std::move(completion), boost::asio::error::operation_aborted, std::tuple<Args...>()});
  }

  void run() {
    auto wakes = std::move(wakes_);
    wakes_.clear();
    for (auto& wake : wakes) {
      std::apply(
          [&wake](auto&&... values) { std::move(wake.completion).complete(wake.ec, std::move(values)...); },
          std::move(wake.args));
    }
  }

 private:
  struct Wake {
    Completion completion;
    boost::system::error_code ec;
    std::tuple<Args...> args;
  };
  std::vector<Wake> wakes_;
};

// Parked tasks in arrival order, each with what its wake hands over to the
// primitive (a blocked send's message; nothing by default). Not synchronised
// on its own: the primitive guards it with its own lock. Entries whose task
// was aborted meanwhile are skipped and forgotten.
template <class W, class Payload = std::monostate>
class WaitQueue {
 public:
  using Completion = typename W::Completion;
  struct Taken {
    Completion completion;
    Payload payload;
  };

  // Adds `waiter` at the end.
  void push(std::shared_ptr<W> waiter, Payload payload = {}) {
    std::erase_if(entries_, [](const Entry& e) { return !e.waiter->pending(); });
    entries_.push_back(Entry{std::move(waiter), std::move(payload)});
  }

  // The first task still parked, taken out of the queue; nullopt when none.
  std::optional<Taken> take_first() {
    while (!entries_.empty()) {
      Entry entry = std::move(entries_.front());
      entries_.pop_front();
      if (auto completion = entry.waiter->take()) {
        return Taken{std::move(*completion), std::move(entry.payload)};
      }
    }
    return std::nullopt;
  }

  // Takes out every task still parked, each to be woken with `args`, and
  // empties the queue. Returns how many were taken.
  template <class... Args>
  std::size_t wake_all(DeferredWakes<Args...>& wakes, const Args&... args) {
    std::size_t woken = 0;
    for (auto& entry : entries_) {
      if (auto completion = entry.waiter->take()) {
        wakes.add(std::move(*completion), args...);
        ++woken;
      }
    }
    entries_.clear();
    return woken;
  }

  // Takes out every task still parked, each to be ended with
  // operation_aborted, and empties the queue.
  template <class... Args>
  void abort_all(DeferredWakes<Args...>& wakes) {
    for (auto& entry : entries_) {
      if (auto completion = entry.waiter->take()) wakes.abort(std::move(*completion));
    }
    entries_.clear();
  }

  // Whether any task is still parked here.
  bool has_parked() {
    std::erase_if(entries_, [](const Entry& e) { return !e.waiter->pending(); });
    return !entries_.empty();
  }

 private:
  struct Entry {
    std::shared_ptr<W> waiter;
    Payload payload;
  };
  std::deque<Entry> entries_;
};

// Suspends the calling coroutine. `park` is called once with the new waiter,
// after the cancellation handler is in place; it must either complete the
// waiter at once (through a DeferredWakes) or keep it where a later wake
// finds it. The result is the values of the completion; an abort of the task
// makes the co_await throw with operation_aborted.
//
// The awaitable is returned, not awaited here: callers that are no
// coroutines themselves keep lambda temporaries out of co_await expressions
// (GCC 12 destroys such temporaries twice).
template <class... Args, class Park>
auto park(Park park) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code, Args...)>(
      [park = std::move(park)](auto handler) mutable {
        using W = Waiter<Args...>;
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        auto waiter = std::make_shared<W>(typename W::Handler(std::move(handler)), std::move(executor), slot);
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<W>(waiter)](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            if (auto w = weak.lock()) {
              if (auto completion = w->take()) {
                std::move(*completion).complete(asio::error::operation_aborted, Args{}...);
              }
            }
          });
        }
        park(std::move(waiter));
      },
      asio::use_awaitable);
}

// Suspends the calling coroutine until a wake, unless `ready()` holds
// already. `ready` is checked under `mu`, and a waiter that must wait is
// handed to `keep` under the same lock, so a wake cannot slip in between.
template <class Ready, class Keep>
auto park_unless(std::mutex& mu, Ready ready, Keep keep) {
  return park<>([&mu, ready = std::move(ready), keep = std::move(keep)](std::shared_ptr<Waiter<>> waiter) mutable {
    DeferredWakes<> wakes;
    std::lock_guard lock(mu);
    if (ready()) {
      if (auto completion = waiter->take()) wakes.add(std::move(*completion));
    } else {
      keep(std::move(waiter));
    }
  });
}

}  // namespace karvel::platform
