/*
 * Splits an absolute http, ws or wss URL into scheme, host, port and path, and derives connection
 * targets from the parts. Both target parsers run parse_upstream_url first, pass its error on
 * unchanged, and then narrow the accepted schemes. They differ in the host they put in the header:
 * the http side keeps the written spelling, the WebSocket side uses the normalised one. Failures
 * travel as error codes in a result, with their texts supplied by one shared category.
 */
#include "codesys_visu_proxy/http/upstream_url.hpp"

#include <charconv>

#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include "codesys_visu_proxy/http/fields.hpp"

namespace karvel_bridge::codesys_visu_proxy {

namespace {

class UrlCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "url"; }
  std::string message(int value) const override {
    switch (static_cast<UrlError>(value)) {
      case UrlError::RelativeUrl: return "relative URL without a base";
      case UrlError::UnsupportedScheme: return "unsupported URL scheme";
      case UrlError::InvalidIpv6Address: return "invalid IPv6 address";
      case UrlError::InvalidDomainCharacter: return "invalid domain character";
      case UrlError::InvalidPort: return "invalid port number";
      case UrlError::MissingHost: return "Missing host in URL";
      case UrlError::PathInTarget: return "path in the proxy target";
    }
    return "invalid URL";
  }
};

bool is_host_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // '%' is accepted but not decoded, so an escape stays in the host as written. ':', '@' and the
  // brackets are absent because they delimit parts of the authority.
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The path and query as they go on the request line: bytes that cannot
// stand there (controls, space, non-ASCII) are percent-encoded.
std::string request_line_target(std::string_view path) {
  std::string out;
  for (char c : path) {
    // Where char is signed, a byte from 0x80 up is negative; the cast makes the range test and the
    // two hex digits come out right.
    auto u = static_cast<unsigned char>(c);
    // '%' itself passes through, so "/a b" becomes "/a%20b" while an existing "%20" is not encoded
    // twice.
    if (u <= 0x20 || u >= 0x7f) {
      out += fmt::format("%{:02X}", u);
    } else {
      out.push_back(c);
    }
  }
  // Covers an empty path, which becomes "/", and a query straight after the authority: "?x=1"
  // becomes "/?x=1".
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

}  // namespace

boost::system::error_code make_error_code(UrlError e) {
  // An error_code keeps only a pointer to its category, so the object must be static; one instance
  // also keeps codes comparable.
  static const UrlCategory category;
  return {static_cast<int>(e), category};
}

std::string UpstreamUrl::host_value() const {
  std::string value = ipv6 ? "[" + host + "]" : host;
  if (!default_port) value += fmt::format(":{}", port);
  return value;
}

// The first failing check decides the error: scheme, then host, then port.
boost::system::result<UpstreamUrl> parse_upstream_url(std::string_view url) {
  UpstreamUrl parsed;
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return make_error_code(UrlError::RelativeUrl);
  for (char c : url.substr(0, scheme_end)) parsed.scheme.push_back(ascii_lower(c));
  std::uint16_t default_port;
  if (parsed.scheme == "http" || parsed.scheme == "ws") {
    default_port = 80;
  } else if (parsed.scheme == "wss") {
    default_port = 443;
  } else {
    return make_error_code(UrlError::UnsupportedScheme);
  }
  std::string_view rest = url.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  parsed.path = path.substr(0, path.find('#'));
  // Cutting at the last '@' keeps one inside the user information out of the host.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view port_text;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return make_error_code(UrlError::InvalidIpv6Address);
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address_v6(std::string(authority.substr(1, close - 1)), ec);
    if (ec) return make_error_code(UrlError::InvalidIpv6Address);
    // Printing the parsed address normalises it: "[0:0::1]" gives "::1".
    parsed.host = address.to_string();
    parsed.ipv6 = true;
    parsed.written_host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return make_error_code(UrlError::InvalidIpv6Address);
      port_text = after.substr(1);
    }
  } else {
    // The first colon ends the host, so an IPv6 address without brackets is not recognised:
    // "::1:8080" leaves an empty host.
    const std::size_t colon = authority.find(':');
    parsed.written_host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    for (char c : parsed.written_host) {
      if (!is_host_char(c)) return make_error_code(UrlError::InvalidDomainCharacter);
      parsed.host.push_back(ascii_lower(c));
    }
  }
  if (parsed.written_host.empty()) return make_error_code(UrlError::MissingHost);

  parsed.port = default_port;
  // A bare trailing colon, as in "h:", counts as no port and keeps the default.
  if (!port_text.empty()) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // The end check refuses trailing text such as "80a"; 99999 fits in unsigned, so the explicit
    // limit is needed before the cast to 16 bits.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value > 65535) {
      return make_error_code(UrlError::InvalidPort);
    }
    parsed.port = static_cast<std::uint16_t>(value);
  }
  // Compares numbers, not spelling, so a written ":80" on http is also the default and is left out
  // of the header.
  parsed.default_port = parsed.port == default_port;
  return parsed;
}

boost::system::result<UpstreamTarget> UpstreamTarget::parse(std::string_view uri) {
  auto url = parse_upstream_url(uri);
  if (!url) return url.error();
  if (url->scheme != "http") return make_error_code(UrlError::UnsupportedScheme);
  // The parser has already dropped the fragment, so '#' is looked for in the original text. A lone
  // "/" after the authority is refused too.
  if (!url->path.empty() || uri.find('#') != std::string_view::npos) return make_error_code(UrlError::PathInTarget);
  UpstreamTarget target;
  target.host = url->host;
  target.port = url->port;
  // The host as written: the request URI's authority names it so.
  target.host_header = url->written_host;
  if (!url->default_port) target.host_header += fmt::format(":{}", url->port);
  return target;
}

boost::system::result<WebSocketUpstream> WebSocketUpstream::parse(std::string_view url) {
  auto parsed = parse_upstream_url(url);
  if (!parsed) return parsed.error();
  if (parsed->scheme != "ws" && parsed->scheme != "wss") return make_error_code(UrlError::UnsupportedScheme);
  WebSocketUpstream target;
  target.host = parsed->host;
  target.port = parsed->port;
  target.host_header = parsed->host_value();
  target.path = request_line_target(parsed->path);
  return target;
}

// Joins text without validating it; errors show up when the result is parsed. An empty
// path_and_query adds no slash, which WebSocketUpstream::parse supplies for the request target.
std::string upstream_websocket_url(std::string_view proxy_target, std::string_view path_and_query) {
  std::string_view authority = proxy_target;
  if (authority.starts_with("http://")) authority.remove_prefix(7);
  while (authority.ends_with('/')) authority.remove_suffix(1);
  std::string url = "ws://";
  url += authority;
  url += path_and_query;
  return url;
}

}  // namespace karvel_bridge::codesys_visu_proxy
