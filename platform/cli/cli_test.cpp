/*
 * Feeds argument lists to the parser and compares the resulting values, texts, streams and
 * statuses exactly. Two builders supply the command descriptions; exit_of and matches_of unwrap
 * the expected side of the Outcome, and error_text adds the stream and status that errors share.
 * The style environment is passed to try_parse as a value, so those results do not depend on the
 * terminal or variables of the test run. The two process tests at the end call parse_or_exit,
 * which ends its process, so they run it in a forked child and judge the child by its exit status.
 */
#include "cli/cli.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace karvel::cli {
namespace {

// A command with options that take values: one required, two numbers with
// defaults, one long help text that forces the next-line layout.
Command probe_command() {
  // The order of the entries matters: the help lists options in this order, and tests reach the
  // target option as args[0]. Leaving out the version is deliberate too, because tests rely on
  // this command having no -V.
  return Command{
      .name = "probe",
      .args =
          {
              {.id = "target",
               .long_name = "target-address",
               .help = "Address of the target that is probed on every run of this tool",
               .value_name = "TARGET_ADDRESS",
               .required = true},
              {.id = "period",
               .long_name = "period",
               .help = "Seconds between probes",
               .value_name = "PERIOD",
               .value_type = ValueType::U64,
               .default_value = "10"},
              {.id = "limit",
               .long_name = "limit",
               .help = "Seconds until the check stops",
               .value_name = "LIMIT",
               .value_type = ValueType::U64,
               .default_value = "86400"},
          },
      .groups = {{.id = "ProbeArgs", .members = {"target", "period", "limit"}}},
  };
}

// A command with short and long count flags and one short-only option.
Command flags_command() {
  // The version makes the parser add -V. The second option has no long name and keeps the default
  // action Set, so it takes one value and appears as "-n <NAME>".
  return Command{
      .name = "flags",
      .version = "2.3.4",
      .args =
          {
              {.id = "loud", .short_name = 'l', .long_name = "loud", .action = Action::Count, .help = "Louder"},
              {.id = "name", .short_name = 'n', .help = "A name", .value_name = "NAME"},
          },
  };
}

// All variables unset and neither stream a terminal, so nothing is styled and expected texts can
// be written without escape sequences.
const StyleEnv kPlain{};
// A non-empty CLICOLOR_FORCE styles both streams although neither is marked as a terminal.
const StyleEnv kForced{.clicolor_force = "1"};

// A parse that succeeds is recorded as a failure, and the test goes on with a default Exit. Its
// text is empty, so a text comparison in the caller fails as well.
Exit exit_of(const Command& command, std::vector<std::string> args, const StyleEnv& env = kPlain) {
  Outcome outcome = try_parse(command, args, env);
  // Checked before std::get, which would throw std::bad_variant_access on the wrong alternative
  // and hide what went wrong.
  if (!std::holds_alternative<Exit>(outcome)) {
    ADD_FAILURE() << "parse succeeded";
    return {};
  }
  return std::get<Exit>(outcome);
}

// Counterpart of exit_of for parses that should succeed. It uses the plain environment, so an
// unexpected error text is printed readably in the failure message.
Matches matches_of(const Command& command, std::vector<std::string> args) {
  Outcome outcome = try_parse(command, args, kPlain);
  if (!std::holds_alternative<Matches>(outcome)) {
    ADD_FAILURE() << "parse failed:\n" << std::get<Exit>(outcome).text;
    return {};
  }
  return std::get<Matches>(outcome);
}

// Checks stream and status here so that callers need to compare only the text. A default Exit from
// a failed exit_of passes both checks, but exit_of has already recorded the failure.
std::string error_text(const Command& command, std::vector<std::string> args) {
  Exit exit = exit_of(command, std::move(args));
  EXPECT_EQ(exit.stream, Stream::Stderr);
  EXPECT_EQ(exit.status, 2);
  return exit.text;
}

// Without a newline, find returns npos and substr then yields the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The next-line layout: one help text that is too long moves the help of every option, even "Print
// help", to its own line, indented by ten spaces. Options without a short name are indented by
// six, the width of "  -h, ", so that the long names line up.
constexpr const char* kProbeHelp =
    "Usage: probe [OPTIONS] --target-address <TARGET_ADDRESS>\n"
    "\n"
    "Options:\n"
    "      --target-address <TARGET_ADDRESS>\n"
    "          Address of the target that is probed on every run of this tool\n"
    "      --period <PERIOD>\n"
    "          Seconds between probes [default: 10]\n"
    "      --limit <LIMIT>\n"
    "          Seconds until the check stops [default: 86400]\n"
    "  -h, --help\n"
    "          Print help\n";

TEST(CliValues, NextLineHelpWithDefaultNotesAndNoVersionOption) {
  Exit exit = exit_of(probe_command(), {"/usr/bin/probe", "--help"});
  EXPECT_EQ(exit.stream, Stream::Stdout);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.text, kProbeHelp);
}

TEST(CliValues, StyledNextLineHelp) {
  // Only what the user types literally is bold; headings are bold and underlined, while [OPTIONS],
  // value names and help texts stay plain. The indentation is the same as in the unstyled help.
  Exit exit = exit_of(probe_command(), {"probe", "-h"}, kForced);
  EXPECT_EQ(exit.text,
            "\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1mprobe\x1b[0m [OPTIONS] \x1b[1m--target-address\x1b[0m <TARGET_ADDRESS>\n"
            "\n"
            "\x1b[1m\x1b[4mOptions:\x1b[0m\n"
            "      \x1b[1m--target-address\x1b[0m <TARGET_ADDRESS>\n"
            "          Address of the target that is probed on every run of this tool\n"
            "      \x1b[1m--period\x1b[0m <PERIOD>\n"
            "          Seconds between probes [default: 10]\n"
            "      \x1b[1m--limit\x1b[0m <LIMIT>\n"
            "          Seconds until the check stops [default: 86400]\n"
            "  \x1b[1m-h\x1b[0m, \x1b[1m--help\x1b[0m\n"
            "          Print help\n");
}

TEST(CliValues, ShortHelpTextsKeepTheOneLineLayout) {
  Command command = probe_command();
  // Only this text changes, and the layout switches for the whole list. The widest entry, "
  // --target-address <TARGET_ADDRESS>", takes 39 columns, so with a gap of two each help text
  // starts after column 41. The original 62-character text would have reached column 103.
  command.args[0].help = "Target";
  EXPECT_EQ(exit_of(command, {"probe", "-h"}).text,
            "Usage: probe [OPTIONS] --target-address <TARGET_ADDRESS>\n"
            "\n"
            "Options:\n"
            "      --target-address <TARGET_ADDRESS>  Target\n"
            "      --period <PERIOD>                  Seconds between probes [default: 10]\n"
            "      --limit <LIMIT>                    Seconds until the check stops [default: 86400]\n"
            "  -h, --help                             Print help\n");
}

TEST(CliValues, ValuesDefaultsAndBothValueForms) {
  // A value with spaces is a single argument and is kept whole. The defaults are stored as text in
  // the description but come back as numbers, and given() stays false for them.
  Matches only_target = matches_of(probe_command(), {"probe", "--target-address", "a host name"});
  EXPECT_EQ(only_target.get_text("target"), "a host name");
  EXPECT_EQ(only_target.get_u64("period"), 10u);
  EXPECT_EQ(only_target.get_u64("limit"), 86400u);
  EXPECT_TRUE(only_target.given("target"));
  EXPECT_FALSE(only_target.given("period"));

  // An empty value after "=" is still a value: it satisfies the required option and is not
  // reported as missing. Likewise an explicit 0 replaces the default 86400.
  Matches attached = matches_of(probe_command(), {"probe", "--period=5", "--target-address=", "--limit", "0"});
  EXPECT_EQ(attached.get_text("target"), "");
  EXPECT_EQ(attached.get_u64("period"), 5u);
  EXPECT_EQ(attached.get_u64("limit"), 0u);

  // The largest 64-bit value, with the one plus sign that is allowed. Asking for a Text option as
  // a number gives nullopt, and count() is 0 for an option that takes a value, even when it was
  // given.
  Matches largest = matches_of(probe_command(), {"probe", "--target-address", "x", "--period", "+18446744073709551615"});
  EXPECT_EQ(largest.get_u64("period"), 18446744073709551615u);
  EXPECT_EQ(largest.get_u64("target"), std::nullopt);
  EXPECT_EQ(largest.count("period"), 0);
}

TEST(CliValues, NumberErrorsCarryTheConversionReasonAndNoUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The "=" form carries a leading dash through to the number conversion, so "--period=-5" is an
  // invalid digit, not an unknown flag. An empty value has its own reason, and
  // 18446744073709551616 is exactly one above the maximum.
  const std::vector<Case> cases = {
      {{"--period=-5"}, "invalid value '-5' for '--period <PERIOD>': invalid digit found in string"},
      {{"--period", "12a"}, "invalid value '12a' for '--period <PERIOD>': invalid digit found in string"},
      {{"--period="}, "invalid value '' for '--period <PERIOD>': cannot parse integer from empty string"},
      {{"--limit", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--limit <LIMIT>': number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    // The required option is supplied so that the bad number is the only thing wrong with the
    // command line.
    std::vector<std::string> args = {"probe", "--target-address", "x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(error_text(probe_command(), args), "error: " + c.message + "\n\nFor more information, try '--help'.\n")
        << c.args[0];
  }
}

TEST(CliValues, MissingValue) {
  const std::string expected =
      "error: a value is required for '--period <PERIOD>' but none was supplied\n"
      "\n"
      "For more information, try '--help'.\n";
  // The value is missing both at the end of the arguments and when a known option follows:
  // "--target-address" is not swallowed as the period.
  EXPECT_EQ(error_text(probe_command(), {"probe", "--target-address", "x", "--period"}), expected);
  EXPECT_EQ(error_text(probe_command(), {"probe", "--period", "--target-address", "x"}), expected);
  // The pending option's error comes first, help or not.
  EXPECT_EQ(error_text(probe_command(), {"probe", "--period", "-h"}), expected);
}

TEST(CliValues, AValueMayNotStartWithADash) {
  // Differs from the missing-value case because "-5" is not a known flag: the unknown argument is
  // reported, not the period that is still waiting for its value.
  EXPECT_EQ(error_text(probe_command(), {"probe", "--target-address", "x", "--period", "-5"}),
            "error: unexpected argument '-5' found\n"
            "\n"
            "Usage: probe [OPTIONS] --target-address <TARGET_ADDRESS>\n"
            "\n"
            "For more information, try '--help'.\n");
}

TEST(CliValues, MissingRequiredOption) {
  // This usage leaves out [OPTIONS] and names the required option first. In the second call the
  // given options follow in command-line order, so --limit comes before --period although it is
  // declared after it.
  EXPECT_EQ(error_text(probe_command(), {"probe"}),
            "error: the following required arguments were not provided:\n"
            "  --target-address <TARGET_ADDRESS>\n"
            "\n"
            "Usage: probe --target-address <TARGET_ADDRESS>\n"
            "\n"
            "For more information, try '--help'.\n");
  // The usage adds every option that was given.
  EXPECT_EQ(error_text(probe_command(), {"probe", "--limit", "3", "--period=4"}),
            "error: the following required arguments were not provided:\n"
            "  --target-address <TARGET_ADDRESS>\n"
            "\n"
            "Usage: probe --target-address <TARGET_ADDRESS> --limit <LIMIT> --period <PERIOD>\n"
            "\n"
            "For more information, try '--help'.\n");

  // In the list of missing options the green covers the name and its value together, whereas the
  // usage makes only the name bold.
  Exit styled = exit_of(probe_command(), {"probe"}, kForced);
  EXPECT_EQ(styled.text,
            "\x1b[1m\x1b[31merror:\x1b[0m the following required arguments were not provided:\n"
            "  \x1b[32m--target-address <TARGET_ADDRESS>\x1b[0m\n"
            "\n"
            "\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1mprobe\x1b[0m \x1b[1m--target-address\x1b[0m <TARGET_ADDRESS>\n"
            "\n"
            "For more information, try '\x1b[1m--help\x1b[0m'.\n");
}

TEST(CliValues, OptionGivenTwice) {
  const std::string expected =
      "error: the argument '--period <PERIOD>' cannot be used multiple times\n"
      "\n"
      "Usage: probe [OPTIONS] --target-address <TARGET_ADDRESS>\n"
      "\n"
      "For more information, try '--help'.\n";
  // The two ways of writing a value count as the same option, and repeating an equal value is
  // still an error. The second call also has a bad number and no target, yet the repetition is
  // what gets reported.
  EXPECT_EQ(error_text(probe_command(), {"probe", "--period", "1", "--period=1", "--target-address", "x"}), expected);
  // Reported at the second occurrence, before its value is read.
  EXPECT_EQ(error_text(probe_command(), {"probe", "--period", "1", "--period", "zz"}), expected);
}

TEST(CliValues, InvalidUtf8Value) {
  const std::string expected =
      "error: invalid UTF-8 was detected in one or more arguments\n"
      "\n"
      "Usage: probe [OPTIONS] --target-address <TARGET_ADDRESS>\n"
      "\n"
      "For more information, try '--help'.\n";
  // The byte ff never occurs in UTF-8, and c3 opens a two-byte sequence that is cut short here.
  // The second call shows that a number option reports the encoding error, not an invalid digit.
  EXPECT_EQ(error_text(probe_command(), {"probe", "--target-address", "a\xff"}), expected);
  EXPECT_EQ(error_text(probe_command(), {"probe", "--target-address=x", "--period=\xc3"}), expected);
}

TEST(CliValues, UnknownLongOptionWithTipNamesTheRequiredAndSuggestedOptions) {
  // Swapping two letters leaves the names close: all six letters match with one transposition,
  // giving a Jaro similarity of (1 + 1 + 5/6) / 3, about 0.94. With a tip, the usage names the
  // required and the suggested option in place of [OPTIONS].
  EXPECT_EQ(error_text(probe_command(), {"probe", "--peroid", "5"}),
            "error: unexpected argument '--peroid' found\n"
            "\n"
            "  tip: a similar argument exists: '--period'\n"
            "\n"
            "Usage: probe --target-address <TARGET_ADDRESS> --period <PERIOD>\n"
            "\n"
            "For more information, try '--help'.\n");
  // No similar name: the help's usage, also after options that were given.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"probe", "--xyz=1"}, {"probe", "--target-address", "x", "--xyz"}}) {
    // The message names the argument only up to the "=", so both command lines give the same text.
    EXPECT_EQ(error_text(probe_command(), args),
              "error: unexpected argument '--xyz' found\n"
              "\n"
              "Usage: probe [OPTIONS] --target-address <TARGET_ADDRESS>\n"
              "\n"
              "For more information, try '--help'.\n");
  }
  // Options given before the unknown one are not named in the usage.
  EXPECT_EQ(error_text(probe_command(), {"probe", "--limit", "3", "--peroid", "5"}),
            "error: unexpected argument '--peroid' found\n"
            "\n"
            "  tip: a similar argument exists: '--period'\n"
            "\n"
            "Usage: probe --target-address <TARGET_ADDRESS> --period <PERIOD>\n"
            "\n"
            "For more information, try '--help'.\n");
}

TEST(CliValues, HelpAnswersOnlyWhenItComesBeforeAnError) {
  // Arguments are handled from left to right and the first one that ends the parse wins: here -h
  // answers before --bogus is reached, and in the next check the error comes first.
  EXPECT_EQ(exit_of(probe_command(), {"probe", "-h", "--bogus"}).text, kProbeHelp);
  EXPECT_EQ(exit_of(probe_command(), {"probe", "--bogus", "-h"}).status, 2);
  // Help needs no required option.
  EXPECT_EQ(exit_of(probe_command(), {"probe", "--period", "3", "--help"}).status, 0);
}

TEST(CliValues, NoVersionOptionWithoutVersion) {
  // Without a version, -V is treated like any unknown flag.
  EXPECT_EQ(error_text(probe_command(), {"probe", "-V"}),
            "error: unexpected argument '-V' found\n"
            "\n"
            "Usage: probe [OPTIONS] --target-address <TARGET_ADDRESS>\n"
            "\n"
            "For more information, try '--help'.\n");
}

TEST(CliFlags, ShortOnlyOptionsAndValuesAfterShortNames) {
  // The cluster "-lln=x" counts l twice; n then takes the rest as its value and the "=" is
  // dropped, leaving "x". The later "-l" and "--loud" bring the count to 4, since both names feed
  // the same counter.
  Matches matches = matches_of(flags_command(), {"flags", "-lln=x", "-l", "--loud"});
  EXPECT_EQ(matches.count("loud"), 4);
  EXPECT_EQ(matches.get_text("name"), "x");
  // Once an option that takes a value is met, the rest of the cluster is its value, so "abc" is
  // not read as three flags.
  EXPECT_EQ(matches_of(flags_command(), {"flags", "-nabc"}).get_text("name"), "abc");
  EXPECT_EQ(matches_of(flags_command(), {"flags", "-n", "abc"}).get_text("name"), "abc");

  // The dots mark a flag that may be repeated. The added help and version entries follow the
  // declared options.
  EXPECT_EQ(exit_of(flags_command(), {"flags", "-h"}).text,
            "Usage: flags [OPTIONS]\n"
            "\n"
            "Options:\n"
            "  -l, --loud...  Louder\n"
            "  -n <NAME>      A name\n"
            "  -h, --help     Print help\n"
            "  -V, --version  Print version\n");
}

TEST(CliFlags, AnOptionWithoutNameIsADescriptionError) {
  Command command = flags_command();
  // With neither a short nor a long name the option could never be given. That is a mistake in the
  // description, not in the user's input, so it is thrown as an exception instead of returned as
  // an Exit, even though the command line does not mention the option.
  command.args.push_back({.id = "nameless"});
  EXPECT_THROW(try_parse(command, {"flags"}, kPlain), std::logic_error);
}

TEST(CliFlags, DoubleDashEndsTheOptions) {
  // A bare "--" with nothing after it is accepted. In the next check "-l" is a declared flag, but
  // after "--" it is only an unexpected argument.
  EXPECT_EQ(matches_of(flags_command(), {"flags", "--"}).count("loud"), 0);
  EXPECT_EQ(error_text(flags_command(), {"flags", "--", "-l"}),
            "error: unexpected argument '-l' found\n"
            "\n"
            "Usage: flags [OPTIONS]\n"
            "\n"
            "For more information, try '--help'.\n");
}

TEST(CliFlags, NonUtf8ArgumentsAreShownLossily) {
  // The invalid byte is shown as U+FFFD, which is ef bf bd in UTF-8. In these literals the
  // character after a hex escape must not be a hex digit, or the compiler would take it into the
  // escape.
  EXPECT_EQ(first_line(error_text(flags_command(), {"flags", "a\xffz"})),
            "error: unexpected argument 'a\xef\xbf\xbdz' found");
  // The bytes e2 82 are the start of a three-byte sequence and become one replacement character,
  // not two. The part from "=" on is left out as for other unknown options.
  EXPECT_EQ(first_line(error_text(flags_command(), {"flags", "--\xe2\x82=1"})),
            "error: unexpected argument '--\xef\xbf\xbd' found");
  // The l is accepted first; the rest of the cluster is then reported with a dash of its own.
  EXPECT_EQ(first_line(error_text(flags_command(), {"flags", "-l\xff"})),
            "error: unexpected argument '-\xef\xbf\xbd' found");
}

TEST(CliFlags, ProgramNameIsTheLastValidPathComponent) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  };
  // A trailing slash does not hide the name. When the last component is not UTF-8, or the path is
  // "/" or "..", there is no usable name and the usage falls back to the command's own name.
  const std::vector<Case> cases = {
      {{"/opt/x/bin/tool"}, "Usage: tool [OPTIONS]\n"},
      {{"./tool/"}, "Usage: tool [OPTIONS]\n"},
      {{"/opt/x/\xff\xfe"}, "Usage: flags [OPTIONS]\n"},
      {{"/"}, "Usage: flags [OPTIONS]\n"},
      {{".."}, "Usage: flags [OPTIONS]\n"},
      {{}, "Usage: flags [OPTIONS]\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    if (args.empty()) {
      // Without argv[0] there is nothing to ask for help with; the first
      // element is always the program's path.
      EXPECT_EQ(matches_of(flags_command(), args).count("loud"), 0);
      continue;
    }
    args.push_back("-h");
    // Compares only the start of the help. The newline at the end of the expected usage makes sure
    // that nothing follows it on that line.
    EXPECT_EQ(exit_of(flags_command(), args).text.substr(0, c.usage.size()), c.usage) << c.args[0];
  }
}

TEST(CliStyle, Precedence) {
  struct Case {
    StyleEnv env;
    bool styled;
  };
  // Whether a variable counts when empty depends on the variable: an empty CI is enough to
  // outweigh a dumb terminal, but an empty NO_COLOR or CLICOLOR_FORCE acts as if unset. NO_COLOR
  // beats CLICOLOR_FORCE, which in turn beats CLICOLOR=0.
  const std::vector<Case> cases = {
      {{.term = "xterm", .stdout_is_terminal = true}, true},
      {{.term = "xterm", .stdout_is_terminal = false}, false},
      {{.term = "dumb", .stdout_is_terminal = true}, false},
      {{.stdout_is_terminal = true}, false},
      {{.clicolor = "1", .term = "dumb", .stdout_is_terminal = true}, true},
      {{.term = "dumb", .ci = "", .stdout_is_terminal = true}, true},
      {{.clicolor = "0", .term = "xterm", .stdout_is_terminal = true}, false},
      {{.no_color = "", .term = "xterm", .stdout_is_terminal = true}, true},
      {{.no_color = "1", .term = "xterm", .stdout_is_terminal = true}, false},
      {{.no_color = "1", .clicolor_force = "1"}, false},
      {{.clicolor_force = "1", .clicolor = "0"}, true},
      {{.clicolor_force = "", .term = "xterm"}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].env.styled(Stream::Stdout), cases[i].styled) << "case " << i;
    // The other stream is no terminal in these cases.
    const bool forced = cases[i].env.clicolor_force && !cases[i].env.clicolor_force->empty() &&
                        !(cases[i].env.no_color && !cases[i].env.no_color->empty());
    // Forcing is the only way to styling that skips the terminal test, so standard error is styled
    // exactly in the cases where it applies.
    EXPECT_EQ(cases[i].env.styled(Stream::Stderr), forced) << "case " << i;
  }
}

TEST(CliStyle, EachStreamIsJudgedOnItsOwn) {
  // Only standard error is a terminal, so with one environment the help stays plain while the
  // error is coloured.
  const StyleEnv env{.term = "xterm", .stderr_is_terminal = true};
  EXPECT_EQ(first_line(exit_of(flags_command(), {"flags", "-h"}, env).text), "Usage: flags [OPTIONS]");
  EXPECT_EQ(first_line(exit_of(flags_command(), {"flags", "-x"}, env).text),
            "\x1b[1m\x1b[31merror:\x1b[0m unexpected argument '\x1b[33m-x\x1b[0m' found");
  // The version line is never styled.
  EXPECT_EQ(exit_of(flags_command(), {"flags", "-V"}, kForced).text, "flags 2.3.4\n");
}

// parse_or_exit writes, flushes and ends the process; run it in a child.
TEST(CliProcess, ParseOrExitWritesAndExitsWithTheStatus) {
  // out[0] is the reading end and out[1] the writing end. The child sends both of its standard
  // streams into the pipe.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::setenv("NO_COLOR", "1", 1);
    // parse_or_exit takes its style settings from the process, so NO_COLOR is set beforehand to
    // keep the text plain whatever the test run inherited. Status 99 can appear only if the call
    // returns, and _exit keeps the child from running on into the remaining tests.
    parse_or_exit(flags_command(), {"flags", "--bad"});
    ::_exit(99);
  }
  ::close(out[1]);
  std::string text;
  char buffer[256];
  // The loop ends when read reports end of file, which needs all writing ends closed; that is why
  // the parent closes its own copy first. Reading before waitpid also means the child cannot block
  // on a full pipe while the parent waits for it.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only for a process that exited by itself.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(text,
            "error: unexpected argument '--bad' found\n"
            "\n"
            "Usage: flags [OPTIONS]\n"
            "\n"
            "For more information, try '--help'.\n");
}

TEST(CliProcess, AClosedStreamLeavesTheStatusAlone) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Nobody reads: the write fails with a broken pipe.
    ::close(out[0]);
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[1]);
    // The version line goes to standard output, so that is the only stream redirected here.
    parse_or_exit(flags_command(), {"flags", "--version"});
    ::_exit(99);
  }
  ::close(out[0]);
  ::close(out[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Writing to a pipe without a reader raises SIGPIPE, which by default kills the process. This
  // check tells such a death from a normal exit and names the signal.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace karvel::cli
