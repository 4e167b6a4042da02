// UTF-8 helpers for the texts of LED class paths and attribute files.
#pragma once

#include <string>
#include <string_view>

namespace karvel_bridge::led_controller {

// `bytes` as UTF-8 text, with each invalid or cut-off sequence (its maximal
// well-formed prefix) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// `text` without leading and trailing characters of the Unicode White_Space
// property. `text` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace karvel_bridge::led_controller
