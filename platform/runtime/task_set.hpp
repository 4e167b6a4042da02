// A set of spawned tasks whose ends are collected one by one, with per-task
// abort.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace karvel::platform {

// Identifier of a spawned task: a number unique in the process, never reused.
struct TaskId {
  std::uint64_t value = 0;
  std::string to_string() const { return std::to_string(value); }
  friend bool operator==(TaskId, TaskId) = default;
};

// Hands out the next task identifier (shared by every task set and spawn()).
TaskId next_task_id();

// How a member of a TaskSet ended.
struct JoinOutcome {
  enum class Kind { Returned, Panicked, Cancelled };
  Kind kind = Kind::Returned;
  TaskId id;
  // For Panicked: the exception's what() text; none when the exception was
  // not a std::exception.
  std::optional<std::string> panic_message;

  // "task 7 was cancelled", "task 7 panicked",
  // "task 7 panicked with message \"...\"" (quotes, backslashes and control
  // characters of the message escaped), "task 7 returned".
  std::string failure_text() const;
};

// The message in double quotes, with `"`, `\` and control characters written
// as backslash sequences (\n \r \t \0, others as \u{hex}).
std::string quote_escaped(const std::string& message);

// The text of a panic carried by an exception: what() for a std::exception,
// none otherwise.
std::optional<std::string> panic_message_of(const std::exception_ptr& e);

namespace detail {
struct TaskMember;
struct TaskSetState;
}  // namespace detail

// Aborts one task: terminal cancellation of its pending operation, delivered
// on the task's strand; the task's own code runs no further (its next co_await
// throws operation_aborted). Aborting a task that has ended does nothing, and
// dropping the handle does nothing either.
class AbortHandle {
 public:
  explicit AbortHandle(std::shared_ptr<detail::TaskMember> member);
  void abort() const;
  TaskId id() const;

 private:
  std::shared_ptr<detail::TaskMember> member_;
};

// A set of spawned tasks with an empty result. Each member runs on its own
// strand of the executor. Ended members are kept until join_next collects
// them. Destroying the set aborts every member still in it and forgets them;
// nothing waits for them.
//
// The set itself is meant to be used from one thread (its owner); members end
// on any worker thread.
class TaskSet {
 public:
  // On the current runtime's worker executor.
  TaskSet();
  explicit TaskSet(boost::asio::any_io_executor ex);
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  AbortHandle spawn(boost::asio::awaitable<void> task);
  // The next member to end, taken out of the set; nullopt when the set is
  // empty. Cancelling the wait (for example as the losing branch of a
  // parallel wait) loses no outcome that has not been handed over.
  boost::asio::awaitable<std::optional<JoinOutcome>> join_next();
  // Asks every member still running to stop, without waiting.
  void abort_all();
  // Members not yet collected by join_next, running or ended.
  bool empty() const;
  std::size_t size() const;

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<detail::TaskSetState> state_;
};

}  // namespace karvel::platform
