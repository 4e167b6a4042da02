/*
 * Narrows a view from the front and then from the back, one decoded character at a time, without
 * copying; text of nothing but white space is already empty after the first loop.
 */
#include "led_controller/utf8_text.hpp"

#include <cstdint>

#include "utf8/utf8.hpp"

namespace karvel_bridge::led_controller {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (!text.empty()) {
    const karvel::utf8::Decoded d = karvel::utf8::decode(text);
    if (!d.valid || !is_white_space(d.code_point)) break;
    text.remove_prefix(d.length);
  }
  while (!text.empty()) {
    // Step back to the lead byte of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    // The character must reach exactly to the end: for "0" followed by the bytes E3 80 80, start
    // is 1 and the length 3 equals 4 - 1.
    const karvel::utf8::Decoded d = karvel::utf8::decode(text.substr(start));
    if (!d.valid || d.length != text.size() - start || !is_white_space(d.code_point)) break;
    text.remove_suffix(d.length);
  }
  return text;
}

}  // namespace karvel_bridge::led_controller
