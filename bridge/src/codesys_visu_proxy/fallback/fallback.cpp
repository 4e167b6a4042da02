/*
 * Assembles the built-in site from constant arrays and turns its files into responses. A requested
 * path is looked up in the tree, and a hit is answered with the file's bytes and a type derived
 * from the extension. The upstream filter builds the same page anew when the status is a listed
 * error.
 */
#include "codesys_visu_proxy/fallback/fallback.hpp"

#include <algorithm>

#include "codesys_visu_proxy/fallback/fallback_data.hpp"

namespace karvel_bridge::codesys_visu_proxy {

namespace {
namespace data = embedded_data;

// The arrays go from the leaves up, because a directory holds a span over an array that must
// already be declared. Their order is the listing order of the search.
constexpr EmbeddedEntry kFonts[] = {
    EmbeddedEntry::file("assets/fonts/Cabin-VariableFont_wdth,wght.ttf", data::cabin_variable_font),
};
constexpr EmbeddedEntry kStyles[] = {
    EmbeddedEntry::file("assets/styles/style.css", data::style_css),
};
constexpr EmbeddedEntry kAssets[] = {
    EmbeddedEntry::dir("assets/fonts", kFonts),
    EmbeddedEntry::dir("assets/styles", kStyles),
};
constexpr EmbeddedEntry kRoot[] = {
    EmbeddedEntry::dir("assets", kAssets),
    EmbeddedEntry::file("favicon.ico", data::favicon_ico),
    EmbeddedEntry::file("index.html", data::index_html),
};

constexpr std::string_view kHtmlUtf8 = "text/html; charset=utf-8";

// The extension of a path's last component: the text after its last dot,
// when that dot is not the component's first character.
std::string_view extension_of(std::string_view path) {
  auto components = path_components(path);
  if (components.empty()) return {};
  std::string_view last = components.back();
  if (last == "..") return {};
  std::size_t dot = last.rfind('.');
  // A dot in front does not start an extension: ".css" gives none, while "a.b.css" gives "css".
  if (dot == std::string_view::npos || dot == 0) return {};
  return last.substr(dot + 1);
}

Response page(unsigned status, std::string_view content_type, std::span<const std::uint8_t> bytes) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", std::string(content_type)});
  r.body = Body::static_bytes(bytes);
  return r;
}
}  // namespace

// Constant initialization makes both objects usable from the dynamic initializers of other
// translation units. INDEX_HTML views the same bytes as the tree's entry.
constinit const EmbeddedEntry FALLBACK_ASSETS = EmbeddedEntry::dir("", kRoot);
constinit const std::span<const std::uint8_t> INDEX_HTML{data::index_html};

std::string_view content_type_for(std::string_view file_name) {
  struct Entry {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {"html", "text/html"},       {"htm", "text/html"},          {"css", "text/css"},
      {"js", "text/javascript"},   {"mjs", "text/javascript"},    {"json", "application/json"},
      {"ico", "image/x-icon"},     {"png", "image/png"},          {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},      {"gif", "image/gif"},          {"svg", "image/svg+xml"},
      {"webp", "image/webp"},      {"ttf", "font/ttf"},           {"otf", "font/otf"},
      {"woff", "font/woff"},       {"woff2", "font/woff2"},       {"txt", "text/plain"},
      {"xml", "text/xml"},         {"wasm", "application/wasm"},
  };
  std::string_view extension = extension_of(file_name);
  for (const Entry& e : kTypes) {
    if (iequals(e.extension, extension)) return e.type;
  }
  // An empty extension ends up here too, since no table entry is empty.
  return "application/octet-stream";
}

Response fallback_index() { return page(200, kHtmlUtf8, INDEX_HTML); }

Response fallback_asset(std::string_view path) {
  const EmbeddedEntry* file = find_embedded_file(FALLBACK_ASSETS, path);
  if (file == nullptr) {
    Response r;
    r.status = 404;
    return r;
  }
  // The type may come from the requested spelling, because extension_of splits paths as the lookup
  // does: "index.html/" still gives "html".
  return page(200, content_type_for(path), file->contents);
}

Response fallback_on_upstream_error(Response response) {
  if (std::find(FALLBACK_STATUSES.begin(), FALLBACK_STATUSES.end(), response.status) == FALLBACK_STATUSES.end()) {
    return response;
  }
  // A new response rather than an edited one, so the upstream's own headers, such as set-cookie or
  // a content-length for the old body, are dropped with it.
  Response r = page(200, kHtmlUtf8, INDEX_HTML);
  r.headers.push_back({"content-length", std::to_string(INDEX_HTML.size())});
  return r;
}

}  // namespace karvel_bridge::codesys_visu_proxy
