#include "codesys_visu_proxy/router.hpp"

#include "codesys_visu_proxy/fallback.hpp"
#include "log/log.hpp"

namespace karvel_bridge::codesys_visu_proxy {

namespace {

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
  karvel::log::Record(karvel::log::Level::Trace, kRouterLogTarget)
      .message("rejecting request")
      .display("status", r.status)
      .debug("body", std::string(reinterpret_cast<const char*>(r.body.data().data()), r.body.data().size()))
      .display("rejection_type", "invalid UTF-8 in path parameter")
      .emit();
  return r;
}

// What every answer of the router goes through before it is sent.
Response finish(const Request& request, Response response) {
  if (request.method == "CONNECT" && response.status >= 200 && response.status < 300) {
    bool has_body = !(response.body.known_length() == std::optional<std::uint64_t>(0)) ||
                    has_header(response.headers, "content-length") ||
                    has_header(response.headers, "transfer-encoding");
    if (has_body) {
      karvel::log::Record(karvel::log::Level::Error, kRouterLogTarget)
          .message("response to CONNECT with nonempty body")
          .emit();
      remove_headers(response.headers, "content-length");
      remove_headers(response.headers, "transfer-encoding");
      response.body = Body();
    }
    return response;
  }
  // 1xx and 204 answers never carry a length (the 101 of a WebSocket
  // upgrade is one).
  bool may_have_length = response.status >= 200 && response.status != 204;
  if (auto length = response.body.known_length();
      may_have_length && length && !has_header(response.headers, "content-length")) {
    response.headers.push_back({"content-length", std::to_string(*length)});
  }
  return response;
}

}  // namespace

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

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

Handler make_router(Handler proxy) {
  return [proxy = std::move(proxy)](Request& request) -> Task<Response> {
    std::string_view path = target_path(request.target);
    bool index = path == kFallbackRoute;
    bool asset = path.size() > kFallbackPrefix.size() && path.starts_with(kFallbackPrefix);
    if (index || asset) {
      if (request.method != "GET" && request.method != "HEAD") co_return finish(request, method_not_allowed());
      if (index) co_return finish(request, fallback_index());
      std::string rest = percent_decode(path.substr(kFallbackPrefix.size()));
      if (!is_valid_utf8(rest)) co_return finish(request, invalid_path_parameter());
      co_return finish(request, fallback_asset(rest));
    }
    Response response = co_await proxy(request);
    co_return finish(request, fallback_on_upstream_error(std::move(response)));
  };
}

}  // namespace karvel_bridge::codesys_visu_proxy
