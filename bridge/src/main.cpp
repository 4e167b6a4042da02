// karvel-bridge: bridge between the APIs of Karvel and the CODESYS runtime.
#include "cli/cli.hpp"
#include "main_body.hpp"

int main(int argc, char** argv) {
  karvel_bridge::prepare_process();
  return karvel_bridge::run_main(karvel::cli::args_of(argc, argv));
}
