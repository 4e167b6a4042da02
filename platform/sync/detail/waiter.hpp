// Parking a task until another thread wakes it.
//
// A Waiter holds the completion handler of one suspended operation. It is
// completed exactly once: either by the owner of the wait (a mutex handing
// over its lock, a channel with a new value) from any thread, or by the
// cancellation of the task's pending operation (an abort). Completion always
// posts to the task's own executor; nothing resumes a task inline.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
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

namespace karvel::platform::sync_detail {

namespace asio = boost::asio;
using boost::system::error_code;

template <class... Args>
class Waiter {
 public:
  using Handler = asio::any_completion_handler<void(error_code, Args...)>;

  // A handler taken out of its waiter, ready to be completed once.
  class Completion {
   public:
    Completion(Handler handler, asio::any_io_executor executor, asio::cancellation_slot slot)
        : handler_(std::move(handler)), executor_(std::move(executor)), slot_(slot) {}

    // Resumes the task on its executor with `ec` and `args`. When the task's
    // executor drops the work unrun (runtime shutdown), the arguments are
    // destroyed with it, so a value handed over (a lock guard) is released.
    void complete(error_code ec, Args... args) && {
      asio::post(executor_, [handler = std::move(handler_), slot = slot_, ec,
                             ... args = std::move(args)]() mutable {
        // Runs where the task's cancellation is delivered, so the slot may be
        // cleared here; the handler must not outlive this operation.
        if (slot.is_connected()) slot.clear();
        std::move(handler)(ec, std::move(args)...);
      });
    }

   private:
    Handler handler_;
    asio::any_io_executor executor_;
    asio::cancellation_slot slot_;
  };

  Waiter(Handler handler, asio::any_io_executor executor, asio::cancellation_slot slot)
      : handler_(std::move(handler)), executor_(std::move(executor)), slot_(slot) {}

  // The handler, if the operation has not been completed yet. Only the first
  // caller gets it; this decides between a wake and a cancellation.
  std::optional<Completion> take() {
    std::lock_guard lock(mu_);
    if (!handler_) return std::nullopt;
    std::optional<Completion> out(std::in_place, std::move(*handler_), executor_, slot_);
    handler_.reset();
    return out;
  }

  bool pending() const {
    std::lock_guard lock(mu_);
    return handler_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::optional<Handler> handler_;
  asio::any_io_executor executor_;
  asio::cancellation_slot slot_;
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
  DeferredWakes() = default;
  DeferredWakes(const DeferredWakes&) = delete;
  DeferredWakes& operator=(const DeferredWakes&) = delete;
  ~DeferredWakes() { run(); }

  void add(typename Waiter<Args...>::Completion completion, Args... args) {
    wakes_.emplace_back(std::move(completion), std::tuple<Args...>(std::move(args)...));
  }

  void run() {
    auto wakes = std::move(wakes_);
    wakes_.clear();
    for (auto& [completion, args] : wakes) {
      std::apply([&completion](auto&&... values) { std::move(completion).complete({}, std::move(values)...); },
                 std::move(args));
    }
  }

 private:
  std::vector<std::pair<typename Waiter<Args...>::Completion, std::tuple<Args...>>> wakes_;
};

// Suspends the calling coroutine. `park` is called once with the new waiter,
// after the cancellation handler is in place; it must either complete the
// waiter at once or keep it where a later wake finds it. The result is the
// values of the completion; an abort of the task makes the co_await throw
// with operation_aborted.
template <class... Args, class Park>
auto park(Park park) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, Args...)>(
      [park = std::move(park)](auto handler) mutable {
        using W = Waiter<Args...>;
        asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        auto waiter = std::make_shared<W>(typename W::Handler(std::move(handler)),
                                          std::move(executor), slot);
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
  return park<>([&mu, ready = std::move(ready),
                 keep = std::move(keep)](std::shared_ptr<Waiter<>> waiter) mutable {
    DeferredWakes<> wakes;
    std::lock_guard lock(mu);
    if (ready()) {
      if (auto completion = waiter->take()) wakes.add(std::move(*completion));
    } else {
      keep(std::move(waiter));
    }
  });
}

}  // namespace karvel::platform::sync_detail
