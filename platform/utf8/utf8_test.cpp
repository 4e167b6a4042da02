/*
 * Runs tables of well-formed, cut-off and malformed byte strings through Checker, is_valid and
 * lossy. The checker sees each text both whole and byte by byte, and must give the same verdict.
 */
#include "utf8/utf8.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace karvel::utf8 {
namespace {

TEST(Utf8, WellFormedWholeAndInPieces) {
  // The two flags differ for a cut-off text: E2 82 breaks no rule, but one more byte is due.
  struct Case {
    std::string text;
    bool valid;     // no byte breaks the rules
    bool complete;  // and the text ends on a whole character
  };
  // The text ending in F5 has eight ASCII bytes first, so the bad lead comes right after one pass
  // of the eight-byte path.
  const Case cases[] = {
      {"", true, true},
      {"plain ASCII, long enough for the fast path", true, true},
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e", true, true},  // é € 𝄞
      {"\xed\x9f\xbf \xf4\x8f\xbf\xbf", true, true},            // U+D7FF, U+10FFFF
      {"\xe2\x82", true, false},                                 // cut short
      {"\xc3", true, false},
      {"\xc0\x80", false, false},                                // overlong
      {"\xc0\xaf", false, false},
      {"\xe0\x80\x80", false, false},
      {"\xed\xa0\x80", false, false},                            // surrogate
      {"\xf4\x90\x80\x80", false, false},                        // above U+10FFFF
      {"abcdefgh\xf5", false, false},
      {"\x80", false, false},
      {"\xff", false, false},
  };
  for (const Case& c : cases) {
    Checker whole;
    const bool ok = whole.feed(c.text);
    EXPECT_EQ(ok, c.valid) << c.text;
    // After a failed feed the checker's state says nothing about the text, so complete is compared
    // only on success.
    if (ok) {
      EXPECT_EQ(whole.complete(), c.complete) << c.text;
    }
    EXPECT_EQ(is_valid(c.text), c.valid && c.complete) << c.text;
    Checker bytewise;
    bool each = true;
    // One byte per call makes the checker carry its count and bounds across calls; the loop stops
    // at the first failure.
    for (std::size_t i = 0; i < c.text.size() && each; ++i) each = bytewise.feed(c.text.substr(i, 1));
    EXPECT_EQ(each, c.valid) << c.text;
  }
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Literals such as "a\xFF" "b" are split because 'b' is a hexadecimal digit and would be read as
  // part of the escape. ED A0 80 yields three replacements: A0 is out of range after ED, so ED
  // stands alone, and A0 and 80 cannot start a sequence.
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
    EXPECT_EQ(lossy(in), out);
    // Text comes back unchanged exactly when it was valid, which ties lossy and is_valid to the
    // same rules.
    EXPECT_EQ(is_valid(in), in == out);
  }
}

}  // namespace
}  // namespace karvel::utf8
