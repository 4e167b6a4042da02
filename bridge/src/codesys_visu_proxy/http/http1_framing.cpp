/*
 * Decides how bodies are delimited and whether a connection lives on, working on parsed messages
 * without touching a socket. On the way in, http1_error_answer serves heads that could not be
 * parsed and refusal those that could, giving a ready-made answer or an empty view.
 * request_framing then picks the framing for upstream. On the way back frame_answer settles the
 * body's framing before its final word on keep-alive, because the framing may force a close, and
 * builds the head last, from the headers it has changed.
 */
#include "codesys_visu_proxy/http/http1_framing.hpp"
#include "codesys_visu_proxy/names.hpp"

#include <boost/beast/http/error.hpp>

namespace karvel_bridge::codesys_visu_proxy {

std::string_view http1_error_answer(const error_code& ec) {
  if (ec == http::error::header_limit) {
    return kHeadersTooLarge;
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
  // Repeated fields count as one list, in order, and empty items are skipped so that "chunked,"
  // still ends in chunked. "gzip, chunked" gives two codings with chunked last, hence 501;
  // "chunked, gzip" and "chunked, chunked" give 400.
  for (const Header& h : parser.headers) {
    if (!iequals(h.name, "transfer-encoding")) continue;
    for_each_item(h.value, [&](std::string_view coding) {
      if (coding.empty()) return;
      ++codings;
      last_chunked = iequals(coding, "chunked");
      chunked += last_chunked;
    });
  }
  if (!last_chunked || chunked != 1) return kBadRequest;
  if (codings != 1) return kNotImplemented;
  return {};
}

Http1Framing request_framing(bool has_body, const std::optional<std::uint64_t>& content_length) {
  if (has_body && !content_length) return Http1Framing::chunked();
  // A nonzero length without a body gets no framing: forwarding a declared 12 would leave the
  // upstream waiting for bytes that are not sent.
  if (content_length && (has_body || *content_length == 0)) return Http1Framing::of_length(*content_length);
  return Http1Framing::none();
}

Http1Answer frame_answer(Response& response, const Request& request, bool keep_alive) {
  const unsigned version = (request.version == 10 || response.version == 10) ? 10 : 11;
  Headers& headers = response.headers;
  const bool connect_success = request.method == "CONNECT" && response.status >= 200 && response.status < 300;
  // Such answers keep the length fields they came with, as a HEAD answer may state the size a GET
  // would have.
  const bool head_only = request.method == "HEAD" || status_has_no_body(response.status) || connect_success;
  if (connect_success) keep_alive = false;
  if (header_lists(headers, "connection", "close")) keep_alive = false;

  Http1Framing framing;
  if (head_only) {
    framing = Http1Framing::none();
  } else if (!response.body.is_stream()) {
    framing = Http1Framing::of_length(response.body.data().size());
    if (!has_header(headers, "content-length")) headers.push_back({"content-length", std::to_string(framing.length)});
  } else if (auto length = declared_length(headers)) {
    framing = Http1Framing::of_length(*length);
  } else {
    // A stream of unknown length goes in chunks, whatever framing it came
    // with from its source; an HTTP/1.0 client knows no chunks, and the end
    // of the connection ends the body.
    remove_headers(headers, "content-length");
    remove_headers(headers, "transfer-encoding");
    framing = version == 11 ? Http1Framing::chunked() : Http1Framing::until_close();
    if (version == 11) headers.push_back({"transfer-encoding", "chunked"});
  }
  if (framing.kind == Http1Framing::Kind::UntilClose || response.status == 101) keep_alive = false;
  // Must follow the line above, which turns keep-alive off for every 101.
  if (response.status == 101 && response.on_upgrade) keep_alive = true;  // not ours to close
  // HTTP/1.0 closes by default and HTTP/1.1 stays open, so only a departure from the version's
  // default has to be written.
  if (version == 10 && keep_alive && !header_lists(headers, "connection", "keep-alive")) {
    headers.push_back({"connection", "keep-alive"});
  } else if (version == 11 && !keep_alive && response.status != 101 && !header_lists(headers, "connection", "close")) {
    headers.push_back({"connection", "close"});
  }
  return {Http1Head::status(version, response.status, response.reason, headers).fields(headers).finish(), framing,
          keep_alive};
}

}  // namespace karvel_bridge::codesys_visu_proxy
