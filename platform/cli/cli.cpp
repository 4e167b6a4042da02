#include "cli/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "cli/text.hpp"
#include "io/write_all.hpp"
#include "utf8/utf8.hpp"

namespace karvel::cli {

// ---------------------------------------------------------------- matches

const Matches::Entry* Matches::find(std::string_view id) const {
  for (const Entry& entry : entries_) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

std::uint8_t Matches::count(std::string_view id) const {
  const Entry* entry = find(id);
  return entry ? entry->count : 0;
}

std::optional<std::string> Matches::get_text(std::string_view id) const {
  const Entry* entry = find(id);
  if (entry == nullptr) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&entry->value)) return *text;
  return std::nullopt;
}

std::optional<std::uint64_t> Matches::get_u64(std::string_view id) const {
  const Entry* entry = find(id);
  if (entry == nullptr) return std::nullopt;
  if (const auto* number = std::get_if<std::uint64_t>(&entry->value)) return *number;
  return std::nullopt;
}

bool Matches::given(std::string_view id) const {
  const Entry* entry = find(id);
  return entry != nullptr && entry->given;
}

// ---------------------------------------------------------------- styling

namespace {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

}  // namespace

StyleEnv StyleEnv::from_process() {
  StyleEnv env;
  env.no_color = env_var("NO_COLOR");
  env.clicolor_force = env_var("CLICOLOR_FORCE");
  env.clicolor = env_var("CLICOLOR");
  env.term = env_var("TERM");
  env.ci = env_var("CI");
  env.stdout_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  env.stderr_is_terminal = ::isatty(STDERR_FILENO) == 1;
  return env;
}

bool StyleEnv::styled(Stream stream) const {
  if (non_empty(no_color)) return false;
  if (non_empty(clicolor_force)) return true;
  if (clicolor && *clicolor == "0") return false;
  const bool terminal = stream == Stream::Stdout ? stdout_is_terminal : stderr_is_terminal;
  if (!terminal) return false;
  return (term && *term != "dumb") || clicolor.has_value() || ci.has_value();
}

// ---------------------------------------------------------------- parser

namespace {

// The width the help layout assumes, whatever the real terminal is.
constexpr std::size_t kTermWidth = 100;
// Help texts of the next-line layout sit behind this indent.
constexpr std::string_view kNextLineIndent = "          ";

enum class Kind : std::uint8_t { Count, Set, Help, Version };

struct Opt {
  Arg arg;
  Kind kind;
};

// "..." for a count flag, " <NAME>" for an option with a value, nothing for
// help and version.
std::string suffix(const Opt& opt) {
  switch (opt.kind) {
    case Kind::Count: return "...";
    case Kind::Set: return " <" + opt.arg.value_name + ">";
    default: return "";
  }
}

// An option as usage lines and messages show it: its long form, or its short
// form when it has no long one, then its suffix.
std::string display(const Opt& opt) {
  const std::string name = opt.arg.long_name ? "--" + *opt.arg.long_name : std::string("-") + *opt.arg.short_name;
  return name + suffix(opt);
}

// The same with the name in bold and the suffix plain.
StyledText stylized(const Opt& opt) {
  StyledText text;
  text.add(Style::Literal,
           opt.arg.long_name ? "--" + *opt.arg.long_name : std::string("-") + *opt.arg.short_name);
  text.add(Style::Plain, suffix(opt));
  return text;
}

std::string default_note(const Opt& opt) {
  if (opt.kind != Kind::Set || !opt.arg.default_value) return "";
  return "[default: " + *opt.arg.default_value + "]";
}

// Ends the parse with an answer other than matches; thrown inside the parser
// and turned into the Exit of try_parse.
struct Stop {
  Exit exit;
};

// An error as it is shown: message, optional tip (a suggested option) and
// optional usage line.
struct ErrorText {
  StyledText message;
  std::optional<std::string> suggestion;
  std::optional<StyledText> usage;
};

// The last path component of argv[0], as Path::file_name would see it:
// trailing slashes and "." components do not count, ".." has no name.
std::optional<std::string> file_name(std::string_view path) {
  std::string_view last;
  bool any = false;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(pos, end - pos);
    if (!component.empty() && component != ".") {
      last = component;
      any = true;
    }
    pos = end + 1;
  }
  if (!any || last == "..") return std::nullopt;
  return std::string(last);
}

// A value read with its value type; on failure `value` is empty and
// `reason` says why, or is empty when the value is not valid UTF-8.
using Value = std::variant<std::monostate, std::string, std::uint64_t>;
struct ParsedValue {
  Value value;
  std::string reason;
};

ParsedValue parse_value(ValueType type, const std::string& raw) {
  if (!karvel::utf8::is_valid(raw)) return {};
  if (type == ValueType::Text) return {raw, ""};
  auto number = parse_u64(raw);
  if (auto* reason = std::get_if<std::string>(&number)) return {std::monostate{}, *reason};
  return {std::get<std::uint64_t>(number), ""};
}

}  // namespace

class Parser {
 public:
  Parser(const Command& command, const StyleEnv& env) : command_(command), env_(env) {
    for (const Arg& arg : command.args) {
      if (!arg.short_name && !arg.long_name) {
        throw std::logic_error("option '" + arg.id + "' has neither a short nor a long name");
      }
      opts_.push_back({arg, arg.action == Action::Count ? Kind::Count : Kind::Set});
    }
    opts_.push_back({Arg{.id = "help", .short_name = 'h', .long_name = "help", .help = "Print help"}, Kind::Help});
    if (command.version) {
      opts_.push_back(
          {Arg{.id = "version", .short_name = 'V', .long_name = "version", .help = "Print version"}, Kind::Version});
    }
  }

  Outcome run(const std::vector<std::string>& args) {
    bin_name_ = command_.name;
    if (!args.empty()) {
      if (auto name = file_name(args[0]); name && karvel::utf8::is_valid(*name)) bin_name_ = *name;
    }
    try {
      parse(args);
      add_defaults();
      validate_conflicts();
      validate_required();
    } catch (Stop& stop) {
      return std::move(stop.exit);
    }
    return std::move(matches_);
  }

  std::string help_text() const {
    StyledText text;
    if (command_.about) text.add(Style::Plain, *command_.about + "\n");
    text.add(Style::Plain, "\n");
    text.add(Style::Header, "Usage:");
    text.add(Style::Plain, " ");
    text.append(help_usage());
    text.add(Style::Plain, "\n\n");
    text.add(Style::Header, "Options:");
    text.add(Style::Plain, "\n");
    text.append(option_list());
    std::string rendered = text.render(env_.styled(Stream::Stdout));
    return trim_help(rendered);
  }

 private:
  struct Pending {
    std::size_t opt;
    std::vector<std::string> values;
  };

  // ---- the walk over the arguments

  void parse(const std::vector<std::string>& args) {
    bool options_ended = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (!options_ended) {
        if (arg == "--") {
          options_ended = true;
          resolve_pending();
          continue;
        }
        if (arg.starts_with("--")) {
          parse_long(std::string_view(arg).substr(2));
          continue;
        }
        if (arg.size() > 1 && arg[0] == '-') {
          parse_short(std::string_view(arg).substr(1));
          continue;
        }
        if (pending_ && pending_->values.empty()) {
          pending_->values.push_back(arg);
          continue;
        }
      }
      // Commands take no positional arguments.
      resolve_pending_quietly();
      fail(unknown_argument(utf8::lossy(arg), std::nullopt, help_usage()));
    }
    resolve_pending();
  }

  void parse_long(std::string_view body) {
    const std::size_t eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    std::optional<std::string> attached;
    if (eq != std::string_view::npos) attached = std::string(body.substr(eq + 1));

    const std::optional<std::size_t> index = karvel::utf8::is_valid(name) ? find_long(name) : std::nullopt;
    if (!index) {
      resolve_pending_quietly();
      unknown_long(utf8::lossy(name));
    }
    const Opt& opt = opts_[*index];
    if (opt.kind == Kind::Set) {
      if (attached) {
        react(*index, {*attached});
      } else {
        resolve_pending();
        pending_ = Pending{*index, {}};
      }
      return;
    }
    if (attached) {
      // The usage names only this flag, whatever was given before it.
      resolve_pending_quietly();
      ErrorText error;
      error.message.add(Style::Plain, "unexpected value '")
          .add(Style::Invalid, utf8::lossy(*attached))
          .add(Style::Plain, "' for '")
          .add(Style::Literal, display(opt))
          .add(Style::Plain, "' found; no more were expected");
      error.usage = smart_usage({*index});
      fail(std::move(error));
    }
    react(*index, {});
  }

  void parse_short(std::string_view flags) {
    std::size_t pos = 0;
    while (pos < flags.size()) {
      const std::size_t length = utf8_sequence_length(flags.substr(pos));
      if (length == 0) {
        resolve_pending_quietly();
        fail(unknown_argument("-" + utf8::lossy(flags.substr(pos)), std::nullopt, help_usage()));
      }
      const std::string_view flag = flags.substr(pos, length);
      pos += length;
      const std::optional<std::size_t> index = length == 1 ? find_short(flag[0]) : std::nullopt;
      if (!index) {
        resolve_pending_quietly();
        fail(unknown_argument("-" + std::string(flag), std::nullopt, help_usage()));
      }
      if (opts_[*index].kind != Kind::Set) {
        react(*index, {});
        continue;
      }
      // An option with a value takes the rest of the argument, after an
      // optional '=', or else the next argument.
      std::string_view rest = flags.substr(pos);
      if (rest.starts_with('=')) {
        react(*index, {std::string(rest.substr(1))});
      } else if (!rest.empty()) {
        react(*index, {std::string(rest)});
      } else {
        resolve_pending();
        pending_ = Pending{*index, {}};
      }
      return;
    }
  }

  // Applies one occurrence of an option with the values it was given. A
  // pending option is settled first, so errors come in argument order.
  void react(std::size_t index, std::vector<std::string> values) {
    resolve_pending();
    const Opt& opt = opts_[index];
    switch (opt.kind) {
      case Kind::Help:
        throw Stop{Exit{help_text(), Stream::Stdout, 0}};
      case Kind::Version:
        throw Stop{Exit{command_.name + " " + *command_.version + "\n", Stream::Stdout, 0}};
      case Kind::Count: {
        Matches::Entry& entry = entry_for(index);
        entry.given = true;
        if (entry.count < 255) ++entry.count;
        return;
      }
      case Kind::Set:
        break;
    }
    if (values.empty()) {
      ErrorText error;
      error.message.add(Style::Plain, "a value is required for '")
          .add(Style::Literal, display(opt))
          .add(Style::Plain, "' but none was supplied");
      fail(std::move(error));
    }
    if (given(index)) {
      ErrorText error;
      error.message.add(Style::Plain, "the argument '")
          .add(Style::Invalid, display(opt))
          .add(Style::Plain, "' cannot be used multiple times");
      error.usage = help_usage();
      fail(std::move(error));
    }
    Matches::Entry& entry = entry_for(index);
    entry.given = true;
    entry.value = parse_or_fail(index, values.front());
  }

  Value parse_or_fail(std::size_t index, const std::string& raw) {
    const Opt& opt = opts_[index];
    ParsedValue parsed = parse_value(opt.arg.value_type, raw);
    if (!std::holds_alternative<std::monostate>(parsed.value)) return std::move(parsed.value);
    ErrorText error;
    if (parsed.reason.empty()) {
      error.message.add(Style::Plain, "invalid UTF-8 was detected in one or more arguments");
      error.usage = help_usage();
    } else {
      error.message.add(Style::Plain, "invalid value '")
          .add(Style::Invalid, raw)
          .add(Style::Plain, "' for '")
          .add(Style::Literal, display(opt))
          .add(Style::Plain, "': " + parsed.reason);
    }
    fail(std::move(error));
  }

  void resolve_pending() {
    if (!pending_) return;
    Pending pending = std::move(*pending_);
    pending_.reset();
    react(pending.opt, std::move(pending.values));
  }

  // Before an error about a later argument, a pending option is settled as
  // far as it can be; its own error gives way to the later one.
  void resolve_pending_quietly() {
    try {
      resolve_pending();
    } catch (const Stop&) {
    }
  }

  void add_defaults() {
    for (std::size_t i = 0; i < opts_.size(); ++i) {
      const Opt& opt = opts_[i];
      if (opt.kind != Kind::Set || !opt.arg.default_value || matches_.find(opt.arg.id) != nullptr) continue;
      ParsedValue parsed = parse_value(opt.arg.value_type, *opt.arg.default_value);
      if (std::holds_alternative<std::monostate>(parsed.value)) {
        throw std::logic_error("default value of '" + opt.arg.id + "' does not parse");
      }
      entry_for(i).value = std::move(parsed.value);
    }
  }

  // ---- rules checked after the last argument

  bool declares_conflict(std::size_t a, std::size_t b) const {
    const auto& list = opts_[a].arg.conflicts_with;
    return std::find(list.begin(), list.end(), opts_[b].arg.id) != list.end();
  }

  void validate_conflicts() {
    const std::vector<std::size_t> present = given_options();
    for (std::size_t first : present) {
      std::vector<std::size_t> conflicts;
      for (std::size_t other : present) {
        if (other == first) continue;
        if (declares_conflict(first, other) || declares_conflict(other, first)) conflicts.push_back(other);
      }
      if (conflicts.empty()) continue;

      ErrorText error;
      error.message.add(Style::Plain, "the argument '")
          .add(Style::Invalid, display(opts_[first]))
          .add(Style::Plain, "' cannot be used with");
      if (conflicts.size() == 1) {
        error.message.add(Style::Plain, " '").add(Style::Invalid, display(opts_[conflicts[0]])).add(Style::Plain, "'");
      } else {
        error.message.add(Style::Plain, ":");
        for (std::size_t other : conflicts) {
          error.message.add(Style::Plain, "\n  ").add(Style::Invalid, display(opts_[other]));
        }
      }
      std::vector<std::size_t> used;
      for (std::size_t i : present) {
        if (std::find(conflicts.begin(), conflicts.end(), i) == conflicts.end()) used.push_back(i);
      }
      error.usage = smart_usage(used);
      fail(std::move(error));
    }
  }

  void validate_required() {
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < opts_.size(); ++i) {
      if (opts_[i].arg.required && !given(i)) missing.push_back(i);
    }
    if (missing.empty()) return;
    ErrorText error;
    error.message.add(Style::Plain, "the following required arguments were not provided:");
    for (std::size_t i : missing) error.message.add(Style::Plain, "\n  ").add(Style::Valid, display(opts_[i]));
    std::vector<std::size_t> used = given_options();
    used.insert(used.end(), missing.begin(), missing.end());
    error.usage = smart_usage(used);
    fail(std::move(error));
  }

  // ---- errors

  ErrorText unknown_argument(std::string shown, std::optional<std::string> suggestion, StyledText usage) const {
    ErrorText error;
    error.message.add(Style::Plain, "unexpected argument '")
        .add(Style::Invalid, std::move(shown))
        .add(Style::Plain, "' found");
    error.suggestion = std::move(suggestion);
    error.usage = std::move(usage);
    return error;
  }

  // An unknown long option, with a tip naming the most similar long option
  // when one is similar enough. Among equally similar names the one declared
  // last wins. The usage is the help's usage; with a tip, it names the
  // required options and the suggested one, not the options given before.
  [[noreturn]] void unknown_long(const std::string& name) {
    std::optional<std::size_t> best;
    double best_score = 0.0;
    for (std::size_t i = 0; i < opts_.size(); ++i) {
      if (!opts_[i].arg.long_name) continue;
      const double score = jaro(name, *opts_[i].arg.long_name);
      if (score > 0.7 && (!best || score >= best_score)) {
        best = i;
        best_score = score;
      }
    }
    if (!best) fail(unknown_argument("--" + name, std::nullopt, help_usage()));
    fail(unknown_argument("--" + name, "--" + *opts_[*best].arg.long_name, smart_usage({*best})));
  }

  [[noreturn]] void fail(ErrorText error) const {
    StyledText text;
    text.add(Style::Error, "error:").add(Style::Plain, " ").append(error.message);
    if (error.suggestion) {
      text.add(Style::Plain, "\n\n  ")
          .add(Style::Valid, "tip:")
          .add(Style::Plain, " a similar argument exists: '")
          .add(Style::Valid, *error.suggestion)
          .add(Style::Plain, "'");
    }
    if (error.usage) {
      text.add(Style::Plain, "\n\n").add(Style::Header, "Usage:").add(Style::Plain, " ").append(*error.usage);
    }
    text.add(Style::Plain, "\n\nFor more information, try '")
        .add(Style::Literal, "--help")
        .add(Style::Plain, "'.\n");
    throw Stop{Exit{text.render(env_.styled(Stream::Stderr)), Stream::Stderr, 2}};
  }

  // ---- usage lines

  // The program name, "[OPTIONS]" when there is an optional option of the
  // command's own, then every required option.
  StyledText help_usage() const {
    StyledText text;
    text.add(Style::Literal, bin_name_);
    const bool has_optional = std::any_of(opts_.begin(), opts_.end(), [](const Opt& opt) {
      return (opt.kind == Kind::Count || opt.kind == Kind::Set) && !opt.arg.required;
    });
    if (has_optional) text.add(Style::Plain, " [OPTIONS]");
    for (const Opt& opt : opts_) {
      if (opt.arg.required) text.add(Style::Plain, " ").append(stylized(opt));
    }
    return text;
  }

  // The program name, every required option, then the options in `used`;
  // each named once.
  StyledText smart_usage(const std::vector<std::size_t>& used) const {
    std::vector<std::size_t> shown;
    for (std::size_t i = 0; i < opts_.size(); ++i) {
      if (opts_[i].arg.required) shown.push_back(i);
    }
    for (std::size_t i : used) {
      if (std::find(shown.begin(), shown.end(), i) == shown.end()) shown.push_back(i);
    }
    StyledText text;
    text.add(Style::Literal, bin_name_);
    for (std::size_t i : shown) text.add(Style::Plain, " ").append(stylized(opts_[i]));
    return text;
  }

  // ---- help

  // Visible length of the option's spelling in the help: "-v, --verbose...".
  static std::size_t spelling_width(const Opt& opt) {
    if (opt.arg.long_name) return 4 + display_width(display(opt));
    return display_width(display(opt));
  }

  StyledText option_list() const {
    std::size_t longest = 2;
    for (const Opt& opt : opts_) longest = std::max(longest, spelling_width(opt));

    // One layout for all options: help texts go on the next line when one of
    // them would not fit beside the widest spelling on a 100-column line.
    const std::size_t taken = longest + 8;
    const bool next_line = std::any_of(opts_.begin(), opts_.end(), [&](const Opt& opt) {
      const std::size_t help_width = display_width(opt.arg.help) + display_width(default_note(opt));
      return kTermWidth >= taken && taken * 100 > 40 * kTermWidth && help_width > kTermWidth - taken;
    });
    const std::size_t help_column = next_line ? kNextLineIndent.size() : longest + 4;

    StyledText text;
    for (std::size_t i = 0; i < opts_.size(); ++i) {
      const Opt& opt = opts_[i];
      if (i != 0) text.add(Style::Plain, "\n");
      text.add(Style::Plain, "  ");
      if (opt.arg.short_name) {
        text.add(Style::Literal, std::string("-") + *opt.arg.short_name);
      } else {
        text.add(Style::Plain, "    ");
      }
      if (opt.arg.long_name) {
        if (opt.arg.short_name) text.add(Style::Plain, ", ");
        text.add(Style::Literal, "--" + *opt.arg.long_name);
      }
      text.add(Style::Plain, suffix(opt));
      if (next_line) {
        text.add(Style::Plain, "\n").add(Style::Plain, std::string(kNextLineIndent));
      } else {
        text.add(Style::Plain, std::string(longest + 2 - spelling_width(opt), ' '));
      }
      std::string help = opt.arg.help;
      if (const std::string note = default_note(opt); !note.empty()) {
        help += help.empty() ? note : " " + note;
      }
      // Help texts are never wrapped; lines of a multi-line text line up.
      std::string indented;
      for (char c : help) {
        indented += c;
        if (c == '\n') indented += std::string(help_column, ' ');
      }
      text.add(Style::Plain, indented);
    }
    return text;
  }

  // Removes empty lines at the start and white space at the end, and ends
  // the text with exactly one line end.
  static std::string trim_help(std::string text) {
    for (;;) {
      const std::size_t end = text.find('\n');
      if (end == std::string::npos) break;
      const bool blank = std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end),
                                     [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
      if (!blank) break;
      text.erase(0, end + 1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r')) {
      text.pop_back();
    }
    return text + "\n";
  }

  // ---- lookups

  std::optional<std::size_t> find_long(std::string_view name) const {
    for (std::size_t i = 0; i < opts_.size(); ++i) {
      if (opts_[i].arg.long_name && *opts_[i].arg.long_name == name) return i;
    }
    return std::nullopt;
  }

  std::optional<std::size_t> find_short(char c) const {
    for (std::size_t i = 0; i < opts_.size(); ++i) {
      if (opts_[i].arg.short_name && *opts_[i].arg.short_name == c) return i;
    }
    return std::nullopt;
  }

  std::optional<std::size_t> index_of(std::string_view id) const {
    for (std::size_t i = 0; i < opts_.size(); ++i) {
      if (opts_[i].arg.id == id) return i;
    }
    return std::nullopt;
  }

  Matches::Entry& entry_for(std::size_t index) {
    const std::string& id = opts_[index].arg.id;
    for (Matches::Entry& entry : matches_.entries_) {
      if (entry.id == id) return entry;
    }
    matches_.entries_.push_back(Matches::Entry{id});
    return matches_.entries_.back();
  }

  bool given(std::size_t index) const { return matches_.given(opts_[index].arg.id); }

  // Options given on the command line, in the order in which they were first met.
  std::vector<std::size_t> given_options() const {
    std::vector<std::size_t> result;
    for (const Matches::Entry& entry : matches_.entries_) {
      if (!entry.given) continue;
      if (auto index = index_of(entry.id)) result.push_back(*index);
    }
    return result;
  }

  const Command& command_;
  const StyleEnv& env_;
  std::vector<Opt> opts_;
  std::string bin_name_;
  std::optional<Pending> pending_;
  Matches matches_;
};

Outcome try_parse(const Command& command, const std::vector<std::string>& args, const StyleEnv& env) {
  return Parser(command, env).run(args);
}

// ---------------------------------------------------------------- process

std::vector<std::string> args_of(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
  return args;
}

Matches parse_or_exit(const Command& command, const std::vector<std::string>& args) {
  Outcome outcome = try_parse(command, args, StyleEnv::from_process());
  if (auto* matches = std::get_if<Matches>(&outcome)) return std::move(*matches);
  const Exit& exit = std::get<Exit>(outcome);
  // A closed pipe must not turn the status into a signal death.
  std::signal(SIGPIPE, SIG_IGN);
  std::fflush(nullptr);
  // A failure to write leaves nothing more to do; the exit status stays.
  (void)io::write_all(exit.stream == Stream::Stdout ? STDOUT_FILENO : STDERR_FILENO, exit.text);
  ::_exit(exit.status);
}

}  // namespace karvel::cli
