// Runs the built karvel-bridge as a child process for tests of the whole
// program: its arguments and environment, optionally private mount and
// network namespaces (so that the fixed paths and ports are the test's own),
// ports held busy in its network, and its standard output and error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace karvel_bridge::testing {

// The path of the built karvel-bridge.
std::string bridge_binary();

// The private namespace has a tmpfs of its own on /run (and on /sys/class
// when the machine has no LED class).
struct PrivateMounts {
  // Appears at /run/codesysextension; empty: that folder does not exist.
  std::filesystem::path events_dir{};
  // Appears at /sys/class/leds; empty: an empty tmpfs there.
  std::filesystem::path led_class_dir{};
  // Appears at /run in place of the tmpfs, so that the test can remove and
  // make again the folders in it (a mount point cannot be removed).
  std::filesystem::path run_dir{};
};

// Fresh temporary folders to stand in for the fixed ones: events() for
// /run/codesysextension and leds() for /sys/class/leds. Removed with the
// object.
class PrivateFolders {
 public:
  PrivateFolders();
  ~PrivateFolders();
  PrivateFolders(const PrivateFolders&) = delete;
  PrivateFolders& operator=(const PrivateFolders&) = delete;
  std::filesystem::path events() const { return root_ / "events"; }
  std::filesystem::path leds() const { return root_ / "leds"; }
  PrivateMounts mounts() const { return {events(), leds()}; }

 private:
  std::filesystem::path root_;
};

struct BridgeOptions {
  std::vector<std::string> args{};
  // Changes to the test's own environment; nullopt unsets the variable.
  // NO_COLOR=1 is set unless given here.
  std::vector<std::pair<std::string, std::optional<std::string>>> env{};
  // A private mount namespace with the two fixed folders replaced.
  std::optional<PrivateMounts> mounts{};
  // A private network namespace with only the loopback interface, up.
  bool private_network = false;
  // Ports on 127.0.0.1 held listening in the bridge's network namespace by
  // sockets that the bridge inherits, so that binding them fails there.
  std::vector<std::uint16_t> occupied_ports{};
};

// Why private mount or network namespaces cannot be made here (not root,
// no namespace support, no tmpfs), or nullopt when they can.
std::optional<std::string> namespaces_unavailable();

struct ExitStatus {
  bool exited = false;  // true: `code` holds the exit status; false: killed by `signal`
  int code = -1;
  int signal = 0;
};

class BridgeProcess {
 public:
  explicit BridgeProcess(const BridgeOptions& options);
  ~BridgeProcess();  // kills the bridge if it still runs
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  pid_t pid() const { return pid_; }
  void send_signal(int signal_number) const;

  // Waits until standard output holds `text`; false on timeout or when the
  // process ended without writing it.
  bool wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout);
  // Waits until the process has handlers for every signal in `signals`
  // installed (as /proc shows them); false on timeout or exit.
  bool wait_for_caught_signals(const std::vector<int>& signals, std::chrono::milliseconds timeout);
  // Waits for the end of the process; nullopt on timeout.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);

  // Everything the process wrote so far.
  const std::string& stdout_text();
  const std::string& stderr_text();

 private:
  void drain(std::chrono::milliseconds wait_at_most);
  bool reap(bool block);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<ExitStatus> status_;
};

// Splits `text` into its lines, without the line ends.
std::vector<std::string> lines_of(const std::string& text);

// A port on 127.0.0.1 held listening by the test itself, chosen by the kernel.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace karvel_bridge::testing
