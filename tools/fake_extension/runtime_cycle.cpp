#include "fake_extension/runtime_cycle.hpp"

#include <unistd.h>

#include <cstdint>
#include <thread>

#include "fake_extension/fake_extension.hpp"

namespace karvel::tools {

namespace {

// The records the cycle sends, as the runtime numbers them.
constexpr std::uint32_t kStateChanged = 0x1002B;
constexpr std::uint32_t kAppException = 0x8001C;
constexpr std::uint32_t kStateRun = 1;
constexpr std::uint32_t kStateStop = 2;
constexpr const char* kApplicationName = "Application";

// How long the extension waits for the bridge to register, or to let go of
// its connections, before it goes on regardless.
constexpr std::chrono::seconds kPeerWait{10};

}  // namespace

void play_runtime_cycle(const std::string& socket_path, std::chrono::milliseconds step) {
  for (;;) {
    {
      FakeExtension extension(socket_path);
      extension.wait_for_open(kStateChanged, 1, kPeerWait);
      extension.wait_for_open(kAppException, 1, kPeerWait);
      std::this_thread::sleep_for(step);

      extension.send(kStateChanged, encode_full_event(kStateChanged, kApplicationName, kStateRun));
      std::this_thread::sleep_for(step);

      extension.send(kStateChanged, encode_full_event(kStateChanged, kApplicationName, kStateStop));
      std::this_thread::sleep_for(step);

      extension.send(kAppException, encode_short_event(kAppException));
      std::this_thread::sleep_for(step);

      // Going away: the socket file first, so the bridge hears of the stop
      // from its watch and lets go of its subscriptions; their connections
      // end with the extension.
      ::unlink(socket_path.c_str());
      extension.wait_for_open(kStateChanged, 0, kPeerWait);
      extension.wait_for_open(kAppException, 0, kPeerWait);
    }
    std::this_thread::sleep_for(step);
  }
}

}  // namespace karvel::tools
