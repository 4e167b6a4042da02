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
    low_ = 0x80;
    high_ = 0xbf;
    --need_;
  }
  return true;
}

}  // namespace karvel::utf8
