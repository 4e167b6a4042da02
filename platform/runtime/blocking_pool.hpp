// The runtime's pool for blocking work. Threads start when a job arrives and
// none is free, up to a limit, and stay until shutdown: a process that never
// blocks keeps no idle threads (nor their stacks) around.
//
// A job cannot be interrupted: one that hangs (an open of a file whose driver
// never answers) holds its thread for good. join() therefore takes a bound,
// so that a process on its way out can tell and end without it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace karvel::platform {

class BlockingPool {
 public:
  // Twice the CPUs the process may use (available_cpus) by default.
  BlockingPool();
  explicit BlockingPool(std::size_t max_threads);
  ~BlockingPool();  // shutdown()
  BlockingPool(const BlockingPool &) = delete;
  BlockingPool &operator=(const BlockingPool &) = delete;

  // Queues `job` (a callable taking no arguments, possibly move-only) and
  // starts a thread for it when none is free and the limit allows. Jobs
  // submitted after shutdown are dropped. Throws std::system_error when the
  // pool has no thread and cannot start one.
  template <class F>
  void submit(F job) {
    enqueue(std::make_unique<Job<F>>(std::move(job)));
  }

  // A job's last step: runs `handoff` (which hands the job's completion to
  // whoever awaits it, typically by posting it to an executor) at once,
  // unless the pool is stopping. Then `handoff` is kept unrun, and dropped
  // by the join that sees every thread end: what it owns is released on
  // the joining thread, not on the pool's.
  template <class F>
  void deliver(F handoff) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      kept_.push_back(std::make_unique<Job<F>>(std::move(handoff)));
      return;
    }
    handoff();
  }

  // Takes no more jobs and drops the queued ones; from now on a finishing
  // job's handoff is kept (see deliver). Does not wait.
  void stop();
  // Waits until every thread has ended, at most `bound` when one is given,
  // then joins them, drops the kept handoffs and returns true. Returns false
  // when a job still runs at the bound, leaving threads and handoffs as they
  // are: a later join can finish the work.
  bool join(std::optional<std::chrono::steady_clock::duration> bound = std::nullopt);
  // stop(), then join() without bound. Idempotent.
  void shutdown();

  // Threads running (none after shutdown).
  std::size_t threads() const;

 private:
  struct AnyJob {
    virtual ~AnyJob() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Job final : AnyJob {
    explicit Job(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };

  void enqueue(std::unique_ptr<AnyJob> job);
  void work();

  const std::size_t max_threads_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;  // a thread left work() after the stop
  std::deque<std::unique_ptr<AnyJob>> queue_;
  std::vector<std::unique_ptr<AnyJob>> kept_;  // handoffs that came after the stop
  std::vector<std::thread> threads_;
  std::size_t free_ = 0;     // threads waiting for a job
  std::size_t working_ = 0;  // threads started and not yet out of work()
  bool stopping_ = false;
};

}  // namespace karvel::platform
