// UTF-8 (RFC 3629): well-formedness (no overlong forms, no UTF-16
// surrogates, nothing above U+10FFFF), decoding, and the replacement of what
// is not UTF-8.
#pragma once

#include <cstddef>
#include <string>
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

// The character at the front of a text.
struct Decoded {
  char32_t code_point = 0;
  // Bytes it takes; for an invalid sequence, its maximal well-formed prefix
  // (at least one byte), which one replacement character stands for.
  std::size_t length = 0;
  bool valid = false;
};

// Decodes the sequence at the front of `bytes`, which must not be empty.
Decoded decode(std::string_view bytes);

// `bytes` as UTF-8 text, each invalid or cut-off sequence (its maximal
// well-formed prefix) replaced by U+FFFD.
std::string lossy(std::string_view bytes);

}  // namespace karvel::utf8
