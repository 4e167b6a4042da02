// The built karvel-healthcheck: command-line texts byte for byte, streams,
// exit statuses, and a whole run against the fixed result directory inside
// private mount and network namespaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "healthcheck_args.hpp"
#include "runtime_probe.hpp"

namespace karvel_healthcheck {
namespace {

// What one run left behind. The status stays -1 when no pipe could be made and nothing was
// started, so it matches no exit status that a test expects.
struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
};

// Collects bytes until read reports end of file or an error. End of file comes only once every
// write end of the pipe is closed, so a caller must close its own copy first or this waits
// forever.
std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// Runs the program with `args` after its path and exactly the environment
// `env`; standard input is /dev/null.
Outcome run_program(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv;
  if (std::strlen(KARVEL_EMULATOR) > 0) argv.push_back(KARVEL_EMULATOR);
  argv.push_back(KARVEL_HEALTHCHECK_BIN);
  argv.insert(argv.end(), args.begin(), args.end());

  int out[2], err[2];
  // The copies that dup2 makes in the child lack the close-on-exec flag, so the program starts
  // with its three standard streams, while the original pipe ends close at the exec.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    // Nothing is added from the test's own environment, so a NO_COLOR or CLICOLOR_FORCE set there
    // cannot change the output.
    for (auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  o.out = read_all(out[0]);
  o.err = read_all(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // A signal's number is added to 128, as shells do: death by signal 11 gives 139. A failed exec
  // shows up as 127, from the _exit in the child.
  o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return o;
}

constexpr const char* kHelp =
    "Usage: karvel-healthcheck [OPTIONS] --gateway-address <GATEWAY_ADDRESS>\n"
    "\n"
    "Options:\n"
    "      --gateway-address <GATEWAY_ADDRESS>\n"
    "          IP address to check if the CODESYS runtime is running or not\n"
    "      --period <PERIOD>\n"
    "          Period (in seconds) in which the healthcheck should check CODESYS runtime [default: 10]\n"
    "      --duration <DURATION>\n"
    "          Duration (in seconds) until the check should stop (should be smaller than docker healthcheck "
    "timeout). Default 86400 (24 hours) [default: 86400]\n"
    "  -h, --help\n"
    "          Print help\n";

constexpr const char* kHelpUsage = "Usage: karvel-healthcheck [OPTIONS] --gateway-address <GATEWAY_ADDRESS>\n";
// The leading newline makes the blank line before the hint, so the text in front of it must end
// with a newline of its own.
constexpr const char* kMore = "\nFor more information, try '--help'.\n";

TEST(HealthcheckProgram, HelpOnStandardOutput) {
  for (const char* flag : {"-h", "--help"}) {
    // Help answers before any later error.
    for (const auto& args : {std::vector<std::string>{flag}, std::vector<std::string>{flag, "--bogus", "x"}}) {
      Outcome o = run_program(args);
      EXPECT_EQ(o.out, kHelp);
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(o.status, 0);
    }
  }
}

TEST(HealthcheckProgram, HelpIsStyledWhenForced) {
  Outcome o = run_program({"--help"}, {"CLICOLOR_FORCE=1"});
  EXPECT_EQ(o.status, 0);
  // Standard output is a pipe here, so the styling has to be forced. Escape 1 turns on bold, 4
  // underline, and 0 resets; the placeholder in angle brackets stays plain.
  EXPECT_EQ(o.out.substr(0, o.out.find('\n')),
            "\x1b[1m\x1b[4mUsage:\x1b[0m \x1b[1mkarvel-healthcheck\x1b[0m [OPTIONS] \x1b[1m--gateway-address\x1b[0m "
            "<GATEWAY_ADDRESS>");
  EXPECT_NE(o.out.find("\n      \x1b[1m--period\x1b[0m <PERIOD>\n"), std::string::npos) << o.out;
  // NO_COLOR wins over CLICOLOR_FORCE.
  EXPECT_EQ(run_program({"--help"}, {"CLICOLOR_FORCE=1", "NO_COLOR=1"}).out, kHelp);
}

TEST(HealthcheckProgram, CommandLineErrorsOnStandardErrorWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string usage = std::string("\n") + kHelpUsage;
  // "--period=-5" hands -5 to the number parser, while a separate "-5" is read as an unknown
  // argument. 18446744073709551616 is 2^64, one more than an unsigned 64-bit value holds. Errors
  // about a bad or absent value print no usage line.
  const Case cases[] = {
      {{},
       "error: the following required arguments were not provided:\n"
       "  --gateway-address <GATEWAY_ADDRESS>\n"
       "\n"
       "Usage: karvel-healthcheck --gateway-address <GATEWAY_ADDRESS>\n" +
           std::string(kMore)},
      {{"--duration", "5", "--period=3"},
       "error: the following required arguments were not provided:\n"
       "  --gateway-address <GATEWAY_ADDRESS>\n"
       "\n"
       // The options given follow in the order of the command line.
       "Usage: karvel-healthcheck --gateway-address <GATEWAY_ADDRESS> --duration <DURATION> --period <PERIOD>\n" +
           std::string(kMore)},
      {{"--gateway-address", "x", "--period=-5"},
       "error: invalid value '-5' for '--period <PERIOD>': invalid digit found in string\n" + std::string(kMore)},
      {{"--gateway-address", "x", "--period", "abc"},
       "error: invalid value 'abc' for '--period <PERIOD>': invalid digit found in string\n" + std::string(kMore)},
      {{"--gateway-address", "x", "--duration", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--duration <DURATION>': number too large to fit in target "
       "type\n" +
           std::string(kMore)},
      {{"--gateway-address", "x", "--period="},
       "error: invalid value '' for '--period <PERIOD>': cannot parse integer from empty string\n" + std::string(kMore)},
      {{"--gateway-address", "x", "--period", "-5"}, "error: unexpected argument '-5' found\n" + usage + kMore},
      {{"--gateway-address"},
       "error: a value is required for '--gateway-address <GATEWAY_ADDRESS>' but none was supplied\n" +
           std::string(kMore)},
      {{"--period", "--gateway-address", "x"},
       "error: a value is required for '--period <PERIOD>' but none was supplied\n" + std::string(kMore)},
      {{"--gateway-address", "a", "--gateway-address", "b"},
       "error: the argument '--gateway-address <GATEWAY_ADDRESS>' cannot be used multiple times\n" + usage + kMore},
      {{"--gateway-address", "\xff"}, "error: invalid UTF-8 was detected in one or more arguments\n" + usage + kMore},
      {{"-V"}, "error: unexpected argument '-V' found\n" + usage + kMore},
      {{"--version"},
       "error: unexpected argument '--version' found\n"
       "\n"
       "  tip: a similar argument exists: '--period'\n"
       "\n"
       "Usage: karvel-healthcheck --gateway-address <GATEWAY_ADDRESS> --period <PERIOD>\n" +
           std::string(kMore)},
      {{"127.0.0.1"}, "error: unexpected argument '127.0.0.1' found\n" + usage + kMore},
      // An invalid option before the help option is reported.
      {{"--bogus", "-h"}, "error: unexpected argument '--bogus' found\n" + usage + kMore},
  };
  for (const auto& c : cases) {
    Outcome o = run_program(c.args);
    EXPECT_EQ(o.err, c.err) << (c.args.empty() ? "" : c.args.back());
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, 2);
  }
}

// Parses in this process instead of starting the program, so that the typed values can be
// inspected. An outcome that would end the program is recorded as a test failure with its text.
karvel::cli::Matches parse(std::vector<std::string> args) {
  args.insert(args.begin(), "karvel-healthcheck");
  auto outcome = karvel::cli::try_parse(healthcheck_args_command(), args, {});
  if (auto* exit = std::get_if<karvel::cli::Exit>(&outcome)) {
    ADD_FAILURE() << exit->text;
    return {};
  }
  return std::get<karvel::cli::Matches>(outcome);
}

TEST(HealthcheckArgsValues, DefaultsAndValuesReachTheRunUnchanged) {
  struct Case {
    std::vector<std::string> args;
    HealthcheckArgs expected;
  };
  // Covers an empty address, spaces kept as given, options in either order, a zero with a plus
  // sign, and 18446744073709551615, the largest unsigned 64-bit value. Options left out show their
  // defaults.
  const Case cases[] = {
      {{"--gateway-address", "192.168.1.10"}, {"192.168.1.10", 10, 86400}},
      {{"--gateway-address=", "--period=5"}, {"", 5, 86400}},
      {{"--period", "5", "--gateway-address", " host name "}, {" host name ", 5, 86400}},
      {{"--gateway-address", "a", "--period", "0", "--duration", "+0"}, {"a", 0, 0}},
      {{"--duration", "18446744073709551615", "--gateway-address", "a"}, {"a", 10, UINT64_MAX}},
  };
  for (const auto& c : cases) {
    HealthcheckArgs got = healthcheck_args_from(parse(c.args));
    EXPECT_EQ(got.gateway_address, c.expected.gateway_address);
    EXPECT_EQ(got.period, c.expected.period);
    EXPECT_EQ(got.duration, c.expected.duration);
  }
}

// --- a whole run --------------------------------------------------------------

// What the child reports back from inside the namespaces.
struct NamespaceRun {
  // A "skip" report leaves this false, and the test is then skipped instead of failed. It is also
  // false, with an empty why_not, when the report pipe cannot be made.
  bool available = false;
  std::string why_not;
  int status = -1;
  std::string err;
  std::string stored;
  std::string request;
};

bool bring_loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  // The flags were read first and only IFF_UP is added, so the others keep their values.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

// In a child with its own mount and network namespaces: a tmpfs over /run
// gives an empty /run/healthcheck, and a fake runtime listens on the real
// port 11740 of the private loopback (no other process can hold it there).
// The program runs there with `args`; the child sends back its status,
// standard error, the result file and the request the listener received.
NamespaceRun run_in_namespaces(const std::vector<std::string>& args, bool answer) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    // Frames a value as tag, space, byte count, newline and raw bytes: a status of 0 travels as
    // "status 1", a newline and "0". The count lets a value hold newlines and zero bytes, and the
    // request does hold zero bytes.
    auto send_line = [&](const std::string& tag, const std::string& value) {
      std::string line = tag + " " + std::to_string(value.size()) + "\n" + value;
      (void)!::write(report[1], line.data(), line.size());
    };
    // The order matters: the mounts must follow the unshare, and the tree is made private before
    // /run is covered, so that the tmpfs does not propagate to the namespace outside. The first
    // failing call, often for lack of privilege, stops the chain.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0 || !bring_loopback_up()) {
      send_line("skip", std::string("no private mount and network namespace: ") + std::strerror(errno));
      ::_exit(0);
    }
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(11740);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 4) != 0) {
      send_line("skip", std::string("cannot listen in the namespace: ") + std::strerror(errno));
      ::_exit(0);
    }
    // Serves one connection while the main thread runs the program. The request is reported before
    // the join and the other values after it, so frames never mix in the pipe. Without an answer,
    // the close alone makes the program's receive return 0 bytes.
    std::thread server([&] {
      int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[64];
      ssize_t n;
      while (got.size() < 36 && (n = ::recv(c, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
      send_line("request", got);
      if (answer) (void)!::send(c, "!", 1, MSG_NOSIGNAL);
      ::close(c);
    });
    Outcome o = run_program(args);
    ::shutdown(listener, SHUT_RDWR);
    // The shutdown above makes a waiting accept fail, so the join returns even if the program
    // never connected.
    server.join();
    std::ifstream in("/run/healthcheck/healthcheckstorage.json", std::ios::binary);
    std::stringstream stored;
    stored << in.rdbuf();
    send_line("status", std::to_string(o.status));
    send_line("err", o.err);
    send_line("stored", stored.str());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text = read_all(report[0]);
  ::close(report[0]);
  ::waitpid(pid, nullptr, 0);

  NamespaceRun r;
  r.available = true;
  // Walks through the frames. For "status 1", newline, "0", the space is at 6 and the newline at
  // 8, the length is 1, the value is the byte at 9, and the next frame would start at 10.
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t space = text.find(' ', at), nl = text.find('\n', at);
    // A report that breaks off in a header ends the parsing, and fields not yet seen keep their
    // defaults.
    if (space == std::string::npos || nl == std::string::npos) break;
    std::string tag = text.substr(at, space - at);
    std::size_t len = std::stoul(text.substr(space + 1, nl - space - 1));
    std::string value = text.substr(nl + 1, len);
    at = nl + 1 + len;
    if (tag == "skip") {
      r.available = false;
      r.why_not = value;
    } else if (tag == "status") {
      r.status = std::stoi(value);
    } else if (tag == "err") {
      r.err = value;
    } else if (tag == "stored") {
      r.stored = value;
    } else if (tag == "request") {
      r.request = value;
    }
  }
  return r;
}

TEST(HealthcheckProgram, WholeRunStoresTheResultInTheFixedDirectory) {
  // The expected bytes come from the same constant that the probe uses, so this checks that the
  // request arrives whole, not that its contents are the right ones.
  auto request = decode_hex(PROBE_REQUEST);
  const std::string request_bytes(request->begin(), request->end());
  for (bool answer : {true, false}) {
    NamespaceRun r = run_in_namespaces({"--gateway-address", "127.0.0.1", "--duration", "0"}, answer);
    // Leaves the whole test, so the second variant is not tried either.
    if (!r.available) GTEST_SKIP() << r.why_not;
    EXPECT_EQ(r.status, answer ? 0 : 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.stored, answer ? R"({"version":"1.0","checkResult":true})" : R"({"version":"1.0","checkResult":false})");
    EXPECT_EQ(r.request, request_bytes);
  }
}

}  // namespace
}  // namespace karvel_healthcheck
