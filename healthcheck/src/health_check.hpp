// The runner: compares the runtime's state with the stored result, probes
// until it differs or the duration has run out, and stores the latest result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "runtime_probe.hpp"
#include "time_span.hpp"

namespace karvel_healthcheck {

// The directory of the result file on the device.
inline constexpr std::string_view STORAGE_DIR = "/run/healthcheck";
// Modes of the directories the run creates and of the result file, whatever
// the umask.
inline constexpr unsigned kStorageDirMode = 0755;
inline constexpr unsigned kStorageFileMode = 0644;
// A result file larger than this is unreadable: the written form has 37
// bytes at most, and what the reader accepts beyond it stays far below.
inline constexpr std::size_t kMaxStorageFileSize = 64 * 1024;

// What the runner needs from the world. The program uses the probe, the
// monotonic clock and real sleeps; tests put a fake timeline in their place.
struct HealthCheckHooks {
  std::function<bool()> probe;
  std::function<TimeSpan()> now;  // monotonic time since an arbitrary origin
  std::function<void(TimeSpan)> sleep;
};

// The monotonic clock.
TimeSpan monotonic_now();
// Blocks for `span`, also across interruptions and beyond the range of time_t.
void sleep_for(TimeSpan span);

class HealthCheck {
 public:
  // Takes over the shared probe; checks nothing.
  HealthCheck(std::filesystem::path storage_dir, std::shared_ptr<const RuntimeProbe> probe,
              TimeSpan duration, TimeSpan period);
  HealthCheck(std::filesystem::path storage_dir, HealthCheckHooks hooks, TimeSpan duration,
              TimeSpan period);

  // One whole run; the process's exit code, 0 (the runtime answered) or 1.
  std::int32_t run();

  // Stores `result` in the result file: 0 when stored and true, 1 when stored
  // and false or when the file could not be written.
  std::int32_t update_storage(bool result);

  const std::filesystem::path& storage_dir() const { return storage_dir_; }
  TimeSpan duration() const { return duration_; }
  TimeSpan period() const { return period_; }

 private:
  std::filesystem::path storage_dir_;
  std::shared_ptr<const RuntimeProbe> probe_;
  TimeSpan duration_;
  TimeSpan period_;
  HealthCheckHooks hooks_;
};

}  // namespace karvel_healthcheck
