// The result file's content and its JSON form.
#pragma once

#include <string>
#include <string_view>

#include "error/error.hpp"

namespace karvel_healthcheck {

inline constexpr std::string_view STORAGE_VERSION = "1.0";
inline constexpr std::string_view STORAGE_FILE_NAME = "healthcheckstorage.json";

struct HealthCheckStorage {
  std::string version;        // key "version"; written as STORAGE_VERSION, never examined
  bool check_result = false;  // key "checkResult"; true: the runtime answered

  friend bool operator==(const HealthCheckStorage&, const HealthCheckStorage&) = default;
};

// Compact JSON, keys in field order, no blanks, no line end:
// {"version":"1.0","checkResult":true}
std::string storage_to_json(const HealthCheckStorage& storage);

// Reads a result file's bytes. Accepted: an object with the members
// "version" (a string) and "checkResult" (a boolean) in any order, each once,
// any other members skipped whatever their nesting; or the array
// [version, checkResult]. White space may surround the value.
//
// A rejection's message is the reader's description followed by
// " at line L column C": L counts from 1, C counts the bytes since the last
// line end up to where the reader stopped. Skipped values are walked without
// recursion, so no nesting depth exhausts the stack.
karvel::platform::Result<HealthCheckStorage> parse_storage(std::string_view bytes);

}  // namespace karvel_healthcheck
