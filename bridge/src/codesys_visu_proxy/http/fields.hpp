// Header fields of a request or an answer, as the proxy keeps them: in the
// order they came, and the rules that read or change them (lookup, token
// lists, the fields that never cross a proxy, the framing they declare) and
// their listing in the TRACE dumps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karvel_bridge::codesys_visu_proxy {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
// Header fields in the order they came, repeated names kept as they are.
using Headers = std::vector<Header>;

bool iequals(std::string_view a, std::string_view b);
// `text` without the blanks (spaces and tabs) around it.
std::string_view trim_blanks(std::string_view text);
// Calls `f` with each comma-separated item of a field value, trimmed of
// blanks; empty items included.
template <class F>
void for_each_item(std::string_view value, F&& f) {
  for (;;) {
    const std::size_t comma = value.find(',');
    f(trim_blanks(value.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}
// Whether a comma-separated field value lists `token` (ASCII case ignored),
// as "keep-alive, Upgrade" lists upgrade.
bool lists_token(std::string_view value, std::string_view token);
// The first value of the header `name` (ASCII case ignored), if any.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);
bool has_header(const Headers& headers, std::string_view name);
void remove_headers(Headers& headers, std::string_view name);
// Whether any header `name` lists `token`.
bool header_lists(const Headers& headers, std::string_view name, std::string_view token);
// Removes the fields that concern one connection only and never cross a
// proxy (`connection` and every field it names, `keep-alive`,
// `proxy-connection`, `te`, `trailer`, `transfer-encoding`, `upgrade`), and
// in the same pass the fields named in `also`. What is left are the
// end-to-end fields, in their order.
void remove_hop_by_hop(Headers& headers, std::initializer_list<std::string_view> also = {});
// Whether the last transfer coding named by the headers is chunked.
bool is_chunked(const Headers& headers);
// The body length the first content-length header declares, if it holds a
// plain decimal number.
std::optional<std::uint64_t> declared_length(const Headers& headers);

// The header lines of an HTTP/1 head ("name: value\r\n" each) and the empty
// line that ends it: its size, to reserve room with the start line, and the
// text appended to `head`.
std::size_t header_block_size(const Headers& headers);
void append_header_block(std::string& head, const Headers& headers);

// The header listing of the TRACE dumps: {"name": "value", ...}, names in
// lower case and both in their debug form. The values of authorization,
// proxy-authorization, cookie and set-cookie are replaced by
// kSensitiveMarker so credentials never reach the log.
inline constexpr std::string_view kSensitiveMarker = "Sensitive";
std::string dump_headers(const Headers& headers);

}  // namespace karvel_bridge::codesys_visu_proxy
