#include "runtime/blocking_pool.hpp"

namespace karvel::platform {

namespace {
std::size_t default_max_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : 2 * static_cast<std::size_t>(n);
}
}  // namespace

BlockingPool::BlockingPool() : BlockingPool(default_max_threads()) {}

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::enqueue(std::unique_ptr<AnyJob> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;  // dropped outside the lock, when `job` goes
  queue_.push_back(std::move(job));
  if (free_ >= queue_.size() || threads_.size() >= max_threads_) {
    wake_.notify_one();
    return;
  }
  try {
    threads_.emplace_back([this] { work(); });
  } catch (...) {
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
    if (stopping_) return;
    std::unique_ptr<AnyJob> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job->run();
    job.reset();
    lock.lock();
  }
}

void BlockingPool::shutdown() {
  std::deque<std::unique_ptr<AnyJob>> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto &t : threads) {
    if (t.joinable()) t.join();
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace karvel::platform
