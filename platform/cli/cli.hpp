// Declarative command-line parser shared by the two programs.
//
// A program describes its command once, as data:
//
//   karvel::cli::Command command{
//       .name = "karvel-healthcheck",
//       .args = {{.id = "period", .long_name = "period", .help = "Period ...",
//                 .value_name = "PERIOD", .value_type = ValueType::U64,
//                 .default_value = "10"}},
//   };
//   karvel::cli::Matches matches = karvel::cli::parse_or_exit(command, karvel::cli::args_of(argc, argv));
//   std::uint64_t period = *matches.get_u64("period");
//
// The parser adds `-h`/`--help` ("Print help") after the declared options, and
// `-V`/`--version` ("Print version") when the command has a version. Help and
// version go to standard output with status 0; errors go to standard error,
// end with a hint to try `--help`, and give status 2. Help and error texts are
// styled with ANSI sequences when the environment and the stream allow it
// (see StyleEnv); the version line never is.
//
// `try_parse` does the whole job without touching the process, so that every
// text, stream and status can be checked in tests; `parse_or_exit` is the
// thin wrapper that the programs call.
//
// What the parser understands:
//   - long options `--name`, with a value as the next argument or `--name=value`;
//   - short flags `-v`, several run together after one dash (`-vq`);
//   - `--` ends the options; every later argument is an unexpected argument,
//     since commands here take no positional arguments;
//   - a value may not begin with a dash: `--period -5` reads `-5` as a flag.
// Commands have no positional arguments and no subcommands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace karvel::cli {

enum class Action : std::uint8_t {
  Count,  // a flag without value; each occurrence adds one, saturating at 255
  Set,    // an option with exactly one value, given at most once
};

enum class ValueType : std::uint8_t {
  Text,  // valid UTF-8, kept unchanged
  U64,   // decimal digits after at most one '+', 0 to 18446744073709551615
};

struct Arg {
  std::string id{};
  std::optional<char> short_name{};
  std::optional<std::string> long_name{};
  Action action = Action::Set;
  std::string help{};
  // Shown in angle brackets after an option that takes a value. A count flag
  // keeps its value name in the description only; it is never shown.
  std::string value_name{};
  ValueType value_type = ValueType::Text;
  bool required = false;
  // Accepted after a subcommand as well. Commands here have no subcommands,
  // so the setting is kept as part of the description and changes nothing.
  bool global = false;
  // Parsed like a value given on the command line when the option is absent,
  // and shown in the help as " [default: <value>]".
  std::optional<std::string> default_value{};
  // Ids of options that may not be given together with this one; the rule
  // holds in both directions and is checked after the last argument.
  std::vector<std::string> conflicts_with{};
};

// A named set of options. Groups here admit several members at once and are
// not required, so they impose no rule; they are part of the description.
struct ArgGroup {
  std::string id{};
  std::vector<std::string> members{};
};

struct Command {
  std::string name{};
  std::optional<std::string> version{};
  std::optional<std::string> about{};
  std::vector<Arg> args{};
  std::vector<ArgGroup> groups{};
};

// The parsed command line.
class Matches {
 public:
  // Occurrences of a count flag; 0 when it was not given.
  std::uint8_t count(std::string_view id) const;
  // The value of a Text option, given or defaulted.
  std::optional<std::string> get_text(std::string_view id) const;
  // The value of a U64 option, given or defaulted.
  std::optional<std::uint64_t> get_u64(std::string_view id) const;
  // Whether the option was given on the command line (a default does not count).
  bool given(std::string_view id) const;


 private:
  friend class Parser;

  struct Entry {
    std::string id;
    bool given = false;  // on the command line, not defaulted
    std::uint8_t count = 0;
    std::variant<std::monostate, std::string, std::uint64_t> value{};
  };
  const Entry* find(std::string_view id) const;

  // In the order in which the options were first met.
  std::vector<Entry> entries_;
};

enum class Stream : std::uint8_t { Stdout, Stderr };

// The end of a parse that does not go on to the program: help, version or an
// error. `text` is ready to be written, styled or not as the environment says.
struct Exit {
  std::string text;
  Stream stream = Stream::Stderr;
  int status = 2;
};

using Outcome = std::variant<Matches, Exit>;

// What decides whether help and error texts carry ANSI styling. Each variable
// is the raw value of the environment variable, or nullopt when it is unset.
struct StyleEnv {
  std::optional<std::string> no_color{};
  std::optional<std::string> clicolor_force{};
  std::optional<std::string> clicolor{};
  std::optional<std::string> term{};
  std::optional<std::string> ci{};
  bool stdout_is_terminal = false;
  bool stderr_is_terminal = false;

  // Reads the process environment and asks whether fds 1 and 2 are terminals.
  static StyleEnv from_process();

  // Styling applies when, in this order of precedence: NO_COLOR is not set
  // to a non-empty value; CLICOLOR_FORCE is set to a non-empty value (then
  // styling, without further tests); CLICOLOR is not "0"; the stream is a
  // terminal; and TERM is set to something other than "dumb", or CLICOLOR
  // or CI is set.
  bool styled(Stream stream) const;
};

// Parses `args`, whose first element is the program's path (it may be
// absent). Arguments are raw bytes, not necessarily UTF-8.
Outcome try_parse(const Command& command, const std::vector<std::string>& args, const StyleEnv& env);

// Parses `args` with the process's own style environment. On help, version or
// an error it writes the text to its stream, flushes, and ends the process
// with `_exit` (0 or 2), so that no static destructor runs under threads that
// may already exist. A failure to write is ignored; the status stays.
Matches parse_or_exit(const Command& command, const std::vector<std::string>& args);

// The arguments that `main` received, as raw bytes, argv[0] included.
std::vector<std::string> args_of(int argc, const char* const* argv);

// Jaro similarity of two UTF-8 texts, compared by code point (0.0 to 1.0).
double jaro(std::string_view a, std::string_view b);

}  // namespace karvel::cli
