// The runtime's pool for blocking work. Threads start when a job arrives and
// none is free, up to a limit, and stay until shutdown: a process that never
// blocks keeps no idle threads (nor their stacks) around.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace karvel::platform {

class BlockingPool {
 public:
  // Twice the hardware threads by default.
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

  // Lets the running jobs finish, drops the queued ones and joins every
  // thread. Idempotent.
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
  std::deque<std::unique_ptr<AnyJob>> queue_;
  std::vector<std::thread> threads_;
  std::size_t free_ = 0;  // threads waiting for a job
  bool stopping_ = false;
};

}  // namespace karvel::platform
