#include "runtime/available_cpus.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace karvel::platform {

namespace {

// Where the cgroup v2 hierarchy is mounted on a system that runs it alone.
constexpr const char* kCgroupRoot = "/sys/fs/cgroup";

// The first bytes of a kernel file (a line or a few); none when it cannot
// be read. Plain reads: the service has no other use for iostreams.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text(4096, '\0');
  ssize_t n;
  do {
    n = ::read(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return std::nullopt;
  text.resize(static_cast<std::size_t>(n));
  return text;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The CPUs of the affinity mask; none when it cannot be read.
std::optional<unsigned> affinity_cpus() {
  // Grown until the mask fits: a kernel built for more CPUs than a
  // cpu_set_t holds refuses a smaller mask.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    std::vector<cpu_set_t> mask((size + sizeof(cpu_set_t) - 1) / sizeof(cpu_set_t));
    if (::sched_getaffinity(0, size, mask.data()) == 0) {
      return static_cast<unsigned>(CPU_COUNT_S(size, mask.data()));
    }
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<unsigned> cpu_max_limit(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) cpu_max.remove_suffix(1);
  const std::size_t blank = cpu_max.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const auto quota = parse_count(cpu_max.substr(0, blank));
  const auto period = parse_count(cpu_max.substr(blank + 1));
  if (!quota || !period || *period == 0) return std::nullopt;
  const std::uint64_t cpus = (*quota + *period - 1) / *period;
  return static_cast<unsigned>(std::clamp<std::uint64_t>(cpus, 1, UINT32_MAX));
}

std::optional<std::filesystem::path> cgroup_v2_path(std::string_view proc_self_cgroup) {
  while (!proc_self_cgroup.empty()) {
    const std::size_t end = std::min(proc_self_cgroup.find('\n'), proc_self_cgroup.size());
    const std::string_view line = proc_self_cgroup.substr(0, end);
    if (line.starts_with("0::/")) return std::filesystem::path(line.substr(4));
    proc_self_cgroup.remove_prefix(std::min(end + 1, proc_self_cgroup.size()));
  }
  return std::nullopt;
}

std::optional<unsigned> cgroup_cpu_limit(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::optional<unsigned> limit;
  std::filesystem::path group = path.relative_path();
  for (;;) {
    if (const auto text = read_small_file(root / group / "cpu.max")) {
      if (const auto cpus = cpu_max_limit(*text)) limit = std::min(limit.value_or(*cpus), *cpus);
    }
    if (group.empty()) return limit;
    group = group.parent_path();
  }
}

unsigned available_cpus() {
  unsigned cpus = affinity_cpus().value_or(std::thread::hardware_concurrency());
  if (const auto self = read_small_file("/proc/self/cgroup")) {
    if (const auto path = cgroup_v2_path(*self)) {
      if (const auto limit = cgroup_cpu_limit(kCgroupRoot, *path)) cpus = std::min(cpus, *limit);
    }
  }
  return std::max(cpus, 1U);
}

}  // namespace karvel::platform
