// How many CPUs the process may use: the CPUs of its affinity mask, capped
// by the CPU quota of its cgroup (cgroup v2 `cpu.max`) and of every cgroup
// above it. The runtime starts one worker per such CPU.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace karvel::platform {

// The CPUs this process may use now; at least 1.
unsigned available_cpus();

// The CPUs one `cpu.max` text allows: its quota divided by its period,
// rounded up ("150000 100000" allows 2); none for "max" or a text that is
// not a quota.
std::optional<unsigned> cpu_max_limit(std::string_view cpu_max);

// The cgroup v2 path of the process out of the text of /proc/self/cgroup
// (the "0::" line), relative to the hierarchy's root; none without one.
std::optional<std::filesystem::path> cgroup_v2_path(std::string_view proc_self_cgroup);

// The smallest limit of the `cpu.max` files of the cgroup `path` below
// `root` and of each cgroup above it; none when no file sets a quota.
std::optional<unsigned> cgroup_cpu_limit(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace karvel::platform
