// Tests of the built karvel-bridge: exit statuses, what it writes where, its
// environment and its signals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/eventually.hpp"

#include "testing/bridge_process.hpp"

namespace karvel_bridge::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kTimeout = karvel::test_support::kPatience;
const std::string kStartLine = " INFO karvel_bridge: Starting with log level: Level(Info)";

TEST(BridgeBinary, HelpBindsNothingAndExitsZero) {
  HeldPort held;
  BridgeProcess bridge({.args = {"--help"}, .env = {{"PROXY_PORT", std::to_string(held.port())}}});
  const auto status = bridge.wait(kTimeout);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_THAT(bridge.stdout_text(), StartsWith("Bridge between the APIs of Karvel and Codesys runtime.\n"));
  EXPECT_THAT(bridge.stdout_text(), Not(HasSubstr("Starting with log level")));
  EXPECT_EQ(bridge.stderr_text(), "");
}

// A port in use ends the start-up with a panic: only the first log line is
// written, the report goes to standard error, and the status is 101. The
// port variable's accepted spellings all name the held port.
TEST(BridgeBinary, BoundPortIsAPanicWithStatus101) {
  HeldPort held;
  const std::string port = std::to_string(held.port());
  for (const std::string& spelling : {port, "+" + port, "00" + port}) {
    BridgeProcess bridge({.env = {{"PROXY_PORT", spelling}}});
    const auto status = bridge.wait(kTimeout);
    ASSERT_TRUE(status) << spelling;
    EXPECT_TRUE(status->exited) << spelling;
    EXPECT_EQ(status->code, 101) << spelling;
    EXPECT_THAT(lines_of(bridge.stdout_text()), ElementsAre(kStartLine)) << spelling;
    EXPECT_THAT(bridge.stderr_text(), HasSubstr("panicked"));
    EXPECT_THAT(bridge.stderr_text(), HasSubstr("Failed to bind proxy listener: Address already in use (os error 98)"))
        << spelling;
  }
}

// Unusable port values fall back to 65532, which is held busy in a private
// network namespace: the bind failure shows that the default was taken.
TEST(BridgeBinary, UnusablePortValuesFallBackToTheDefault) {
  if (auto reason = namespaces_unavailable()) GTEST_SKIP() << *reason;
  for (const std::optional<std::string>& value :
       std::initializer_list<std::optional<std::string>>{std::nullopt, "-1", "65536", "", " 8080", "8080 ",
                                                         "0x1F90", "++8080", "80\xff"}) {
    BridgeProcess bridge({.env = {{"PROXY_PORT", value}}, .private_network = true, .occupied_ports = {65532}});
    const auto status = bridge.wait(kTimeout);
    const std::string shown = value ? "'" + *value + "'" : "unset";
    ASSERT_TRUE(status) << shown;
    EXPECT_EQ(status->code, 101) << shown;
    EXPECT_THAT(bridge.stderr_text(), HasSubstr("Failed to bind proxy listener")) << shown;
    // Nothing is logged about the fallback.
    EXPECT_THAT(lines_of(bridge.stdout_text()), ElementsAre(kStartLine)) << shown;
  }
}

// The orderly stop on SIGTERM or SIGINT, and a second signal that changes
// nothing: the handlers stay installed after the signal task has ended.
class BridgeSignals : public ::testing::TestWithParam<int> {};

TEST_P(BridgeSignals, FirstSignalStopsInOrderAndASecondChangesNothing) {
  if (auto reason = namespaces_unavailable()) GTEST_SKIP() << *reason;
  const int signal_number = GetParam();
  const std::string received = signal_number == SIGTERM ? "SIGTERM received" : "SIGINT received";
  PrivateFolders folders;
  BridgeProcess bridge({.mounts = folders.mounts(), .private_network = true});
  const bool listening = bridge.wait_for_caught_signals({SIGTERM, SIGINT}, kTimeout);
  if (listening) {
    bridge.send_signal(signal_number);
    if (bridge.wait_for_stdout(received, kTimeout)) {
      bridge.send_signal(SIGTERM);
      bridge.send_signal(SIGINT);
    }
  }
  const auto status = bridge.wait(kTimeout);
  ASSERT_TRUE(listening) << "the signal task never listened; stdout:\n"
                         << bridge.stdout_text() << "stderr:\n"
                         << bridge.stderr_text();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited) << "ended by signal " << status->signal;
  EXPECT_EQ(status->code, 0) << "stderr:\n" << bridge.stderr_text();
  std::vector<std::string> shell_lines;
  for (const auto& line : lines_of(bridge.stdout_text())) {
    if (line.rfind(" INFO karvel_bridge: ", 0) == 0 && line.find("Starting with") == std::string::npos) {
      shell_lines.push_back(line);
    }
  }
  EXPECT_THAT(shell_lines, ElementsAre(" INFO karvel_bridge: " + received,
                                       " INFO karvel_bridge: Abort signal received. Shutting down.",
                                       " INFO karvel_bridge: Service stopped gracefully."));
}

// A component that ends on its own fails the service: the socket watcher
// panics when the events socket's folder does not exist.
TEST(BridgeBinary, APanickingComponentEndsTheServiceWithStatus1) {
  if (auto reason = namespaces_unavailable()) GTEST_SKIP() << *reason;
  PrivateFolders folders;
  BridgeProcess bridge({.mounts = PrivateMounts{.led_class_dir = folders.leds()}, .private_network = true});
  const auto status = bridge.wait(kTimeout);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  const auto lines = lines_of(bridge.stdout_text());
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), ::testing::MatchesRegex(
                                "ERROR karvel_bridge: Service stopped with error: task [0-9]+ panicked with message "
                                "\"SocketWatcher stopped with error: .*"));
}

// The bridge runs without the allocator's per-thread caches: it starts
// itself anew with the library's setting for them added to GLIBC_TUNABLES,
// as the same process under its own name, and keeps a count that the
// environment sets already.
TEST(BridgeBinary, RunsWithoutTheAllocatorsThreadCaches) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator stands in for the C library's";
#endif
  if (auto reason = namespaces_unavailable()) GTEST_SKIP() << *reason;
  // The library ends each setting it reads in the process's environment with
  // a NUL, so the settings are looked for in the raw environment.
  struct Case {
    std::optional<std::string> given;
    std::vector<std::string> present, absent;
  };
  for (const auto& c : {Case{std::nullopt, {"GLIBC_TUNABLES=glibc.malloc.tcache_count=0"}, {}},
                        Case{"glibc.malloc.mmap_max=64",
                             {"GLIBC_TUNABLES=glibc.malloc.mmap_max=64", "glibc.malloc.tcache_count=0"},
                             {}},
                        Case{"glibc.malloc.tcache_count=3",
                             {"GLIBC_TUNABLES=glibc.malloc.tcache_count=3"},
                             {"glibc.malloc.tcache_count=0"}}}) {
    const std::string shown = c.given.value_or("unset");
    PrivateFolders folders;
    BridgeProcess bridge({.env = {{"GLIBC_TUNABLES", c.given}}, .mounts = folders.mounts(), .private_network = true});
    ASSERT_TRUE(bridge.wait_for_caught_signals({SIGTERM, SIGINT}, kTimeout)) << shown << "\n" << bridge.stderr_text();
    const std::string proc = "/proc/" + std::to_string(bridge.pid());
    std::ifstream environ_file(proc + "/environ");
    const std::string environment((std::istreambuf_iterator<char>(environ_file)), std::istreambuf_iterator<char>());
    std::ifstream comm_file(proc + "/comm");
    std::string name;
    std::getline(comm_file, name);
    bridge.send_signal(SIGTERM);
    const auto status = bridge.wait(kTimeout);
    for (const auto& setting : c.present) EXPECT_THAT(environment, HasSubstr(setting)) << shown;
    for (const auto& setting : c.absent) EXPECT_THAT(environment, Not(HasSubstr(setting))) << shown;
    EXPECT_EQ(name, "karvel-bridge") << shown;
    ASSERT_TRUE(status) << shown;
    EXPECT_EQ(status->code, 0) << shown;
  }
}

// Whether process `pid` still runs: not gone, and not a zombie (which has
// closed its descriptors already).
bool still_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto end_of_name = text.rfind(')');
  return end_of_name != std::string::npos && end_of_name + 2 < text.size() && text[end_of_name + 2] != 'Z';
}

// Whether a thread of process `pid` waits inside an openat system call.
bool blocked_in_open(pid_t pid) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream syscall(task.path() / "syscall");
    long number = -1;
    if (syscall >> number && number == SYS_openat) return true;
  }
  return false;
}

// Whether 127.0.0.1:`port` can be bound (with SO_REUSEADDR, as the bridge
// binds it): nothing listens there any more.
bool port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

// An LED file whose open never returns (a FIFO without reader stands in for
// a hung LED driver) does not keep a stopped bridge alive: after "Service
// stopped gracefully." the listener is closed while the process still waits
// for the stuck open, and the process then ends with status 0 on its own.
TEST(BridgeBinary, HungLedFileDoesNotHoldTheStoppedProcess) {
  if (auto reason = namespaces_unavailable()) GTEST_SKIP() << *reason;
  PrivateFolders folders;
  for (const std::string led : {"red:status-4", "green:status-4"}) {
    std::filesystem::create_directory(folders.leds() / led);
    std::ofstream(folders.leds() / led / "brightness") << "0\n";
    std::ofstream(folders.leds() / led / "trigger") << "[none] timer\n";
  }
  // The first LED write at start (no events socket: all off) opens the red
  // trigger file.
  std::filesystem::remove(folders.leds() / "red:status-4" / "trigger");
  ASSERT_EQ(::mkfifo((folders.leds() / "red:status-4" / "trigger").c_str(), 0644), 0);

  BridgeProcess bridge({.env = {{"PROXY_PORT", "0"}}, .mounts = folders.mounts()});
  ASSERT_TRUE(bridge.wait_for_stdout("Proxy listening on http://127.0.0.1:", kTimeout)) << bridge.stdout_text();
  std::smatch port_match;
  const std::string log = bridge.stdout_text();
  ASSERT_TRUE(std::regex_search(log, port_match, std::regex("Proxy listening on http://127\\.0\\.0\\.1:([0-9]+)")));
  const auto port = static_cast<std::uint16_t>(std::stoi(port_match[1]));
  const auto open_deadline = std::chrono::steady_clock::now() + kTimeout;
  while (!blocked_in_open(bridge.pid()) && std::chrono::steady_clock::now() < open_deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(blocked_in_open(bridge.pid())) << bridge.stdout_text();
  ASSERT_TRUE(bridge.wait_for_caught_signals({SIGTERM}, kTimeout));

  bridge.send_signal(SIGTERM);
  ASSERT_TRUE(bridge.wait_for_stdout("Service stopped gracefully.", kTimeout)) << bridge.stdout_text();
  // The port is free while the bridge still runs: the listener went first.
  bool freed_while_running = false;
  while (still_running(bridge.pid())) {
    if (port_free(port)) {
      freed_while_running = still_running(bridge.pid());
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(freed_while_running);
  const auto status = bridge.wait(kTimeout);
  ASSERT_TRUE(status) << "still running after the stop\n" << bridge.stdout_text();
  EXPECT_TRUE(status->exited) << "ended by signal " << status->signal;
  EXPECT_EQ(status->code, 0) << bridge.stderr_text();
  EXPECT_THAT(lines_of(bridge.stdout_text()).back(), ::testing::EndsWith("INFO karvel_bridge: Service stopped gracefully."));
}

// The events socket's folder deleted and made again (the runtime extension
// reinstalled) ends the service with status 1, after the socket watcher's
// ERROR line, so that its supervisor starts it again on the new folder.
TEST(BridgeBinary, RecreatedEventsFolderEndsTheServiceWithStatus1) {
  if (auto reason = namespaces_unavailable()) GTEST_SKIP() << *reason;
  PrivateFolders folders;
  const std::filesystem::path run_dir = folders.events() / "run";
  const std::filesystem::path events_dir = run_dir / "codesysextension";
  std::filesystem::create_directories(events_dir);
  BridgeProcess bridge({.mounts = PrivateMounts{.led_class_dir = folders.leds(), .run_dir = run_dir},
                        .private_network = true});
  // The first event comes after the watch has started.
  ASSERT_TRUE(bridge.wait_for_stdout("Received event: RuntimeStop", kTimeout)) << bridge.stdout_text();
  std::filesystem::remove(events_dir);
  std::filesystem::create_directory(events_dir);
  const auto status = bridge.wait(kTimeout);
  ASSERT_TRUE(status) << bridge.stdout_text();
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1);
  const auto lines = lines_of(bridge.stdout_text());
  ASSERT_GE(lines.size(), 2u);
  const std::string message = "watched directory \"/run/codesysextension\" was removed";
  EXPECT_EQ(lines[lines.size() - 2],
            "ERROR karvel_bridge::codesys_event_collector::socket_watcher: socket watcher stopped: " + message);
  EXPECT_THAT(lines.back(), ::testing::MatchesRegex("ERROR karvel_bridge: Service stopped with error: task [0-9]+ "
                                                    "panicked with message \"SocketWatcher stopped with error: "
                                                    "watched directory \\\\\"/run/codesysextension\\\\\" "
                                                    "was removed\""));
}

INSTANTIATE_TEST_SUITE_P(BridgeBinary, BridgeSignals, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "Sigterm" : "Sigint"; });

}  // namespace
}  // namespace karvel_bridge::testing
