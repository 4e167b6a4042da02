// Feeds arbitrary bytes to the result file reader. Every input must end in a
// value or an error text with a place, without crash, leak or undefined
// behaviour; an accepted value must survive a write and a second read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace karvel_healthcheck;
  auto parsed = parse_storage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) {
    if (parsed.error().message().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  auto again = parse_storage(storage_to_json(*parsed));
  if (!again || !(*again == *parsed)) std::abort();
  return 0;
}
