// Text helpers of the command-line parser: styled pieces, the length of a
// UTF-8 sequence, display widths and the conversion of a value to an
// unsigned number with its error texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace karvel::cli {

enum class Style : std::uint8_t {
  Plain,
  Header,   // bold, underlined: "Usage:", "Options:"
  Literal,  // bold: program name, option spellings
  Error,    // bold red: "error:"
  Invalid,  // yellow: the argument or value at fault
  Valid,    // green: "tip:", a suggested option, a missing required option
};

// Text made of pieces with a style each. Rendered with ANSI select graphic
// rendition sequences, every styled piece closed by a reset, or plainly.
class StyledText {
 public:
  StyledText& add(Style style, std::string text);
  StyledText& append(const StyledText& other);
  std::string render(bool ansi) const;

 private:
  struct Piece {
    Style style;
    std::string text;
  };
  std::vector<Piece> pieces_;
};

// Length of the valid UTF-8 sequence at the start of `bytes`, or 0 when it
// does not start with one.
std::size_t utf8_sequence_length(std::string_view bytes);

// Columns taken by a valid UTF-8 text: one per code point.
std::size_t display_width(std::string_view text);

// Decimal digits after at most one '+'. On failure, the reason:
// "cannot parse integer from empty string", "invalid digit found in string"
// or "number too large to fit in target type". The first offending
// character, read from the left, decides between the last two.
std::variant<std::uint64_t, std::string> parse_u64(std::string_view text);

}  // namespace karvel::cli
