// Latency of the event path of the built karvel-bridge: from an event record
// written on the events socket by a fake runtime extension to the LED
// brightness writes of the matching LED operation.
//
//   led_event_latency [--events N] [--bridge PATH]
//
// Runs the bridge with its fixed paths replaced in a private mount namespace
// (root, or the right to create one); the fake LED folder lies under TMPDIR. Alternates state changes to Run (led_green) and
// Stop (led_orange) and waits for each operation's four writes before the
// next event, so the event channel never lags. Reports, in microseconds, the
// time to the red LED's brightness write (the first brightness write of the
// operation) and to the green LED's (its last write: the LED shows the new
// state), the mean time of one file access within the operation, and the
// floor of the measurement: the time from a write made here to its
// file-system notification.
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fake_extension/fake_extension.hpp"
#include "led_controller/led_test_support.hpp"
#include "testing/bridge_process.hpp"

namespace {

using karvel_bridge::led_controller::testing::FakeLedDir;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kStateChanged = 0x1002B;

// Close-after-write notifications of the files in the two LED directories.
class WriteWatch {
 public:
  explicit WriteWatch(const FakeLedDir& leds) : fd_(::inotify_init1(IN_CLOEXEC)) {
    for (const char* led : {"red:status-4", "green:status-4"}) {
      wds_.push_back(::inotify_add_watch(fd_, (leds.root() / led).c_str(), IN_CLOSE_WRITE));
    }
  }
  ~WriteWatch() { ::close(fd_); }

  struct Write {
    bool red;
    std::string file;
    Clock::time_point at;
  };

  // The next `count` writes, each stamped when it was read; an empty result
  // after `timeout_ms` without one.
  std::vector<Write> next(std::size_t count, int timeout_ms = 5000) {
    std::vector<Write> writes;
    while (writes.size() < count) {
      if (pending_.empty()) {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, timeout_ms) <= 0) return {};
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        const auto at = Clock::now();
        for (ssize_t off = 0; off < n;) {
          const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          if (ev->len > 0) pending_.push_back({ev->wd == wds_[0], ev->name, at});
        }
        continue;
      }
      writes.push_back(pending_.front());
      pending_.erase(pending_.begin());
    }
    return writes;
  }

 private:
  int fd_;
  std::vector<int> wds_;
  std::vector<Write> pending_;
};

double micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

struct Summary {
  double p50, p90, p99, max;
};

Summary summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))]; };
  return {at(0.50), at(0.90), at(0.99), v.back()};
}

void print(const char* what, const Summary& s) {
  std::printf("%-34s p50 %8.1f  p90 %8.1f  p99 %8.1f  max %8.1f\n", what, s.p50, s.p90, s.p99, s.max);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t events = 2000;
  std::string bridge_path = karvel_bridge::testing::bridge_binary();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--events") == 0) events = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--bridge") == 0) bridge_path = argv[i + 1];
  }
  if (events == 0) {
    std::fprintf(stderr, "--events must be positive\n");
    return 2;
  }
  if (auto why = karvel_bridge::testing::namespaces_unavailable()) {
    std::fprintf(stderr, "cannot replace the bridge's fixed paths: %s\n", why->c_str());
    return 77;
  }
  FakeLedDir leds;
  leds.add_led("red:status-4", "0\n");
  leds.add_led("green:status-4", "0\n");
  const std::filesystem::path events_dir = leds.root().parent_path() / "events";
  std::filesystem::create_directory(events_dir);
  WriteWatch watch(leds);

  // The floor: a write made here, until its notification is read.
  std::vector<double> floor;
  const std::string probe = (leds.root() / "green:status-4" / "trigger").native();
  for (int i = 0; i < 1000; ++i) {
    const auto t0 = Clock::now();
    const int fd = ::open(probe.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || ::write(fd, "none", 4) != 4) return 1;
    ::close(fd);
    const auto w = watch.next(1);
    if (w.empty()) return 1;
    floor.push_back(micros(w[0].at - t0));
  }

  karvel_bridge::testing::BridgeProcess bridge(
      {.mounts = karvel_bridge::testing::PrivateMounts{events_dir, leds.root()},
       .private_network = true});
  // No events socket yet: the bridge switches both LEDs off.
  if (watch.next(4, 10000).empty()) {
    std::fprintf(stderr, "the bridge wrote no LED file at start:\n%s", bridge.stdout_text().c_str());
    return 1;
  }
  karvel::tools::FakeExtension extension((events_dir / "events.sock").string());
  if (!extension.wait_for_open(kStateChanged, 1, std::chrono::seconds(10))) {
    std::fprintf(stderr, "the bridge did not register:\n%s", bridge.stdout_text().c_str());
    return 1;
  }

  std::vector<double> to_red, to_green, per_access;
  const std::size_t warmup = 100;
  for (std::size_t i = 0; i < warmup + events; ++i) {
    const std::uint32_t state = i % 2 == 0 ? 1 /* Run */ : 2 /* Stop */;
    const auto record = karvel::tools::encode_full_event(kStateChanged, "Bench", state);
    const auto t0 = Clock::now();
    if (extension.send(kStateChanged, record) != 1) return 1;
    const auto writes = watch.next(4);
    if (writes.size() != 4 || writes[1].file != "brightness" || !writes[1].red ||
        writes[3].file != "brightness" || writes[3].red) {
      std::fprintf(stderr, "unexpected writes after event %zu\n%s", i, bridge.stdout_text().c_str());
      return 1;
    }
    if (i >= warmup) {
      to_red.push_back(micros(writes[1].at - t0));
      to_green.push_back(micros(writes[3].at - t0));
      per_access.push_back(micros(writes[3].at - writes[0].at) / 3.0);
    }
    // Keep the bridge's log pipe from filling up, outside the timed part.
    (void)bridge.stdout_text();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  bridge.send_signal(SIGTERM);
  const auto end = bridge.wait(std::chrono::seconds(10));
  const int status = end && end->exited ? end->code : -1;
  const bool lagged = bridge.stdout_text().find("lagged") != std::string::npos;

  std::printf("events: %zu (after %zu warm-up), spaced 200 us, lag reports: %s, bridge exit: %d\n",
              events, warmup, lagged ? "yes" : "none", status);
  std::printf("latency in microseconds\n");
  print("floor (own write -> notification)", summarize(floor));
  const Summary red = summarize(to_red);
  const Summary green = summarize(to_green);
  print("record -> red brightness write", red);
  print("record -> green brightness write", green);
  print("one file access within the operation", summarize(per_access));
  std::printf("p99 to the last write %s the 1 ms target\n", green.p99 < 1000.0 ? "meets" : "misses");
  return lagged ? 1 : 0;
}
