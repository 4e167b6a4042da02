/*
 * Starts the bridge in a forked child, gathers its output through two pipes and keeps its exit
 * status once it has been collected. All strings are built before the fork; the child then sets up
 * its streams, mounts, network and held ports, in that order, and execs the bridge. In the parent,
 * the waiting methods poll in short steps that alternate between checking for the child's end and
 * draining the pipes, so a talkative child does not block on a full pipe. A failed step in the
 * child shows up as exit status 126 with a message on its standard error.
 */
#include "testing/bridge_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace karvel_bridge::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Everything below runs in the child between fork and exec: plain system
// calls only, and a message on standard error with status 126 on failure.
[[noreturn]] void child_fail(const char* what) {
  // Saved first, because the calls that follow may change errno.
  const int err = errno;
  const char* reason = std::strerror(err);
  [[maybe_unused]] auto a = ::write(2, what, std::strlen(what));
  [[maybe_unused]] auto b = ::write(2, ": ", 2);
  [[maybe_unused]] auto c = ::write(2, reason, std::strlen(reason));
  [[maybe_unused]] auto d = ::write(2, "\n", 1);
  ::_exit(126);
}

// Needs the right to create mount namespaces, usually root. The order matters: /run is replaced
// before the events folder is made inside it, so a source path that itself lies under /run is no
// longer reachable by then. With `run_dir` given, the mkdir happens in that real folder and fails
// if codesysextension already exists there.
void child_enter_private_mounts(const char* events_dir, const char* led_class_dir, const char* run_dir = nullptr) {
  if (::unshare(CLONE_NEWNS) != 0) child_fail("unshare(CLONE_NEWNS)");
  // Where / is a shared mount, new mounts would propagate back to the machine's own namespace;
  // making the whole tree private keeps them in the child.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) child_fail("make / private");
  if (run_dir != nullptr) {
    if (::mount(run_dir, "/run", nullptr, MS_BIND, nullptr) != 0) child_fail("bind the run folder");
  } else if (::mount("karvel-run", "/run", "tmpfs", 0, "mode=0755") != 0) {
    child_fail("tmpfs on /run");
  }
  if (events_dir != nullptr) {
    if (::mkdir("/run/codesysextension", 0755) != 0) child_fail("mkdir /run/codesysextension");
    if (::mount(events_dir, "/run/codesysextension", nullptr, MS_BIND, nullptr) != 0) {
      child_fail("bind the events folder");
    }
  }
  struct stat st {};
  if (::stat("/sys/class/leds", &st) != 0) {
    // No LED class on this machine: a tmpfs over the class folder makes room.
    if (::mount("karvel-class", "/sys/class", "tmpfs", 0, "mode=0755") != 0) child_fail("tmpfs on /sys/class");
    if (::mkdir("/sys/class/leds", 0755) != 0) child_fail("mkdir /sys/class/leds");
  }
  if (led_class_dir != nullptr) {
    if (::mount(led_class_dir, "/sys/class/leds", nullptr, MS_BIND, nullptr) != 0) child_fail("bind the LED folder");
  } else if (::mount("karvel-leds", "/sys/class/leds", "tmpfs", 0, "mode=0755") != 0) {
    child_fail("tmpfs on /sys/class/leds");
  }
}

void child_enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) child_fail("unshare(CLONE_NEWNET)");
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) child_fail("socket for the loopback interface");
  ifreq ifr{};
  // `ifr` is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays null-terminated.
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) child_fail("read the loopback flags");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) child_fail("bring the loopback up");
  ::close(s);
}

void child_occupy_port(std::uint16_t port) {
  // Not close-on-exec: the bridge inherits it and so holds the port itself.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) child_fail("socket for a held port");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) child_fail("bind a held port");
  if (::listen(s, 1) != 0) child_fail("listen on a held port");
}

// Builds the child's environment in layers: the test's own variables, then NO_COLOR=1, then
// `changes`, with later layers winning. A nullopt value stays in the map as a mark and is left out
// at the end, so {"NO_COLOR", nullopt} removes even the default.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::map<std::string, std::optional<std::string>> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Splits at the first '=', so "A=b=c" gives the name "A" and the value "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env.insert_or_assign("NO_COLOR", std::optional<std::string>(std::in_place, 1, '1'));
  for (const auto& [name, value] : changes) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// The pointers refer to the buffers of `strings`, which must therefore outlive the result and stay
// unchanged. The closing null pointer is the end mark that execve() requires.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The bits of the SigCgt line of /proc/<pid>/status.
std::optional<std::uint64_t> caught_signals(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    // The label is 7 characters long; the rest is a hexadecimal mask whose leading white space
    // stoull() skips.
    if (line.rfind("SigCgt:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return std::nullopt;
}

}  // namespace

// A path fixed at compile time wins; otherwise the build folder comes from KARVEL_BUILD_DIR, or is
// the current folder when that is unset.
std::string bridge_binary() {
#ifdef KARVEL_BRIDGE_BINARY
  return KARVEL_BRIDGE_BINARY;
#else
  const char* build = std::getenv("KARVEL_BUILD_DIR");
  return std::string(build ? build : ".") + "/bridge/src/karvel-bridge";
#endif
}

// Finds out by trying: a forked child enters both namespaces, and whatever child_fail() writes
// becomes part of the reason. The static local makes this happen once per test process, and later
// calls return the stored answer.
std::optional<std::string> namespaces_unavailable() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
      ::dup2(pipe_fds[1], 2);
      child_enter_private_mounts(nullptr, nullptr);
      child_enter_private_network();
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // The read loop ends at end-of-file, which comes only when no write end is open; that is why
    // the parent has closed its own copy first.
    std::string message;
    char buf[256];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) message.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return "private mount and network namespaces are not available here (" + message + ")";
  }();
  return reason;
}

BridgeProcess::BridgeProcess(const BridgeOptions& options) {
  // Everything the child needs is prepared before the fork.
  std::vector<std::string> argv_strings{bridge_binary()};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = environment_with(options.env);
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(env_strings);
  std::string events_dir, led_dir, run_dir;
  if (options.mounts) {
    events_dir = options.mounts->events_dir.string();
    led_dir = options.mounts->led_class_dir.string();
    run_dir = options.mounts->run_dir.string();
  }

  // Close-on-exec applies to the original pipe descriptors. The copies that dup2() puts on 1 and 2
  // do not carry the flag, so the bridge keeps just those.
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    if (options.mounts) {
      child_enter_private_mounts(events_dir.empty() ? nullptr : events_dir.c_str(),
                                 led_dir.empty() ? nullptr : led_dir.c_str(),
                                 run_dir.empty() ? nullptr : run_dir.c_str());
    }
    // The network namespace comes before the ports, because a socket belongs to the namespace in
    // which it was created.
    if (options.private_network) child_enter_private_network();
    for (std::uint16_t port : options.occupied_ports) child_occupy_port(port);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve() fails, since on success it does not return.
    child_fail("execve karvel-bridge");
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

BridgeProcess::~BridgeProcess() {
  // Once the status is collected the kernel may give the pid to another process, so no signal is
  // sent after that. The blocking reap keeps the killed child from staying a zombie.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void BridgeProcess::send_signal(int signal_number) const {
  if (!status_) ::kill(pid_, signal_number);
}

// Waits for output on either pipe and appends at most 4096 bytes from each to its buffer. It also
// serves the waiting methods as their pause between checks.
void BridgeProcess::drain(std::chrono::milliseconds wait_at_most) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  const int ready = ::poll(fds, 2, static_cast<int>(wait_at_most.count()));
  if (ready <= 0) return;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
    const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
  }
}

// Collects the exit status at most once, since waitpid() gives it up only one time, and keeps it
// in `status_`. Without `block`, a child that still runs makes waitpid() return 0, hence false. An
// exit with status 1 gives exited = true and code = 1; a death by SIGKILL gives signal = 9 and
// leaves code at -1.
bool BridgeProcess::reap(bool block) {
  if (status_) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r != pid_) return false;
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  status_ = s;
  return true;
}

bool BridgeProcess::wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Searches all the output gathered so far, so text that arrived before this call counts too.
  while (out_.find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    if (reap(false)) {
      drain(std::chrono::milliseconds(0));
      drain(std::chrono::milliseconds(0));
      return out_.find(text) != std::string::npos;
    }
    drain(std::chrono::milliseconds(10));
  }
  return true;
}

bool BridgeProcess::wait_for_caught_signals(const std::vector<int>& signals, std::chrono::milliseconds timeout) {
  std::uint64_t wanted = 0;
  // Signal n is bit n - 1 in the mask of /proc: SIGINT (2) gives 0x2 and SIGTERM (15) gives
  // 0x4000, together 0x4002. Signal numbers must lie between 1 and 64.
  for (int s : signals) wanted |= std::uint64_t{1} << (s - 1);
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (reap(false)) return false;
    if (auto caught = caught_signals(pid_); caught && (*caught & wanted) == wanted) return true;
    drain(std::chrono::milliseconds(5));
  }
  return false;
}

std::optional<ExitStatus> BridgeProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!reap(false)) {
    // Checked after reap(), so even a zero timeout looks at the process once. On nullopt the child
    // is left running and wait() can be called again.
    if (Clock::now() >= deadline) return std::nullopt;
    drain(std::chrono::milliseconds(10));
  }
  // Collect what is left in the pipes: the writers are gone, so each read
  // ends at end-of-file.
  char buf[4096];
  for (int fd : {out_fd_, err_fd_}) {
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) (fd == out_fd_ ? out_ : err_).append(buf, static_cast<std::size_t>(n));
  }
  return status_;
}

// Returns a reference to the buffer that later calls extend, so a caller that wants a snapshot
// must copy it. After the end of the process nothing more is read here; wait() collects the
// remainder.
const std::string& BridgeProcess::stdout_text() {
  if (!status_) drain(std::chrono::milliseconds(0));
  return out_;
}

const std::string& BridgeProcess::stderr_text() {
  if (!status_) drain(std::chrono::milliseconds(0));
  return err_;
}

// A last line without a line end still counts: "a\nb" and "a\nb\n" both give two lines, and an
// empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

PrivateFolders::PrivateFolders() {
  // mkdtemp() writes the generated name over the X characters, so it needs a modifiable string;
  // `root_` is taken from it afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "karvel-bridge-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  std::filesystem::create_directories(events());
  std::filesystem::create_directories(leds());
}

PrivateFolders::~PrivateFolders() {
  // The overload with an error code reports failures without throwing, as a destructor must not
  // let an exception out.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

// The port is left at zero in the address, so bind() picks a free one, which getsockname() then
// reveals. It is held in the test's own network namespace, so a bridge started with
// `private_network` does not find it busy.
HeldPort::HeldPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0) {
    throw std::runtime_error("cannot hold a port on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace karvel_bridge::testing
