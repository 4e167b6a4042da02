/*
 * Feeds the client's bytes to nghttp2 and turns its callbacks into streams, requests and queued
 * body pieces. receive() reads each frame header ahead of nghttp2, so that a frame on an already
 * closed stream can be judged by how that stream ended, which fate() records. The callbacks then
 * open a stream, fill its request, post the start of its handler, queue its body and finally
 * release it; read_body goes the other way and hands out response bytes. nghttp2 is C code, so no
 * exception may cross a callback: each is caught and becomes an error code. Handlers are started
 * and cancelled through executor_, outside nghttp2's calls.
 */
#include "codesys_visu_proxy/server/http2_server_session.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "log/log.hpp"

namespace karvel_bridge::codesys_visu_proxy::http2 {

// Walks the frame boundaries in step with nghttp2 but hands bytes over late, in runs. `fed` marks
// how much of `data` nghttp2 has; `pos` is how far the walk has come. The counters for preface,
// payload and partial header are members, because a read may end anywhere, even inside a frame
// header.
void ServerSession::receive(const std::uint8_t* data, std::size_t size) {
  std::size_t fed = 0;
  std::size_t pos = 0;
  // Where the frame header being read began in `data` (0 when it began in an
  // earlier read, which nghttp2 has taken whole).
  std::size_t head_start = 0;
  while (pos < size && !terminating_) {
    // The preface and frame payloads are only counted past here; their content is left to nghttp2.
    // An empty payload leaves the counter at 0, so the next byte starts a new header.
    if (preface_left_ > 0 || payload_left_ > 0) {
      std::size_t& left = preface_left_ > 0 ? preface_left_ : payload_left_;
      const std::size_t n = std::min(left, size - pos);
      left -= n;
      pos += n;
      continue;
    }
    if (frame_head_size_ == 0) head_start = pos;
    frame_head_[frame_head_size_++] = data[pos++];
    if (frame_head_size_ < kFrameHeader) continue;
    frame_head_size_ = 0;
    const auto& h = frame_head_;
    // The length is 24 bits, high byte first: bytes 00 01 02 give 258. It excludes the frame
    // header itself.
    payload_left_ = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
    const std::uint8_t type = h[3];
    // The mask drops the reserved top bit, so the id is never negative.
    const auto id = static_cast<std::int32_t>(((std::uint32_t{h[5]} & 0x7f) << 24) | (std::uint32_t{h[6]} << 16) |
                                              (std::uint32_t{h[7]} << 8) | h[8]);
    // Stream 0 and the even ids (this side's) are nghttp2's to judge, as are
    // frames on ids not seen yet.
    if ((type != NGHTTP2_DATA && type != NGHTTP2_HEADERS) || id % 2 == 0) continue;
    if (id > highest_seen_) {
      if (type == NGHTTP2_HEADERS) note_new_stream(id);
      continue;
    }
    // nghttp2 must first handle whatever precedes this frame, as that may be what closes the
    // stream. Example: a read holds a 13-byte RST_STREAM for stream 5, then DATA for it. Bytes 0
    // to 12 are fed, the stream closes, and only then is the DATA frame judged. When the header
    // began in an earlier read, head_start is 0 and nothing is fed here.
    feed(data + fed, head_start - fed);
    fed = head_start;
    if (!terminating_) check_closed_stream(type, id);
  }
  // Once the session is terminating, the rest of the read is dropped unseen.
  if (!terminating_) feed(data + fed, size - fed);
}

// Throws when nghttp2 reports a fatal error, which includes a callback failure. The returned byte
// count needs no check, since none of the callbacks here pauses the session.
void ServerSession::feed(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  ssize_t rv = nghttp2_session_mem_recv(session_, data, size);
  if (rv < 0) throw std::runtime_error(fmt::format("http2 error: {}", nghttp2_strerror(static_cast<int>(rv))));
}

// Records a stream id higher than any before. The odd ids jumped over can no longer be opened:
// after stream 1, a first frame on 7 marks 3 and 5 as Skipped. The lower bound of the loop keeps a
// large jump from costing more than kRememberedStreams - 1 steps.
void ServerSession::note_new_stream(std::int32_t id) {
  for (std::int32_t skipped = std::max(highest_seen_ + 2, id - 2 * (kRememberedStreams - 1)); skipped < id;
       skipped += 2) {
    fate(skipped) = Fate::Skipped;
  }
  fate(id) = Fate::Refused;  // until nghttp2 opens it
  highest_seen_ = id;
}

// Judges a DATA or HEADERS frame on an id already seen. A stream that is still open is left to
// nghttp2, and one too old to be remembered is let through without a verdict.
void ServerSession::check_closed_stream(std::uint8_t type, std::int32_t id) {
  if (stream_of(session_, id) != nullptr || !remembered(id)) return;
  Fate& seen = fate(id);
  switch (seen) {
    case Fate::EndedByClient:
      // The client ended the stream, then sent on it.
      KLOG_DEBUG(kServerLogTarget, "http2: frame on stream {} after its end", id);
      terminate(NGHTTP2_STREAM_CLOSED);
      break;
    case Fate::ResetByClient:
      // The client reset the stream, then sent on it: one stream error.
      KLOG_DEBUG(kServerLogTarget, "http2: frame on stream {} after the client reset it", id);
      // Moving on to Refused makes further frames on this stream pass silently, so the client gets
      // one reset and not one for each frame.
      if (reset_stream(id, NGHTTP2_STREAM_CLOSED)) seen = Fate::Refused;
      break;
    case Fate::Skipped:
      // A new stream below an earlier one. DATA there is dropped, as on any
      // closed stream.
      if (type == NGHTTP2_HEADERS) {
        KLOG_DEBUG(kServerLogTarget, "http2: stream {} opened below stream {}", id, highest_seen_);
        terminate(NGHTTP2_PROTOCOL_ERROR);
      }
      break;
    case Fate::Refused:
    case Fate::Open:
      // Closed by this side: the client may have sent before it knew.
      break;
  }
}

int ServerSession::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) noexcept {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* self = static_cast<ServerSession*>(user);
  if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    try {
      self->begin_request(frame->hd.stream_id);
    } catch (...) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream
    }
  } else if (Stream* stream = stream_of(self->session_, frame->hd.stream_id)) {
    stream->header_bytes = 0;  // trailers: a header block of their own
  }
  return 0;
}

// Sets up the state of a new request stream. open_streams_ holds the owning pointer, while nghttp2
// keeps a raw one as user data that the other callbacks look up.
void ServerSession::begin_request(std::int32_t id) {
  auto stream = std::make_shared<Stream>(id, executor_);
  stream->request.version = 20;
  int rv = nghttp2_session_set_stream_user_data(session_, id, stream.get());
  if (rv != 0) throw std::runtime_error(nghttp2_strerror(rv));
  open_streams_.push_front(std::move(stream));
  // The stream knows its own place in the list, so closing it needs no search and the shared
  // pointer can be had from a plain reference.
  open_streams_.front()->where = open_streams_.begin();
  // Until this line the id counts as Refused, so if the set-up throws, later frames on it are
  // ignored like those on a stream this side closed.
  if (remembered(id)) fate(id) = Fate::Open;
}

int ServerSession::on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                             std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                             void* user) noexcept {
  auto* self = static_cast<ServerSession*>(user);
  Stream* stream = stream_of(session, frame->hd.stream_id);
  if (stream == nullptr || self->terminating_) return 0;
  try {
    return self->add_field(*stream, *frame, std::string_view(reinterpret_cast<const char*>(name), namelen),
                           std::string_view(reinterpret_cast<const char*>(value), valuelen));
  } catch (...) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream
  }
}

// Adds one field to the request. There are two limits: past kMaxRequestHead the header list is
// refused but still counted, and past kHeaderFloodFactor times that the whole connection ends. The
// refused fields must still pass through nghttp2, because header compression state is shared by
// all streams of the connection.
int ServerSession::add_field(Stream& stream, const nghttp2_frame& frame, std::string_view name,
                             std::string_view value) {
  // Counted before anything is kept: a header list's memory is bounded
  // before it is spent.
  stream.header_bytes += name.size() + value.size() + kHeaderFieldOverhead;
  if (stream.header_bytes > kMaxRequestHead) {
    if (stream.header_bytes > kHeaderFloodFactor * kMaxRequestHead) {
      KLOG_DEBUG(kServerLogTarget, "http2: header block of stream {} goes on past {} bytes; closing the connection",
                 stream.id, kHeaderFloodFactor * kMaxRequestHead);
      terminate(NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    }
    if (!stream.refused) {
      KLOG_DEBUG(kServerLogTarget, "http2: header list of stream {} over {} bytes refused", stream.id, kMaxRequestHead);
      stream.refused = true;
      stream.request = Request();
      stream.request.version = 20;
      // The index pointed into the header list just discarded.
      stream.cookie = Stream::kNoCookie;
    }
    return 0;
  }
  // Only the request's own head is kept; trailers are counted and dropped.
  if (frame.headers.cat != NGHTTP2_HCAT_REQUEST || stream.refused) return 0;
  Request& request = stream.request;
  if (name == ":method") {
    request.method = value;
  } else if (name == ":path") {
    request.target = value;
  } else if (name == ":authority") {
    request.authority = value;
  } else if (name.starts_with(':')) {
    // nghttp2 has checked the pseudo-header fields; :scheme is not needed.
  } else if (name == "cookie" && stream.cookie != Stream::kNoCookie) {
    // HTTP/2 may split a cookie over several fields; HTTP/1.1 carries one
    // (RFC 9113, 8.2.3).
    std::string& joined = request.headers[stream.cookie].value;
    // Fields "a=1" and "b=2" become "a=1; b=2".
    joined += "; ";
    joined += value;
  } else {
    // Taken before the push, so it is the index of the field about to be added. An index stays
    // right when the list grows, where a pointer might not.
    if (name == "cookie") stream.cookie = request.headers.size();
    request.headers.push_back({std::string(name), std::string(value)});
  }
  return 0;
}

// Runs once a frame is complete: for HEADERS after the last field of the block, for DATA after its
// pieces went to on_data_chunk. So in_end is set only when all the body is queued.
int ServerSession::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) noexcept {
  auto* self = static_cast<ServerSession*>(user);
  Stream* stream = stream_of(session, frame->hd.stream_id);
  if (stream == nullptr) return 0;
  const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  try {
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
        if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          self->end_request_head(*stream, end_stream);
          break;
        }
        // Trailers over the limit: the request cannot be answered 431 any more.
        if (stream->header_bytes > kMaxRequestHead) {
          self->reset_stream(stream->id, NGHTTP2_ENHANCE_YOUR_CALM);
          break;
        }
        [[fallthrough]];
      case NGHTTP2_DATA:
        if (end_stream) {
          stream->in_end = true;
          stream->wakeup.notify();
        }
        break;
      case NGHTTP2_RST_STREAM:
        // nghttp2 reports the frame before it closes the stream, so stream_closed already sees
        // this flag.
        stream->reset_by_client = true;
        break;
      default:
        break;
    }
  } catch (...) {
    // Fatal for the session, unlike the temporal failure in the header callbacks:
    // nghttp2_session_mem_recv fails and feed() throws.
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

void ServerSession::end_request_head(Stream& stream, bool end_stream) {
  stream.in_end = end_stream;
  if (stream.refused) {
    // The fields are gone; the answer can still be sent.
    static const nghttp2_nv kStatus431[] = {{reinterpret_cast<std::uint8_t*>(const_cast<char*>(":status")),
                                             reinterpret_cast<std::uint8_t*>(const_cast<char*>("431")), 7, 3,
                                             NGHTTP2_NV_FLAG_NONE}};
    // Without a data provider the response ends with its header block. `handled` stays false, so
    // no handler starts and on_data_chunk discards any body.
    int rv = nghttp2_submit_response(session_, stream.id, kStatus431, std::size(kStatus431), nullptr);
    if (rv != 0) {
      reset_stream(stream.id, NGHTTP2_INTERNAL_ERROR);
      return;
    }
    kick();
    return;
  }
  Request& request = stream.request;
  request.has_body = !end_stream;
  if (auto length = find_header(request.headers, "content-length")) {
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
    // Only a value that is a number to its last character counts; "12a" leaves content_length
    // unset.
    if (ec == std::errc() && ptr == length->data() + length->size()) request.content_length = value;
  }
  // A plain CONNECT carries no :path in HTTP/2; its destination is in :authority.
  if (request.method == "CONNECT") request.target = request.authority;
  stream.handled = true;
  // Started outside nghttp2: the handler's first steps may already use the
  // session.
  asio::post(executor_, [self = shared_from_this(), started = *stream.where] { self->start_stream(started); });
}

int ServerSession::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                 const std::uint8_t* data, std::size_t len, void* user) noexcept {
  auto* self = static_cast<ServerSession*>(user);
  Stream* stream = stream_of(session, stream_id);
  try {
    if (stream != nullptr && stream->handled) {
      self->take_data(*stream, data, len);
      return 0;
    }
  } catch (...) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream
  }
  // Nobody will read this body: acknowledge it at once.
  int rv = nghttp2_session_consume(session, stream_id, len);
  return rv == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
}

// Queues a copy, as nghttp2's buffer is valid only during the callback. The bytes are counted as
// unconsumed and not acknowledged here, so a slow reader holds the client back through flow
// control.
void ServerSession::take_data(Stream& stream, const std::uint8_t* data, std::size_t len) {
  stream.in.emplace_back(reinterpret_cast<const char*>(data), len);
  stream.unconsumed += len;
  stream.wakeup.notify();
}

int ServerSession::on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t,
                                   void* user) noexcept {
  auto* self = static_cast<ServerSession*>(user);
  Stream* stream = stream_of(session, stream_id);
  if (stream == nullptr) return 0;
  try {
    self->stream_closed(*stream);
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

void ServerSession::stream_closed(Stream& stream) {
  if (remembered(stream.id)) {
    // The order matters: a client that ended its side and then reset the stream counts as
    // ResetByClient. With neither flag set, this side closed the stream.
    fate(stream.id) = stream.reset_by_client ? Fate::ResetByClient
                      : stream.in_end        ? Fate::EndedByClient
                                             : Fate::Refused;
  }
  stream.closed = true;
  if (stream.unconsumed > 0) {
    // Bytes the handler never read still occupy the connection's window, which outlives the
    // stream; they are given back here.
    int rv = nghttp2_session_consume_connection(session_, stream.unconsumed);
    if (rv != 0) fail(rv);
  }
  stream.unconsumed = 0;
  stream.in.clear();
  stream.wakeup.notify();
  // The handler (its upstream request with it) is stopped outside nghttp2.
  if (stream.handled) {
    // Captures the signal and not the stream, which the erase below may release.
    asio::post(executor_, [cancel = stream.cancel] { cancel->emit(asio::cancellation_type::terminal); });
  }
  open_streams_.erase(stream.where);  // may release the stream
  if (open_streams_.empty()) idle_since_ = Clock::now();
}

// Gives nghttp2 the next part of a response body. With 100 bytes queued and room for 60, the first
// call copies 60 and moves out_offset; the second copies 40, empties the queue and, if out_end is
// set, ends the stream.
ssize_t ServerSession::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                 std::uint32_t* data_flags, nghttp2_data_source* source, void*) noexcept {
  auto* stream = static_cast<Stream*>(source->ptr);
  std::size_t available = stream->out.size() - stream->out_offset;
  if (available == 0 && !stream->out_end) {
    // After a deferral nghttp2 asks again only once the stream's data is resumed; the flag records
    // that this is due.
    stream->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::size_t n = std::min(available, length);
  std::memcpy(buf, stream->out.data() + stream->out_offset, n);
  stream->out_offset += n;
  if (stream->out_offset == stream->out.size()) {
    stream->out.clear();
    stream->out_offset = 0;
  }
  // Below this level there is room again, so whoever waits to queue more is woken.
  if (stream->out.size() - stream->out_offset < kHttp2StreamQueue) {
    try {
      stream->wakeup.notify();
    } catch (...) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream
    }
  }
  // This may come with n == 0, when the end was set after the last bytes had gone; nghttp2 then
  // sends an empty final DATA frame.
  if (stream->out_end && stream->out.empty()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

}  // namespace karvel_bridge::codesys_visu_proxy::http2
