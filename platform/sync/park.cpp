#include "sync/park.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace karvel::platform::detail {

namespace asio = boost::asio;

// The waiters parked on one execution context. Shared by the context's
// service and by every waiter listed in it, so that a waiter that outlives
// its context can still leave the list.
class ParkedSet {
 public:
  void add(Parked* waiter) {
    std::lock_guard lock(mu_);
    waiter->prev_ = nullptr;
    waiter->next_ = head_;
    if (head_ != nullptr) head_->prev_ = waiter;
    head_ = waiter;
    waiter->listed_ = true;
  }

  void remove(Parked* waiter) {
    std::lock_guard lock(mu_);
    unlink(waiter);
  }

  // Destroys every task still parked here, unrun. Repeats until the list
  // stays empty: a dropped task may release another one parked here.
  void drop_all() {
    for (;;) {
      std::vector<std::shared_ptr<Parked>> parked;
      {
        std::lock_guard lock(mu_);
        while (head_ != nullptr) {
          Parked* waiter = head_;
          unlink(waiter);
          // A waiter whose last owner is letting it go right now is skipped:
          // its own destructor destroys the handler.
          if (auto alive = waiter->weak_from_this().lock()) parked.push_back(std::move(alive));
        }
      }
      if (parked.empty()) return;
      for (auto& waiter : parked) waiter->drop();
    }
  }

 private:
  // Called with mu_ held.
  void unlink(Parked* waiter) {
    if (!waiter->listed_) return;
    if (waiter->prev_ != nullptr) waiter->prev_->next_ = waiter->next_;
    if (waiter->next_ != nullptr) waiter->next_->prev_ = waiter->prev_;
    if (head_ == waiter) head_ = waiter->next_;
    waiter->prev_ = waiter->next_ = nullptr;
    waiter->listed_ = false;
  }

  std::mutex mu_;
  Parked* head_ = nullptr;
};

namespace {

// The record of parked tasks of one execution context. Its shutdown, part of
// the context's, destroys the tasks still parked. Made at the first park on
// the context, after the scheduler, so it is shut down before the scheduler:
// the unwinding that a destroyed task posts still finds a queue that its
// own shutdown then empties.
class ParkedTasks final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit ParkedTasks(asio::execution_context& context)
      : asio::execution_context::service(context), set_(std::make_shared<ParkedSet>()) {}

  const std::shared_ptr<ParkedSet>& set() const { return set_; }

 private:
  void shutdown() override { set_->drop_all(); }

  std::shared_ptr<ParkedSet> set_;
};

}  // namespace

Parked::Parked(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  set_ = asio::use_service<ParkedTasks>(context).set();
  set_->add(this);
}

Parked::~Parked() = default;

void Parked::unlist() {
  if (set_) set_->remove(this);
}

}  // namespace karvel::platform::detail
