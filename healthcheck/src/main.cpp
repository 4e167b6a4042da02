// karvel-healthcheck: probes the CODESYS runtime until its state differs from
// the stored one or the duration has run out, stores the latest result and
// exits 0 if the runtime answered, 1 if it did not, 2 for a command-line error.
#include <csignal>
#include <cstdlib>
#include <memory>

#include "cli/cli.hpp"
#include "process/process.hpp"
#include "health_check.hpp"
#include "healthcheck_args.hpp"
#include "runtime_probe.hpp"

int main(int argc, char** argv) {
  using namespace karvel_healthcheck;
  // A closed standard stream is opened on /dev/null, so that the probe's
  // socket never takes its number and receives the diagnostics; a vanished
  // peer fails the write instead of ending the process.
  karvel::platform::reopen_closed_standard_streams();
  std::signal(SIGPIPE, SIG_IGN);

  const HealthcheckArgs args =
      healthcheck_args_from(karvel::cli::parse_or_exit(healthcheck_args_command(), karvel::cli::args_of(argc, argv)));
  auto probe = std::make_shared<const RuntimeProbe>(args.gateway_address);
  HealthCheck check(STORAGE_DIR, probe, TimeSpan::from_secs(args.duration), TimeSpan::from_secs(args.period));
  std::exit(check.run());
}
