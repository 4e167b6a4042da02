// The asynchronous runtime of the bridge, on Boost.Asio with C++20 coroutines:
// a multi-threaded scheduler with timers and I/O, a pool for blocking work, a
// blocking entry for the main coroutine, task sets, a cancellation token,
// bounded channels and signal streams.
//
// Threads: one worker per CPU the process may use (its affinity mask, capped
// by its cgroup's CPU quota: available_cpus.hpp), each running an io_context
// of its own, a pool for blocking work (BlockingPool, threads started on demand),
// and the thread that calls block_on, which runs the main coroutine on a
// context of its own. Worker 0 is the task executor; work that can be spread
// (the proxy's connections) takes the other workers too, and stays on the one
// it was given: a socket's completions then resume its task on the thread
// that waits on that socket, without a hand-over between threads.
//
// Coroutines and GCC 12: a temporary with a destructor inside a co_await
// expression (a lambda or std::function passed to the awaited call, a
// co_await inside a GoogleTest EXPECT_/ASSERT_ macro) can be destroyed twice
// and corrupt memory. Put such values in named locals first:
//   auto op = make_op(std::move(fn));   co_await std::move(op);
//   auto got = co_await rx.recv();      EXPECT_EQ(got, 1);
// runtime/co_assert.hpp has CO_ASSERT_TRUE for tests inside coroutines.
//
// Aborts and nested co_spawn: in a task that can be aborted (every task-set
// member), do not `co_await asio::co_spawn(other_executor, ..., use_awaitable)`.
// Asio 1.26 forwards the abort to the other executor with a raw pointer to a
// cancellation handler that is gone once the child has finished: a
// use-after-free. Await the child on the task's own executor, hand the work
// to spawn_blocking, or wait for it through a channel or a CancelToken.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/blocking_pool.hpp"
#include "runtime/cancel_token.hpp"
#include "runtime/channel.hpp"
#include "runtime/signal_stream.hpp"
#include "runtime/task.hpp"
#include "runtime/task_set.hpp"

namespace karvel::platform {

namespace asio = boost::asio;

class Runtime {
 public:
  // One worker per CPU the process may use (available_cpus). Throws
  // std::system_error when threads cannot be started.
  Runtime();
  explicit Runtime(unsigned worker_threads);
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executor of worker 0, where tasks run.
  Executor executor();
  // The executors of every worker, worker 0 first. Each is run by exactly
  // one thread, so what runs on one of them needs no strand.
  std::vector<Executor> worker_executors();

  // Runs `main` on the calling thread to completion; the calling thread
  // blocks until it is done. An exception that escapes `main` is rethrown
  // here.
  template <class T>
  T block_on(Task<T> main);

  // Drops every remaining task without running it further and joins the
  // worker threads and the blocking pool's threads. The tasks' sockets and
  // timers are released before anything waits for the blocking pool. With a
  // bound, waits at most that long for blocking jobs still running and
  // returns false when one is left: the process is then meant to end at once,
  // and a later call can finish the shutdown. Without, returns true.
  bool shutdown(std::optional<std::chrono::steady_clock::duration> bound = std::nullopt);

  // The runtime of this process (the one created last and still alive), or
  // nullptr.
  static Runtime* current();
  BlockingPool& blocking_pool();

 private:
  template <class T>
  struct MainResult {
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, char, T>> value;
  };
  void run_main_context();

  // An io_context whose services can be shut down before it is destroyed.
  class WorkerContext : public asio::io_context {
   public:
    WorkerContext() : asio::io_context(1) {}
    using asio::io_context::shutdown;
  };

  std::vector<std::unique_ptr<WorkerContext>> io_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> io_guards_;
  std::vector<std::thread> workers_;
  std::unique_ptr<BlockingPool> pool_;
  // The context of the main coroutine, run by the thread inside block_on.
  std::unique_ptr<asio::io_context> main_ctx_;
  bool shut_down_ = false;  // the workers are stopped and their tasks dropped
  bool finished_ = false;   // every thread joined, everything released
};

template <class T>
T Runtime::block_on(Task<T> main) {
  MainResult<T> result;
  auto guard = asio::make_work_guard(*main_ctx_);
  auto done = [&result, &guard](std::exception_ptr e, auto... v) {
    result.error = e;
    if constexpr (sizeof...(v) == 1) {
      if (!e) result.value.emplace(std::move(v)...);
    }
    guard.reset();
  };
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(*main_ctx_, std::move(main), [done](std::exception_ptr e) mutable { done(e); });
  } else {
    asio::co_spawn(*main_ctx_, std::move(main), [done](std::exception_ptr e, T v) mutable { done(e, std::move(v)); });
  }
  run_main_context();
  if (result.error) std::rethrow_exception(result.error);
  if constexpr (!std::is_void_v<T>) return std::move(*result.value);
}

// Spawns a task on `ex` outside any task set, detached. An exception that
// escapes it is reported on standard error ("task N panicked: ...") and goes
// no further; the rest of the process carries on.
void spawn(Executor ex, Task<void> task);

namespace detail {

// Runs `fn` on the blocking pool and completes with what it returned (or
// threw) on the awaiting coroutine's executor. Deliberately not a nested
// co_spawn: an abort of the awaiting task would hand Asio's co_spawn
// cancellation handler to another executor by raw pointer, which dangles once
// the job is done. The job itself cannot be cancelled; an aborted caller stops
// at its next co_await after the job.
template <class R, class F>
auto blocking_job(F fn) {
  using Signature = std::conditional_t<std::is_void_v<R>, void(std::exception_ptr),
                                       void(std::exception_ptr, std::optional<R>)>;
  return asio::async_initiate<const asio::use_awaitable_t<>, Signature>(
      [fn = std::move(fn)](auto handler) mutable {
        Executor ex = asio::get_associated_executor(handler);
        BlockingPool& pool = Runtime::current()->blocking_pool();
        pool.submit([fn = std::move(fn), handler = std::move(handler), ex, &pool]() mutable {
          // The completion goes through the pool, which keeps it unrun when
          // the runtime is being shut down.
          std::exception_ptr error;
          if constexpr (std::is_void_v<R>) {
            try {
              fn();
            } catch (...) {
              error = std::current_exception();
            }
            pool.deliver([handler = std::move(handler), ex, error]() mutable {
              asio::post(ex, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
            });
          } else {
            std::optional<R> result;
            try {
              result.emplace(fn());
            } catch (...) {
              error = std::current_exception();
            }
            pool.deliver([handler = std::move(handler), ex, error, result = std::move(result)]() mutable {
              asio::post(ex, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                std::move(handler)(error, std::move(result));
              });
            });
          }
        });
      },
      asio::use_awaitable);
}

}  // namespace detail

// Runs `fn` on the current runtime's pool for blocking work and resumes the
// caller on its own executor with the result; an exception thrown by `fn`
// is rethrown in the caller.
template <class F>
auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    auto job = detail::blocking_job<R>(std::move(fn));
    co_await std::move(job);
  } else {
    auto job = detail::blocking_job<R>(std::move(fn));
    std::optional<R> result = co_await std::move(job);
    co_return std::move(*result);
  }
}

// Waits on the runtime's timer, on the caller's executor.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace karvel::platform
