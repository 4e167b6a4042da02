// A span of time as whole seconds plus nanoseconds. The command line allows any
// unsigned 64-bit count of seconds, which does not fit a 64-bit nanosecond
// count, so the runner keeps both parts apart and compares them at full
// precision.
#pragma once

#include <compare>
#include <cstdint>

namespace karvel_healthcheck {

struct TimeSpan {
  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // always below kNanosPerSec

  static constexpr TimeSpan from_secs(std::uint64_t s) { return {s, 0}; }
  static constexpr TimeSpan from_nanos(std::uint64_t n) {
    return {n / kNanosPerSec, static_cast<std::uint32_t>(n % kNanosPerSec)};
  }
  static constexpr TimeSpan from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000U};
  }

  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }

  // `this - other`, or zero when `other` is not smaller.
  constexpr TimeSpan saturating_sub(TimeSpan other) const {
    if (*this <= other) return {};
    if (nanos >= other.nanos) return {secs - other.secs, nanos - other.nanos};
    return {secs - other.secs - 1, nanos + kNanosPerSec - other.nanos};
  }

  // `this + other`, or the largest span when the sum does not fit.
  constexpr TimeSpan saturating_add(TimeSpan other) const {
    std::uint64_t s = secs + other.secs;
    if (s < secs) return {UINT64_MAX, kNanosPerSec - 1};
    std::uint32_t n = nanos + other.nanos;
    if (n >= kNanosPerSec) {
      n -= kNanosPerSec;
      if (s == UINT64_MAX) return {UINT64_MAX, kNanosPerSec - 1};
      ++s;
    }
    return {s, n};
  }

  friend constexpr auto operator<=>(const TimeSpan&, const TimeSpan&) = default;
};

}  // namespace karvel_healthcheck
