// Reading the small text files of the kernel (/proc, /sys) whole, with
// plain reads: the runtime has no other use for iostreams.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace karvel::platform::detail {

// The file's text, up to 1 MiB (a few lines, or the mount table); none when
// it cannot be read.
std::optional<std::string> read_kernel_file(const std::filesystem::path& path);

}  // namespace karvel::platform::detail
