/*
 * Carries one HTTP/2 stream from its request to the end of its answer. start_stream spawns
 * run_stream, which gives the handler a request whose StreamBody drains the stream's `in` queue;
 * send_response then submits the head and fills `out`, which nghttp2 empties through read_body.
 * Waits in both directions use the stream's wakeup, and `closed` is tested after them because a
 * reset can arrive while a coroutine is suspended.
 */
#include "codesys_visu_proxy/server/http2_server_session.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace karvel_bridge::codesys_visu_proxy::http2 {

Task<std::size_t> ServerSession::StreamBody::read_some(asio::mutable_buffer out) {
  Stream& s = stream_;
  while (s.in.empty() && !s.in_end && !s.closed) co_await s.wakeup.wait();
  // Queued bytes are handed out before the state is looked at, so data that arrived ahead of a
  // reset is still delivered.
  if (s.in.empty()) {
    if (s.in_end) co_return 0;
    throw system_error(asio::error::connection_reset);  // reset before its end
  }
  const std::string& front = s.in.front();
  std::size_t n = std::min(out.size(), front.size() - s.in_offset);
  std::memcpy(out.data(), front.data() + s.in_offset, n);
  // The offset marks how far the front piece has been read: a 10-byte piece read through a 4-byte
  // buffer gives 4, 4 and 2 bytes, and is popped only then.
  s.in_offset += n;
  if (s.in_offset == front.size()) {
    s.in.pop_front();
    s.in_offset = 0;
  }
  s.unconsumed -= n;
  // Flow-control credit returns only for bytes the handler took, so a slow handler holds the
  // client back.
  int rv = nghttp2_session_consume(session_.session_, s.id, n);
  if (rv != 0) {
    session_.fail(rv);
    throw system_error(asio::error::connection_aborted);
  }
  session_.kick();
  co_return n;
}

void ServerSession::start_stream(const std::shared_ptr<Stream>& stream) {
  if (stream->closed) {
    stream->handled = false;  // reset before its handler started: nothing is forwarded
    return;
  }
  // The completion handler's copy of signal keeps the slot valid for as long as the task may use
  // it.
  auto signal = stream->cancel;
  asio::co_spawn(executor_, [self = shared_from_this(), stream] { return self->run_stream(stream); },
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
}

Task<void> ServerSession::run_stream(std::shared_ptr<Stream> stream) {
  StreamBody body(*this, *stream);
  stream->request.body = &body;
  try {
    Response response = co_await handler_(stream->request);
    if (!stream->closed) co_await send_response(*stream, response);
  } catch (const std::exception&) {
    // The answer's head may already be submitted, so an error status is no longer possible and a
    // reset reports the failure.
    if (!stream->closed) reset_stream(stream->id, NGHTTP2_INTERNAL_ERROR);
  }
  // body lives in this coroutine's frame, so the pointer must not outlast it.
  stream->request.body = nullptr;
  stream->handled = false;
  // A request body nobody reads any more: acknowledge what is queued; the
  // rest is acknowledged and dropped as it comes.
  if (stream->unconsumed > 0 && !stream->closed) {
    int rv = nghttp2_session_consume(session_, stream->id, stream->unconsumed);
    if (rv != 0) fail(rv);
  }
  stream->unconsumed = 0;
  stream->in.clear();
  kick();
}

// nghttp2 stops asking a deferred stream for data until told to resume, and returns an error when
// resuming one that is not deferred, hence the flag.
void ServerSession::resume(Stream& stream) {
  if (stream.deferred) {
    stream.deferred = false;
    int rv = nghttp2_session_resume_data(session_, stream.id);
    if (rv != 0) throw std::runtime_error(nghttp2_strerror(rv));
  }
  kick();
}

Task<void> ServerSession::send_response(Stream& stream, Response& response) {
  // nghttp2 copies the fields and writes their names in lower case, as
  // HTTP/2 wants them.
  std::vector<nghttp2_nv> nva;
  nva.reserve(response.headers.size() + 1);
  // nva holds pointers only, so status needs a name that lives until the submit.
  std::string status = std::to_string(response.status);
  auto add = [&](std::string_view name, std::string_view value) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  };
  // Pseudo-header fields must come before regular ones.
  add(":status", status);
  for (const Header& h : response.headers) {
    // HTTP/2 forbids connection-specific header fields.
    if (iequals(h.name, "connection") || iequals(h.name, "keep-alive") || iequals(h.name, "proxy-connection") ||
        iequals(h.name, "transfer-encoding") || iequals(h.name, "upgrade")) {
      continue;
    }
    add(h.name, h.value);
  }
  bool no_body = stream.request.method == "HEAD" || status_has_no_body(response.status) ||
                 response.body.known_length() == std::optional<std::uint64_t>(0);
  if (!no_body && !response.body.is_stream()) {
    auto data = response.body.data();
    // Copied whole, since response may be gone before nghttp2 has sent it.
    stream.out.assign(reinterpret_cast<const char*>(data.data()), data.size());
    stream.out_end = true;
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &read_body;
  int rv = nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), no_body ? nullptr : &provider);
  if (rv != 0) throw std::runtime_error(nghttp2_strerror(rv));
  kick();
  if (no_body || !response.body.is_stream()) co_return;

  BodyReader& reader = *response.body.reader();
  // One DATA frame's worth at a time (16 KiB, the default frame size), or
  // the whole body when it is shorter.
  // A body of declared length ends with its last declared byte.
  std::optional<std::uint64_t> left = declared_length(response.headers);
  const std::size_t piece =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(left.value_or(kHttp2Piece), 1, kHttp2Piece));
  auto chunk = std::make_unique_for_overwrite<char[]>(piece);
  // Reading pauses while kHttp2StreamQueue bytes or more are unsent, so `out` exceeds that limit
  // by less than one piece.
  for (;;) {
    while (stream.out.size() - stream.out_offset >= kHttp2StreamQueue && !stream.closed) co_await stream.wakeup.wait();
    if (stream.closed) throw system_error(asio::error::connection_reset);
    std::size_t n = 0;
    if (left != std::optional<std::uint64_t>(0)) {
      n = co_await reader.read_some(asio::buffer(chunk.get(), next_read_size(piece, left)));
      if (left) *left -= n;
    }
    if (stream.closed) throw system_error(asio::error::connection_reset);
    // With 5 bytes declared, a first read of 5 brings left to 0 and ends the body here, without
    // another read.
    if (n == 0 || left == std::optional<std::uint64_t>(0)) {
      if (n > 0) stream.out.append(chunk.get(), n);
      stream.out_end = true;
      resume(stream);
      co_return;
    }
    stream.out.append(chunk.get(), n);
    resume(stream);
  }
}

}  // namespace karvel_bridge::codesys_visu_proxy::http2
