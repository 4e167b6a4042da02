#include "led_controller/utf8_text.hpp"

#include <gtest/gtest.h>

#include "utf8/utf8.hpp"

namespace karvel_bridge::led_controller {
namespace {

TEST(Utf8Text, LossyReplacesEachMaximalInvalidSequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/sys/class/leds/", "/sys/class/leds/"},
      {"gr\xC3\xBCn", "gr\xC3\xBCn"},                       // valid two-byte letter
      {"a\xFF" "b", "a" + fffd + "b"},                       // invalid byte
      {"a\xE2\x82" "b", "a" + fffd + "b"},                   // cut-off three-byte sequence
      {"\xC0\xAF", fffd + fffd},                             // overlong form
      {"\xED\xA0\x80", fffd + fffd + fffd},                  // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},       // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},              // four-byte emoji
      {"x\xF0\x9F\x98", "x" + fffd},                         // cut off at the end
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(lossy_utf8(in), out);
    EXPECT_EQ(karvel::utf8::is_valid(in), in == out);
  }
}

TEST(Utf8Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_whitespace(" \t\n\v\f\r1\r\n"), "1");
  EXPECT_EQ(trim_unicode_whitespace("\xC2\x85\xC2\xA0" "0\xE2\x80\xA8\xE3\x80\x80"), "0");
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
  EXPECT_EQ(trim_unicode_whitespace(" 1 0 "), "1 0");
  // Zero-width space and the information separators are not white space.
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B" "1"), "\xE2\x80\x8B" "1");
  EXPECT_EQ(trim_unicode_whitespace("1\x1F"), "1\x1F");
}

}  // namespace
}  // namespace karvel_bridge::led_controller
