/*
 * Puts values into the real process environment and checks what read_env_config makes of them. The
 * environment is shared by all tests in the process, so the fixture clears the three variables
 * after each test, and the port test also clears them between its two variables.
 */
#include "env_config.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace karvel_bridge {
namespace {

struct PortCase {
  std::optional<std::string> value;  // nullopt: unset
  std::uint16_t expected;
};

class EnvConfigTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* name : {"PROXY_PORT", "CODESYS_HTTP_WEBSERVER_PORT", "CODESYS_ADDRESS"}) ::unsetenv(name);
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
};

TEST_F(EnvConfigTest, NothingSetGivesTheDefaults) {
  // Run up front as well, because a variable inherited from the calling shell would otherwise
  // replace a default.
  TearDown();
  EXPECT_EQ(read_env_config(), (EnvConfig{65532, 65530, "127.0.0.1"}));
}

// The same grammar for both ports, each with its own default.
TEST_F(EnvConfigTest, PortsAcceptOnlyPlainDecimalNumbers) {
  // 0xC3 opens a two-byte sequence and 0x28 cannot continue it, so env_text rejects the text
  // before parse_port sees it.
  const std::string not_utf8 = "80\xc3\x28";
  for (const auto& [name, fallback] : {std::pair{"PROXY_PORT", std::uint16_t{65532}},
                                       std::pair{"CODESYS_HTTP_WEBSERVER_PORT", std::uint16_t{65530}}}) {
    // The limit applies to the value, not the length: leading zeros pass, while the long row of
    // nines fails at its fifth digit, 99999. The full-width digits near the end are valid UTF-8
    // but not ASCII, so parse_port is what rejects them.
    for (const PortCase& c : {PortCase{"8080", 8080}, PortCase{"+8080", 8080}, PortCase{"08080", 8080},
                              PortCase{"0", 0}, PortCase{"65535", 65535}, PortCase{"000000000065535", 65535},
                              PortCase{std::nullopt, fallback}, PortCase{"-1", fallback}, PortCase{"65536", fallback},
                              PortCase{"99999999999999999999", fallback}, PortCase{"", fallback},
                              PortCase{"+", fallback}, PortCase{"++8080", fallback}, PortCase{" 8080", fallback},
                              PortCase{"8080 ", fallback}, PortCase{"0x1F90", fallback}, PortCase{"-0", fallback},
                              PortCase{"８０", fallback}, PortCase{not_utf8, fallback}}) {
      set(name, c.value);
      const EnvConfig config = read_env_config();
      const std::uint16_t got =
          std::string(name) == "PROXY_PORT" ? config.proxy_port : config.codesys_http_webserver_port;
      EXPECT_EQ(got, c.expected) << name << "=" << c.value.value_or("(unset)");
    }
    TearDown();
  }
}

TEST_F(EnvConfigTest, AddressIsTakenAsItStandsAndOnlyMissingGivesTheDefault) {
  for (const auto& [value, expected] :
       {std::pair<std::optional<std::string>, std::string>{"", ""}, {" plc.local ", " plc.local "},
        {"10.0.0.7", "10.0.0.7"}, {std::nullopt, "127.0.0.1"}, {std::string("\xff\xfe"), "127.0.0.1"}}) {
    set("CODESYS_ADDRESS", value);
    EXPECT_EQ(read_env_config().codesys_address, expected);
  }
}

}  // namespace
}  // namespace karvel_bridge
