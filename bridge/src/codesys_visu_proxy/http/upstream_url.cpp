#include "codesys_visu_proxy/http/upstream_url.hpp"

#include <charconv>

#include <boost/asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include "codesys_visu_proxy/http/fields.hpp"

namespace karvel_bridge::codesys_visu_proxy {

UpstreamTarget UpstreamTarget::parse(std::string_view uri) {
  UpstreamTarget target;
  constexpr std::string_view kScheme = "http://";
  if (!uri.starts_with(kScheme)) return target;
  std::string_view authority = uri.substr(kScheme.size());
  if (authority.empty() || authority.find_first_of("/?#@ \t\r\n") != std::string_view::npos) return target;
  std::string_view host = authority;
  std::string_view host_text = authority;  // the host as written, brackets included
  std::string_view port;
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return target;
    host = authority.substr(1, close - 1);
    host_text = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return target;
      port = rest.substr(1);
    }
  } else {
    std::size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      host_text = host;
      port = authority.substr(colon + 1);
      if (host.find(':') != std::string_view::npos) return target;  // an IPv6 literal needs brackets
    }
  }
  if (host.empty()) return target;
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return target;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return target;
    }
    target.port = static_cast<unsigned short>(value);
  }
  target.authority = std::string(authority);
  // The `host` value names the port only when it is not http's default.
  target.host_header = target.port == 80 ? std::string(host_text) : target.authority;
  target.host = std::string(host);
  target.valid = true;
  return target;
}

namespace {

bool is_host_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// The path and query as they go on the request line: bytes that cannot
// stand there (controls, space, non-ASCII) are percent-encoded.
std::string request_line_target(std::string_view path) {
  std::string out;
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) {
      out += fmt::format("%{:02X}", u);
    } else {
      out.push_back(c);
    }
  }
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

}  // namespace

std::string upstream_websocket_url(std::string_view proxy_target, std::string_view path_and_query) {
  std::string_view authority = proxy_target;
  if (authority.starts_with("http://")) authority.remove_prefix(7);
  while (authority.ends_with('/')) authority.remove_suffix(1);
  std::string url = "ws://";
  url += authority;
  url += path_and_query;
  return url;
}

std::variant<WebSocketUpstream, std::string> parse_websocket_url(std::string_view url) {
  WebSocketUpstream target;
  std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string("relative URL without a base");
  std::string_view scheme = url.substr(0, scheme_end);
  std::uint16_t default_port;
  if (iequals(scheme, "ws")) {
    default_port = 80;
  } else if (iequals(scheme, "wss")) {
    default_port = 443;
  } else {
    return std::string("unsupported URL scheme");
  }
  std::string_view rest = url.substr(scheme_end + 3);
  std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  path = path.substr(0, path.find('#'));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host_text;
  std::string host_name;  // the host as the parsed URL names it
  std::string_view port_text;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::string("invalid IPv6 address");
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address_v6(std::string(authority.substr(1, close - 1)), ec);
    if (ec) return std::string("invalid IPv6 address");
    target.host = address.to_string();
    host_text = authority.substr(0, close + 1);
    host_name = "[" + target.host + "]";
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::string("invalid IPv6 address");
      port_text = after.substr(1);
    }
  } else {
    std::size_t colon = authority.find(':');
    host_text = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    for (char c : host_text) {
      if (!is_host_char(c)) return std::string("invalid domain character");
    }
    // A parsed URL's domain is in lower case.
    for (char c : host_text) host_name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    target.host = host_name;
  }
  if (host_text.empty()) return std::string("Missing host in URL");

  target.port = default_port;
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || value > 65535) {
      return std::string("invalid port number");
    }
    target.port = static_cast<std::uint16_t>(value);
  }
  target.host_header = host_name;
  if (target.port != default_port) target.host_header += fmt::format(":{}", target.port);
  target.path = request_line_target(path);
  return target;
}

}  // namespace karvel_bridge::codesys_visu_proxy
