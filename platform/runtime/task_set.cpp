/*
 * Runs coroutines as members of a set and collects how each ended. spawn() records a member in
 * running and starts it on its own strand; its completion handler calls member_done(), which turns
 * the ending into an outcome and gives it to a parked join_next() or stores it in finished.
 * join_next() takes a stored outcome, reports an empty set or parks. Completion handlers share
 * ownership of the state, so members may end after the set is destroyed.
 */
#include "runtime/task_set.hpp"

#include <atomic>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>

#include <boost/system/system_error.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "sync/park.hpp"

namespace karvel::platform {

namespace asio = boost::asio;

TaskId next_task_id() {
  static std::atomic<std::uint64_t> next{1};
  // Relaxed order is enough, since the number has to be unique but publishes no other data.
  // Counting starts at 1, which leaves the 0 of a default TaskId unused.
  return TaskId{next.fetch_add(1, std::memory_order_relaxed)};
}

std::string quote_escaped(const std::string& message) {
  std::string out = "\"";
  // Unsigned, so that bytes of 0x80 and above, as in UTF-8 text, are copied unchanged. As a signed
  // char, 0xC3 would be -61 and pass the test for control characters.
  for (unsigned char c : message) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// e must hold an exception, because rethrowing a null pointer is undefined; member_done() calls
// this after ruling null out.
std::optional<std::string> panic_message_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string(ex.what());
  } catch (...) {
    return std::nullopt;
  }
}

std::string JoinOutcome::failure_text() const {
  switch (kind) {
    case Kind::Cancelled:
      return fmt::format("task {} was cancelled", id.value);
    case Kind::Panicked:
      if (panic_message) return fmt::format("task {} panicked with message {}", id.value, quote_escaped(*panic_message));
      return fmt::format("task {} panicked", id.value);
    case Kind::Returned:
      break;
  }
  return fmt::format("task {} returned", id.value);
}

namespace detail {

struct TaskMember {
  TaskMember(TaskId i, asio::any_io_executor ex) : id(i), strand(asio::make_strand(ex)) {}
  TaskId id;
  asio::strand<asio::any_io_executor> strand;
  // Emitted only on `strand`, the thread of execution of the task.
  asio::cancellation_signal signal;
  std::atomic<bool> abort_requested{false};

  void abort(const std::shared_ptr<TaskMember>& self) {
    // The first abort wins; later calls do not post a second emission.
    if (abort_requested.exchange(true)) return;
    // The signal is not made for use from several threads, so the emission is queued on the strand
    // where the task runs. self keeps the member alive until then.
    asio::post(strand, [self] { self->signal.emit(asio::cancellation_type::terminal); });
  }
};

struct TaskSetState {
  std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<TaskMember>> running;
  std::deque<JoinOutcome> finished;
  using Joiner = Waiter<std::optional<JoinOutcome>>;
  WaitQueue<Joiner> joiners;
  bool dropped = false;

  void member_done(const std::shared_ptr<TaskMember>& member, const std::exception_ptr& e) {
    JoinOutcome outcome;
    outcome.id = member->id;
    // The order of the tests matters: a task that returns normally despite an abort counts as
    // Returned, while any exception after an abort request counts as Cancelled, even one the task
    // threw for its own reasons.
    if (!e) {
      outcome.kind = JoinOutcome::Kind::Returned;
    } else if (member->abort_requested.load()) {
      outcome.kind = JoinOutcome::Kind::Cancelled;
    } else {
      outcome.kind = JoinOutcome::Kind::Panicked;
      outcome.panic_message = panic_message_of(e);
    }
    DeferredWakes<std::optional<JoinOutcome>> wakes;
    std::lock_guard lock(mu);
    // Leaving running and handing over the outcome happen under one lock. Otherwise join_next()
    // could find both containers empty in between and report an empty set too early.
    running.erase(member->id.value);
    if (dropped) return;
    if (auto joiner = joiners.take_first()) {
      wakes.add(std::move(joiner->completion), std::move(outcome));
      return;
    }
    finished.push_back(std::move(outcome));
  }
};

// The body of every member: an abort that came before the task first ran
// keeps its code from running at all.
asio::awaitable<void> run_member(std::shared_ptr<TaskMember> member, asio::awaitable<void> task) {
  if (member->abort_requested.load()) {
    // Ends up in member_done() with abort_requested set, and so as Cancelled.
    throw boost::system::system_error(asio::error::operation_aborted, "aborted before start");
  }
  co_await std::move(task);
}

}  // namespace detail

AbortHandle::AbortHandle(std::shared_ptr<detail::TaskMember> member) : member_(std::move(member)) {}
void AbortHandle::abort() const { member_->abort(member_); }
TaskId AbortHandle::id() const { return member_->id; }

TaskSet::TaskSet() : TaskSet(Runtime::current()->executor()) {}

TaskSet::TaskSet(asio::any_io_executor ex)
    : ex_(std::move(ex)), state_(std::make_shared<detail::TaskSetState>()) {}

TaskSet::~TaskSet() {
  // Must come before the lock below, because abort_all() takes the same non-recursive mutex.
  // Members that end later find dropped set and discard their outcome.
  abort_all();
  DeferredWakes<std::optional<JoinOutcome>> wakes;
  std::lock_guard lock(state_->mu);
  state_->dropped = true;
  state_->finished.clear();
  state_->joiners.abort_all(wakes);
}

AbortHandle TaskSet::spawn(asio::awaitable<void> task) {
  auto member = std::make_shared<detail::TaskMember>(next_task_id(), ex_);
  {
    std::lock_guard lock(state_->mu);
    // Registered before the start, since the task may end on another thread before spawn()
    // returns. An entry added after member_done() had run would stay in running, and join_next()
    // would wait for it in vain.
    state_->running.emplace(member->id.value, member);
  }
  auto state = state_;
  asio::co_spawn(member->strand, detail::run_member(member, std::move(task)),
                 asio::bind_cancellation_slot(member->signal.slot(), [state, member](std::exception_ptr e) {
                   state->member_done(member, e);
                   // The coroutine's frame is torn down after this handler
                   // returns, and that teardown still touches the slot of
                   // `member->signal`. A keep-alive queued behind it on the
                   // strand makes sure the member outlives it, whoever drops
                   // the last other reference meanwhile.
                   asio::post(member->strand, [member] {});
                 }));
  return AbortHandle(member);
}

// Not a coroutine itself (see CancelToken::cancelled).
asio::awaitable<std::optional<JoinOutcome>> TaskSet::join_next() {
  using Joiner = detail::TaskSetState::Joiner;
  return park<std::optional<JoinOutcome>>([state = state_](std::shared_ptr<Joiner> joiner) {
    DeferredWakes<std::optional<JoinOutcome>> wakes;
    std::lock_guard lock(state->mu);
    // Stored outcomes come before the test for an empty set, so the last member is reported before
    // nullopt is.
    if (!state->finished.empty()) {
      // If the wait is already over, take() gives nothing and the outcome stays at the front for
      // the next join_next().
      if (auto completion = joiner->take()) {
        wakes.add(std::move(*completion), std::move(state->finished.front()));
        state->finished.pop_front();
      }
      return;
    }
    if (state->running.empty()) {
      if (auto completion = joiner->take()) wakes.add(std::move(*completion), std::nullopt);
      return;
    }
    // Still under the lock that member_done() needs, so no member can end unnoticed between the
    // checks and this push.
    state->joiners.push(std::move(joiner));
  });
}

void TaskSet::abort_all() {
  std::vector<std::shared_ptr<detail::TaskMember>> members;
  {
    std::lock_guard lock(state_->mu);
    // Copied so that the aborts run without the lock; the copies keep members alive that end
    // meanwhile.
    for (auto& [id, m] : state_->running) members.push_back(m);
  }
  for (auto& m : members) m->abort(m);
}

bool TaskSet::empty() const { return size() == 0; }

std::size_t TaskSet::size() const {
  std::lock_guard lock(state_->mu);
  // With three members running and two outcomes stored this gives 5. An outcome passed straight to
  // a waiting join_next() is in neither container and no longer counts.
  return state_->running.size() + state_->finished.size();
}

}  // namespace karvel::platform
