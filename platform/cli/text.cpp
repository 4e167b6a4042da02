/*
 * Styled terminal text is built here, UTF-8 strings are measured and compared, and unsigned
 * numbers are parsed. Pieces gathered by add and append keep their order and style; escape
 * sequences appear only in render, so one text serves both a terminal and plain output. Width and
 * similarity both go through code_points and so count the same units.
 */
#include "cli/text.hpp"

#include <algorithm>

#include "cli/cli.hpp"
#include "utf8/utf8.hpp"

namespace karvel::cli {

namespace {

std::string_view sgr(Style style) {
  switch (style) {
    case Style::Header: return "\x1b[1m\x1b[4m";
    case Style::Literal: return "\x1b[1m";
    case Style::Error: return "\x1b[1m\x1b[31m";
    case Style::Invalid: return "\x1b[33m";
    case Style::Valid: return "\x1b[32m";
    case Style::Plain: break;
  }
  return "";
}

constexpr std::string_view kReset = "\x1b[0m";

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> result;
  while (!text.empty()) {
    const utf8::Decoded d = utf8::decode(text);
    // A malformed sequence counts as one character, U+FFFD. The loop needs a length above zero for
    // malformed bytes too, or it would not end.
    result.push_back(d.valid ? d.code_point : U'\uFFFD');
    text.remove_prefix(d.length);
  }
  return result;
}

}  // namespace

StyledText& StyledText::add(Style style, std::string text) {
  pieces_.push_back({style, std::move(text)});
  return *this;
}

StyledText& StyledText::append(const StyledText& other) {
  pieces_.insert(pieces_.end(), other.pieces_.begin(), other.pieces_.end());
  return *this;
}

std::string StyledText::render(bool ansi) const {
  std::string out;
  for (const Piece& piece : pieces_) {
    if (!ansi || piece.style == Style::Plain) {
      out += piece.text;
    } else {
      // Closing each piece keeps its style from running on: a Literal after a Header is bold but
      // not underlined.
      out += sgr(piece.style);
      out += piece.text;
      out += kReset;
    }
  }
  return out;
}

std::size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  const utf8::Decoded d = utf8::decode(bytes);
  return d.valid ? d.length : 0;
}

std::size_t display_width(std::string_view text) { return code_points(text).size(); }

std::variant<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  std::string_view digits = text;
  // A lone "+" stays, so it fails as an invalid digit and not as empty text.
  if (digits.front() == '+' && digits.size() > 1) digits.remove_prefix(1);
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap silently. At value
    // 1844674407370955161 the digit 5 just passes, while 6 lowers the limit to 1844674407370955160
    // and fails.
    if (value > (UINT64_MAX - digit) / 10) return std::string("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

// Jaro similarity, counted by code point: matches are equal code points no
// further apart than half the longer length minus one; transpositions are
// matched pairs out of order, halved.
double jaro(std::string_view a_text, std::string_view b_text) {
  const std::vector<char32_t> a = code_points(a_text);
  const std::vector<char32_t> b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;

  const std::size_t longer = std::max(a.size(), b.size());
  // Lengths 7 and 6 give 7 / 2 - 1 = 2. Without the guard a longer length of 1 would wrap around
  // to a huge range.
  const std::size_t range = longer / 2 == 0 ? 0 : longer / 2 - 1;
  std::vector<bool> a_matched(a.size(), false);
  std::vector<bool> b_matched(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t low = i > range ? i - range : 0;
    const std::size_t high = std::min(b.size(), i + range + 1);
    for (std::size_t j = low; j < high; ++j) {
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = true;
        b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;

  std::size_t transpositions = 0;
  // Both flag lists hold equally many marks, so j finds its next one before b ends.
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  transpositions /= 2;

  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions)) / m) /
         3.0;
}

}  // namespace karvel::cli
