#include "runtime/runtime.hpp"

#include <atomic>
#include <cstdio>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace karvel::platform {

namespace {
std::atomic<Runtime*> g_current{nullptr};

unsigned default_worker_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}
}  // namespace

Runtime::Runtime() : Runtime(default_worker_count()) {}

Runtime::Runtime(unsigned worker_threads)
    : io_(std::make_unique<asio::io_context>(static_cast<int>(worker_threads))),
      pool_(std::make_unique<asio::thread_pool>()),
      main_ctx_(std::make_unique<asio::io_context>(1)) {
  io_guard_.emplace(asio::make_work_guard(*io_));
  try {
    for (unsigned i = 0; i < (worker_threads == 0 ? 1 : worker_threads); ++i) {
      workers_.emplace_back([ctx = io_.get()] { ctx->run(); });
    }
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

Executor Runtime::executor() { return io_->get_executor(); }

asio::thread_pool& Runtime::blocking_pool() { return *pool_; }

Runtime* Runtime::current() { return g_current.load(); }

void Runtime::run_main_context() {
  main_ctx_->restart();
  main_ctx_->run();
}

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  io_guard_.reset();
  io_->stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  pool_->stop();
  pool_->join();
  // Destroying the contexts destroys the handlers still queued on them, and
  // with them the frames of the coroutines that were suspended: the tasks are
  // dropped without running further. The worker context goes first, while
  // the main context can still take what its tasks post to it on release.
  io_.reset();
  main_ctx_.reset();
  pool_.reset();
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
// resulting reports on the delete that follows are false.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::detail::ref_count_down\n";
}
#endif
