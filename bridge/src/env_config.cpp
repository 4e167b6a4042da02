/*
 * Builds the bridge's configuration from three environment variables. A value goes through
 * env_text and, for a port, on through parse_port; whatever either one rejects leaves the default
 * in place.
 */
#include "env_config.hpp"

#include <cstdlib>

#include "utf8/utf8.hpp"

namespace karvel_bridge {

namespace {

// The value of `name` when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !karvel::utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

std::uint16_t env_port(const char* name, std::uint16_t fallback) {
  const auto text = env_text(name);
  if (!text) return fallback;
  return parse_port(*text).value_or(fallback);
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    // Bytes of a multi-byte character fail here too: they are negative where char is signed and
    // above '9' where it is not.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value never exceeds 655359 and input of any length cannot
    // overflow.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

EnvConfig read_env_config() {
  EnvConfig config;
  config.proxy_port = env_port("PROXY_PORT", DEFAULT_PROXY_PORT);
  config.codesys_http_webserver_port = env_port("CODESYS_HTTP_WEBSERVER_PORT", DEFAULT_CODESYS_HTTP_WEBSERVER_PORT);
  // An empty address counts as set and replaces the default.
  if (auto address = env_text("CODESYS_ADDRESS")) config.codesys_address = std::move(*address);
  return config;
}

}  // namespace karvel_bridge
