// Cost of decoding the records of the events socket: the full 76-byte event
// message (with and without turning its name field into text), the 8-byte
// short message, and the registration response.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "event_protocol/event_protocol.hpp"

namespace {

using event_protocol::decode_event_message;

std::array<std::uint8_t, event_protocol::EVENT_MESSAGE_SIZE> full_message() {
  std::array<std::uint8_t, event_protocol::EVENT_MESSAGE_SIZE> b{};
  const std::uint8_t head[] = {0x2B, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::memcpy(b.data(), head, sizeof head);
  const char name[] = "Application";  // followed by NULs, as the runtime sends it
  std::memcpy(b.data() + 8, name, sizeof name - 1);
  b[72] = 1;  // Run
  return b;
}

void BM_DecodeFullMessage(benchmark::State& state) {
  const auto bytes = full_message();
  for (auto _ : state) {
    auto decoded = decode_event_message(bytes);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_DecodeFullMessage);

void BM_DecodeFullMessageWithName(benchmark::State& state) {
  const auto bytes = full_message();
  for (auto _ : state) {
    auto decoded = decode_event_message(bytes);
    auto name = decoded.value().application_name();
    benchmark::DoNotOptimize(name);
  }
}
BENCHMARK(BM_DecodeFullMessageWithName);

void BM_DecodeShortMessage(benchmark::State& state) {
  const std::array<std::uint8_t, event_protocol::SHORT_MESSAGE_SIZE> bytes = {0x04, 0x00, 0x01, 0x00,
                                                                              0x02, 0x00, 0x00, 0x00};
  for (auto _ : state) {
    auto decoded = decode_event_message(bytes);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_DecodeShortMessage);

void BM_DeserializeResponse(benchmark::State& state) {
  const std::array<std::uint8_t, 12> bytes{};
  for (auto _ : state) {
    auto decoded = event_protocol::deserialize_event_register_response(bytes);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_DeserializeResponse);

}  // namespace

BENCHMARK_MAIN();
