/*
 * Exercises the probe, the address resolution and the hex decoding with real loopback sockets and
 * with resolvers that answer from a table. A fake runtime listens in a thread of the same process,
 * reads the request and then answers, stays silent, floods or resets, while the test thread runs
 * the probe with standard error captured. The number of connections given to the fake runtime must
 * match the probes that reach it, because its thread ends only after serving them, and both
 * requests() and the destructor wait for it.
 */
#include "runtime_probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace karvel_healthcheck {
namespace {

using karvel::platform::Error;
using karvel::platform::Result;

// What a fake runtime does after it has read the 36-byte request.
enum class Reply { OneByte, Nothing, Flood, Reset };

// A loopback listener on a kernel-chosen port that serves a fixed number of
// connections in a thread and records what each one sent.
class FakeRuntime {
 public:
  FakeRuntime(int family, Reply reply, int connections = 1) : reply_(reply) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    }
    // Binding with port 0 lets the kernel choose one, and getsockname then writes the chosen
    // number into ss. The chain stops at the first failure, which leaves ok_ false and no thread
    // started.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 && ::listen(fd_, 8) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
    if (!ok_) return;
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    thread_ = std::thread([this, connections] {
      for (int i = 0; i < connections; ++i) serve_one();
    });
  }
  ~FakeRuntime() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return ok_; }
  std::string port() const { return std::to_string(port_); }
  // Waits for the served connections; the request bytes of each.
  const std::vector<std::string>& requests() {
    // After the join the thread no longer touches requests_, so it can be read without a lock.
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  void serve_one() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    char buf[64];
    // The 36 bytes may arrive in pieces. Reading all of them also matters for the close: unread
    // data would turn it into a reset instead of an orderly end.
    while (got.size() < 36) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    requests_.push_back(got);
    switch (reply_) {
      case Reply::OneByte: (void)::send(c, "x", 1, MSG_NOSIGNAL); break;
      case Reply::Nothing: break;
      case Reply::Flood: {
        std::string big(1000, 'y');
        (void)::send(c, big.data(), big.size(), MSG_NOSIGNAL);
        break;
      }
      case Reply::Reset: {
        // Lingering with a timeout of 0 makes close send a reset instead of an orderly end.
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
      }
    }
    // The silent and resetting replies must not wait here: the probe is itself waiting for their
    // close, and neither side would move. After a flood the probe closes with bytes unread, so
    // recv may end with an error rather than 0; both leave the loop.
    if (reply_ == Reply::OneByte || reply_ == Reply::Flood) {
      // Wait until the probe has closed its end, so that every reply is seen.
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
    }
    ::close(c);
  }

  Reply reply_;
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::string> requests_;
};

std::string request_bytes() {
  auto bytes = decode_hex(PROBE_REQUEST);
  return {bytes->begin(), bytes->end()};
}

struct ProbeOutcome {
  bool running;
  std::string stderr_text;
};

ProbeOutcome probe(const RuntimeProbe& p) {
  ::testing::internal::CaptureStderr();
  bool running = p.is_runtime_running();
  return {running, ::testing::internal::GetCapturedStderr()};
}

RuntimeProbe loopback_probe(std::string address, const std::string& port) {
  return RuntimeProbe(std::move(address), port, system_name_lookup);
}

TEST(RuntimeProbe, RequestIsTheFixed36Bytes) {
  ASSERT_EQ(PROBE_REQUEST.size(), 72u);
  const std::string bytes = request_bytes();
  ASSERT_EQ(bytes.size(), 36u);
  // The literals need explicit lengths because they contain zero bytes, at which a plain C string
  // would end.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x00\x01\x17\xe8\x24\x00\x00\x00", 8));
  EXPECT_EQ(bytes.substr(16, 4), std::string("\xc0\xa8\x00\x01", 4));  // 192.168.0.1
  EXPECT_EQ(bytes.substr(22, 4), std::string("\x7f\x00\x00\x01", 4));
  EXPECT_EQ(bytes.substr(26), std::string("\x03\x01\x02\xc2\x00\x04\xe4\x5c\x00\x00", 10));
}

TEST(RuntimeProbe, AnswerDecidesTheResult) {
  struct Case {
    Reply reply;
    bool running;
  };
  // Flood shows that an answer of 1000 bytes, more than the 256-byte buffer takes, counts like a
  // single byte. Nothing shows that an orderly close gives false without any message.
  for (const Case& c : {Case{Reply::OneByte, true}, Case{Reply::Flood, true}, Case{Reply::Nothing, false}}) {
    FakeRuntime runtime(AF_INET, c.reply);
    ASSERT_TRUE(runtime.ok());
    auto outcome = probe(loopback_probe("127.0.0.1", runtime.port()));
    EXPECT_EQ(outcome.running, c.running);
    EXPECT_EQ(outcome.stderr_text, "");
    EXPECT_EQ(runtime.requests(), std::vector<std::string>{request_bytes()});
  }
}

TEST(RuntimeProbe, ResetAfterTheRequestIsAReadError) {
  FakeRuntime runtime(AF_INET, Reply::Reset);
  ASSERT_TRUE(runtime.ok());
  // The listener resets the connection once it has the whole request.
  auto outcome = probe(loopback_probe("127.0.0.1", runtime.port()));
  EXPECT_FALSE(outcome.running);
  EXPECT_EQ(outcome.stderr_text, "Error reading from server: Connection reset by peer (os error 104)\n");
}

// A loopback port that was just bound and released: nothing listens on it.
std::string released_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ::close(fd);
  return std::to_string(ntohs(sa.sin_port));
}

TEST(RuntimeProbe, RefusedConnectIsReported) {
  auto outcome = probe(loopback_probe("127.0.0.1", released_port()));
  EXPECT_FALSE(outcome.running);
  EXPECT_EQ(outcome.stderr_text, "Error connecting to server: Connection refused (os error 111)\n");
}

TEST(RuntimeProbe, HostNameIsResolvedThroughTheSystem) {
  FakeRuntime runtime(AF_INET, Reply::OneByte);
  ASSERT_TRUE(runtime.ok());
  auto outcome = probe(loopback_probe("localhost", runtime.port()));
  EXPECT_TRUE(outcome.running) << outcome.stderr_text;
  EXPECT_EQ(runtime.requests().size(), 1u);
}

TEST(RuntimeProbe, Ipv6LoopbackBracketedAndBare) {
  // Two connections, one per form. The bracketed address is parsed directly; the bare one is split
  // at the last colon, and ::1 goes to the system resolver.
  FakeRuntime runtime(AF_INET6, Reply::OneByte, 2);
  if (!runtime.ok()) GTEST_SKIP() << "no IPv6 loopback here: cannot listen on [::1]";
  EXPECT_TRUE(probe(loopback_probe("[::1]", runtime.port())).running);
  EXPECT_TRUE(probe(loopback_probe("::1", runtime.port())).running);
  EXPECT_EQ(runtime.requests(), (std::vector<std::string>{request_bytes(), request_bytes()}));
}

TEST(RuntimeProbe, EachProbeMakesItsOwnConnection) {
  FakeRuntime runtime(AF_INET, Reply::OneByte, 2);
  ASSERT_TRUE(runtime.ok());
  RuntimeProbe p = loopback_probe("127.0.0.1", runtime.port());
  EXPECT_TRUE(probe(p).running);
  EXPECT_TRUE(probe(p).running);
  EXPECT_EQ(runtime.requests(), (std::vector<std::string>{request_bytes(), request_bytes()}));
}

// A resolver that answers from a table, so that no test sends a name query.
struct FakeLookup {
  // Borrowed, not owned: the resolver is copied into the probe, and the pointer lets each copy
  // record into the test's vector. It may be null only where no lookup happens, as with a numeric
  // target.
  std::vector<std::string>* asked;
  Result<std::vector<SocketAddress>> answer;

  // The port is ignored, so the addresses in the table keep the ports they were built with.
  Result<std::vector<SocketAddress>> operator()(const std::string& host, std::uint16_t) const {
    asked->push_back(host);
    return answer;
  }
};

SocketAddress ipv4_loopback(const std::string& port) {
  // A numeric target is resolved without the lookup, so the null pointer is never used.
  auto r = resolve_target("127.0.0.1:" + port, FakeLookup{nullptr, Error("unused")});
  return r->front();
}

TEST(RuntimeProbe, ResolverFailuresAreReported) {
  std::vector<std::string> asked;
  auto failing = FakeLookup{&asked, Error(lookup_error_text(EAI_NONAME))};
  // An address that carries a port is no numeric socket address: the text
  // up to the last colon goes to the resolver, and no connect follows.
  auto outcome = probe(RuntimeProbe("127.0.0.1:80", std::string(CODESYS_PORT), failing));
  EXPECT_FALSE(outcome.running);
  EXPECT_EQ(outcome.stderr_text,
            "Error resolving address: failed to lookup address information: " + std::string(gai_strerror(EAI_NONAME)) +
                "\n");
  EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1:80"});

  // An empty list is a successful lookup, which the probe reports with a message of its own.
  auto empty = FakeLookup{&asked, std::vector<SocketAddress>{}};
  outcome = probe(RuntimeProbe("gateway", "11740", empty));
  EXPECT_FALSE(outcome.running);
  EXPECT_EQ(outcome.stderr_text, "Failed to resolve address\n");
}

TEST(RuntimeProbe, OnlyTheFirstAddressIsTried) {
  FakeRuntime runtime(AF_INET, Reply::OneByte);
  ASSERT_TRUE(runtime.ok());
  std::vector<std::string> asked;
  // The first address refuses the connection and the second would answer, so a probe that went on
  // to it would give true.
  auto lookup = FakeLookup{&asked, std::vector<SocketAddress>{ipv4_loopback(released_port()),
                                                              ipv4_loopback(runtime.port())}};
  auto outcome = probe(RuntimeProbe("gateway", "11740", lookup));
  EXPECT_FALSE(outcome.running);
  EXPECT_EQ(outcome.stderr_text, "Error connecting to server: Connection refused (os error 111)\n");
  // Let the listener go: connect once so its thread ends.
  EXPECT_TRUE(probe(loopback_probe("127.0.0.1", runtime.port())).running);
  EXPECT_EQ(runtime.requests().size(), 1u);
}

TEST(ResolveTarget, NumericFormsNeedNoLookup) {
  struct Case {
    std::string target;
    std::optional<std::string> looked_up;  // host handed to the resolver, if any
  };
  const Case cases[] = {
      {"127.0.0.1:11740", std::nullopt},
      {"[::1]:11740", std::nullopt},
      {"[fe80::1%2]:11740", std::nullopt},
      {"[::ffff:10.0.0.1]:11740", std::nullopt},
      {"::1:11740", "::1"},
      {"localhost:11740", "localhost"},
      {"127.0.0.1:80:11740", "127.0.0.1:80"},
      {"01.2.3.4:11740", "01.2.3.4"},
      {"1.2.3:11740", "1.2.3"},
      {":11740", ""},
      {" 10.0.0.1:11740", " 10.0.0.1"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    // The table answers with an empty but successful list, so the result is ok on both paths, and
    // the single address of a numeric form cannot come from the lookup.
    auto r = resolve_target(c.target, FakeLookup{&asked, std::vector<SocketAddress>{}});
    ASSERT_TRUE(r.ok()) << c.target;
    if (c.looked_up) {
      EXPECT_EQ(asked, std::vector<std::string>{*c.looked_up}) << c.target;
    } else {
      EXPECT_TRUE(asked.empty()) << c.target;
      ASSERT_EQ(r->size(), 1u);
    }
  }

  auto v6 = resolve_target("[fe80::1%2]:11740", FakeLookup{nullptr, Error("unused")});
  ASSERT_TRUE(v6.ok());
  sockaddr_in6 sa;
  std::memcpy(&sa, &v6->front().storage, sizeof sa);
  EXPECT_EQ(sa.sin6_family, AF_INET6);
  EXPECT_EQ(ntohs(sa.sin6_port), 11740);
  EXPECT_EQ(sa.sin6_scope_id, 2u);
}

TEST(ResolveTarget, SystemLookupCarriesThePort) {
  auto r = system_name_lookup("localhost", 11740);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_FALSE(r->empty());
  // The first address may be IPv4 or IPv6. Reading it as sockaddr_in works for the port either
  // way, as both structures keep it right after the family.
  sockaddr_in sa;
  std::memcpy(&sa, &r->front().storage, sizeof sa);
  EXPECT_EQ(ntohs(sa.sin_port), 11740);
}

TEST(DecodeHex, ReportsBadInput) {
  // The count is checked before the digits. Positions are counted from 0, and digits of either
  // case are accepted.
  EXPECT_EQ(decode_hex("0a1").error().message(), "Odd number of digits");
  EXPECT_EQ(decode_hex("0g").error().message(), "Invalid character 'g' at position 1");
  EXPECT_EQ(decode_hex("00fF").value(), (std::vector<std::uint8_t>{0x00, 0xff}));
}

}  // namespace
}  // namespace karvel_healthcheck
