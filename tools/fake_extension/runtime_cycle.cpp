#include "fake_extension/runtime_cycle.hpp"

#include <unistd.h>

#include <cstdint>
#include <thread>

#include "fake_extension/fake_extension.hpp"

namespace karvel::tools {

namespace {

// The records the cycle sends, as the runtime numbers them.
constexpr std::uint32_t STATE_CHANGED = 0x1002B;
constexpr std::uint32_t APP_EXCEPTION = 0x8001C;
constexpr std::uint32_t STATE_RUN = 1;
constexpr std::uint32_t STATE_STOP = 2;
constexpr const char* APPLICATION_NAME = "Application";

// How long the extension waits for the bridge to register, or to let go of
// its connections, before it goes on regardless.
constexpr std::chrono::seconds PEER_WAIT{10};

}  // namespace

void play_runtime_cycle(const std::string& socket_path, std::chrono::milliseconds step) {
  for (;;) {
    {
      FakeExtension extension(socket_path);
      extension.wait_for_open(STATE_CHANGED, 1, PEER_WAIT);
      extension.wait_for_open(APP_EXCEPTION, 1, PEER_WAIT);
      std::this_thread::sleep_for(step);

      extension.send(STATE_CHANGED, encode_full_event(STATE_CHANGED, APPLICATION_NAME, STATE_RUN));
      std::this_thread::sleep_for(step);

      extension.send(STATE_CHANGED, encode_full_event(STATE_CHANGED, APPLICATION_NAME, STATE_STOP));
      std::this_thread::sleep_for(step);

      extension.send(APP_EXCEPTION, encode_short_event(APP_EXCEPTION));
      std::this_thread::sleep_for(step);

      // Going away: the socket file first, so the bridge hears of the stop
      // from its watch and lets go of its subscriptions; their connections
      // end with the extension.
      ::unlink(socket_path.c_str());
      extension.wait_for_open(STATE_CHANGED, 0, PEER_WAIT);
      extension.wait_for_open(APP_EXCEPTION, 0, PEER_WAIT);
    }
    std::this_thread::sleep_for(step);
  }
}

}  // namespace karvel::tools
