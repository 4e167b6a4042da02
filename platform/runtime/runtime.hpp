// The asynchronous runtime of the bridge, on Boost.Asio with C++20 coroutines:
// a multi-threaded scheduler with timers and I/O, a pool for blocking work, a
// blocking entry for the main coroutine, task sets, a cancellation token,
// bounded channels and signal streams.
//
// This header is the contract the components code against.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace karvel::platform {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T>
using Task = asio::awaitable<T>;

// --- runtime -----------------------------------------------------------------

// One io_context run by one worker thread per hardware thread, and a thread
// pool for blocking work.
class Runtime {
 public:
  // Throws std::system_error when threads cannot be started.
  Runtime();
  explicit Runtime(unsigned worker_threads);
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor();

  // Runs `main` to completion; the calling thread blocks until it is done.
  // An exception that escapes `main` is rethrown here.
  template <class T>
  T block_on(Task<T> main);

  // Drops every remaining task without running it further and joins the
  // worker threads and the blocking pool's threads. Idempotent.
  void shutdown();

  // The runtime whose thread is calling (workers, pool and the blocking entry),
  // or nullptr.
  static Runtime* current();
  asio::thread_pool& blocking_pool();
};

// Runs `fn` on the current runtime's pool for blocking work and resumes the
// caller on its own executor with the result; an exception thrown by `fn`
// is rethrown in the caller.
template <class F>
auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F>>;

// Waits on the runtime's timer.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// --- cancellation token -------------------------------------------------------

// Clones (copies) share one state. Cancelling is final and wakes every waiter,
// on any thread. Releasing a handle does not cancel.
class CancelToken {
 public:
  CancelToken();
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled (at once if it already is).
  Task<void> cancelled() const;
};

// --- task set -----------------------------------------------------------------

struct TaskId {
  std::uint64_t value;
};

// How a member of a TaskSet ended.
struct JoinOutcome {
  enum class Kind { Returned, Panicked, Cancelled };
  Kind kind;
  TaskId id;
  // For Panicked: the exception's what() text, when there is one.
  std::optional<std::string> panic_message;

  // "task 7 was cancelled", "task 7 panicked", "task 7 panicked with message \"...\""
  std::string failure_text() const;
};

// Aborts one task: terminal cancellation of its pending operation; its own
// code runs no further. Dropping the handle does nothing.
class AbortHandle {
 public:
  void abort() const;
  TaskId id() const;
};

// A set of spawned tasks with an empty result. Each member runs on its own
// strand of the executor. Ended members are kept until join_next collects
// them. Destroying the set aborts every member still in it and forgets them.
class TaskSet {
 public:
  explicit TaskSet(Executor ex);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  AbortHandle spawn(Task<void> task);
  // The next member to end, taken out of the set; nullopt when the set is empty.
  Task<std::optional<JoinOutcome>> join_next();
  // Asks every member still running to stop, without waiting.
  void abort_all();
  bool empty() const;
  std::size_t size() const;
};

// --- channels -----------------------------------------------------------------

// Bounded multi-producer single-consumer channel between tasks. Closes when
// every sender is gone; the receiver then yields nullopt after what is queued.
template <class T>
struct BoundedChannel {
  class Sender;    // copyable; send(T) -> Task<bool> (false: receiver gone)
  class Receiver;  // recv() -> Task<std::optional<T>>
  static std::pair<Sender, Receiver> create(Executor ex, std::size_t capacity);
};

// --- signals ------------------------------------------------------------------

// A stream of deliveries of one signal. Opening the first stream for a number
// installs a process-wide handler that stays for the life of the process.
class SignalStream {
 public:
  static SignalStream open(Executor ex, int signal_number);  // throws on failure
  Task<void> next();  // completes on the next delivery
};

}  // namespace karvel::platform
