// The command line of karvel-bridge: two counted flags that set the log
// verbosity. Everything else comes from the environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "log/log.hpp"

namespace karvel_bridge {

// The parsed command line. One of the two counts is always 0, since the
// flags conflict.
struct Cli {
  std::uint8_t verbose = 0;
  std::uint8_t quiet = 0;
};

// The command description: -v/--verbose and -q/--quiet, counted, in conflict
// with each other; version 0.1.0.
karvel::cli::Command build_cli_command();

// Reads the process arguments `args` (argv[0] included) and returns the
// counts. Help, the version line and command-line errors are written by the
// parser, which then ends the process (status 0, or 2 for an error).
Cli parse_cli(const std::vector<std::string>& args);

// The counts taken out of a successful parse.
Cli cli_from_matches(const karvel::cli::Matches& matches);

// The log level for the counts: INFO by default, each -v one step more
// verbose (DEBUG, then TRACE), each -q one step less (WARN, then ERROR).
// Three or more -q give no level.
std::optional<karvel::log::Level> verbosity_level(std::uint8_t verbose, std::uint8_t quiet);

}  // namespace karvel_bridge
