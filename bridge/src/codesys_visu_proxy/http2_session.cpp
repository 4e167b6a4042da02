#include "codesys_visu_proxy/http2_session.hpp"

// GCC 12 pairs the coroutine frame's operator delete with the aligned
// allocation inside Asio's frame recycling and warns; the pair is Asio's own
// and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "codesys_visu_proxy/io_util.hpp"
#include "log/log.hpp"

namespace karvel_bridge::codesys_visu_proxy {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using boost::system::system_error;
using Clock = std::chrono::steady_clock;

namespace {

// What one read from the client takes in, and the answer body piece a
// stream hands to the session at a time.
constexpr std::size_t kHttp2ReadBuffer = 16 * 1024;
constexpr std::size_t kHttp2Piece = 16 * 1024;
constexpr std::size_t kHttp2WriteBatch = 16 * 1024;
// Windows: per stream and per connection. Data is acknowledged only when the
// handler has taken it, so these bound what a client can queue.
constexpr std::int32_t kHttp2StreamWindow = 1 << 20;
constexpr std::int32_t kHttp2ConnectionWindow = 4 << 20;
constexpr std::uint32_t kHttp2MaxStreams = 256;
// An answer body waits for the connection to send once this much is queued
// for its stream.
constexpr std::size_t kHttp2StreamQueue = 64 * 1024;
// A request's header list may take kMaxRequestHead decoded bytes, counted as
// SETTINGS_MAX_HEADER_LIST_SIZE counts them: name, value and 32 bytes for
// each field. A longer one is refused; a header block that goes on past this
// many times the limit ends the connection.
constexpr std::size_t kHeaderFieldOverhead = 32;
constexpr std::size_t kHeaderFloodFactor = 4;
constexpr std::size_t kMaxContinuations = 8;
// How many of the client's most recent stream ids the session remembers
// after they closed, to tell a frame on a closed stream from one on a stream
// that never was.
constexpr std::int32_t kRememberedStreams = 64;
// The client's connection preface and a frame header, in bytes.
constexpr std::size_t kConnectionPreface = 24;
constexpr std::size_t kFrameHeader = 9;

// What became of a client stream id at or below the highest one seen.
enum class Fate : std::uint8_t {
  Skipped,        // never opened: a higher id came first
  Refused,        // HEADERS came, but the stream was refused or reset by this side
  Open,
  EndedByClient,  // closed after the client's END_STREAM
  ResetByClient,  // closed by the client's RST_STREAM
};

// The glue between the connection's socket and an nghttp2 server session.
// One loop reads the socket into the session, one writes what the session
// has to send; each request runs the handler in a task of its own on the
// connection's executor, so the session is only ever touched from there.
// nghttp2's callbacks only record what arrived: they start nothing, throw
// nothing (a failure resets the stream or ends the session) and find a
// stream's state in nghttp2's stream user data.
class ServerSession final : public Http2Session, public std::enable_shared_from_this<ServerSession> {
 public:
  ServerSession(tcp::socket& socket, const Handler& handler, const ServerSettings& settings);
  ~ServerSession() override;
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  Task<void> serve(beast::flat_buffer& received) override;
  void shutdown() override;

 private:
  struct Stream {
    Stream(std::int32_t stream_id, const asio::any_io_executor& ex) : id(stream_id), wakeup(ex) {}
    std::int32_t id;
    Request request;
    // The decoded size of the header block arriving, and whether the
    // request was refused for it: no handler runs for a refused request.
    std::size_t header_bytes = 0;
    bool refused = false;
    // Where the request's one `cookie` field is, once there is one: the
    // further ones are joined to it.
    std::size_t cookie = kNoCookie;
    static constexpr std::size_t kNoCookie = static_cast<std::size_t>(-1);
    // Request body pieces not yet taken by the handler, and the bytes
    // received but not yet acknowledged to the client's flow control.
    // A list: unlike a deque it allocates nothing while empty, as it stays
    // for most requests.
    std::list<std::string> in;
    std::size_t in_offset = 0;
    std::size_t unconsumed = 0;
    bool in_end = false;
    bool reset_by_client = false;
    // Answer body bytes not yet taken by the session.
    std::string out;
    std::size_t out_offset = 0;
    bool out_end = false;
    bool deferred = false;
    bool closed = false;
    // A handler is to run, or runs, for the request: its body is kept.
    bool handled = false;
    Wakeup wakeup;
    // Stops the stream's task when the stream closes under it. Shared with
    // the task's completion handler: Asio clears the slot after the task's
    // frame, and so the stream, may be gone.
    std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
    // Its place among the session's open streams.
    std::list<std::shared_ptr<Stream>>::iterator where;
  };

  class StreamBody final : public BodyReader {
   public:
    StreamBody(ServerSession& session, Stream& stream) : session_(session), stream_(stream) {}
    Task<std::size_t> read_some(asio::mutable_buffer out) override;

   private:
    ServerSession& session_;
    Stream& stream_;
  };

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) noexcept;
  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags,
                       void* user) noexcept;
  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) noexcept;
  static int on_data_chunk(nghttp2_session* session, std::uint8_t flags, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t len, void* user) noexcept;
  static int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t error_code,
                             void* user) noexcept;
  static ssize_t read_body(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void* user) noexcept;

  static Stream* stream_of(nghttp2_session* session, std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }
  // The callbacks' parts that may throw.
  void begin_request(std::int32_t id);
  int add_field(Stream& stream, const nghttp2_frame& frame, std::string_view name, std::string_view value);
  void end_request_head(Stream& stream, bool end_stream);
  void take_data(Stream& stream, const std::uint8_t* data, std::size_t len);
  void stream_closed(Stream& stream);
  // Hands bytes from the client to nghttp2, and looks at each DATA or
  // HEADERS frame of a stream already seen once everything before it has
  // been taken (check_closed_stream).
  void receive(const std::uint8_t* data, std::size_t size);
  void feed(const std::uint8_t* data, std::size_t size);
  // A HEADERS frame that opens stream `id`: the ids it skips can no longer
  // be opened.
  void note_new_stream(std::int32_t id);
  // A frame on a stream already seen and no longer open: the errors of a
  // closed stream (RFC 9113, 5.1 and 5.1.1), or nothing where the client may
  // not have known yet.
  void check_closed_stream(std::uint8_t type, std::int32_t id);
  Fate& fate(std::int32_t id) { return fates_[static_cast<std::size_t>(id >> 1) % fates_.size()]; }
  bool remembered(std::int32_t id) const { return id > highest_seen_ - 2 * kRememberedStreams; }

  void start_stream(const std::shared_ptr<Stream>& stream);
  Task<void> run_stream(std::shared_ptr<Stream> stream);
  Task<void> send_response(Stream& stream, Response& response);
  // The stream's answer body grew or ended: let the session send it.
  void resume(Stream& stream);
  // Resets a stream with `code`; false when even that failed (the session
  // is then being ended).
  bool reset_stream(std::int32_t id, std::uint32_t code);
  // GOAWAY with `code`, then the connection closes once it is sent.
  void terminate(std::uint32_t code);
  // The session cannot go on (nghttp2 failed): the connection closes.
  void fail(int rv);
  Task<void> read_loop();
  Task<void> write_loop();
  Task<void> watch_idle(std::shared_ptr<ServerSession> self);
  void kick() { write_wakeup_.notify(); }

  // The connection, and so its socket, outlives the loops; the stream
  // tasks, which may end a little later, use only the session's own members.
  tcp::socket& socket_;
  asio::any_io_executor executor_;
  Handler handler_;
  const ServerSettings settings_;
  nghttp2_session* session_ = nullptr;
  // The streams nghttp2 has open, owned here; nghttp2's stream user data
  // points at each.
  std::list<std::shared_ptr<Stream>> open_streams_;
  // Since when no stream has been open.
  Clock::time_point idle_since_ = Clock::now();
  asio::steady_timer idle_timer_;
  // The highest client stream id seen in a HEADERS frame, and the fate of
  // the kRememberedStreams odd ids up to it.
  std::int32_t highest_seen_ = -1;
  std::array<Fate, kRememberedStreams> fates_{};
  // Where receive() is in the client's bytes: the connection preface still
  // to pass, the frame header being read, and the payload to pass.
  std::size_t preface_left_ = kConnectionPreface;
  std::array<std::uint8_t, kFrameHeader> frame_head_{};
  std::size_t frame_head_size_ = 0;
  std::size_t payload_left_ = 0;
  Wakeup write_wakeup_;
  Wakeup writer_finished_;
  bool reader_done_ = false;
  bool writer_done_ = false;
  bool goaway_sent_ = false;
  bool terminating_ = false;
};

ServerSession::ServerSession(tcp::socket& socket, const Handler& handler, const ServerSettings& settings)
    : socket_(socket),
      executor_(socket.get_executor()),
      handler_(handler),
      settings_(settings),
      idle_timer_(executor_),
      write_wakeup_(executor_),
      writer_finished_(executor_) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    throw std::bad_alloc();
  }
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
  // Flow control follows the handlers: data is acknowledged once taken.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // Stream priorities are not used: a closed stream is forgotten at once
  // instead of being kept for the priority tree. What the states of closed
  // streams require, the session keeps itself (fates_).
  nghttp2_option_set_no_closed_streams(option, 1);
  // A header block comes in a HEADERS frame and at most this many
  // CONTINUATION frames; a longer train ends the connection, even when it
  // carries no field at all. A header list of the limit's size needs five
  // frames of the default size.
  nghttp2_option_set_max_continuations(option, kMaxContinuations);
  int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_option_del(option);
  if (rv != 0) throw std::bad_alloc();
  const nghttp2_settings_entry entries[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kHttp2MaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kHttp2StreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxRequestHead},
  };
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, entries, std::size(entries));
  if (rv == 0) rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kHttp2ConnectionWindow);
  if (rv != 0) {
    nghttp2_session_del(session_);
    throw std::runtime_error(fmt::format("http2 error: {}", nghttp2_strerror(rv)));
  }
}

ServerSession::~ServerSession() { nghttp2_session_del(session_); }

void ServerSession::shutdown() {
  if (goaway_sent_) return;
  goaway_sent_ = true;
  int rv = nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                                 NGHTTP2_NO_ERROR, nullptr, 0);
  if (rv != 0) return fail(rv);
  kick();
}

void ServerSession::terminate(std::uint32_t code) {
  if (terminating_) return;
  terminating_ = true;
  int rv = nghttp2_session_terminate_session(session_, code);
  if (rv != 0) return fail(rv);
  kick();
}

void ServerSession::fail(int rv) {
  KLOG_DEBUG(kServerLogTarget, "http2 error: {}", nghttp2_strerror(rv));
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.cancel(ignored);
}

bool ServerSession::reset_stream(std::int32_t id, std::uint32_t code) {
  int rv = nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
  if (rv != 0) {
    fail(rv);
    return false;
  }
  kick();
  return true;
}

// ---------------------------------------------------------------------------
// nghttp2's callbacks

void ServerSession::receive(const std::uint8_t* data, std::size_t size) {
  std::size_t fed = 0;
  std::size_t pos = 0;
  // Where the frame header being read began in `data` (0 when it began in an
  // earlier read, which nghttp2 has taken whole).
  std::size_t head_start = 0;
  while (pos < size && !terminating_) {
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
    payload_left_ = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
    const std::uint8_t type = h[3];
    const auto id = static_cast<std::int32_t>(((std::uint32_t{h[5]} & 0x7f) << 24) | (std::uint32_t{h[6]} << 16) |
                                              (std::uint32_t{h[7]} << 8) | h[8]);
    // Stream 0 and the even ids (this side's) are nghttp2's to judge, as are
    // frames on ids not seen yet.
    if ((type != NGHTTP2_DATA && type != NGHTTP2_HEADERS) || id % 2 == 0) continue;
    if (id > highest_seen_) {
      if (type == NGHTTP2_HEADERS) note_new_stream(id);
      continue;
    }
    feed(data + fed, head_start - fed);
    fed = head_start;
    if (!terminating_) check_closed_stream(type, id);
  }
  if (!terminating_) feed(data + fed, size - fed);
}

void ServerSession::feed(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  ssize_t rv = nghttp2_session_mem_recv(session_, data, size);
  if (rv < 0) throw std::runtime_error(fmt::format("http2 error: {}", nghttp2_strerror(static_cast<int>(rv))));
}

void ServerSession::note_new_stream(std::int32_t id) {
  for (std::int32_t skipped = std::max(highest_seen_ + 2, id - 2 * (kRememberedStreams - 1)); skipped < id;
       skipped += 2) {
    fate(skipped) = Fate::Skipped;
  }
  fate(id) = Fate::Refused;  // until nghttp2 opens it
  highest_seen_ = id;
}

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

void ServerSession::begin_request(std::int32_t id) {
  auto stream = std::make_shared<Stream>(id, executor_);
  stream->request.version = 20;
  int rv = nghttp2_session_set_stream_user_data(session_, id, stream.get());
  if (rv != 0) throw std::runtime_error(nghttp2_strerror(rv));
  open_streams_.push_front(std::move(stream));
  open_streams_.front()->where = open_streams_.begin();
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
    joined += "; ";
    joined += value;
  } else {
    if (name == "cookie") stream.cookie = request.headers.size();
    request.headers.push_back({std::string(name), std::string(value)});
  }
  return 0;
}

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
        stream->reset_by_client = true;
        break;
      default:
        break;
    }
  } catch (...) {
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
    if (ec == std::errc() && ptr == length->data() + length->size()) request.content_length = value;
  }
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
    fate(stream.id) = stream.reset_by_client ? Fate::ResetByClient
                      : stream.in_end        ? Fate::EndedByClient
                                             : Fate::Refused;
  }
  stream.closed = true;
  if (stream.unconsumed > 0) {
    int rv = nghttp2_session_consume_connection(session_, stream.unconsumed);
    if (rv != 0) fail(rv);
  }
  stream.unconsumed = 0;
  stream.in.clear();
  stream.wakeup.notify();
  // The handler (its upstream request with it) is stopped outside nghttp2.
  if (stream.handled) {
    asio::post(executor_, [cancel = stream.cancel] { cancel->emit(asio::cancellation_type::terminal); });
  }
  open_streams_.erase(stream.where);  // may release the stream
  if (open_streams_.empty()) idle_since_ = Clock::now();
}

ssize_t ServerSession::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                 std::uint32_t* data_flags, nghttp2_data_source* source, void*) noexcept {
  auto* stream = static_cast<Stream*>(source->ptr);
  std::size_t available = stream->out.size() - stream->out_offset;
  if (available == 0 && !stream->out_end) {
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
  if (stream->out.size() - stream->out_offset < kHttp2StreamQueue) {
    try {
      stream->wakeup.notify();
    } catch (...) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets this stream
    }
  }
  if (stream->out_end && stream->out.empty()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// ---------------------------------------------------------------------------
// Streams

Task<std::size_t> ServerSession::StreamBody::read_some(asio::mutable_buffer out) {
  Stream& s = stream_;
  while (s.in.empty() && !s.in_end && !s.closed) co_await s.wakeup.wait();
  if (s.in.empty()) {
    if (s.in_end) co_return 0;
    throw system_error(asio::error::connection_reset);  // reset before its end
  }
  const std::string& front = s.in.front();
  std::size_t n = std::min(out.size(), front.size() - s.in_offset);
  std::memcpy(out.data(), front.data() + s.in_offset, n);
  s.in_offset += n;
  if (s.in_offset == front.size()) {
    s.in.pop_front();
    s.in_offset = 0;
  }
  s.unconsumed -= n;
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
  auto signal = stream->cancel;
  asio::co_spawn(executor_, run_stream(stream),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
}

Task<void> ServerSession::run_stream(std::shared_ptr<Stream> stream) {
  auto self = shared_from_this();
  StreamBody body(*this, *stream);
  stream->request.body = &body;
  try {
    Response response = co_await handler_(stream->request);
    if (!stream->closed) co_await send_response(*stream, response);
  } catch (const std::exception&) {
    if (!stream->closed) reset_stream(stream->id, NGHTTP2_INTERNAL_ERROR);
  }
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
  std::string status = std::to_string(response.status);
  auto add = [&](std::string_view name, std::string_view value) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  };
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
  for (;;) {
    while (stream.out.size() - stream.out_offset >= kHttp2StreamQueue && !stream.closed) co_await stream.wakeup.wait();
    if (stream.closed) throw system_error(asio::error::connection_reset);
    std::size_t n = 0;
    if (left != std::optional<std::uint64_t>(0)) {
      n = co_await reader.read_some(asio::buffer(chunk.get(), next_read_size(piece, left)));
      if (left) *left -= n;
    }
    if (stream.closed) throw system_error(asio::error::connection_reset);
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

// ---------------------------------------------------------------------------
// The connection

// The calling thread's buffer for what HTTP/2 clients send.
std::uint8_t* thread_read_buffer() {
  thread_local const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kHttp2ReadBuffer);
  return buffer.get();
}

// What the client sends is read once it has arrived, into the worker thread's
// buffer, and handed to the session at once: a waiting session holds no read
// buffer of its own.
Task<void> ServerSession::read_loop() {
  tcp::socket& socket = socket_;
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) throw system_error(ec);
  while (!writer_done_ && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_))) {
    co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    std::uint8_t* buffer = thread_read_buffer();
    std::size_t n = 0;
    if (!ec) n = socket.read_some(asio::buffer(buffer, kHttp2ReadBuffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      if (!is_disconnect(ec) && !writer_done_) throw system_error(ec);
      co_return;
    }
    receive(buffer, n);
    kick();
  }
}

Task<void> ServerSession::write_loop() {
  auto self = shared_from_this();
  tcp::socket& socket = socket_;
  std::string out;
  try {
    for (;;) {
      // Frames are gathered into one write of up to kHttp2WriteBatch; the
      // batch's memory goes back once it has grown past that.
      if (out.capacity() > 2 * kHttp2WriteBatch) std::string().swap(out);
      out.clear();
      while (out.size() < kHttp2WriteBatch) {
        const std::uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) throw std::runtime_error(nghttp2_strerror(static_cast<int>(n)));
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        if (auto ec = co_await write_all(socket, asio::buffer(out))) throw system_error(ec);
        continue;
      }
      if (reader_done_) break;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
      co_await write_wakeup_.wait();
    }
  } catch (const std::exception&) {
    // The client is gone; the reader sees the closed socket.
  }
  writer_done_ = true;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.cancel(ignored);
  writer_finished_.notify();
}

// A connection without an open stream for the idle limit says GOAWAY and
// closes. The timer is set once per idle spell, not per stream: it looks at
// the streams when it expires and waits again as long as they are busy.
Task<void> ServerSession::watch_idle(std::shared_ptr<ServerSession>) {
  for (;;) {
    const auto limit = settings_.http2_idle_timeout;
    const Clock::time_point deadline = open_streams_.empty() ? idle_since_ + limit : Clock::now() + limit;
    idle_timer_.expires_at(deadline);
    error_code ec;
    co_await idle_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (reader_done_ || terminating_) co_return;
    if (open_streams_.empty() && Clock::now() - idle_since_ >= limit) {
      KLOG_DEBUG(kServerLogTarget, "http2: connection idle for {} ms; closing",
                 std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
      terminate(NGHTTP2_NO_ERROR);
      co_return;
    }
  }
}

Task<void> ServerSession::serve(beast::flat_buffer& received) {
  auto self = shared_from_this();
  receive(static_cast<const std::uint8_t*>(received.data().data()), received.size());
  received.consume(received.size());
  asio::co_spawn(executor_, write_loop(), asio::detached);
  asio::co_spawn(executor_, watch_idle(self), asio::detached);
  std::exception_ptr failure;
  try {
    co_await read_loop();
  } catch (...) {
    failure = std::current_exception();
  }
  reader_done_ = true;
  idle_timer_.cancel();
  kick();
  while (!writer_done_) co_await writer_finished_.wait();
  // The connection is gone: stop every handler still running, and its
  // upstream request with it.
  std::list<std::shared_ptr<Stream>> open;
  open.swap(open_streams_);
  for (auto& stream : open) {
    stream->closed = true;
    stream->wakeup.notify();
    if (stream->handled) stream->cancel->emit(asio::cancellation_type::terminal);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::shared_ptr<Http2Session> make_http2_session(tcp::socket& socket, const Handler& handler,
                                                 const ServerSettings& settings) {
  return std::make_shared<ServerSession>(socket, handler, settings);
}

}  // namespace karvel_bridge::codesys_visu_proxy
