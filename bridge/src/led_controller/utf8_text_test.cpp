#include "led_controller/utf8_text.hpp"

#include <gtest/gtest.h>

namespace karvel_bridge::led_controller {
namespace {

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
