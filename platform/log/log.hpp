// Structured, levelled logging: one process-wide subscriber that writes one
// line per record to standard output.
//
//   KLOG_INFO("karvel_bridge", "Starting with log level: {}", level);
//
//   if (KLOG_ENABLED(karvel::log::Level::Trace))
//     karvel::log::Record(karvel::log::Level::Trace, "karvel_bridge::codesys_visu_proxy")
//         .message("Forwarding request")
//         .debug("uri", uri)          // text in debug form: quoted and escaped
//         .display("status", 200)     // written plainly
//         .error("error", err)        // message, then name.sources=[...] for causes
//         .emit();
//
// A record above the maximum level is dropped by one comparison before any of
// its values is formatted.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "error/error.hpp"

namespace karvel::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The most verbose level written; 0 until a subscriber is installed.
inline std::atomic<std::uint8_t> g_max_level{0};

inline bool enabled(Level level) noexcept {
  return static_cast<std::uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed);
}

// "Level(Info)" and so on.
std::string level_debug_form(Level level);

// Text in its debug form: double quotes, with \" \\ \t \r \n \0 and \u{..}
// escapes for other control and non-printable characters.
std::string debug_quote(std::string_view text);

struct Field {
  enum class Kind { Debug, Display, Error };
  std::string name;
  Kind kind;
  std::string value;                 // already formatted (debug form quoted)
  std::vector<std::string> sources;  // causes of an error field
};

class Record {
 public:
  Record(Level level, std::string_view target) : level_(level), target_(target) {}
  Record& message(std::string message) & {
    message_ = std::move(message);
    return *this;
  }
  Record&& message(std::string message) && { return std::move(this->message(std::move(message))); }

  // Text is written in its debug form; numbers and bools plainly.
  Record& debug(std::string_view name, std::string_view text) &;
  Record& debug(std::string_view name, const std::string& text) & { return debug(name, std::string_view(text)); }
  Record& debug(std::string_view name, const char* text) & { return debug(name, std::string_view(text)); }
  template <class T>
  Record& debug(std::string_view name, const T& value) & {
    fields_.push_back({std::string(name), Field::Kind::Debug, fmt::format("{}", value), {}});
    return *this;
  }
  // Written plainly, as the value's display form.
  template <class T>
  Record& display(std::string_view name, const T& value) & {
    fields_.push_back({std::string(name), Field::Kind::Display, fmt::format("{}", value), {}});
    return *this;
  }
  Record& error(std::string_view name, const platform::Error& error) &;

  template <class... A>
  Record&& debug(A&&... a) && { return std::move(debug(std::forward<A>(a)...)); }
  template <class... A>
  Record&& display(A&&... a) && { return std::move(display(std::forward<A>(a)...)); }
  template <class... A>
  Record&& error(A&&... a) && { return std::move(error(std::forward<A>(a)...)); }

  // Formats the line and writes it, if the level is enabled.
  void emit() const;

  Level level() const { return level_; }
  std::string_view target() const { return target_; }
  const std::optional<std::string>& message_field() const { return message_; }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  Level level_;
  std::string_view target_;
  std::optional<std::string> message_;
  std::vector<Field> fields_;
};

// A span entered on this thread for the lifetime of the guard; records emitted
// meanwhile on this thread carry it in their span scope.
class SpanGuard {
 public:
  SpanGuard(std::string name, std::vector<Field> fields);
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
};

}  // namespace karvel::log

#define KLOG_ENABLED(level) (::karvel::log::enabled(level))
#define KLOG(level, target, ...)                                                       \
  do {                                                                                 \
    if (::karvel::log::enabled(level)) {                                               \
      ::karvel::log::Record((level), (target)).message(::fmt::format(__VA_ARGS__)).emit(); \
    }                                                                                  \
  } while (0)
#define KLOG_ERROR(target, ...) KLOG(::karvel::log::Level::Error, target, __VA_ARGS__)
#define KLOG_WARN(target, ...) KLOG(::karvel::log::Level::Warn, target, __VA_ARGS__)
#define KLOG_INFO(target, ...) KLOG(::karvel::log::Level::Info, target, __VA_ARGS__)
#define KLOG_DEBUG(target, ...) KLOG(::karvel::log::Level::Debug, target, __VA_ARGS__)
#define KLOG_TRACE(target, ...) KLOG(::karvel::log::Level::Trace, target, __VA_ARGS__)
