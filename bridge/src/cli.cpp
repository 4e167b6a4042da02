/*
 * Describes the command line to the shared parser and turns its result into a log level. Arguments
 * pass through the command description into matches, whose two counts are copied into a plain
 * struct; a separate calculation then maps those counts to a level. The argument ids tie the
 * description to the lookup of the counts, so both must change together.
 */
#include "cli.hpp"

#include <algorithm>

namespace karvel_bridge {

karvel::cli::Command build_cli_command() {
  using karvel::cli::Action;
  return karvel::cli::Command{
      .name = "karvel-bridge",
      .version = "0.1.0",
      .about = "Bridge between the APIs of Karvel and Codesys runtime.",
      .args =
          {
              {.id = "verbose",
               .short_name = 'v',
               .long_name = "verbose",
               .action = Action::Count,
               .help = "Increase logging verbosity",
               .value_name = "VERBOSE",
               .global = true},
              {.id = "quiet",
               .short_name = 'q',
               .long_name = "quiet",
               .action = Action::Count,
               .help = "Decrease logging verbosity",
               .value_name = "QUIET",
               .global = true,
               .conflicts_with = {"verbose"}},
          },
      .groups = {{.id = "Verbosity", .members = {"verbose", "quiet"}}, {.id = "Cli", .members = {}}},
  };
}

Cli cli_from_matches(const karvel::cli::Matches& matches) {
  return Cli{.verbose = matches.count("verbose"), .quiet = matches.count("quiet")};
}

Cli parse_cli(const std::vector<std::string>& args) {
  return cli_from_matches(karvel::cli::parse_or_exit(build_cli_command(), args));
}

std::optional<karvel::log::Level> verbosity_level(std::uint8_t verbose, std::uint8_t quiet) {
  // 3 is INFO. With 8-bit counts the sum stays within -252..258.
  const int v = 3 + int{verbose} - int{quiet};
  // Three -q give 3 - 3 = 0, which is below the lowest level.
  if (v <= 0) return std::nullopt;
  // Four -v give 7, capped at 5 (TRACE), so the cast stays within 1..5.
  return static_cast<karvel::log::Level>(std::min(v, 5));
}

}  // namespace karvel_bridge
