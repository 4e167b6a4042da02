// libFuzzer target of the WebSocket frame reader. Beyond "no crash, no
// sanitizer report" it checks that what the reader passes on, data and
// control frames alike, is always the input itself in its order, and that a
// control frame's payload never exceeds 125 bytes. The first input byte picks
// the direction and the size of the pieces the rest is fed in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "codesys_visu_proxy/websocket/frames.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using karvel_bridge::codesys_visu_proxy::FrameEvent;
  using karvel_bridge::codesys_visu_proxy::FrameReader;
  if (size == 0) return 0;
  const bool from_client = (data[0] & 1) != 0;
  const std::size_t piece = 1 + (data[0] >> 1);
  const std::span<const unsigned char> stream(data + 1, size - 1);

  FrameReader reader(from_client);
  std::string passed;
  std::size_t fed = 0;
  boost::system::error_code ec;
  while (fed < stream.size() && !ec) {
    std::span<const unsigned char> chunk = stream.subspan(fed, std::min(piece, stream.size() - fed));
    fed += chunk.size();
    while (auto event = reader.next(chunk, ec)) {
      passed.append(reinterpret_cast<const char*>(event->bytes.data()), event->bytes.size());
      if (event->kind == FrameEvent::Kind::Control) check(event->payload.size() <= 125);
    }
    if (!ec) check(chunk.empty());  // without an error every byte is taken
  }
  check(passed.size() <= fed);
  check(std::memcmp(passed.data(), stream.data(), passed.size()) == 0);
  return 0;
}
