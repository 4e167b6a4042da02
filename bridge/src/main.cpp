// karvel-bridge: bridge between the APIs of Karvel and the CODESYS runtime.
#include "cli/cli.hpp"
#include "main_body.hpp"
#include "runtime/memory_release.hpp"

int main(int argc, char** argv) {
  karvel::platform::run_without_thread_caches(argv);
  karvel_bridge::prepare_process();
  return karvel_bridge::run_main(karvel::cli::args_of(argc, argv));
}
