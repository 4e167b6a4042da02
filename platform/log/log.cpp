/*
 * Formats log records into single lines and writes them to the one installed subscriber. A record
 * passes the level checks in emit, is laid out together with the spans entered on its thread, and
 * goes out under the subscriber's lock. Span stacks and line buffers belong to a thread, while the
 * subscriber and the level limits are shared through atomics. legacy_log feeds the same path by
 * building a Record of its own. Until a subscriber is installed, emit drops records.
 */
#include "log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "io/write_all.hpp"
#include "utf8/utf8.hpp"

namespace karvel::log {

namespace {

// --- Line layout -------------------------------------------------------------

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDimmed = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

void paint(std::string& out, bool ansi, std::string_view style, std::string_view piece) {
  if (ansi) {
    out += style;
    out += piece;
    out += kReset;
  } else {
    out += piece;
  }
}

// The level padded to five characters on the left.
std::string_view level_column(Level level) {
  switch (level) {
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    // ERROR, DEBUG and TRACE already fill five characters.
    default: return level_name(level);
  }
}

std::string_view level_style(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

// The message (if any), then every visible field; single spaces between them.
void append_fields(std::string& out, bool ansi, const std::string* message,
                   const std::vector<Field>& fields) {
  bool first = true;
  if (message != nullptr) {
    out += *message;
    first = false;
  }
  for (const Field& field : fields) {
    std::string_view name = field.name;
    // These fields stay out of the line but remain in the record; legacy_log uses them for the
    // origin of a message.
    if (name.starts_with("log.")) continue;
    if (name.starts_with("r#")) name.remove_prefix(2);
    // A skipped field must not leave a space behind, so the separator depends on what was printed
    // and not on the field's index.
    if (!first) out += ' ';
    first = false;
    paint(out, ansi, kItalic, name);
    paint(out, ansi, kDimmed, "=");
    out += field.value;
    // Causes follow as a second entry under the same name. An error field err with value "a" and
    // causes "b" and "c" reads: err=a err.sources=[b, c].
    if (field.kind == Field::Kind::Error && !field.sources.empty()) {
      out += ' ';
      paint(out, ansi, kItalic, name);
      paint(out, ansi, kItalic, ".sources");
      paint(out, ansi, kDimmed, "=");
      out += '[';
      for (std::size_t i = 0; i < field.sources.size(); ++i) {
        if (i != 0) out += ", ";
        out += field.sources[i];
      }
      out += ']';
    }
  }
}

struct Span {
  std::string name;
  std::vector<Field> fields;
};

// The spans entered on this thread, outermost first.
std::vector<Span>& span_stack() {
  thread_local std::vector<Span> stack;
  return stack;
}

// Without colours a line reads like " INFO conn{id=1}:req: app: ready port=80": level, spans from
// the outermost in, target, message, fields. The spans are those of the calling thread, so
// formatting has to happen on the thread that emits.
void format_line(std::string& out, bool ansi, const Record& record) {
  paint(out, ansi, level_style(record.level()), level_column(record.level()));
  out += ' ';
  const auto& spans = span_stack();
  if (!spans.empty()) {
    // Built apart from the line so that the braces are left out when a span has no visible fields.
    std::string span_fields;
    for (const Span& span : spans) {
      paint(out, ansi, kBold, span.name);
      span_fields.clear();
      append_fields(span_fields, ansi, nullptr, span.fields);
      if (!span_fields.empty()) {
        paint(out, ansi, kBold, "{");
        out += span_fields;
        paint(out, ansi, kBold, "}");
      }
      paint(out, ansi, kDimmed, ":");
    }
    out += ' ';
  }
  paint(out, ansi, kDimmed, record.target());
  paint(out, ansi, kDimmed, ":");
  out += ' ';
  const auto& message = record.message_field();
  append_fields(out, ansi, message ? &*message : nullptr, record.fields());
  out += '\n';
}

// --- Output ------------------------------------------------------------------

struct Subscriber {
  Level max_level;
  bool ansi;
  int fd;
  std::mutex write_lock;
};

std::atomic<Subscriber*> g_subscriber{nullptr};
std::atomic<bool> g_legacy_installed{false};

constexpr std::string_view kDiagnosticTag = "[karvel-log] ";

// Goes straight to standard error and not through a Record, so a failing log cannot call itself
// again. A failure of this write is ignored, there being nowhere left to report it.
void report_write_failure(int err) {
  std::string text(kDiagnosticTag);
  text += "Unable to write an event to the Writer for this Subscriber! Error: ";
  text += platform::os_error_text(err);
  text += "\n\n";
  (void)io::write_all(STDERR_FILENO, text);
}

// Writes one whole line in one write under the subscriber's lock; reports a
// failure on standard error, and the record is lost.
void write_line(Subscriber& subscriber, std::string_view line) {
  // Keeps lines of different threads from mixing even when write_all needs several writes for one
  // line. Formatting happens before, outside the lock.
  std::lock_guard lock(subscriber.write_lock);
  const int err = io::write_all(subscriber.fd, line);
  // kWroteZero is -1 and not an errno value, so it is reported as EIO.
  if (err != 0) report_write_failure(err == io::kWroteZero ? EIO : err);
}

std::string record_name(const Record& record) {
  std::string name = "event ";
  if (record.file_name() != nullptr) {
    name += record.file_name();
    name += ':';
    name += std::to_string(record.line());
  } else {
    name += record.target();
  }
  return name;
}

// "{message, uri, status}": the names of the record's fields.
std::string describe_fields(const Record& record) {
  std::string out = "{";
  bool first = true;
  const auto add = [&](std::string_view name) {
    if (!first) out += ", ";
    first = false;
    out += name;
  };
  if (record.message_field()) add("message");
  for (const Field& field : record.fields()) add(field.name);
  out += '}';
  return out;
}

// This thread's line buffer, reused from record to record.
std::string& line_buffer() {
  // Lines are built without a lock, since no other thread sees this buffer. Its content lasts only
  // until the next emit on the thread.
  thread_local std::string buffer;
  return buffer;
}

// One unusually long line should not hold its memory for the rest of the thread's life; emit frees
// buffers above this limit.
constexpr std::size_t kKeptBufferCapacity = 64 * 1024;

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

std::string level_debug_form(Level level) {
  switch (level) {
    case Level::Error: return "Level(Error)";
    case Level::Warn: return "Level(Warn)";
    case Level::Info: return "Level(Info)";
    case Level::Debug: return "Level(Debug)";
    case Level::Trace: return "Level(Trace)";
  }
  return "Level(?)";
}

Record& Record::debug(std::string_view name, std::string_view text) & {
  // The text is stored already quoted, so append_fields can print the value as it is.
  fields_.push_back({std::string(name), Field::Kind::Debug, utf8::debug_quote(text), {}});
  return *this;
}

Record& Record::error(std::string_view name, const platform::Error& error) & {
  // The outermost message becomes the value and the causes become the sources, which the line
  // prints separately.
  fields_.push_back({std::string(name), Field::Kind::Error, error.message(), error.causes()});
  return *this;
}

void Record::emit() const {
  if (!enabled(level_)) return;
  Subscriber* subscriber = g_subscriber.load(std::memory_order_acquire);
  // The subscriber is loaded once, so the same one decides the level, the colours and the
  // descriptor. A greater Level value is more verbose, and one equal to the limit still passes.
  if (subscriber == nullptr || level_ > subscriber->max_level) return;

  std::string& line = line_buffer();
  line.clear();
  // The line then names the event and its fields in place of their values, so the record leaves a
  // trace, for example "Name: event a.cpp:12; Fields: {message, uri}".
  if (format_failed_) {
    line += "Unable to format the following event. Name: ";
    line += record_name(*this);
    line += "; Fields: ";
    line += describe_fields(*this);
    line += '\n';
  } else {
    format_line(line, subscriber->ansi, *this);
  }
  write_line(*subscriber, line);
  if (line.capacity() > kKeptBufferCapacity) {
    // Clearing comes first because shrink_to_fit has to keep room for the current content.
    line.clear();
    line.shrink_to_fit();
  }
}

SpanGuard::SpanGuard(std::string name, std::vector<Field> fields) : entered_(true) {
  span_stack().push_back({std::move(name), std::move(fields)});
}

// The level is tested once, on entry, and the outcome kept in entered_. A limit that changes while
// the span is open therefore cannot unbalance the stack.
SpanGuard::SpanGuard(Level level, std::string name, std::vector<Field> fields) : entered_(enabled(level)) {
  if (entered_) span_stack().push_back({std::move(name), std::move(fields)});
}

SpanGuard::~SpanGuard() {
  // Removes the innermost span without checking that it is this guard's own, so guards must end in
  // reverse order and on the thread that created them.
  if (entered_) span_stack().pop_back();
}

bool ansi_from_environment() {
  const char* value = std::getenv("NO_COLOR");
  // Unset and empty both leave colours on. Any other valid UTF-8 value turns them off, even "0"; a
  // value that is not valid UTF-8 counts as unset.
  if (value == nullptr || *value == '\0') return true;
  return !utf8::is_valid(value);
}

platform::Result<void> install_global_subscriber(const SubscriberConfig& config) {
  auto* subscriber = new Subscriber{config.max_level, config.ansi, config.fd, {}};
  Subscriber* expected = nullptr;
  // Swaps the pointer in only while none is installed, so of several concurrent callers one wins.
  // The others delete their own unpublished object and get the error.
  if (!g_subscriber.compare_exchange_strong(expected, subscriber, std::memory_order_acq_rel)) {
    delete subscriber;
    return platform::Error("a global subscriber has already been installed");
  }
  // Raised after the pointer is published, so records are not let through by the new limit before
  // there is a subscriber to take them.
  g_max_level.store(static_cast<std::uint8_t>(config.max_level), std::memory_order_release);
  if (g_legacy_installed.exchange(true, std::memory_order_acq_rel)) {
    return platform::Error("a logger of the single-target interface has already been installed");
  }
  g_legacy_max_level.store(static_cast<std::uint8_t>(config.max_level), std::memory_order_release);
  return {};
}

void legacy_log(Level level, std::string_view target, std::string message,
                std::string_view module_path, std::string_view file, unsigned line) {
  if (!legacy_enabled(level)) return;
  Record record(level, target);
  record.message(std::move(message));
  // The target is also the record's own target, which the line shows; this copy is hidden there by
  // its "log." prefix.
  record.display("log.target", target);
  if (!module_path.empty()) record.display("log.module_path", module_path);
  if (!file.empty()) record.display("log.file", file);
  // Zero stands for an unknown line and adds no field, just as an empty module path or file does.
  if (line != 0) record.display("log.line", line);
  record.emit();
}

namespace test_hooks {

// Lowers the limits before removing the subscriber. The object is freed at once, so no other
// thread may be inside emit at that time.
void reset_subscriber() {
  g_max_level.store(0, std::memory_order_release);
  g_legacy_max_level.store(0, std::memory_order_release);
  g_legacy_installed.store(false, std::memory_order_release);
  delete g_subscriber.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace test_hooks

}  // namespace karvel::log
