/*
 * Applies the same UTF-8 rules in two ways: Checker::feed keeps its state between pieces, while
 * decode reads one sequence from the front of a text. In both, the lead byte fixes how many bytes
 * follow and may narrow the range of the second. lossy repeats decode until the input is used up.
 */
#include "utf8/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace karvel::utf8 {

bool Checker::feed(const unsigned char* data, std::size_t size) {
  while (size > 0) {
    if (need_ == 0) {
      // ASCII eight bytes at a time.
      while (size >= 8) {
        std::uint64_t word;
        std::memcpy(&word, data, 8);
        // The mask tests the top bit of all eight bytes, whatever the byte order; a word with a
        // non-ASCII byte is left to the bytewise path.
        if (word & 0x8080808080808080ull) break;
        data += 8;
        size -= 8;
      }
      if (size == 0) break;
      const unsigned char lead = *data++;
      --size;
      if (lead < 0x80) continue;
      low_ = 0x80;
      high_ = 0xbf;
      if (lead >= 0xc2 && lead <= 0xdf) {
        need_ = 1;
      } else if (lead >= 0xe0 && lead <= 0xef) {
        need_ = 2;
        if (lead == 0xe0) low_ = 0xa0;   // no overlong form
        if (lead == 0xed) high_ = 0x9f;  // no surrogate
      } else if (lead >= 0xf0 && lead <= 0xf4) {
        need_ = 3;
        if (lead == 0xf0) low_ = 0x90;   // no overlong form
        if (lead == 0xf4) high_ = 0x8f;  // nothing above U+10FFFF
      } else {
        return false;
      }
      continue;
    }
    const unsigned char next = *data++;
    --size;
    if (next < low_ || next > high_) return false;
    // Only the second byte of a sequence can have a narrowed range, so the full one returns for
    // the rest.
    low_ = 0x80;
    high_ = 0xbf;
    --need_;
  }
  return true;
}

Decoded decode(std::string_view bytes) {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char low = 0x80;  // allowed range of the second byte
  unsigned char high = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    cp = b0 & 0x0f;
    if (b0 == 0xe0) low = 0xa0;
    if (b0 == 0xed) high = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xf0) low = 0x90;
    if (b0 == 0xf4) high = 0x8f;
  } else {
    return {0, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= bytes.size()) return {0, i, false};
    const auto b = static_cast<unsigned char>(bytes[i]);
    // The offending byte is not counted in the length, so it is decoded afresh: E2 82 'b' gives
    // length 2 and keeps the 'b'.
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xbf)) return {0, i, false};
    // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3f);
  }
  return {cp, need + 1, true};
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Decoded d = decode(bytes);
    out.append(d.valid ? bytes.substr(0, d.length) : std::string_view("\xEF\xBF\xBD"));
    bytes.remove_prefix(d.length);
  }
  return out;
}

}  // namespace karvel::utf8
