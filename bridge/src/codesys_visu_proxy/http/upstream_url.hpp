// Where the proxy's upstream is: one parser for the absolute URLs the proxy
// builds from its target (the client's http target and the URL of an upstream
// WebSocket), and what each user takes from the parsed URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

namespace karvel_bridge::codesys_visu_proxy {

// Why a URL does not parse; the message of each is the text the proxy logs.
enum class UrlError {
  RelativeUrl = 1,         // "relative URL without a base"
  UnsupportedScheme,       // "unsupported URL scheme"
  InvalidIpv6Address,      // "invalid IPv6 address"
  InvalidDomainCharacter,  // "invalid domain character"
  InvalidPort,             // "invalid port number"
  MissingHost,             // "Missing host in URL"
  PathInTarget,            // "path in the proxy target"
};
boost::system::error_code make_error_code(UrlError e);

// An absolute http, ws or wss URL, taken apart.
struct UpstreamUrl {
  std::string scheme;        // in lower case
  std::string written_host;  // as written, the brackets of an IPv6 literal included
  // The host as the parsed URL names it: a domain in lower case, an IPv6
  // literal in its canonical form (without brackets here).
  std::string host;
  bool ipv6 = false;
  std::uint16_t port = 0;  // the scheme's default when none is written
  bool default_port = true;
  std::string path;  // path and query as written, without the fragment; may be empty

  // `host` (in brackets for IPv6) and ":port" unless the port is the scheme's
  // default: the value of a `host` field for this URL.
  std::string host_value() const;
};

// Parses `url`: a scheme of http (default port 80), ws (80) or wss (443), an
// authority whose user information is dropped, and the rest.
boost::system::result<UpstreamUrl> parse_upstream_url(std::string_view url);

// Where the client sends requests: an http URL without path.
struct UpstreamTarget {
  std::string host;  // for connecting: without the brackets of an IPv6 literal
  std::uint16_t port = 80;
  // The host as written, with ":port" unless it is http's default: the
  // `host` field of every request, and the key of the pool.
  std::string host_header;

  static boost::system::result<UpstreamTarget> parse(std::string_view uri);
};

// Where the upstream WebSocket is and what its handshake carries.
struct WebSocketUpstream {
  std::string host;         // without brackets for an IPv6 literal
  std::uint16_t port = 80;
  std::string host_header;  // the parsed URL's host, plus ":port" unless it is the default
  std::string path;         // request target on the wire, "/" when empty

  // From a ws:// or wss:// URL.
  static boost::system::result<WebSocketUpstream> parse(std::string_view url);
};

// "ws://" + `proxy_target` without "http://" and trailing slashes +
// `path_and_query`.
std::string upstream_websocket_url(std::string_view proxy_target, std::string_view path_and_query);

}  // namespace karvel_bridge::codesys_visu_proxy

template <>
struct boost::system::is_error_code_enum<karvel_bridge::codesys_visu_proxy::UrlError> : std::true_type {};
