#include "cli/text.hpp"

#include <algorithm>

#include "cli/cli.hpp"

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

// Decodes the sequence at the start of `bytes`; returns its length and code
// point, or length 0 and the number of bytes that form the longest invalid
// prefix (at least 1) in `code_point`.
struct Decoded {
  std::size_t length;
  char32_t code_point;
};

Decoded decode(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, lead};
  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 1};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= bytes.size()) return {0, static_cast<char32_t>(i)};
    const unsigned char b = byte(i);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) return {0, static_cast<char32_t>(i)};
    value = (value << 6) | (b & 0x3F);
  }
  return {need + 1, value};
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> result;
  while (!text.empty()) {
    const Decoded d = decode(text);
    if (d.length == 0) {
      result.push_back(U'\uFFFD');
      text.remove_prefix(d.code_point);
    } else {
      result.push_back(d.code_point);
      text.remove_prefix(d.length);
    }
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
      out += sgr(piece.style);
      out += piece.text;
      out += kReset;
    }
  }
  return out;
}

std::size_t utf8_sequence_length(std::string_view bytes) {
  if (bytes.empty()) return 0;
  return decode(bytes).length;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    const Decoded d = decode(bytes);
    if (d.length == 0) {
      out += "\xEF\xBF\xBD";
      bytes.remove_prefix(d.code_point);
    } else {
      out += bytes.substr(0, d.length);
      bytes.remove_prefix(d.length);
    }
  }
  return out;
}

std::size_t display_width(std::string_view text) { return code_points(text).size(); }

std::variant<std::uint64_t, std::string> parse_u64(std::string_view text) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+' && digits.size() > 1) digits.remove_prefix(1);
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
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
