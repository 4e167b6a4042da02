#include "codesys_visu_proxy/server/http1_answer.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "codesys_visu_proxy/http/socket_io.hpp"

namespace karvel_bridge::codesys_visu_proxy {

using tcp = asio::ip::tcp;
using boost::system::error_code;
using boost::system::system_error;

namespace {

// Size of one body piece moved from a handler's body to the client.
constexpr std::size_t kBodyChunk = 64 * 1024;

std::string http1_head(unsigned version, unsigned status, std::string_view reason, const Headers& headers) {
  if (reason.empty()) reason = standard_reason(status);
  std::string head;
  head.reserve(32 + reason.size() + header_block_size(headers));
  head += version_text(version);
  head += ' ';
  head += std::to_string(status);
  head += ' ';
  head += reason;
  head += "\r\n";
  append_header_block(head, headers);
  return head;
}

}  // namespace

Task<bool> write_http1_answer(tcp::socket& socket, Response& response, const Request& request, bool keep_alive) {
  unsigned version = (request.version == 10 || response.version == 10) ? 10 : 11;
  Headers& headers = response.headers;
  // A success answer to CONNECT has no body; it would start a tunnel, which
  // this server does not carry, so the connection closes after it.
  bool connect_success = request.method == "CONNECT" && response.status >= 200 && response.status < 300;
  bool head_only = request.method == "HEAD" || status_has_no_body(response.status) || connect_success;
  if (connect_success) keep_alive = false;
  if (header_lists(headers, "connection", "close")) keep_alive = false;

  enum class Framing { None, Length, Chunked, UntilClose };
  Framing framing;
  if (head_only) {
    framing = Framing::None;
  } else if (!response.body.is_stream()) {
    framing = Framing::Length;
    if (!has_header(headers, "content-length")) {
      headers.push_back({"content-length", std::to_string(response.body.data().size())});
    }
  } else if (has_header(headers, "content-length")) {
    framing = Framing::Length;
  } else if (version == 11) {
    // A stream of unknown length goes in chunks, whatever framing it came
    // with from its source.
    framing = Framing::Chunked;
    if (!is_chunked(headers)) headers.push_back({"transfer-encoding", "chunked"});
  } else {
    // An HTTP/1.0 client knows no chunks: send the body as it is and end it
    // by closing.
    remove_headers(headers, "transfer-encoding");
    framing = Framing::UntilClose;
  }
  if (framing == Framing::UntilClose || response.status == 101) keep_alive = false;
  if (response.status == 101 && response.on_upgrade) keep_alive = true;  // not ours to close
  if (version == 10 && keep_alive && !header_lists(headers, "connection", "keep-alive")) {
    headers.push_back({"connection", "keep-alive"});
  } else if (version == 11 && !keep_alive && response.status != 101 && !header_lists(headers, "connection", "close")) {
    headers.push_back({"connection", "close"});
  }

  std::string head = http1_head(version, response.status, response.reason, headers);
  if (framing == Framing::None) {
    if (auto ec = co_await write_all(socket, asio::buffer(head))) throw system_error(ec);
    co_return keep_alive;
  }
  if (!response.body.is_stream()) {
    auto data = response.body.data();
    std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(data.data(), data.size())};
    error_code ec;
    const std::size_t sent = send_some_now(socket, parts, ec);
    if (!ec && sent < asio::buffer_size(parts)) ec = co_await write_rest(socket, parts, sent);
    if (ec) throw system_error(ec);
    co_return keep_alive;
  }

  // A streamed body: each piece goes out as it comes, the head together
  // with the first one.
  BodyReader& reader = *response.body.reader();
  // Held only while the answer streams: room for a short body whole, for a
  // body piece otherwise.
  std::size_t room = kBodyChunk;
  if (framing == Framing::Length) {
    room = static_cast<std::size_t>(std::clamp<std::uint64_t>(declared_length(headers).value_or(kBodyChunk), 1,
                                                              kBodyChunk));
  }
  auto buffer = std::make_unique_for_overwrite<char[]>(room);
  char* chunk = buffer.get();
  bool head_sent = false;
  // A body of declared length ends with its last declared byte: no further
  // read is needed to learn that.
  std::optional<std::uint64_t> left;
  if (framing == Framing::Length) left = declared_length(headers);
  for (;;) {
    std::size_t n = 0;
    if (left != std::optional<std::uint64_t>(0)) {
      n = co_await reader.read_some(asio::buffer(chunk, next_read_size(room, left)));
      if (left) *left -= n;
    }
    std::string prefix = head_sent ? std::string() : std::move(head);
    head_sent = true;
    if (framing == Framing::Chunked) {
      if (n == 0) {
        prefix += "0\r\n\r\n";
        if (auto ec = co_await write_all(socket, asio::buffer(prefix))) throw system_error(ec);
        co_return keep_alive;
      }
      prefix += fmt::format("{:x}\r\n", n);
      std::array<asio::const_buffer, 3> parts{asio::buffer(prefix), asio::buffer(chunk, n), asio::buffer("\r\n", 2)};
      if (auto ec = co_await write_all(socket, parts)) throw system_error(ec);
    } else {
      if (n > 0 || !prefix.empty()) {
        std::array<asio::const_buffer, 2> parts{asio::buffer(prefix), asio::buffer(chunk, n)};
        error_code ec;
        const std::size_t sent = send_some_now(socket, parts, ec);
        if (!ec && sent < asio::buffer_size(parts)) ec = co_await write_rest(socket, parts, sent);
        if (ec) throw system_error(ec);
      }
      if (n == 0 || left == std::optional<std::uint64_t>(0)) co_return keep_alive;
    }
  }
}

}  // namespace karvel_bridge::codesys_visu_proxy
