// One probe of the CODESYS runtime: a TCP connection to its port 11740, one
// fixed request, and the first bytes of any answer.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace karvel_healthcheck {

// The runtime's TCP port, as text appended to the gateway address.
inline constexpr std::string_view CODESYS_PORT = "11740";
// Size of the answer buffer, and the most that the single receive takes.
inline constexpr std::size_t PROBE_BUFFER_SIZE = 256;
// The 36-byte request, two lower-case hex digits a byte. Bytes 4-7 hold the
// length 36 (little-endian); bytes 16-19 a private-network IPv4 address,
// 192.168.0.1 (c0 a8 00 01); bytes 22-25 the loopback address 127.0.0.1.
inline constexpr std::string_view PROBE_REQUEST =
    "000117e8"
    "24000000"
    "c56b4003"
    "00432ddc"
    "c0a80001"
    "0000"
    "7f000001"
    "030102c20004e45c0000";

// One resolved socket address.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Looks a host name up for stream sockets; every address carries `port`.
// Errors read "failed to lookup address information: " and the resolver's
// text, or the system error when the resolver reports one.
using NameLookup = std::function<karvel::platform::Result<std::vector<SocketAddress>>(
    const std::string& host, std::uint16_t port)>;

// The system resolver (getaddrinfo).
karvel::platform::Result<std::vector<SocketAddress>> system_name_lookup(const std::string& host,
                                                                        std::uint16_t port);

// The error text of a failed getaddrinfo call with `code` (not EAI_SYSTEM).
std::string lookup_error_text(int code);

// Resolves a host-and-port text. A numeric IPv4 socket address (a.b.c.d:port)
// or a bracketed IPv6 one ([addr]:port, [addr%scope]:port) is used directly;
// any other text is split at its last colon and the host part is looked up.
karvel::platform::Result<std::vector<SocketAddress>> resolve_target(std::string_view target,
                                                                    const NameLookup& lookup);

// Decodes an even number of hex digits (either case) into bytes.
karvel::platform::Result<std::vector<std::uint8_t>> decode_hex(std::string_view hex);

class RuntimeProbe {
 public:
  // Probes `gateway_address` on CODESYS_PORT through the system resolver.
  explicit RuntimeProbe(std::string gateway_address);
  // Probes another port or through another resolver (tests use kernel-chosen
  // ports and a resolver that sends no query).
  RuntimeProbe(std::string gateway_address, std::string port, NameLookup lookup);

  // True when the runtime answered with at least one byte. Every failure is
  // printed as one line on standard error and answers false.
  bool is_runtime_running() const;

  const std::string& gateway_address() const { return gateway_address_; }

 private:
  std::string gateway_address_;
  std::string port_;
  NameLookup lookup_;
};

}  // namespace karvel_healthcheck
