// White space around the text of an LED attribute file.
#pragma once

#include <string_view>

namespace karvel_bridge::led_controller {

// `text` without leading and trailing characters of the Unicode White_Space
// property. `text` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace karvel_bridge::led_controller
