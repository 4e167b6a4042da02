/*
 * Checks similarity, number parsing and UTF-8 measuring against tables of inputs and literal
 * strings. Each table row is independent, and the failure output names the row's input.
 */
#include "cli/text.hpp"

#include <gtest/gtest.h>

#include "cli/cli.hpp"

namespace karvel::cli {
namespace {

TEST(CliText, JaroSimilarity) {
  struct Case {
    const char* a;
    const char* b;
    double expected;
  };
  // Expected values spell out the formula: matches over each length, then the share of matches in
  // order. "martha" and "marhta" match in all six letters with t and h swapped, hence 5 / 6 in the
  // last term.
  const Case cases[] = {
      {"version", "period", (4.0 / 7 + 4.0 / 6 + 1.0) / 3},    // 0.746: suggested
      {"version", "duration", (4.0 / 7 + 4.0 / 8 + 1.0) / 3},  // 0.690: not
      {"verbos", "verbose", (6.0 / 6 + 6.0 / 7 + 1.0) / 3},
      {"martha", "marhta", (1.0 + 1.0 + 5.0 / 6) / 3},  // one transposition
      {"", "", 1.0},
      {"", "help", 0.0},
      {"x", "x", 1.0},
      {"abc", "xyz", 0.0},
      // Compared by code point: two 2-byte letters are two, not four.
      {"\xc3\xa4\xc3\xb6", "\xc3\xa4\xc3\xb6", 1.0},
      {"\xc3\xa4x", "\xc3\xb6x", (1.0 / 2 + 1.0 / 2 + 1.0) / 3},
  };
  for (const Case& c : cases) EXPECT_NEAR(jaro(c.a, c.b), c.expected, 1e-12) << c.a << " / " << c.b;
}

TEST(CliText, ParseU64) {
  struct Case {
    const char* text;
    std::variant<std::uint64_t, std::string> expected;
  };
  const std::string digit = "invalid digit found in string";
  const std::string large = "number too large to fit in target type";
  // The last two rows pin the left-to-right order of the checks: in the final one the nines before
  // the x still fit in 64 bits, so the letter is reported.
  const Case cases[] = {
      {"0", 0u},
      {"+7", 7u},
      {"0007", 7u},
      {"18446744073709551615", 18446744073709551615u},
      {"", std::string("cannot parse integer from empty string")},
      {"+", digit},
      {"-", digit},
      {"-0", digit},
      {"++1", digit},
      {" 1", digit},
      {"1 ", digit},
      {"0x10", digit},
      {"18446744073709551616", large},
      {"99999999999999999999x", large},  // the overflow comes before the letter
      {"9999999999999999999x9", digit},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_u64(c.text), c.expected) << '"' << c.text << '"';
}

TEST(CliText, Utf8) {
  // Five bytes, but only two code points: one of two bytes and one of three.
  EXPECT_EQ(display_width("\xc3\xa4\xe2\x82\xac"), 2u);
  EXPECT_EQ(utf8_sequence_length("\xe2\x82\xacx"), 3u);
  // The third byte of the sequence is replaced by a letter, so no valid sequence starts here.
  EXPECT_EQ(utf8_sequence_length("\xe2\x82x"), 0u);
}

}  // namespace
}  // namespace karvel::cli
