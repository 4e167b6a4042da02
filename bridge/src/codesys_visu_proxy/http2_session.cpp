#include "codesys_visu_proxy/http2_session.hpp"

// GCC 12 pairs the coroutine frame's operator delete with the aligned
// allocation inside Asio's frame recycling and warns; the pair is Asio's own
// and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "codesys_visu_proxy/io_util.hpp"

namespace karvel_bridge::codesys_visu_proxy {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using boost::system::system_error;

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

// The glue between the connection's socket and an nghttp2 server session.
// One loop reads the socket into the session, one writes what the session
// has to send; each request runs the handler in a task of its own on the
// connection's executor, so the session is only ever touched from there.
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
    // Request body pieces not yet taken by the handler, and the bytes
    // received but not yet acknowledged to the client's flow control.
    // A list: unlike a deque it allocates nothing while empty, as it stays
    // for most requests.
    std::list<std::string> in;
    std::size_t in_offset = 0;
    std::size_t unconsumed = 0;
    bool in_end = false;
    // Answer body bytes not yet taken by the session.
    std::string out;
    std::size_t out_offset = 0;
    bool out_end = false;
    bool deferred = false;
    bool closed = false;
    bool handler_running = false;
    Wakeup wakeup;
    // Stops the stream's task when the stream closes under it. Shared with
    // the task's completion handler: Asio clears the slot after the task's
    // frame, and so the stream, may be gone.
    std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
  };

  class StreamBody final : public BodyReader {
   public:
    StreamBody(ServerSession& session, Stream& stream) : session_(session), stream_(stream) {}
    Task<std::size_t> read_some(asio::mutable_buffer out) override;

   private:
    ServerSession& session_;
    Stream& stream_;
  };

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user);
  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void* user);

  std::shared_ptr<Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void start_stream(const std::shared_ptr<Stream>& stream);
  Task<void> run_stream(std::shared_ptr<Stream> stream);
  Task<void> send_response(Stream& stream, Response& response);
  // The stream's answer body grew or ended: let the session send it.
  void resume(Stream& stream);
  Task<void> read_loop();
  Task<void> write_loop();
  void kick() { write_wakeup_.notify(); }

  // The connection, and so its socket, outlives the loops; the stream
  // tasks, which may end a little later, use only the session's own members.
  tcp::socket& socket_;
  asio::any_io_executor executor_;
  Handler handler_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  Wakeup write_wakeup_;
  Wakeup writer_finished_;
  bool reader_done_ = false;
  bool writer_done_ = false;
  bool goaway_sent_ = false;
};

ServerSession::ServerSession(tcp::socket& socket, const Handler& handler, const ServerSettings&)
    : socket_(socket),
      executor_(socket.get_executor()),
      handler_(handler),
      write_wakeup_(executor_),
      writer_finished_(executor_) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&option) != 0) throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
  // Flow control follows the handlers: data is acknowledged once taken.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // Stream priorities are not used: a closed stream is forgotten at once
  // instead of being kept for the priority tree.
  nghttp2_option_set_no_closed_streams(option, 1);
  int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_option_del(option);
  if (rv != 0) throw std::bad_alloc();
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kHttp2MaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kHttp2StreamWindow)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kHttp2ConnectionWindow);
}

ServerSession::~ServerSession() { nghttp2_session_del(session_); }

void ServerSession::shutdown() {
  if (goaway_sent_) return;
  goaway_sent_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  kick();
}

int ServerSession::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<ServerSession*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto stream = std::make_shared<Stream>(frame->hd.stream_id, self->executor_);
    stream->request.version = 20;
    self->streams_[frame->hd.stream_id] = std::move(stream);
  }
  return 0;
}

int ServerSession::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                            std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                            void* user) {
  auto* self = static_cast<ServerSession*>(user);
  // Only the request's own head; trailers are dropped.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = self->find(frame->hd.stream_id);
  if (!stream) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  Request& request = stream->request;
  if (n == ":method") {
    request.method = std::move(v);
  } else if (n == ":path") {
    request.target = std::move(v);
  } else if (n == ":authority") {
    request.authority = std::move(v);
  } else if (!n.starts_with(':')) {
    request.headers.push_back({std::string(n), std::move(v)});
  }
  return 0;
}

int ServerSession::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<ServerSession*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto stream = self->find(frame->hd.stream_id);
  if (!stream) return 0;
  bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    Request& request = stream->request;
    request.has_body = !end_stream;
    if (auto length = find_header(request.headers, "content-length")) {
      std::uint64_t value = 0;
      auto [ptr, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
      if (ec == std::errc() && ptr == length->data() + length->size()) request.content_length = value;
    }
    if (request.method == "CONNECT") request.target = request.authority;
    stream->in_end = end_stream;
    self->start_stream(stream);
  } else if (end_stream) {
    stream->in_end = true;
    stream->wakeup.notify();
  }
  return 0;
}

int ServerSession::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user) {
  auto* self = static_cast<ServerSession*>(user);
  auto stream = self->find(stream_id);
  if (!stream || !stream->handler_running) {
    // Nobody will read this body: acknowledge it at once.
    nghttp2_session_consume(session, stream_id, len);
    return 0;
  }
  stream->in.emplace_back(reinterpret_cast<const char*>(data), len);
  stream->unconsumed += len;
  stream->wakeup.notify();
  return 0;
}

int ServerSession::on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t, void* user) {
  auto* self = static_cast<ServerSession*>(user);
  auto stream = self->find(stream_id);
  if (!stream) return 0;
  stream->closed = true;
  if (stream->unconsumed > 0) nghttp2_session_consume_connection(session, stream->unconsumed);
  stream->unconsumed = 0;
  stream->in.clear();
  stream->wakeup.notify();
  if (stream->handler_running) stream->cancel->emit(asio::cancellation_type::terminal);
  self->streams_.erase(stream_id);
  return 0;
}

ssize_t ServerSession::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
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
  if (stream->out.size() - stream->out_offset < kHttp2StreamQueue) stream->wakeup.notify();
  if (stream->out_end && stream->out.empty()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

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
  nghttp2_session_consume(session_.session_, s.id, n);
  session_.kick();
  co_return n;
}

void ServerSession::start_stream(const std::shared_ptr<Stream>& stream) {
  stream->handler_running = true;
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
    if (!stream->closed) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
      kick();
    }
  }
  stream->handler_running = false;
  // A request body nobody reads any more: acknowledge what is queued; the
  // rest is acknowledged and dropped as it comes.
  if (stream->unconsumed > 0 && !stream->closed) nghttp2_session_consume(session_, stream->id, stream->unconsumed);
  stream->unconsumed = 0;
  stream->in.clear();
  kick();
}

void ServerSession::resume(Stream& stream) {
  if (stream.deferred) {
    stream.deferred = false;
    nghttp2_session_resume_data(session_, stream.id);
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
    ssize_t rv = nghttp2_session_mem_recv(session_, buffer, n);
    kick();
    if (rv < 0) throw std::runtime_error(fmt::format("http2 error: {}", nghttp2_strerror(static_cast<int>(rv))));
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

Task<void> ServerSession::serve(beast::flat_buffer& received) {
  auto self = shared_from_this();
  ssize_t rv = nghttp2_session_mem_recv(session_, static_cast<const std::uint8_t*>(received.data().data()),
                                        received.size());
  received.consume(received.size());
  if (rv < 0) throw std::runtime_error(fmt::format("http2 error: {}", nghttp2_strerror(static_cast<int>(rv))));
  asio::co_spawn(executor_, write_loop(), asio::detached);
  std::exception_ptr failure;
  try {
    co_await read_loop();
  } catch (...) {
    failure = std::current_exception();
  }
  reader_done_ = true;
  kick();
  while (!writer_done_) co_await writer_finished_.wait();
  // The connection is gone: stop every handler still running.
  auto open = std::move(streams_);
  for (auto& [id, stream] : open) {
    stream->closed = true;
    stream->wakeup.notify();
    if (stream->handler_running) stream->cancel->emit(asio::cancellation_type::terminal);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::shared_ptr<Http2Session> make_http2_session(tcp::socket& socket, const Handler& handler,
                                                 const ServerSettings& settings) {
  return std::make_shared<ServerSession>(socket, handler, settings);
}

}  // namespace karvel_bridge::codesys_visu_proxy
