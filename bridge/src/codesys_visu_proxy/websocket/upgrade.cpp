// The upgrade test and the proxy's own answer to a WebSocket handshake. The
// connection task behind the answer lives in connection_task.cpp.
#include "codesys_visu_proxy/websocket/upgrade.hpp"

#include <array>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <fmt/format.h>

#include "codesys_visu_proxy/http/upstream_url.hpp"
#include "codesys_visu_proxy/websocket/connection_task.hpp"
#include "log/log.hpp"

namespace karvel_bridge::codesys_visu_proxy {

namespace {

// The fixed GUID of RFC 6455. A client computes the same digest, so a single changed character
// would make it reject the 101.
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Printable ASCII, space and tab: what a header value must be made of to be
// read as text.
bool is_visible_ascii(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    // DEL (0x7f) and all bytes from 0x80 up are refused, so a UTF-8 letter such as c3 a9 fails on
    // its first byte. An empty value passes.
    if (!(c == '\t' || (u >= 0x20 && u < 0x7f))) return false;
  }
  return true;
}


// Logs the error and puts the same text into a 500 response. on_upgrade stays unset, so no
// connection task belongs to this answer.
Response upgrade_failed(const std::string& error) {
  KLOG_ERROR(kWebSocketLogTarget, "Failed to handle WebSocket upgrade: {}", error);
  Response response;
  response.status = 500;
  response.body = Body::bytes("WebSocket upgrade failed: " + error);
  return response;
}

}  // namespace


bool is_websocket_upgrade(const Request& request) {
  auto upgrade = find_header(request.headers, "upgrade");
  auto connection = find_header(request.headers, "connection");
  // The presence test comes first because the value is dereferenced after it. The comparison
  // covers the untrimmed value, so "websocket, h2c" and " websocket" both fail.
  bool upgrade_ok = upgrade && is_visible_ascii(*upgrade) && iequals(*upgrade, "websocket");
  bool connection_ok = connection && is_visible_ascii(*connection) && lists_token(*connection, "upgrade");
  bool key_ok = has_header(request.headers, "sec-websocket-key");
  bool version_ok = has_header(request.headers, "sec-websocket-version");
  // All four results are worked out before the return, so the record shows every failed condition
  // and not just the first.
  KLOG_TRACE(kWebSocketLogTarget,
             "WebSocket upgrade check: upgrade: {}, connection: {}, websocket key: {}, websocket version: {}",
             upgrade_ok, connection_ok, key_ok, version_ok);
  return upgrade_ok && connection_ok && key_ok && version_ok;
}

std::string websocket_accept_value(std::string_view key) {
  // SHA-1 and base64 from the compiled Beast code the relay already uses, so
  // the program does not load a whole crypto library for one digest.
  namespace detail = boost::beast::detail;
  detail::sha1_context context;
  detail::init(context);
  // Two updates in a row hash the key and the GUID as if they were one joined string, so their
  // order matters.
  detail::update(context, key.data(), key.size());
  detail::update(context, kWebSocketGuid.data(), kWebSocketGuid.size());
  std::array<unsigned char, detail::sha1_context::digest_size> digest{};
  detail::finish(context, digest.data());
  // A 20-byte SHA-1 digest needs 28 base64 characters, padding included. The resize then cuts the
  // string to the count that encode() reports as written.
  std::string encoded(detail::base64::encoded_size(digest.size()), '\0');
  encoded.resize(detail::base64::encode(encoded.data(), digest.data(), digest.size()));
  return encoded;
}

Response handle_websocket_upgrade(const Request& request, std::string_view proxy_target,
                                  const asio::any_io_executor& executor, const WebSocketSettings& settings,
                                  ExecutorKind kind) {
  KLOG_TRACE(kWebSocketLogTarget, "Detected WebSocket upgrade request");
  KLOG_TRACE(kWebSocketLogTarget, "Handling WebSocket upgrade request");

  auto key = find_header(request.headers, "sec-websocket-key");
  // is_websocket_upgrade only tests that the key is present, so a key with a control character
  // gets this far and is refused here.
  if (!key || !is_visible_ascii(*key)) return upgrade_failed("Missing or invalid Sec-WebSocket-Key header");
  std::string accept = websocket_accept_value(*key);

  std::string_view path_and_query = target_path_and_query(request.target);
  KLOG_TRACE(kWebSocketLogTarget, "Original path: {}", path_and_query);
  std::string url = upstream_websocket_url(proxy_target, path_and_query);
  KLOG_TRACE(kWebSocketLogTarget, "Connecting to upstream WebSocket at {}", url);

  auto parsed = WebSocketUpstream::parse(url);
  // An unusable target shows only now: port 99999, for example, gives a 500 with "invalid port
  // number".
  if (!parsed) return upgrade_failed(parsed.error().message());
  UpstreamHandshake upstream;
  upstream.target = std::move(*parsed);
  upstream.key = std::string(*key);
  // The upstream's own host goes first and the loop skips the client's, whatever its case, so
  // exactly one is sent. All other headers, the key and any extension offer among them, pass on in
  // their order.
  upstream.headers.push_back({"host", upstream.target.host_header});
  for (const Header& header : request.headers) {
    if (!iequals(header.name, "host")) upstream.headers.push_back(header);
  }
  KLOG_TRACE(kWebSocketLogTarget, "Upstream request headers: {}", dump_headers(upstream.headers));

  KLOG_TRACE(kWebSocketLogTarget, "Returning upgrade response to client");
  Response response;
  response.status = 101;
  // Neither a subprotocol nor an extension is confirmed to the client, even if it offered some, so
  // its side of the relay runs uncompressed.
  response.headers = {{"upgrade", "websocket"}, {"connection", "Upgrade"}, {"sec-websocket-accept", accept}};
  // `upstream` is moved away here, so its headers have to be logged before this line. The 101 does
  // not wait for the upstream: a failed connect shows only after the client has been upgraded.
  response.on_upgrade = start_websocket_connection(executor, std::move(upstream), settings, kind);
  return response;
}

Task<Response> WebSocketUpgrade::handle(Request& request) {
  // The HTTP server runs its handlers on each connection's own serialized
  // executor.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  co_return handle_websocket_upgrade(request, proxy_target_, executor, settings_, ExecutorKind::Serialized);
}

}  // namespace karvel_bridge::codesys_visu_proxy
