#include "runtime/runtime.hpp"

#include "runtime/available_cpus.hpp"

#include <atomic>
#include <cstdio>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace karvel::platform {

namespace {
std::atomic<Runtime*> g_current{nullptr};
}  // namespace

Runtime::Runtime() : Runtime(available_cpus()) {}

Runtime::Runtime(unsigned worker_threads)
    : pool_(std::make_unique<BlockingPool>()), main_ctx_(std::make_unique<asio::io_context>(1)) {
  const unsigned count = worker_threads == 0 ? 1 : worker_threads;
  for (unsigned i = 0; i < count; ++i) {
    io_.push_back(std::make_unique<WorkerContext>());
    io_guards_.push_back(asio::make_work_guard(*io_.back()));
    // A context opens its epoll, event and timer descriptors on first use. A
    // timer made now opens them here, so that a socket first made on the
    // worker later cannot fail for want of descriptors.
    asio::steady_timer opens_descriptors(*io_.back());
  }
  try {
    for (auto& ctx : io_) workers_.emplace_back([ctx = ctx.get()] { ctx->run(); });
  } catch (...) {
    shutdown();
    throw;
  }
  g_current.store(this);
}

Runtime::~Runtime() {
  shutdown();
  Runtime* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

Executor Runtime::executor() { return io_.front()->get_executor(); }

std::vector<Executor> Runtime::worker_executors() {
  std::vector<Executor> all;
  all.reserve(io_.size());
  for (auto& ctx : io_) all.emplace_back(ctx->get_executor());
  return all;
}

BlockingPool& Runtime::blocking_pool() { return *pool_; }

Runtime* Runtime::current() { return g_current.load(); }

void Runtime::run_main_context() {
  main_ctx_->restart();
  main_ctx_->run();
}

bool Runtime::shutdown(std::optional<std::chrono::steady_clock::duration> bound) {
  if (finished_) return true;
  if (!shut_down_) {
    shut_down_ = true;
    io_guards_.clear();
    for (auto& ctx : io_) ctx->stop();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    // From here on a blocking job that finishes keeps its completion in the
    // pool instead of posting it to a worker context.
    pool_->stop();
    // Shutting the contexts down destroys the handlers still queued or
    // pending on them (on their timers and sockets, or parked on a
    // primitive: sync/park.hpp), and with them the frames of the coroutines
    // that were suspended: the tasks are dropped without running further,
    // and their sockets (the proxy's listener among them) are closed before
    // anything waits for a blocking job. Every worker context is shut down before any
    // is destroyed: a frame dropped by one may own a socket of another,
    // whose services must still exist when it closes.
    for (auto& ctx : io_) ctx->shutdown();
  }
  // A job that hangs holds its thread, and the frame of the task awaiting
  // it, for good: with a bound, give up on it and leave everything in place.
  if (!pool_->join(bound)) return false;
  finished_ = true;
  // The worker contexts go before the main context, which can still take
  // what their tasks post to it on release.
  io_.clear();
  main_ctx_.reset();
  pool_.reset();
  return true;
}

void spawn(Executor ex, Task<void> task) {
  const TaskId id = next_task_id();
  asio::co_spawn(std::move(ex), std::move(task), [id](std::exception_ptr e) {
    if (!e) return;
    const auto message = panic_message_of(e);
    const std::string line = message ? fmt::format("task {} panicked: {}\n", id.value, *message)
                                     : fmt::format("task {} panicked\n", id.value);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace karvel::platform

#if defined(__SANITIZE_THREAD__)
// Asio releases its reference-counted executors with a release decrement
// followed by an acquire fence, which ThreadSanitizer does not model; the
// resulting reports on the delete that follows are false. Where the
// decrement is inlined, the report names the executor holder that deletes.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::detail::ref_count_down\n"
         "race:boost::asio::execution::detail::shared_target_executor::~shared_target_executor\n";
}
#endif
