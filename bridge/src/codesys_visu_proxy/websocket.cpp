// The upgrade test and the proxy's own answer to a WebSocket handshake. The
// connection task behind the answer lives in websocket_relay.cpp.
#include "codesys_visu_proxy/websocket.hpp"

#include <array>
#include <charconv>
#include <stdexcept>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <fmt/format.h>

#include "codesys_visu_proxy/websocket_relay.hpp"
#include "log/log.hpp"

namespace karvel_bridge::codesys_visu_proxy {

namespace {

// Decides whether a request asks for a WebSocket, and answers such a request with 101 before any
// upstream connection exists. The handler derives the accept value from the browser's key, turns
// the proxy target into a ws URL, parses that into host, port and path, and gives the result with
// the browser's headers to the connection task. That task's callback travels in the response as
// on_upgrade and later receives the browser's connection. An error found before the 101 becomes a
// 500 instead. The handler does not repeat the upgrade test; it checks only the key again.
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

void trace(std::string message) {
  if (!karvel::log::enabled(karvel::log::Level::Trace)) return;
  karvel::log::Record(karvel::log::Level::Trace, kWebSocketLogTarget).message(std::move(message)).emit();
}

// Printable ASCII, space and tab: what a header value must be made of to be
// read as text.
bool is_visible_ascii(std::string_view value) {
  for (char c : value) {
    // Where char is signed, bytes from 0x80 up would be negative; the cast lets the range test see
    // them as 128 to 255.
    auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || (u >= 0x20 && u < 0x7f))) return false;
  }
  return true;
}

// The result points into the caller's text, so it must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_host_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // '%' is accepted but not decoded. ':' is absent because the caller has already split off the
  // port.
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// The path and query as they go on the request line: bytes that cannot
// stand there (controls, space, non-ASCII) are percent-encoded.
std::string request_line_target(std::string_view path) {
  std::string out;
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    // '%' itself passes through, so an already encoded path is not encoded twice: "/a b" becomes
    // "/a%20b", and "/a%20b" stays as it is.
    if (u <= 0x20 || u >= 0x7f) {
      out += fmt::format("%{:02X}", u);
    } else {
      out.push_back(c);
    }
  }
  // Covers an empty path and a bare query: "?x=1" becomes "/?x=1".
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  return out;
}

// The error text goes both to the log and, in the body, to the browser.
Response upgrade_failed(const std::string& error) {
  KLOG_ERROR(kWebSocketLogTarget, "Failed to handle WebSocket upgrade: {}", error);
  Response response;
  response.status = 500;
  response.body = Body::bytes("WebSocket upgrade failed: " + error);
  return response;
}

}  // namespace

// Compares whole list items without regard to case: "keep-alive, Upgrade" is cut at the comma, and
// the second item matches "upgrade" once its space is trimmed. The last item has no comma after it
// and ends the search.
bool lists_token(std::string_view value, std::string_view token) {
  while (true) {
    std::size_t comma = value.find(',');
    if (iequals(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

bool is_websocket_upgrade(const Request& request) {
  auto upgrade = find_header(request.headers, "upgrade");
  auto connection = find_header(request.headers, "connection");
  // Upgrade must be exactly this one value, while Connection may be a list. For the key and
  // version, presence is enough here.
  bool upgrade_ok = upgrade && is_visible_ascii(*upgrade) && iequals(*upgrade, "websocket");
  bool connection_ok = connection && is_visible_ascii(*connection) && lists_token(*connection, "upgrade");
  bool key_ok = has_header(request.headers, "sec-websocket-key");
  bool version_ok = has_header(request.headers, "sec-websocket-version");
  // Checked here as well as in trace(), because the message would otherwise be formatted before
  // trace() could drop it.
  if (karvel::log::enabled(karvel::log::Level::Trace)) {
    trace(fmt::format("WebSocket upgrade check: upgrade: {}, connection: {}, websocket key: {}, websocket version: {}",
                      upgrade_ok, connection_ok, key_ok, version_ok));
  }
  return upgrade_ok && connection_ok && key_ok && version_ok;
}

std::string websocket_accept_value(std::string_view key) {
  // SHA-1 and base64 from the compiled Beast code the relay already uses, so
  // the program does not load a whole crypto library for one digest.
  namespace detail = boost::beast::detail;
  detail::sha1_context context;
  detail::init(context);
  detail::update(context, key.data(), key.size());
  // The key must come first: the digest covers the two joined in this order, and the other side
  // compares the result exactly.
  detail::update(context, kWebSocketGuid.data(), kWebSocketGuid.size());
  std::array<unsigned char, detail::sha1_context::digest_size> digest{};
  detail::finish(context, digest.data());
  // The 20 digest bytes need 28 base64 characters; the resize then keeps just what encode() wrote.
  std::string encoded(detail::base64::encoded_size(digest.size()), '\0');
  encoded.resize(detail::base64::encode(encoded.data(), digest.data(), digest.size()));
  return encoded;
}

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
  // The authority is cut off first, so an '@' or ':' in the path or query is not taken for user
  // info or a port.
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
    auto address = asio::ip::make_address_v6(std::string(authority.substr(1, close - 1)), ec);
    if (ec) return std::string("invalid IPv6 address");
    // The connection needs the address without brackets, the Host header needs it with them.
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
  // An empty port, as in "plc:", keeps the scheme's default.
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // from_chars stops at the first non-digit, so "80x" is caught only by the end check. The range
    // check must precede the cast, which would turn 65616 into 80.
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

Response handle_websocket_upgrade(const Request& request, std::string_view proxy_target,
                                  const asio::any_io_executor& executor, ExecutorKind kind) {
  trace("Detected WebSocket upgrade request");
  trace("Handling WebSocket upgrade request");

  auto key = find_header(request.headers, "sec-websocket-key");
  if (!key || !is_visible_ascii(*key)) return upgrade_failed("Missing or invalid Sec-WebSocket-Key header");
  std::string accept = websocket_accept_value(*key);

  std::string_view path_and_query = target_path_and_query(request.target);
  trace(fmt::format("Original path: {}", path_and_query));
  // The scheme is ws whatever the target, so a target without a port is dialled on port 80.
  std::string url = upstream_websocket_url(proxy_target, path_and_query);
  trace(fmt::format("Connecting to upstream WebSocket at {}", url));

  auto parsed = parse_websocket_url(url);
  if (auto* error = std::get_if<std::string>(&parsed)) return upgrade_failed(*error);
  UpstreamHandshake upstream;
  upstream.target = std::move(std::get<WebSocketUpstream>(parsed));
  // Copied because the connection task outlives the request; it checks the upstream's accept value
  // against this key.
  upstream.key = std::string(*key);
  // The browser's Host names the proxy, so the upstream's own goes first and the browser's is
  // skipped below. Its other headers follow in their order, repeated ones included.
  upstream.headers.push_back({"host", upstream.target.host_header});
  for (const Header& header : request.headers) {
    if (!iequals(header.name, "host")) upstream.headers.push_back(header);
  }
  trace(fmt::format("Upstream request headers: {}", dump_headers(upstream.headers)));

  trace("Returning upgrade response to client");
  Response response;
  response.status = 101;
  response.headers = {{"upgrade", "websocket"}, {"connection", "Upgrade"}, {"sec-websocket-accept", accept}};
  // Starts the task at once; it then waits for the callback to bring the browser's connection. The
  // upstream is dialled only after that, so a failure there can no longer change the 101.
  // `upstream` is moved from here on.
  response.on_upgrade = start_websocket_connection(executor, std::move(upstream), kind);
  return response;
}

Task<Response> WebSocketUpgrade::handle(Request& request) {
  // The HTTP server runs its handlers on each connection's own serialized
  // executor.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Serialized lets the task run directly on this executor, with no strand around it.
  co_return handle_websocket_upgrade(request, proxy_target_, executor, ExecutorKind::Serialized);
}

}  // namespace karvel_bridge::codesys_visu_proxy
