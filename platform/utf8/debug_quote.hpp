// A text shown to a reader as its debug form: in double quotes, with what
// could hide, break the line or end the quote written as escapes.
#pragma once

#include <string>
#include <string_view>

namespace karvel::utf8 {

// The debug form of a text: between double quotes, `"` and `\` as \" and
// \\, tab, carriage return, line feed and NUL as \t \r \n \0, every other
// character that is not printable and every combining character as \u{hex}
// (lower-case hexadecimal, no leading zeros); every other character as it is.
// A byte that is not part of UTF-8 shows as U+FFFD.
std::string debug_quote(std::string_view text);

// Whether the debug form shows `c` as it is.
bool printable(char32_t c);

}  // namespace karvel::utf8
