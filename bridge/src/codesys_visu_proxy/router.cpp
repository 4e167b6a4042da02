/*
 * Splits requests between answers made locally under /fallback and the proxy handler, which gets
 * everything else. Local paths are checked for method, then percent-decoded and checked as UTF-8
 * before the asset lookup. A proxied answer passes through fallback_on_upstream_error. Both
 * branches end in finish, which settles the length header and so has to run last, on the final
 * body.
 */
#include "codesys_visu_proxy/router.hpp"

#include "codesys_visu_proxy/fallback/fallback.hpp"
#include "log/log.hpp"
#include "utf8/utf8.hpp"

namespace karvel_bridge::codesys_visu_proxy {

namespace {

// Returns -1 for a non-hex character, which percent_decode takes as "not an escape".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kFallbackRoute = "/fallback";
constexpr std::string_view kFallbackPrefix = "/fallback/";

Response method_not_allowed() {
  Response r;
  r.status = 405;
  r.headers.push_back({"allow", "GET,HEAD"});
  return r;
}

Response invalid_path_parameter() {
  Response r;
  r.status = 400;
  r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
  r.body = Body::bytes("Invalid URL: the path parameter `path` is not valid UTF-8");
  if (KLOG_ENABLED(karvel::log::Level::Trace)) {
    karvel::log::Record(karvel::log::Level::Trace, kRouterLogTarget)
        .message("rejecting request")
        .display("status", r.status)
        .debug("body", std::string(reinterpret_cast<const char*>(r.body.data().data()), r.body.data().size()))
        .display("rejection_type", "invalid UTF-8 in path parameter")
        .emit();
  }
  return r;
}

// What every answer of the router goes through before it is sent.
Response finish(const Request& request, Response response) {
  if (request.method == "CONNECT" && response.status >= 200 && response.status < 300) {
    // A body of unknown length counts as nonempty here, since an empty optional does not equal 0.
    bool has_body = !(response.body.known_length() == std::optional<std::uint64_t>(0)) ||
                    has_header(response.headers, "content-length") ||
                    has_header(response.headers, "transfer-encoding");
    if (has_body) {
      KLOG_ERROR(kRouterLogTarget, "response to CONNECT with nonempty body");
      remove_headers(response.headers, "content-length");
      remove_headers(response.headers, "transfer-encoding");
      response.body = Body();
    }
    // Returns early so that a successful CONNECT answer never gets the content-length added below.
    return response;
  }
  // 1xx and 204 answers never carry a length (the 101 of a WebSocket
  // upgrade is one).
  bool may_have_length = response.status >= 200 && response.status != 204;
  // A content-length already present is kept, and a body of unknown length gets none.
  if (auto length = response.body.known_length();
      may_have_length && length && !has_header(response.headers, "content-length")) {
    response.headers.push_back({"content-length", std::to_string(*length)});
  }
  return response;
}

}  // namespace

// Decodes in a single pass: "%41" gives 4 * 16 + 1 = 65, "A", while "%2541" gives "%41" and is not
// decoded again. Malformed or cut-off escapes such as "%zz" or a final "%4" stay as they are.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

Handler make_router(Handler proxy) {
  // The coroutine reads proxy from the closure and request by reference, so the handler and the
  // request must both outlive the returned task.
  return [proxy = std::move(proxy)](Request& request) -> Task<Response> {
    std::string_view path = target_path(request.target);
    bool index = path == kFallbackRoute;
    // Matching uses the undecoded path. A bare "/fallback/" is neither index nor asset and goes to
    // the proxy.
    bool asset = path.size() > kFallbackPrefix.size() && path.starts_with(kFallbackPrefix);
    if (index || asset) {
      if (request.method != "GET" && request.method != "HEAD") co_return finish(request, method_not_allowed());
      if (index) co_return finish(request, fallback_index());
      std::string rest = percent_decode(path.substr(kFallbackPrefix.size()));
      // Checked after decoding, because "%FF" is plain ASCII until it becomes the byte 255.
      if (!karvel::utf8::is_valid(rest)) co_return finish(request, invalid_path_parameter());
      co_return finish(request, fallback_asset(rest));
    }
    Response response = co_await proxy(request);
    co_return finish(request, fallback_on_upstream_error(std::move(response)));
  };
}

}  // namespace karvel_bridge::codesys_visu_proxy
