// Where the proxy's upstream is: the target of its HTTP client and the URL of
// an upstream WebSocket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace karvel_bridge::codesys_visu_proxy {

// Where the client sends requests: the scheme "http", the authority, the
// `host` value, and the host and port to connect to.
struct UpstreamTarget {
  std::string authority;
  std::string host_header;  // the authority without the scheme's default port 80
  std::string host;  // without the brackets of an IPv6 literal
  unsigned short port = 80;
  bool valid = false;

  // From an absolute http URI without path ("http://127.0.0.1:65530").
  static UpstreamTarget parse(std::string_view uri);
};

// Where the upstream WebSocket is and what its handshake carries.
struct WebSocketUpstream {
  std::string host;         // without brackets for an IPv6 literal
  std::uint16_t port = 80;
  std::string host_header;  // host, plus ":port" unless it is 80
  std::string path;         // request target on the wire, "/" when empty
};

// "ws://" + `proxy_target` without "http://" and trailing slashes +
// `path_and_query`.
std::string upstream_websocket_url(std::string_view proxy_target, std::string_view path_and_query);

// Parses a ws:// or wss:// URL. The error is the parser's text, or "Missing
// host in URL".
std::variant<WebSocketUpstream, std::string> parse_websocket_url(std::string_view url);

}  // namespace karvel_bridge::codesys_visu_proxy
