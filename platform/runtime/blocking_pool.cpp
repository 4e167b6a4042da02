/*
 * Runs jobs on threads started on demand, up to a maximum. enqueue() queues a job under mutex_ and
 * wakes or starts a thread; work() takes jobs in order and runs them with the mutex released.
 * Threads end only once stop() has set stopping_, so an unbounded join() without it keeps waiting
 * while any thread exists.
 */
#include "runtime/blocking_pool.hpp"

#include "runtime/available_cpus.hpp"

namespace karvel::platform {

namespace {
std::size_t default_max_threads() { return 2 * static_cast<std::size_t>(available_cpus()); }
}  // namespace

BlockingPool::BlockingPool() : BlockingPool(default_max_threads()) {}

// With a maximum of 0 no thread would ever start and queued jobs would stay there.
BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::enqueue(std::unique_ptr<AnyJob> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;  // dropped outside the lock, when `job` goes
  queue_.push_back(std::move(job));
  // The queue already includes the new job: with one free thread and two jobs queued, another
  // thread is started.
  if (free_ >= queue_.size() || threads_.size() >= max_threads_) {
    wake_.notify_one();
    return;
  }
  try {
    threads_.emplace_back([this] { work(); });
    ++working_;
  } catch (...) {
    // No thread exists to run the job, so it is taken back and the caller gets the exception.
    if (threads_.empty()) {
      queue_.pop_back();
      throw;
    }
    // The threads there are take the job in turn.
  }
  wake_.notify_one();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++free_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --free_;
    if (stopping_) {
      --working_;
      ended_.notify_all();
      return;
    }
    std::unique_ptr<AnyJob> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job->run();
    job.reset();
    lock.lock();
  }
}

void BlockingPool::stop() {
  std::deque<std::unique_ptr<AnyJob>> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  // `dropped` goes here, outside the lock.
}

bool BlockingPool::join(std::optional<std::chrono::steady_clock::duration> bound) {
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<AnyJob>> kept;
  {
    std::unique_lock lock(mutex_);
    auto all_ended = [this] { return working_ == 0; };
    if (bound) {
      // On a timeout threads_ is left untouched, so join() can be called again.
      if (!ended_.wait_for(lock, *bound, all_ended)) return false;
    } else {
      ended_.wait(lock, all_ended);
    }
    threads.swap(threads_);
    kept.swap(kept_);
  }
  for (auto &t : threads) {
    if (t.joinable()) t.join();
  }
  return true;
}

void BlockingPool::shutdown() {
  stop();
  join();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace karvel::platform
