// The proxy's router: /fallback and /fallback/{*path} from the built-in page,
// every other request to the reverse proxy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "codesys_visu_proxy/http/message.hpp"

namespace karvel_bridge::codesys_visu_proxy {

inline constexpr std::string_view kRouterLogTarget = "karvel_bridge::codesys_visu_proxy::router";

// Percent-decodes `text` ("%2C" gives ","); a "%" not followed by two hex
// digits stays as it is.
std::string percent_decode(std::string_view text);

// The router over `proxy`, which is wrapped with fallback_on_upstream_error:
//   "/fallback"          GET, HEAD  fallback_index
//   "/fallback/{*path}"  GET, HEAD  fallback_asset (non-empty rest, decoded)
//   anything else        any        proxy
// Paths are matched as received, case-sensitive. Another method on the two
// routes gets 405 with `allow: GET,HEAD`. Every answer gets a content-length
// when its body's length is known and it has none.
Handler make_router(Handler proxy);

}  // namespace karvel_bridge::codesys_visu_proxy
