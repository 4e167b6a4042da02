#include "codesys_visu_proxy/http/http1_writer.hpp"

#include <algorithm>
#include <iterator>
#include <array>
#include <memory>
#include <optional>

#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "codesys_visu_proxy/http/socket_io.hpp"
#include "codesys_visu_proxy/names.hpp"

namespace karvel_bridge::codesys_visu_proxy {

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace

Http1Head Http1Head::request(std::string_view method, std::string_view target, const Headers& fields,
                             std::size_t extra) {
  Http1Head head;
  head.text_.reserve(method.size() + target.size() + 16 + header_block_size(fields) + extra);
  head.text_ += method;
  head.text_ += ' ';
  head.text_ += target;
  head.text_ += " HTTP/1.1\r\n";
  return head;
}

Http1Head Http1Head::status(unsigned version, unsigned status, std::string_view reason, const Headers& fields) {
  if (reason.empty()) reason = standard_reason(status);
  Http1Head head;
  head.text_.reserve(32 + reason.size() + header_block_size(fields));
  head.text_ += version_text(version);
  head.text_ += ' ';
  head.text_ += std::to_string(status);
  head.text_ += ' ';
  head.text_ += reason;
  head.text_ += kCrlf;
  return head;
}

Http1Head& Http1Head::field(std::string_view name, std::string_view value) {
  text_ += name;
  text_ += ": ";
  text_ += value;
  text_ += kCrlf;
  return *this;
}

Http1Head& Http1Head::fields(const Headers& headers) {
  for (const Header& h : headers) field(h.name, h.value);
  return *this;
}

Http1Head& Http1Head::framing_field(const Http1Framing& framing) {
  if (framing.kind == Http1Framing::Kind::Chunked) return field("transfer-encoding", "chunked");
  if (framing.kind == Http1Framing::Kind::Length) return field("content-length", std::to_string(framing.length));
  return *this;
}

std::string Http1Head::finish() {
  text_ += kCrlf;
  return std::move(text_);
}

Task<error_code> write_head_and_data(asio::ip::tcp::socket& socket, std::string_view head,
                                     std::span<const std::uint8_t> data) {
  const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(data.data(), data.size())};
  error_code ec;
  const std::size_t sent = send_some_now(socket, parts, ec);
  if (!ec && sent < asio::buffer_size(parts)) ec = co_await write_rest(socket, parts, sent);
  co_return ec;
}

Task<error_code> write_body(asio::ip::tcp::socket& socket, std::string head, BodyReader& body, Http1Framing framing,
                            std::size_t piece) {
  const bool chunked = framing.kind == Http1Framing::Kind::Chunked;
  // A body of declared length ends with its last declared byte: no further
  // read is needed to learn that.
  std::optional<std::uint64_t> left;
  if (framing.kind == Http1Framing::Kind::Length) left = framing.length;
  // Held only while the body is written: room for a short body whole, for a
  // body piece otherwise.
  const std::size_t room = left ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*left, 1, piece)) : piece;
  auto buffer = std::make_unique_for_overwrite<char[]>(room);
  char* chunk = buffer.get();
  std::string prefix = std::move(head);
  for (bool first = true;; first = false) {
    std::size_t n = 0;
    if (left != std::optional<std::uint64_t>(0)) {
      n = co_await body.read_some(asio::buffer(chunk, next_read_size(room, left)));
      if (left) {
        if (n == 0) throw boost::system::system_error(boost::beast::http::error::partial_message);
        *left -= n;
      }
    }
    if (!first) prefix.clear();
    if (chunked && n == 0) prefix += kLastChunk;
    if (chunked && n > 0) fmt::format_to(std::back_inserter(prefix), "{:x}\r\n", n);
    // What goes out for this piece: the head (first piece only), a chunk's
    // size line, the piece, and a chunk's end.
    const std::array<asio::const_buffer, 3> parts{asio::buffer(prefix), asio::buffer(chunk, n),
                                                  asio::buffer(kCrlf.data(), chunked && n > 0 ? 2 : 0)};
    error_code ec;
    if (asio::buffer_size(parts) > 0) {
      // What the socket takes at once goes there and then; only a rest
      // waits for it, so a piece written at once costs no coroutine.
      const std::size_t sent = send_some_now(socket, parts, ec);
      if (!ec && sent < asio::buffer_size(parts)) ec = co_await write_rest(socket, parts, sent);
    }
    if (ec || n == 0 || left == std::optional<std::uint64_t>(0)) co_return ec;
  }
}

// Not a coroutine itself: it hands over the one write that applies.
Task<error_code> write_message(asio::ip::tcp::socket& socket, std::string& head, const Http1Framing& framing,
                               const Body& body, std::size_t piece) {
  if (framing.kind == Http1Framing::Kind::None) return write_head_and_data(socket, head);
  if (!body.is_stream()) return write_head_and_data(socket, head, body.data());
  return write_body(socket, std::move(head), *body.reader(), framing, piece);
}

}  // namespace karvel_bridge::codesys_visu_proxy
