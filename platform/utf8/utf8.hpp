// UTF-8 well-formedness (RFC 3629): no overlong forms, no UTF-16
// surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace karvel::utf8 {

// Checks UTF-8 as it arrives in pieces; a character may be split between
// two pieces.
class Checker {
 public:
  // False once the bytes so far cannot be UTF-8.
  bool feed(const unsigned char* data, std::size_t size);
  bool feed(std::string_view text) {
    return feed(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  // Whether the bytes so far end on a whole character.
  bool complete() const { return need_ == 0; }

 private:
  int need_ = 0;
  unsigned char low_ = 0x80;
  unsigned char high_ = 0xbf;
};

// Whether `text` is well-formed UTF-8 as a whole.
inline bool is_valid(std::string_view text) {
  Checker checker;
  return checker.feed(text) && checker.complete();
}

}  // namespace karvel::utf8
