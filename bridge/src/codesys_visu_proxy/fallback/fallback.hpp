// The fallback page: a small built-in site that tells the user that no
// visualization is deployed, served under /fallback and in place of the
// upstream's server errors.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "codesys_visu_proxy/fallback/embedded_files.hpp"
#include "codesys_visu_proxy/http/message.hpp"

namespace karvel_bridge::codesys_visu_proxy {

// The page's file tree: assets/fonts/<Cabin font>, assets/styles/style.css,
// favicon.ico and index.html, in that depth-first order.
extern const EmbeddedEntry FALLBACK_ASSETS;
// The bytes of the tree's index.html.
extern const std::span<const std::uint8_t> INDEX_HTML;
// Upstream statuses that are answered with the fallback page instead.
inline constexpr std::array<unsigned, 4> FALLBACK_STATUSES{500, 502, 503, 504};

// The content type for a file name's extension (ASCII case ignored),
// "application/octet-stream" when the extension is unknown or missing.
std::string_view content_type_for(std::string_view file_name);

// GET /fallback: the page, as text/html; charset=utf-8.
Response fallback_index();
// GET /fallback/{*path}: the file of the tree at `path` (already
// percent-decoded), or 404 with an empty body.
Response fallback_asset(std::string_view path);
// Puts the fallback page (200) in place of an answer whose status is in
// FALLBACK_STATUSES; any other answer passes unchanged.
Response fallback_on_upstream_error(Response response);

}  // namespace karvel_bridge::codesys_visu_proxy
