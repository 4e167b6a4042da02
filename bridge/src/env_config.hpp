// The bridge's configuration from the process environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace karvel_bridge {

inline constexpr std::uint16_t DEFAULT_PROXY_PORT = 65532;
inline constexpr std::uint16_t DEFAULT_CODESYS_HTTP_WEBSERVER_PORT = 65530;
inline constexpr std::string_view DEFAULT_CODESYS_ADDRESS = "127.0.0.1";

struct EnvConfig {
  // Port of the proxy listener on 127.0.0.1 (PROXY_PORT).
  std::uint16_t proxy_port = DEFAULT_PROXY_PORT;
  // Port of the upstream CODESYS web server (CODESYS_HTTP_WEBSERVER_PORT).
  std::uint16_t codesys_http_webserver_port = DEFAULT_CODESYS_HTTP_WEBSERVER_PORT;
  // Host of the upstream CODESYS web server (CODESYS_ADDRESS), as given.
  std::string codesys_address{DEFAULT_CODESYS_ADDRESS};

  friend bool operator==(const EnvConfig&, const EnvConfig&) = default;
};

// Reads PROXY_PORT, CODESYS_HTTP_WEBSERVER_PORT and CODESYS_ADDRESS. Cannot
// fail and logs nothing: a variable that is unset, not valid UTF-8 or, for a
// port, not a plain decimal number from 0 to 65535 takes its default.
EnvConfig read_env_config();

// A port as the environment gives it: ASCII digits after at most one leading
// "+", at least one digit, value 0 to 65535 (leading zeros allowed).
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace karvel_bridge
