// Helpers for putting component futures into the service's task set.
#pragma once

#include <type_traits>
#include <utility>

#include "runtime/runtime.hpp"

namespace karvel_bridge::utils::concurrency {

// Spawns `future` into `task_set` as a member of its own: a task that awaits
// the future and then ends with an empty result. The abort handle of the
// spawn is dropped at once; the set is the only thing that can stop the task.
void spawn_into_task_set(karvel::platform::TaskSet& task_set, karvel::platform::Task<void> future);

// The same for a future with a result, which the task drops.
template <class T>
  requires(!std::is_void_v<T>)
void spawn_into_task_set(karvel::platform::TaskSet& task_set, karvel::platform::Task<T> future) {
  spawn_into_task_set(task_set, [](karvel::platform::Task<T> f) -> karvel::platform::Task<void> {
    [[maybe_unused]] T discarded = co_await std::move(f);
  }(std::move(future)));
}

}  // namespace karvel_bridge::utils::concurrency

namespace karvel_bridge::utils {
using concurrency::spawn_into_task_set;
}  // namespace karvel_bridge::utils
