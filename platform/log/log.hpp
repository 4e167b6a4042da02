// Structured, levelled logging: one process-wide subscriber that writes one
// line per record to standard output.
//
//   // The target: a std::string_view constant of the module.
//   constexpr std::string_view kLogTarget = "karvel_bridge";
//   KLOG_INFO(kLogTarget, "Starting with log level: {}", karvel::log::level_debug_form(level));
//
//   if (KLOG_ENABLED(karvel::log::Level::Trace))
//     karvel::log::Record(karvel::log::Level::Trace, kLogTarget)
//         .message("Forwarding request")
//         .debug("uri", uri)          // text in debug form: quoted and escaped
//         .display("status", 200)     // written plainly
//         .error("error", err)        // message, then name.sources=[...] for causes
//         .emit();
//
// A record above the maximum level is dropped by one comparison before any of
// its values is formatted.
//
// The line:  LEVEL span{a=1}:inner: target: message name=value ...
// (level five characters wide; ANSI colours unless NO_COLOR is set non-empty).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "error/error.hpp"
#include "utf8/debug_quote.hpp"

namespace karvel::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The most verbose level written; 0 until a subscriber is installed.
inline std::atomic<std::uint8_t> g_max_level{0};

inline bool enabled(Level level) noexcept {
  return static_cast<std::uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed);
}

// "Level(Info)" and so on.
std::string level_debug_form(Level level);
// "INFO" and so on (also what fmt writes for a Level).
std::string_view level_name(Level level);

struct Field {
  enum class Kind { Debug, Display, Error };
  std::string name;
  Kind kind;
  std::string value;                 // already formatted (debug form quoted)
  std::vector<std::string> sources;  // causes of an error field
};

// Span fields, formatted the way Record::debug and Record::display do.
inline Field debug_field(std::string_view name, std::string_view text) {
  return {std::string(name), Field::Kind::Debug, utf8::debug_quote(text), {}};
}
inline Field debug_field(std::string_view name, const std::string& text) {
  return debug_field(name, std::string_view(text));
}
inline Field debug_field(std::string_view name, const char* text) { return debug_field(name, std::string_view(text)); }
template <class T>
Field debug_field(std::string_view name, const T& value) {
  return {std::string(name), Field::Kind::Debug, fmt::format("{}", value), {}};
}
template <class T>
Field display_field(std::string_view name, const T& value) {
  return {std::string(name), Field::Kind::Display, fmt::format("{}", value), {}};
}

class Record {
 public:
  Record(Level level, std::string_view target) : level_(level), target_(target) {}
  Record& message(std::string message) & {
    message_ = std::move(message);
    return *this;
  }
  Record&& message(std::string message) && { return std::move(this->message(std::move(message))); }

  // The message from a format string; a value whose formatting throws makes
  // the record a formatting failure instead of losing the exception's origin.
  template <class... A>
  Record& format_message(fmt::format_string<A...> format, A&&... args) & {
    try {
      message_ = fmt::format(format, std::forward<A>(args)...);
    } catch (...) {
      message_.emplace();
      format_failed_ = true;
    }
    return *this;
  }
  template <class... A>
  Record&& format_message(fmt::format_string<A...> format, A&&... args) && {
    return std::move(this->format_message(format, std::forward<A>(args)...));
  }

  // Where the record comes from; used only in the formatting-failure line.
  Record& at(const char* file, unsigned line) & {
    file_ = file;
    line_ = line;
    return *this;
  }
  Record&& at(const char* file, unsigned line) && { return std::move(this->at(file, line)); }

  // Text is written in its debug form; numbers and bools plainly.
  Record& debug(std::string_view name, std::string_view text) &;
  Record& debug(std::string_view name, const std::string& text) & { return debug(name, std::string_view(text)); }
  Record& debug(std::string_view name, const char* text) & { return debug(name, std::string_view(text)); }
  template <class T>
  Record& debug(std::string_view name, const T& value) & {
    push_formatted(name, Field::Kind::Debug, value);
    return *this;
  }
  // Written plainly, as the value's display form.
  template <class T>
  Record& display(std::string_view name, const T& value) & {
    push_formatted(name, Field::Kind::Display, value);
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
  // True when formatting one of the values threw.
  bool format_failed() const { return format_failed_; }
  const char* file_name() const { return file_; }
  unsigned line() const { return line_; }

 private:
  template <class T>
  void push_formatted(std::string_view name, Field::Kind kind, const T& value) {
    try {
      fields_.push_back({std::string(name), kind, fmt::format("{}", value), {}});
    } catch (...) {
      fields_.push_back({std::string(name), kind, {}, {}});
      format_failed_ = true;
    }
  }

  Level level_;
  std::string_view target_;
  std::optional<std::string> message_;
  std::vector<Field> fields_;
  bool format_failed_ = false;
  const char* file_ = nullptr;
  unsigned line_ = 0;
};

// A span entered on this thread for the lifetime of the guard; records emitted
// meanwhile on this thread carry it in their span scope. Guards must be
// released in the reverse order of their creation, on the thread that made them.
//
//   karvel::log::SpanGuard span(Level::Debug, "stream", {karvel::log::display_field("id", 3)});
class SpanGuard {
 public:
  SpanGuard(std::string name, std::vector<Field> fields);
  // A span of a level: entered only when that level is enabled.
  SpanGuard(Level level, std::string name, std::vector<Field> fields);
  ~SpanGuard();
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

 private:
  bool entered_ = false;
};

// --- Installation -----------------------------------------------------------

struct SubscriberConfig {
  Level max_level = Level::Info;
  bool ansi = true;  // ANSI colour sequences in the line
  int fd = 1;        // where lines go: standard output
};

// The colour choice from the environment: off only when NO_COLOR is set to a
// non-empty, valid UTF-8 text. Whether the output is a terminal plays no part.
bool ansi_from_environment();

// Installs the process-wide subscriber, then the bridge of the older
// single-target interface with the same maximum level, and publishes the
// maximum level in g_max_level. Fails if either is installed already; it is
// meant to be called once per process and stays for the process' life.
platform::Result<void> install_global_subscriber(const SubscriberConfig& config);

// --- The older single-target interface --------------------------------------

// That interface's own maximum level; 0 until its bridge is installed.
inline std::atomic<std::uint8_t> g_legacy_max_level{0};

inline bool legacy_enabled(Level level) noexcept {
  return static_cast<std::uint8_t>(level) <= g_legacy_max_level.load(std::memory_order_relaxed) &&
         enabled(level);
}

// A record of the older interface: written with its own target; its details
// (module path, file, line) travel as hidden log.* fields.
void legacy_log(Level level, std::string_view target, std::string message,
                std::string_view module_path = {}, std::string_view file = {}, unsigned line = 0);

// --- Test hooks (never used by production code) -----------------------------

namespace test_hooks {
// Removes the installed subscriber and the older interface's bridge, so the
// next install_global_subscriber succeeds. No other thread may log meanwhile.
void reset_subscriber();
}  // namespace test_hooks

}  // namespace karvel::log

template <>
struct fmt::formatter<karvel::log::Level> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(karvel::log::Level level, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(karvel::log::level_name(level), ctx);
  }
};

#define KLOG_ENABLED(level) (::karvel::log::enabled(level))
#define KLOG(level, target, ...)                                                         \
  do {                                                                                   \
    if (::karvel::log::enabled(level)) {                                                 \
      ::karvel::log::Record((level), (target))                                           \
          .at(__FILE__, __LINE__)                                                        \
          .format_message(__VA_ARGS__)                                                   \
          .emit();                                                                       \
    }                                                                                    \
  } while (0)
#define KLOG_ERROR(target, ...) KLOG(::karvel::log::Level::Error, target, __VA_ARGS__)
#define KLOG_WARN(target, ...) KLOG(::karvel::log::Level::Warn, target, __VA_ARGS__)
#define KLOG_INFO(target, ...) KLOG(::karvel::log::Level::Info, target, __VA_ARGS__)
#define KLOG_DEBUG(target, ...) KLOG(::karvel::log::Level::Debug, target, __VA_ARGS__)
#define KLOG_TRACE(target, ...) KLOG(::karvel::log::Level::Trace, target, __VA_ARGS__)
