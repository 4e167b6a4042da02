#include "led_controller/utf8_text.hpp"

#include <cstddef>
#include <cstdint>

namespace karvel_bridge::led_controller {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes consumed; 0 only for empty input
  bool valid;
};

// Decodes one sequence at the front of `bytes`. An invalid sequence consumes
// its maximal well-formed prefix (at least one byte).
Decoded decode_one(std::string_view bytes) {
  if (bytes.empty()) return {0, 0, false};
  const auto b0 = static_cast<std::uint8_t>(bytes[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t cp = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= bytes.size()) return {0, i, false};
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    const std::uint8_t min = i == 1 ? lo : 0x80;
    const std::uint8_t max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {0, i, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Decoded d = decode_one(bytes);
    if (d.valid) {
      out.append(bytes.substr(0, d.length));
    } else {
      out.append(kReplacement);
    }
    bytes.remove_prefix(d.length);
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (!text.empty()) {
    const Decoded d = decode_one(text);
    if (!d.valid || !is_white_space(d.code_point)) break;
    text.remove_prefix(d.length);
  }
  while (!text.empty()) {
    // Step back to the lead byte of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const Decoded d = decode_one(text.substr(start));
    if (!d.valid || d.length != text.size() - start || !is_white_space(d.code_point)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

}  // namespace karvel_bridge::led_controller
