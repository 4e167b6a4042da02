// karvel-bridge: bridge between the APIs of Karvel and the CODESYS runtime.
#include "main_body.hpp"

int main() {
  karvel_bridge::prepare_process();
  return karvel_bridge::run_main();
}
