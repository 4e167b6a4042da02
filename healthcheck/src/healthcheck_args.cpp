/*
 * Declares the tool's command line and turns the parsed matches into a HealthcheckArgs. The two
 * functions meet only in the id strings, so an id changed in the declaration has to change in the
 * group and in the lookup too.
 */
#include "healthcheck_args.hpp"

namespace karvel_healthcheck {

// The address is declared as plain text, so its form is not checked here. Defaults are given as
// text, like typed arguments.
karvel::cli::Command healthcheck_args_command() {
  using karvel::cli::ValueType;
  return karvel::cli::Command{
      .name = "karvel-healthcheck",
      .args =
          {
              {.id = "gateway_address",
               .long_name = "gateway-address",
               .help = "IP address to check if the CODESYS runtime is running or not",
               .value_name = "GATEWAY_ADDRESS",
               .value_type = ValueType::Text,
               .required = true},
              {.id = "period",
               .long_name = "period",
               .help = "Period (in seconds) in which the healthcheck should check CODESYS runtime",
               .value_name = "PERIOD",
               .value_type = ValueType::U64,
               .default_value = "10"},
              {.id = "duration",
               .long_name = "duration",
               .help = "Duration (in seconds) until the check should stop (should be smaller than docker "
                       "healthcheck timeout). Default 86400 (24 hours)",
               .value_name = "DURATION",
               .value_type = ValueType::U64,
               .default_value = "86400"},
          },
      .groups = {{.id = "HealthcheckArgs", .members = {"gateway_address", "period", "duration"}}},
  };
}

HealthcheckArgs healthcheck_args_from(const karvel::cli::Matches& matches) {
  // The fallbacks 10 and 86400 repeat the declared defaults and must be changed with them. Both
  // are plain seconds.
  return HealthcheckArgs{
      .gateway_address = matches.get_text("gateway_address").value_or(""),
      .period = matches.get_u64("period").value_or(10),
      .duration = matches.get_u64("duration").value_or(86400),
  };
}

}  // namespace karvel_healthcheck
