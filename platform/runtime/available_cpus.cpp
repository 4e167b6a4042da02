#include "runtime/available_cpus.hpp"

#include "runtime/kernel_file.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace karvel::platform {

namespace {

using detail::read_kernel_file;

// The lines of a kernel file's text, one at a time.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    visit(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
}

// Whether the comma-separated `list` holds `item`.
bool lists(std::string_view list, std::string_view item) {
  for (;;) {
    const std::size_t comma = list.find(',');
    if (list.substr(0, comma) == item) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

// The blank-separated fields of a line.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find(' '), line.size());
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return fields;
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

std::optional<std::filesystem::path> cgroup_path(std::string_view proc_self_cgroup, std::string_view controller) {
  std::optional<std::filesystem::path> path;
  for_each_line(proc_self_cgroup, [&](std::string_view line) {
    // hierarchy-ID:controller-list:path
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (path || second == std::string_view::npos) return;
    const std::string_view hierarchy = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const bool match = controller.empty() ? hierarchy == "0" && controllers.empty()
                                          : hierarchy != "0" && lists(controllers, controller);
    if (match) path = std::filesystem::path(line.substr(second + 1));
  });
  return path;
}

std::optional<CgroupMount> cgroup_mount(std::string_view mountinfo, std::string_view controller) {
  std::optional<CgroupMount> mount;
  for_each_line(mountinfo, [&](std::string_view line) {
    if (mount) return;
    // ID parent major:minor root mount-point options [optional...] - type source super-options
    const auto fields = fields_of(line);
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) return;
    const std::string_view type = dash[1];
    const bool match = controller.empty() ? type == "cgroup2" : type == "cgroup" && lists(dash[3], controller);
    if (match) mount = CgroupMount{std::filesystem::path(fields[3]), std::filesystem::path(fields[4])};
  });
  return mount;
}

std::optional<unsigned> cgroup_cpu_limit(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::optional<unsigned> limit;
  auto tighten = [&limit](std::optional<unsigned> cpus) {
    if (cpus) limit = std::min(limit.value_or(*cpus), *cpus);
  };
  std::filesystem::path group = path.relative_path();
  for (;;) {
    const std::filesystem::path folder = root / group;
    if (const auto text = read_kernel_file(folder / "cpu.max")) {
      tighten(cpu_max_limit(*text));
    } else if (const auto quota = read_kernel_file(folder / "cpu.cfs_quota_us")) {
      // cgroup v1: the same pair in two files, the quota -1 without one.
      if (const auto period = read_kernel_file(folder / "cpu.cfs_period_us")) {
        auto line = [](std::string_view text) { return text.substr(0, text.find('\n')); };
        tighten(cpu_max_limit(std::string(line(*quota)) + " " + std::string(line(*period))));
      }
    }
    if (group.empty()) return limit;
    group = group.parent_path();
  }
}

unsigned available_cpus() {
  unsigned cpus = affinity_cpus().value_or(std::thread::hardware_concurrency());
  const auto self = read_kernel_file("/proc/self/cgroup");
  const auto mountinfo = read_kernel_file("/proc/self/mountinfo");
  if (self && mountinfo) {
    // The cgroup v2 hierarchy, then the cgroup v1 hierarchy of the cpu
    // controller: a system runs one of them with the CPU quota.
    for (const std::string_view controller : {"", "cpu"}) {
      const auto path = cgroup_path(*self, controller);
      const auto mount = cgroup_mount(*mountinfo, controller);
      if (!path || !mount) continue;
      // A mount may show a folder of the hierarchy as its root (a container
      // sees its own cgroup so); a cgroup outside it cannot be reached.
      const std::filesystem::path inside = path->lexically_relative(mount->root);
      if (inside.empty() || *inside.begin() == "..") continue;
      const auto limit = cgroup_cpu_limit(mount->mount_point, inside == "." ? std::filesystem::path() : inside);
      if (limit) cpus = std::min(cpus, *limit);
    }
  }
  return std::max(cpus, 1U);
}

}  // namespace karvel::platform
