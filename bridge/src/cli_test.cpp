// The command line of karvel-bridge, byte for byte, through the parser.
#include "cli.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.hpp"

namespace karvel_bridge {
namespace {

using karvel::cli::Exit;
using karvel::cli::Matches;
using karvel::cli::Outcome;
using karvel::cli::StyleEnv;
using karvel::cli::Stream;
using karvel::log::Level;

// The expected texts checked under this environment hold no escape sequences, so they can be
// compared as plain strings.
const StyleEnv kPlain{};
// Both streams count as terminals here because help goes to standard output and errors go to
// standard error; the styled tests need each of them.
const StyleEnv kStyled{.term = "xterm-256color", .stdout_is_terminal = true, .stderr_is_terminal = true};

// Puts a full path in front as argv[0], of which only the last component, karvel-bridge, shows up
// in usage lines. Tests that vary argv[0] therefore call try_parse themselves. The list is taken
// by value, so the insert leaves the caller's copy alone.
Outcome parse(std::vector<std::string> args, const StyleEnv& env = kPlain) {
  args.insert(args.begin(), "/usr/bin/karvel-bridge");
  return karvel::cli::try_parse(build_cli_command(), args, env);
}

// For command lines that must parse. If the parser yields an Exit instead, the test is marked
// failed with the parser's own text and goes on with a default Cli, since ADD_FAILURE does not
// stop it.
Cli cli_of(std::vector<std::string> args) {
  Outcome outcome = parse(std::move(args));
  if (!std::holds_alternative<Matches>(outcome)) {
    ADD_FAILURE() << std::get<Exit>(outcome).text;
    return {};
  }
  return cli_from_matches(std::get<Matches>(outcome));
}

// The counterpart of cli_of, for command lines that must end in help, version or an error. An
// unexpected success is recorded as a failure, and the default Exit returned then goes on to the
// caller's own checks.
Exit exit_of(std::vector<std::string> args, const StyleEnv& env = kPlain) {
  Outcome outcome = parse(std::move(args), env);
  if (!std::holds_alternative<Exit>(outcome)) {
    ADD_FAILURE() << "parse succeeded";
    return {};
  }
  return std::get<Exit>(outcome);
}

constexpr const char* kHelp =
    "Bridge between the APIs of Karvel and Codesys runtime.\n"
    "\n"
    "Usage: karvel-bridge [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -v, --verbose...  Increase logging verbosity\n"
    "  -q, --quiet...    Decrease logging verbosity\n"
    "  -h, --help        Print help\n"
    "  -V, --version     Print version\n";

// Same visible text as kHelp. The padding is counted on what is seen, so the escape sequences take
// no room: --help is still followed by eight spaces. The dots after a flag stand outside the bold
// part.
constexpr const char* kStyledHelp =
    "Bridge between the APIs of Karvel and Codesys runtime.\n"
    "\n"
    "\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1mkarvel-bridge\x1b[0m [OPTIONS]\n"
    "\n"
    "\x1b[1m\x1b[4mOptions:\x1b[0m\n"
    "  \x1b[1m-v\x1b[0m, \x1b[1m--verbose\x1b[0m...  Increase logging verbosity\n"
    "  \x1b[1m-q\x1b[0m, \x1b[1m--quiet\x1b[0m...    Decrease logging verbosity\n"
    "  \x1b[1m-h\x1b[0m, \x1b[1m--help\x1b[0m        Print help\n"
    "  \x1b[1m-V\x1b[0m, \x1b[1m--version\x1b[0m     Print version\n";

TEST(BridgeCli, HelpOnStandardOutputWithStatusZero) {
  for (const char* flag : {"-h", "--help"}) {
    Exit exit = exit_of({flag});
    EXPECT_EQ(exit.text, kHelp);
    EXPECT_EQ(exit.stream, Stream::Stdout);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit_of({flag}, kStyled).text, kStyledHelp);
  }
  // Help texts start in column 21.
  EXPECT_EQ(std::string(kHelp).find("Increase") - std::string(kHelp).find("  -v"), 20u);
}

TEST(BridgeCli, HelpAnswersBeforeTheConflictAndBeforeLaterErrors) {
  // The clash of -v and -q must not be reported as soon as -q is read, because the -h that follows
  // still has to win. The next check asks the same within a single cluster.
  EXPECT_EQ(exit_of({"-v", "-q", "-h"}).text, kHelp);
  EXPECT_EQ(exit_of({"-vqh"}).text, kHelp);
  EXPECT_EQ(exit_of({"--help", "--bogus", "-x"}).text, kHelp);
}

TEST(BridgeCli, VersionLineUsesTheCommandName) {
  // The first element of each list is argv[0]. Whatever it is, the version line keeps the
  // command's own name, unlike usage lines, which follow argv[0]. The last list also shows that -V
  // answers before the unknown -x is looked at.
  const std::vector<std::vector<std::string>> invocations = {
      {"/tmp/some-link", "-V"}, {"renamed", "--version"}, {"karvel-bridge", "-V", "-x"}};
  for (const auto& args : invocations) {
    // Parsed with styling on, yet the expected line below is plain: the version text carries no
    // escapes even on a terminal.
    Outcome outcome = karvel::cli::try_parse(build_cli_command(), args, kStyled);
    ASSERT_TRUE(std::holds_alternative<Exit>(outcome));
    const Exit& exit = std::get<Exit>(outcome);
    EXPECT_EQ(exit.text, "karvel-bridge 0.1.0\n");
    EXPECT_EQ(exit.stream, Stream::Stdout);
    EXPECT_EQ(exit.status, 0);
  }
}

TEST(BridgeCli, ErrorTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const std::string more = "\n\nFor more information, try '--help'.\n";
  // Only the offending part is quoted: -vx reports '-x', and --foo=bar reports '--foo' without its
  // value. The usage line shows [OPTIONS] for an unknown argument, but names the flag when one is
  // suggested, given a value or in conflict. In a conflict the flag given first leads: -q -v -v
  // names '--quiet...' first and in the usage line.
  const std::vector<Case> cases = {
      {{"-x"}, "error: unexpected argument '-x' found\n\nUsage: karvel-bridge [OPTIONS]" + more},
      {{"-vx"}, "error: unexpected argument '-x' found\n\nUsage: karvel-bridge [OPTIONS]" + more},
      {{"--foo=bar"}, "error: unexpected argument '--foo' found\n\nUsage: karvel-bridge [OPTIONS]" + more},
      {{"--verbos"},
       "error: unexpected argument '--verbos' found\n\n"
       "  tip: a similar argument exists: '--verbose'\n\n"
       "Usage: karvel-bridge --verbose..." +
           more},
      {{"--quite"},
       "error: unexpected argument '--quite' found\n\n"
       "  tip: a similar argument exists: '--quiet'\n\n"
       "Usage: karvel-bridge --quiet..." +
           more},
      {{"help"}, "error: unexpected argument 'help' found\n\nUsage: karvel-bridge [OPTIONS]" + more},
      {{"-"}, "error: unexpected argument '-' found\n\nUsage: karvel-bridge [OPTIONS]" + more},
      {{"--verbose=1"},
       "error: unexpected value '1' for '--verbose...' found; no more were expected\n\n"
       "Usage: karvel-bridge --verbose..." +
           more},
      // Flags given before the fault do not enter the error's usage line.
      {{"-v", "--foo"}, "error: unexpected argument '--foo' found\n\nUsage: karvel-bridge [OPTIONS]" + more},
      {{"-q", "--verbos"},
       "error: unexpected argument '--verbos' found\n\n"
       "  tip: a similar argument exists: '--verbose'\n\n"
       "Usage: karvel-bridge --verbose..." +
           more},
      {{"-q", "--verbose=1"},
       "error: unexpected value '1' for '--verbose...' found; no more were expected\n\n"
       "Usage: karvel-bridge --verbose..." +
           more},
      {{"-vq"},
       "error: the argument '--verbose...' cannot be used with '--quiet...'\n\nUsage: karvel-bridge --verbose..." +
           more},
      {{"-v", "-q"},
       "error: the argument '--verbose...' cannot be used with '--quiet...'\n\nUsage: karvel-bridge --verbose..." +
           more},
      {{"--verbose", "--quiet"},
       "error: the argument '--verbose...' cannot be used with '--quiet...'\n\nUsage: karvel-bridge --verbose..." +
           more},
      {{"-q", "-v", "-v"},
       "error: the argument '--quiet...' cannot be used with '--verbose...'\n\nUsage: karvel-bridge --quiet..." +
           more},
  };
  for (const Case& c : cases) {
    Exit exit = exit_of(c.args);
    // The last argument labels a failing case; back() needs a non-empty list, so every case must
    // give at least one argument.
    EXPECT_EQ(exit.text, c.text) << c.args.back();
    EXPECT_EQ(exit.stream, Stream::Stderr);
    EXPECT_EQ(exit.status, 2);
  }
}

TEST(BridgeCli, StyledErrorTexts) {
  const std::string more = "\n\nFor more information, try '\x1b[1m--help\x1b[0m'.\n";
  const std::string error = "\x1b[1m\x1b[31merror:\x1b[0m ";
  // Stops after the program name, so that each check can append either [OPTIONS] or the flag
  // concerned.
  const std::string usage = "\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1mkarvel-bridge\x1b[0m";
  EXPECT_EQ(exit_of({"-x"}, kStyled).text,
            error + "unexpected argument '\x1b[33m-x\x1b[0m' found\n\n" + usage + " [OPTIONS]" + more);
  // The wrong argument is yellow (33), while the tip label and the suggested flag are green (32).
  EXPECT_EQ(exit_of({"--verbos"}, kStyled).text,
            error + "unexpected argument '\x1b[33m--verbos\x1b[0m' found\n\n" +
                "  \x1b[32mtip:\x1b[0m a similar argument exists: '\x1b[32m--verbose\x1b[0m'\n\n" + usage +
                " \x1b[1m--verbose\x1b[0m..." + more);
  // Here only the surplus value is yellow; the flag it was given to is bold, with its dots inside
  // the style, whereas the usage line leaves the dots outside.
  EXPECT_EQ(exit_of({"--verbose=1"}, kStyled).text,
            error + "unexpected value '\x1b[33m1\x1b[0m' for '\x1b[1m--verbose...\x1b[0m' found; no more were expected\n\n" +
                usage + " \x1b[1m--verbose\x1b[0m..." + more);
  EXPECT_EQ(exit_of({"-q", "-v"}, kStyled).text,
            error + "the argument '\x1b[33m--quiet...\x1b[0m' cannot be used with '\x1b[33m--verbose...\x1b[0m'\n\n" +
                usage + " \x1b[1m--quiet\x1b[0m..." + more);
}

TEST(BridgeCli, CountsSaturateAt255) {
  // 300 is past the limit on purpose: an eight-bit count that wrapped would end at 300 - 256 = 44
  // instead of 255.
  std::vector<std::string> many(300, "-v");
  EXPECT_EQ(cli_of(many).verbose, 255);
  // The same limit reached through one argument, a dash followed by 300 letters, so clusters must
  // saturate like repeated flags.
  EXPECT_EQ(cli_of({std::string(1, '-') + std::string(300, 'q')}).quiet, 255);
  EXPECT_EQ(cli_of({"-vvv"}).verbose, 3);
  EXPECT_EQ(cli_of({"-v", "-v", "-v"}).verbose, 3);
  EXPECT_EQ(cli_of({"--verbose", "-v", "--verbose"}).verbose, 3);
  const Cli none = cli_of({});
  EXPECT_EQ(none.verbose, 0);
  EXPECT_EQ(none.quiet, 0);
}

TEST(BridgeCli, VerbosityLevel) {
  struct Case {
    std::uint8_t verbose;
    std::uint8_t quiet;
    // Empty stands for no level at all, which is what three or more -q give.
    std::optional<Level> level;
  };
  // The level moves from Info by the difference of the two counts and stops at Trace on the
  // verbose side. With 255 and 255 the difference is 0, hence Info. Pairs with both counts set are
  // refused on the command line, so they can only be tested by calling the function directly.
  const Case cases[] = {
      {0, 0, Level::Info},   {1, 0, Level::Debug},  {2, 0, Level::Trace},   {255, 0, Level::Trace},
      {0, 1, Level::Warn},   {0, 2, Level::Error},  {0, 3, std::nullopt},   {0, 255, std::nullopt},
      {1, 1, Level::Info},   {255, 255, Level::Info},
  };
  for (const Case& c : cases) {
    // The counts are widened to int because a std::uint8_t would be streamed as a character.
    EXPECT_EQ(verbosity_level(c.verbose, c.quiet), c.level) << int{c.verbose} << " " << int{c.quiet};
  }
  const Cli qqq = cli_of({"-qqq"});
  EXPECT_EQ(verbosity_level(qqq.verbose, qqq.quiet), std::nullopt);
}

TEST(BridgeCli, ProgramNameInUsageLines) {
  struct Case {
    std::string argv0;
    std::string usage;
  };
  // Directories are dropped and a valid UTF-8 name is kept, even a non-ASCII one. The byte 0xff
  // can't occur in UTF-8, so the last case falls back to the command's own name.
  const Case cases[] = {
      {"/usr/local/sbin/karvel-bridge", "Usage: karvel-bridge [OPTIONS]"},
      {"../build/bridge-dev", "Usage: bridge-dev [OPTIONS]"},
      {"/opt/\xe2\x82\xac/kb\xc3\xa4", "Usage: kb\xc3\xa4 [OPTIONS]"},
      {"/opt/bin/kb\xff", "Usage: karvel-bridge [OPTIONS]"},
  };
  for (const Case& c : cases) {
    // The unknown -x is there only to provoke an error, whose text contains the usage line.
    Outcome outcome = karvel::cli::try_parse(build_cli_command(), {c.argv0, "-x"}, kPlain);
    ASSERT_TRUE(std::holds_alternative<Exit>(outcome));
    // The blank lines on both sides make the search match the whole usage line, not just a part of
    // a longer one.
    EXPECT_NE(std::get<Exit>(outcome).text.find("\n\n" + c.usage + "\n\n"), std::string::npos)
        << std::get<Exit>(outcome).text;
  }
}

}  // namespace
}  // namespace karvel_bridge
