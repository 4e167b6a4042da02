#include "runtime/memory_release.hpp"

#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <future>
#include <vector>

#include "runtime/runtime.hpp"

namespace karvel::platform {
namespace {

using namespace std::chrono_literals;

TEST(MemoryRelease, OnlyAnIdleProcessThatGrewOrFreedSinceTheLastReleaseReleases) {
  const MemoryReleasePolicy policy{.period = 5s, .idle_cpu = 25ms, .min_growth = 512 * 1024, .min_freed = 128 * 1024};
  struct Case {
    std::chrono::nanoseconds cpu;
    MemoryFigures now, after_last;
    bool release;
  };
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * kKiB;
  for (const auto& c : {
           Case{1ms, {9 * kMiB, kMiB}, {kMiB, kMiB}, true},                                 // idle after a burst
           Case{24ms, {8 * kMiB, kMiB}, {7 * kMiB, kMiB}, true},                            // a second burst took 1 MiB again
           Case{25ms, {9 * kMiB, kMiB}, {kMiB, kMiB}, false},                               // still busy
           Case{2s, {9 * kMiB, kMiB}, {kMiB, 2 * kMiB}, false},                             // under load
           Case{1ms, {6 * kMiB, kMiB}, {6 * kMiB, kMiB}, false},                            // released already, nothing new
           Case{1ms, {8 * kMiB - 1, kMiB}, {7 * kMiB + 512 * kKiB, kMiB}, false},           // too little grown to bother
           Case{1ms, {6 * kMiB, kMiB - 128 * kKiB}, {6 * kMiB, kMiB}, true},                // idle connections closed
           Case{1ms, {6 * kMiB, kMiB - 128 * kKiB + 1}, {6 * kMiB, kMiB}, false},           // too little freed to bother
           Case{24ms, {6 * kMiB, 2 * kMiB}, {6 * kMiB, kMiB}, false},                       // more in use, not more resident
       }) {
    EXPECT_EQ(should_release_memory(policy, c.cpu, c.now, c.after_last), c.release)
        << c.cpu.count() << "ns " << c.now.resident << "/" << c.now.in_use << " " << c.after_last.resident << "/"
        << c.after_last.in_use;
  }
}

// Runs `fn` on `worker` and waits for it.
template <class F>
void run_on(const Executor& worker, F fn) {
  std::promise<void> done;
  auto finished = done.get_future();
  asio::post(worker, [&] {
    fn();
    done.set_value();
  });
  finished.wait();
}

// The resident bytes of the mapping that holds `address`, from
// /proc/self/smaps, and whether it is the main heap.
struct Mapping {
  std::size_t resident = 0;
  bool main_heap = false;
};
std::optional<Mapping> mapping_holding(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::string line;
  bool holds = false;
  Mapping found;
  while (std::getline(smaps, line)) {
    std::uintptr_t low = 0, high = 0;
    char dash = 0;
    std::istringstream fields(line);
    if (fields >> std::hex >> low >> dash >> high && dash == '-') {
      holds = low <= at && at < high;
      found.main_heap = line.find("[heap]") != std::string::npos;
    } else if (holds && line.rfind("Rss:", 0) == 0) {
      found.resident = std::stoul(line.substr(4)) * 1024;
      return found;
    }
  }
  return std::nullopt;
}

TEST(MemoryRelease, GivesBackTheFreeTopOfAWorkersArena) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
#endif
  // Arenas enough for every thread of the test, each keeping up to 1 MiB at
  // its top, as in the service.
  configure_allocator(64);
  Runtime runtime(1);
  const Executor worker = runtime.worker_executors().front();
  // 768 KiB in blocks the worker's arena serves, touched and freed: they
  // return to the arena's top, which stays resident below the threshold.
  constexpr std::size_t kBlocks = 96, kBlockSize = 8 * 1024;
  const void* first = nullptr;
  run_on(worker, [&first] {
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) {
      blocks.push_back(::malloc(kBlockSize));
      std::memset(blocks.back(), 1, kBlockSize);
    }
    first = blocks.front();
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) ::free(*it);
  });
  const auto before = mapping_holding(first);
  ASSERT_TRUE(before);
  if (before->main_heap) GTEST_SKIP() << "the worker allocates from the main heap here";
  if (before->resident < kBlocks * kBlockSize) GTEST_SKIP() << "the arena gave its top back at once here";

  release_free_memory(runtime.worker_executors());

  const auto after = mapping_holding(first);
  ASSERT_TRUE(after);
  EXPECT_LE(after->resident, 64 * 1024U) << "before: " << before->resident;
}

}  // namespace
}  // namespace karvel::platform
