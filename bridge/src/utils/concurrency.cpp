#include "utils/concurrency.hpp"

namespace karvel_bridge::utils::concurrency {

void spawn_into_task_set(karvel::platform::TaskSet& task_set, karvel::platform::Task<void> future) {
  // The set's members already are tasks that await a future and end with an
  // empty result; the returned abort handle is dropped here.
  task_set.spawn(std::move(future));
}

}  // namespace karvel_bridge::utils::concurrency
