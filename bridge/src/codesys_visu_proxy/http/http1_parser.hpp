// The reading half of the proxy's HTTP/1 codec: Beast's message syntax, with
// the head kept in the proxy's own fields instead of a Beast field container
// (they would only be copied over), and body bytes stored straight into the
// buffer the reader offers, as Beast's buffer_body does. The server reads
// requests with it, the client answers, the WebSocket connection its
// upstream's handshake answer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "codesys_visu_proxy/http/message.hpp"

namespace karvel_bridge::codesys_visu_proxy {

template <bool isRequest>
class Http1Parser final : public boost::beast::http::basic_parser<isRequest> {
 public:
  // Where the next body bytes go: the parser fills the buffer from its front
  // and stops with http::error::need_buffer once it is full.
  void set_body_buffer(void* data, std::size_t size) {
    out_ = static_cast<char*>(data);
    room_ = size;
  }
  // What is left unfilled of the last buffer set.
  std::size_t body_room() const { return room_; }

  std::string method;  // a request's
  std::string target;  // a request's
  unsigned status = 0;  // an answer's
  std::string reason;  // an answer's
  unsigned version = 11;
  Headers headers;  // in the order they came
  // How often a request's head named these fields, for the checks of its
  // framing and host that come after the head.
  unsigned host_fields = 0;
  unsigned content_length_fields = 0;
  unsigned transfer_encoding_fields = 0;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method_text, string_view request_target, int v,
                       error_code&) override {
    method.assign(method_text.data(), method_text.size());
    target.assign(request_target.data(), request_target.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int code, string_view reason_text, int v, error_code&) override {
    status = static_cast<unsigned>(code);
    reason.assign(reason_text.data(), reason_text.size());
    version = static_cast<unsigned>(v);
  }
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code&) override {
    if constexpr (isRequest) {
      namespace http = boost::beast::http;
      host_fields += f == http::field::host;
      content_length_fields += f == http::field::content_length;
      transfer_encoding_fields += f == http::field::transfer_encoding;
    }
    // Room for a usual head at once, rather than growing the list field by field.
    if (headers.empty()) headers.reserve(kUsualFieldCount);
    headers.push_back({std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override { return store(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return store(body, ec); }
  void on_finish_impl(error_code&) override {}

  std::size_t store(string_view body, error_code& ec) {
    const std::size_t n = std::min(room_, body.size());
    if (n > 0) std::memcpy(out_, body.data(), n);
    out_ += n;
    room_ -= n;
    if (n < body.size()) ec = boost::beast::http::error::need_buffer;
    return n;
  }

  static constexpr std::size_t kUsualFieldCount = 16;

  char* out_ = nullptr;
  std::size_t room_ = 0;
};

// What read_body_some gives: the body bytes stored, and the error that ended
// the read, if any.
struct BodyRead {
  std::size_t size = 0;
  boost::system::error_code error;
};

// Reads from `socket` into `buffer` and feeds `parser` until its head is
// complete; bytes past the head stay in `buffer`. Gives the outcome of Beast's
// http::async_read_header: http::error::end_of_stream when the peer closed
// before sending anything, http::error::partial_message when it closed
// within the head, a parse or limit error of the parser, or the socket's
// error. Written as one loop on the socket's own reads: Beast's composed
// operations wrap every read in two more layers of handlers and work
// tracking.
template <bool isRequest>
Task<boost::system::error_code> read_head(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                          boost::beast::http::basic_parser<isRequest>& parser);

extern template Task<boost::system::error_code> read_head<true>(boost::asio::ip::tcp::socket&,
                                                                boost::beast::flat_buffer&,
                                                                boost::beast::http::basic_parser<true>&);
extern template Task<boost::system::error_code> read_head<false>(boost::asio::ip::tcp::socket&,
                                                                 boost::beast::flat_buffer&,
                                                                 boost::beast::http::basic_parser<false>&);

// Reads the body that follows a head read by read_head: fills `out` from
// `buffer` and then from `socket` until at least one body byte is stored,
// the body is complete (size 0 then), or an error ends it. A body that ends
// with the connection ends at the peer's end; one cut short by it gives
// http::error::partial_message. Bytes past the body stay in `buffer`.
template <bool isRequest>
Task<BodyRead> read_body_some(boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& buffer,
                              Http1Parser<isRequest>& parser, boost::asio::mutable_buffer out);

extern template Task<BodyRead> read_body_some<true>(boost::asio::ip::tcp::socket&, boost::beast::flat_buffer&,
                                                    Http1Parser<true>&, boost::asio::mutable_buffer);
extern template Task<BodyRead> read_body_some<false>(boost::asio::ip::tcp::socket&, boost::beast::flat_buffer&,
                                                     Http1Parser<false>&, boost::asio::mutable_buffer);

}  // namespace karvel_bridge::codesys_visu_proxy
