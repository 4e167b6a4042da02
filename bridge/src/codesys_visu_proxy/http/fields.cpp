/*
 * Helpers over a header list: case-insensitive lookup and removal, reading of list values, body
 * framing, and writing the list out for the wire or the log. Names are compared through iequals,
 * which the other helpers build on. The list keeps its order and may hold a name more than once,
 * so the helpers differ in whether they take the first field, the last or each of them.
 */
#include "codesys_visu_proxy/http/fields.hpp"

#include <algorithm>
#include <charconv>

#include "utf8/debug_quote.hpp"

namespace karvel_bridge::codesys_visu_proxy {

namespace {
// Independent of the locale, and bytes outside A to Z, including those of UTF-8 sequences, pass
// unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_sensitive(std::string_view name) {
  return iequals(name, "authorization") || iequals(name, "proxy-authorization") || iequals(name, "cookie") ||
         iequals(name, "set-cookie");
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal reads as many characters of `b` as `a` has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    // The first match wins. The view points into `headers`, so it must not be used after that list
    // is changed or gone.
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

bool has_header(const Headers& headers, std::string_view name) { return find_header(headers, name).has_value(); }

void remove_headers(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return iequals(h.name, name); });
}

std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool lists_token(std::string_view value, std::string_view token) {
  bool listed = false;
  for_each_item(value, [&](std::string_view item) { listed = listed || iequals(item, token); });
  return listed;
}

bool header_lists(const Headers& headers, std::string_view name, std::string_view token) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return iequals(h.name, name) && lists_token(h.value, token); });
}

namespace {
// The fields that never cross a proxy, whatever `connection` says.
bool is_hop_by_hop(std::string_view name) {
  // A name added here must stand under its own length, or it is never matched: "te" under 2,
  // "transfer-encoding" under 17.
  switch (name.size()) {
    case 2: return iequals(name, "te");
    case 7: return iequals(name, "upgrade") || iequals(name, "trailer");
    case 10: return iequals(name, "connection") || iequals(name, "keep-alive");
    case 16: return iequals(name, "proxy-connection");
    case 17: return iequals(name, "transfer-encoding");
    default: return false;
  }
}
}  // namespace

void remove_hop_by_hop(Headers& headers, std::initializer_list<std::string_view> also) {
  // Other fields that `connection` names. "close" names none; the usual
  // values thus need no list.
  std::vector<std::string> named;
  // Two passes, because a field named by `connection` may stand before it. With "connection:
  // close, X-Id", this pass drops `connection` and notes X-Id, and the second drops x-id.
  std::erase_if(headers, [&](const Header& h) {
    if (is_hop_by_hop(h.name)) {
      if (iequals(h.name, "connection")) {
        for_each_item(h.value, [&](std::string_view token) {
          // Copied into a string, since the field that the token points into is erased by this
          // very pass.
          if (!token.empty() && !is_hop_by_hop(token) && !iequals(token, "close")) named.emplace_back(token);
        });
      }
      return true;
    }
    return std::any_of(also.begin(), also.end(), [&](std::string_view name) { return iequals(h.name, name); });
  });
  if (named.empty()) return;
  std::erase_if(headers, [&](const Header& h) {
    return std::any_of(named.begin(), named.end(), [&](const std::string& name) { return iequals(h.name, name); });
  });
}

std::optional<std::uint64_t> declared_length(const Headers& headers) {
  std::optional<std::string_view> value = find_header(headers, "content-length");
  if (!value) return std::nullopt;
  std::string_view digits = trim_blanks(*value);
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
  // Accepts a plain decimal number and nothing else: "12a" and "12, 12" stop before the end, "+5"
  // and "-5" do not parse, and a value beyond 64 bits is reported as out of range. A malformed
  // length thus looks the same to the caller as a missing one.
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return length;
}

std::size_t header_block_size(const Headers& headers) {
  // Must agree with append_header_block: 2 for the closing line break, and 4 per field for ": "
  // and its line break. One field "te: x" gives 2 + 2 + 1 + 4 = 9.
  std::size_t size = 2;
  for (const Header& h : headers) size += h.name.size() + h.value.size() + 4;
  return size;
}

void append_header_block(std::string& head, const Headers& headers) {
  for (const Header& h : headers) {
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  head += "\r\n";
}

bool is_chunked(const Headers& headers) {
  // The last field's last item decides, because the final coding is the one that frames the body:
  // "gzip, chunked" is chunked, "chunked, gzip" is not.
  std::optional<std::string_view> last;
  for (const Header& h : headers) {
    if (iequals(h.name, "transfer-encoding")) last = h.value;
  }
  if (!last) return false;
  const std::size_t comma = last->rfind(',');
  return iequals(trim_blanks(comma == std::string_view::npos ? *last : last->substr(comma + 1)), "chunked");
}

std::string dump_headers(const Headers& headers) {
  std::string out = "{";
  bool first = true;
  for (const Header& h : headers) {
    if (!first) out += ", ";
    first = false;
    std::string lower(h.name);
    std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
    out += karvel::utf8::debug_quote(lower);
    out += ": ";
    // Checks the name as received, which works because is_sensitive ignores case; the value of a
    // sensitive field does not reach the output.
    out += karvel::utf8::debug_quote(is_sensitive(h.name) ? kSensitiveMarker : std::string_view(h.value));
  }
  out += "}";
  return out;
}

}  // namespace karvel_bridge::codesys_visu_proxy
