/*
 * Decides whether the runtime at an address is up by connecting over TCP, sending a fixed request
 * and waiting for a first answer. Address and port are joined into one text, which is either read
 * as a numeric socket address or split and handed to a resolver; the first address found is used
 * for the connection. Failures travel as Result values up to the probe, which prints one line and
 * answers false. No connection or address is kept between probes, so each one resolves and
 * connects afresh.
 */
#include "runtime_probe.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "diagnostics.hpp"
#include "io/write_all.hpp"

namespace karvel_healthcheck {

using karvel::platform::Error;
using karvel::platform::Result;

namespace {

// Decimal digits only, at least one, value at most `max`.
template <class T>
std::optional<T> parse_decimal(std::string_view text, T max) {
  // Empty text has to be refused here, or the loop would not run and 0 would be returned.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit value from wrapping, as T is at most 32 bits wide
    // here. For a port, 65536 is refused when 6553 * 10 + 6 exceeds 65535.
    if (value > max) return std::nullopt;
  }
  return static_cast<T>(value);
}

std::optional<std::uint16_t> parse_port_digits(std::string_view text) {
  return parse_decimal<std::uint16_t>(text, UINT16_MAX);
}

// The port of a host-and-port text for the resolver: like the numeric form,
// but an optional leading plus sign is accepted.
std::optional<std::uint16_t> parse_lookup_port(std::string_view text) {
  // Only one sign is removed, so "+80" gives 80, while "++80" and "+" fail.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_port_digits(text);
}

// a.b.c.d:port or [v6]:port / [v6%scope]:port, without any lookup.
std::optional<SocketAddress> parse_numeric_socket_address(std::string_view target) {
  auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port_digits(target.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string host(target.substr(0, colon));

  SocketAddress out;
  // Only a bracketed host is read as IPv6. A bare ::1 falls through to the IPv4 parse, fails there
  // and is left to the resolver.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string inner = host.substr(1, host.size() - 2);
    std::uint32_t scope = 0;
    if (auto percent = inner.find('%'); percent != std::string::npos) {
      // The scope must be a number: %2 gives scope 2, while an interface name such as %eth0 makes
      // the whole text non-numeric and sends it to the resolver, brackets included.
      auto id = parse_decimal<std::uint32_t>(std::string_view(inner).substr(percent + 1), UINT32_MAX);
      if (!id) return std::nullopt;
      scope = *id;
      inner.resize(percent);
    }
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, inner.c_str(), &sa.sin6_addr) != 1) return std::nullopt;
    sa.sin6_port = htons(*port);
    sa.sin6_scope_id = scope;
    std::memcpy(&out.storage, &sa, sizeof sa);
    out.length = sizeof sa;
    return out;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // inet_pton takes exactly four decimal parts without leading zeros.
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  sa.sin_port = htons(*port);
  std::memcpy(&out.storage, &sa, sizeof sa);
  out.length = sizeof sa;
  return out;
}

// Closes the descriptor on every road out of the probe.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A blocking connect. An interrupted connect goes on in the background, so
// wait for its outcome instead of calling connect again.
Result<void> connect_blocking(int fd, const SocketAddress& address) {
  if (::connect(fd, address.get(), address.length) == 0) return {};
  if (errno != EINTR) return Error::from_errno(errno);
  pollfd pfd{fd, POLLOUT, 0};
  // Waits without a time limit; a further signal only restarts the wait.
  while (::poll(&pfd, 1, -1) < 0) {
    if (errno != EINTR) return Error::from_errno(errno);
  }
  // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return Error::from_errno(errno);
  if (err != 0) return Error::from_errno(err);
  return {};
}

// One receive; returns the number of bytes it delivered.
Result<std::size_t> receive_once(int fd, std::array<std::uint8_t, PROBE_BUFFER_SIZE>& buffer) {
  while (true) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    // 0 means that the peer closed its side in order; it is passed on as a count, not as an error.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::from_errno(errno);
  }
}

}  // namespace

std::string lookup_error_text(int code) {
  return std::string("failed to lookup address information: ") + ::gai_strerror(code);
}

Result<std::vector<SocketAddress>> system_name_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  // The family stays unspecified, so both IPv4 and IPv6 addresses can come back; fixing the socket
  // type avoids one entry per type for the same address.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means that the cause is in errno, which must be read before another call changes
    // it.
    if (rc == EAI_SYSTEM) return Error::from_errno(errno);
    return Error(lookup_error_text(rc));
  }
  std::vector<SocketAddress> out;
  // getaddrinfo was given no service, so the port is written into a copy of each address. Entries
  // of other families or with too short an address are skipped, so the returned list may be empty.
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    SocketAddress address;
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sa;
      std::memcpy(&sa, ai->ai_addr, sizeof sa);
      sa.sin_port = htons(port);
      std::memcpy(&address.storage, &sa, sizeof sa);
      address.length = sizeof sa;
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sa;
      std::memcpy(&sa, ai->ai_addr, sizeof sa);
      sa.sin6_port = htons(port);
      std::memcpy(&address.storage, &sa, sizeof sa);
      address.length = sizeof sa;
    } else {
      continue;
    }
    out.push_back(address);
  }
  ::freeaddrinfo(list);
  return out;
}

Result<std::vector<SocketAddress>> resolve_target(std::string_view target, const NameLookup& lookup) {
  if (auto numeric = parse_numeric_socket_address(target)) return std::vector{*numeric};
  auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return Error("invalid socket address");
  auto port = parse_lookup_port(target.substr(colon + 1));
  if (!port) return Error("invalid port value");
  return lookup(std::string(target.substr(0, colon)), *port);
}

Result<std::vector<std::uint8_t>> decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return Error("Odd number of digits");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      // Names the first bad digit of the pair, counted from 0: in "0g" the high digit is fine, so
      // the position is 1.
      std::size_t at = hi < 0 ? i : i + 1;
      return Error("Invalid character '" + std::string(1, hex[at]) + "' at position " + std::to_string(at));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

RuntimeProbe::RuntimeProbe(std::string gateway_address)
    : RuntimeProbe(std::move(gateway_address), std::string(CODESYS_PORT), system_name_lookup) {}

RuntimeProbe::RuntimeProbe(std::string gateway_address, std::string port, NameLookup lookup)
    : gateway_address_(std::move(gateway_address)), port_(std::move(port)), lookup_(std::move(lookup)) {}

bool RuntimeProbe::is_runtime_running() const {
  const std::string target = gateway_address_ + ":" + port_;

  auto addresses = resolve_target(target, lookup_);
  if (!addresses) {
    print_error_line("Error resolving address: " + addresses.error().message());
    return false;
  }
  if (addresses->empty()) {
    print_error_line("Failed to resolve address");
    return false;
  }
  // Only the first address is tried, even when it fails.
  const SocketAddress& address = addresses->front();

  int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    print_error_line("Error connecting to server: " + karvel::platform::os_error_text(errno));
    return false;
  }
  // From here on, every return closes the descriptor.
  Socket socket(fd);
  if (auto connected = connect_blocking(fd, address); !connected) {
    print_error_line("Error connecting to server: " + connected.error().message());
    return false;
  }

  auto request = decode_hex(PROBE_REQUEST);
  if (!request) {
    print_error_line("Error decoding hex string: " + request.error().message());
    return false;
  }
  // A peer that has gone away gives EPIPE, not SIGPIPE.
  const std::string_view bytes(reinterpret_cast<const char*>(request->data()), request->size());
  if (auto written = write_result(karvel::io::send_all(fd, bytes)); !written) {
    print_error_line("Error writing to server: " + written.error().message());
    return false;
  }

  std::array<std::uint8_t, PROBE_BUFFER_SIZE> buffer{};
  // One receive is enough, since only the byte count matters and the contents are not examined. It
  // blocks until the peer answers, closes or fails.
  auto received = receive_once(fd, buffer);
  if (!received) {
    print_error_line("Error reading from server: " + received.error().message());
    return false;
  }
  // Any answer counts; a peer that closed without one does not.
  return *received > 0;
}

}  // namespace karvel_healthcheck
