/*
 * Compares debug_quote with exact expected outputs for short escapes, hexadecimal escapes,
 * characters kept as they are and bytes that are not UTF-8.
 */
#include "utf8/debug_quote.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace karvel::utf8 {
namespace {

TEST(DebugQuote, EscapesWhatIsNotPrintableAndKeepsTheRest) {
  // The NUL case passes its length, 7, because a string built from the bare literal would end at
  // the NUL. Expected values with escapes are raw literals, so their backslashes are literal text.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\t\tr\rn\n", R"("q\"b\\t\tr\rn\n")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"'single'", R"("'single'")"},
      {"Grüße Ω 日本 \U0001F600", "\"Grüße Ω 日本 \U0001F600\""},
      {"lossy \xEF\xBF\xBD", "\"lossy \xEF\xBF\xBD\""},
      {"\xc2\x85|\xc2\xa0|\xc2\xad|\u200b|\u2028|\ufeff", R"("\u{85}|\u{a0}|\u{ad}|\u{200b}|\u{2028}|\u{feff}")"},
      {"e\u0301", R"("e\u{301}")"},
      {"\ue000", R"("\u{e000}")"},
      {"bad \xff byte \xc3", "\"bad \xEF\xBF\xBD byte \xEF\xBF\xBD\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quote(text), quoted) << text;
}

}  // namespace
}  // namespace karvel::utf8
