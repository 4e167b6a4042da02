// The command line of karvel-healthcheck: three long options.
#pragma once

#include <cstdint>
#include <string>

#include "cli/cli.hpp"

namespace karvel_healthcheck {

// The parsed command line.
struct HealthcheckArgs {
  std::string gateway_address;  // used unchanged, also when empty or odd
  std::uint64_t period = 10;    // seconds between two probes
  std::uint64_t duration = 86400;  // seconds of probing, counted from the first probe
};

// The command description: --gateway-address (required), --period (default
// 10) and --duration (default 86400), plus the parser's -h/--help.
karvel::cli::Command healthcheck_args_command();

// The three values of a successful parse, which always holds all of them.
HealthcheckArgs healthcheck_args_from(const karvel::cli::Matches& matches);

}  // namespace karvel_healthcheck
