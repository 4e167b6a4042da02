#include "codesys_visu_proxy/http/http1_framing.hpp"

#include <boost/beast/http/error.hpp>

namespace karvel_bridge::codesys_visu_proxy {

namespace http = boost::beast::http;
using boost::system::error_code;

std::string_view http1_error_answer(const error_code& ec) {
  if (ec == http::error::header_limit) {
    return "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  }
  return kBadRequest;
}

std::string_view refusal(const Http1Parser<true>& parser) {
  if (parser.host_fields > 1 || (parser.version == 11 && parser.host_fields == 0)) return kBadRequest;
  if (parser.transfer_encoding_fields == 0) return {};
  if (parser.version < 11 || parser.content_length_fields > 0) return kBadRequest;
  std::size_t codings = 0;
  std::size_t chunked = 0;
  bool last_chunked = false;
  for (const Header& h : parser.headers) {
    if (!iequals(h.name, "transfer-encoding")) continue;
    std::string_view value = h.value;
    for (;;) {
      const std::size_t comma = value.find(',');
      std::string_view coding = value.substr(0, comma);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) {
        ++codings;
        last_chunked = iequals(coding, "chunked");
        chunked += last_chunked;
      }
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  if (!last_chunked || chunked != 1) return kBadRequest;
  if (codings != 1) return kNotImplemented;
  return {};
}

}  // namespace karvel_bridge::codesys_visu_proxy
