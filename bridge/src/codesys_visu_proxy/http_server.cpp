#include "codesys_visu_proxy/http_server.hpp"

// GCC 12 pairs the coroutine frame's operator delete with the aligned
// allocation inside Asio's frame recycling and warns; the pair is Asio's own
// and matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <charconv>
#include <array>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <set>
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
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include "codesys_visu_proxy/http1_parser.hpp"
#include "codesys_visu_proxy/io_util.hpp"
#include "log/log.hpp"

namespace karvel_bridge::codesys_visu_proxy {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using boost::system::system_error;
using asio::redirect_error;
using asio::use_awaitable;

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Largest request head accepted on HTTP/1; a bigger one gets 431.
constexpr std::uint32_t kMaxRequestHead = 64 * 1024;
// Size of one body piece moved from a handler's body to the client.
constexpr std::size_t kBodyChunk = 64 * 1024;
// HTTP/2: what one read from the client takes in, and the answer body
// piece a stream hands to the session at a time.
constexpr std::size_t kHttp2ReadBuffer = 16 * 1024;
constexpr std::size_t kHttp2Piece = 16 * 1024;
constexpr std::size_t kHttp2WriteBatch = 16 * 1024;
// A request body left unread by the handler is read and dropped up to this
// size to keep the connection; a longer rest closes it.
constexpr std::size_t kMaxDrain = 256 * 1024;
// HTTP/2 windows: per stream and per connection. Data is acknowledged only
// when the handler has taken it, so these bound what a client can queue.
constexpr std::int32_t kHttp2StreamWindow = 1 << 20;
constexpr std::int32_t kHttp2ConnectionWindow = 4 << 20;
constexpr std::uint32_t kHttp2MaxStreams = 256;
// An HTTP/2 answer body waits for the connection to send once this much is
// queued for its stream.
constexpr std::size_t kHttp2StreamQueue = 64 * 1024;

void trace(std::string message) {
  karvel::log::Record(karvel::log::Level::Trace, kServerLogTarget).message(std::move(message)).emit();
}

bool is_disconnect(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::operation_aborted || ec == http::error::end_of_stream;
}

bool status_has_no_body(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

class Connection;
class Http2Session;

struct HttpServer::State {
  State(tcp::acceptor a, Handler h, std::vector<asio::any_io_executor> executors, ServerSettings s)
      : acceptor(std::move(a)),
        handler(std::move(h)),
        connection_executors(std::move(executors)),
        settings(s),
        strand(asio::make_strand(acceptor.get_executor())),
        all_closed(strand),
        retry_timer(strand) {}

  // The executor for the next accepted connection.
  asio::any_io_executor next_connection_executor() {
    if (connection_executors.empty()) return asio::make_strand(acceptor.get_executor());
    next_executor = (next_executor + 1) % connection_executors.size();
    return connection_executors[next_executor];
  }

  tcp::acceptor acceptor;
  Handler handler;
  std::vector<asio::any_io_executor> connection_executors;
  const ServerSettings settings;
  std::size_t next_executor = 0;
  // Owns the accept loop, the listener and the set of tracked connections.
  asio::strand<asio::any_io_executor> strand;
  std::set<std::shared_ptr<Connection>> connections;
  bool stopping = false;
  Wakeup all_closed;
  asio::steady_timer retry_timer;
};

// ---------------------------------------------------------------------------
// One accepted connection. Everything it does runs on its socket's executor:
// a strand of its own or a single-threaded context.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<HttpServer::State> server)
      : socket_(std::move(socket)), server_(std::move(server)) {}

  asio::any_io_executor executor() { return socket_.get_executor(); }
  tcp::socket& socket() { return socket_; }
  const Handler& handler() const { return server_->handler; }
  bool shutdown_requested() const { return shutdown_requested_; }

  Task<void> run();
  // On the connection's strand: wind down after the answer in progress.
  void request_shutdown();
  // Stops tracking this connection (it was handed over to an upgrade).
  void untrack() {
    asio::post(server_->strand, [server = server_, self = shared_from_this()] {
      if (server->connections.erase(self) > 0 && server->connections.empty()) server->all_closed.notify();
    });
  }

 private:
  Task<void> serve_http1(beast::flat_buffer& buffer);
  Task<bool> write_http1_response(Response& response, const Request& request, bool keep_alive);

  tcp::socket socket_;
  std::shared_ptr<HttpServer::State> server_;
  bool shutdown_requested_ = false;
  // HTTP/1: waiting for the next request's head (or for the first bytes).
  bool idle_ = true;
  std::shared_ptr<Http2Session> http2_;
};


// ---------------------------------------------------------------------------
// HTTP/1

namespace {

using RequestParser = Http1Parser<true>;

// The body of an HTTP/1 request, read from the connection as the handler
// asks for it. Sends "100 Continue" before the first read when the client
// waits for it.
class Http1BodyReader final : public BodyReader {
 public:
  Http1BodyReader(tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser, bool send_continue)
      : socket_(socket), buffer_(buffer), parser_(parser), send_continue_(send_continue) {}

  Task<std::size_t> read_some(asio::mutable_buffer out) override {
    if (parser_.is_done() || out.size() == 0) co_return 0;
    if (send_continue_) {
      send_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(socket_, asio::buffer(kContinue), use_awaitable);
    }
    if (!started_) {
      // Beast reads as much as the buffer's free capacity allows: room for a
      // whole piece keeps uploads from being read 512 bytes at a time.
      buffer_.reserve(kBodyChunk);
      started_ = true;
    }
    for (;;) {
      parser_.set_body_buffer(out.data(), out.size());
      error_code ec;
      co_await http::async_read_some(socket_, buffer_, parser_, redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) throw system_error(ec);
      std::size_t n = out.size() - parser_.body_room();
      if (n > 0 || parser_.is_done()) co_return n;
    }
  }

  // Whether the client still waits for "100 Continue" and so has sent no
  // body yet.
  bool continue_pending() const { return send_continue_; }

 private:
  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  RequestParser& parser_;
  bool send_continue_;
  bool started_ = false;
};

// How much of an answer body to ask its reader for next: `room`, or less when
// only `left` bytes of a declared length remain.
std::size_t next_read_size(std::size_t room, const std::optional<std::uint64_t>& left) {
  return left ? static_cast<std::size_t>(std::min<std::uint64_t>(room, *left)) : room;
}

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

// An answer for a request the server could not read, then the connection closes.
std::string_view http1_error_answer(const error_code& ec) {
  if (ec == http::error::header_limit) {
    return "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
  }
  return "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
}

}  // namespace

// ---------------------------------------------------------------------------
// HTTP/2 with prior knowledge: the glue between the connection's socket and
// an nghttp2 server session. One loop reads the socket into the session,
// one writes what the session has to send; each request runs the handler in
// a task of its own on the connection's strand, so the session is only ever
// touched from that strand.

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  explicit Http2Session(Connection& connection);
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Runs the session; `received` holds the bytes read so far (the preface).
  Task<void> serve(beast::flat_buffer& received);
  // GOAWAY: no new streams; the open ones finish, then the connection closes.
  void shutdown();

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
    StreamBody(Http2Session& session, Stream& stream) : session_(session), stream_(stream) {}
    Task<std::size_t> read_some(asio::mutable_buffer out) override;

   private:
    Http2Session& session_;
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

  // The connection outlives the loops; the stream tasks, which may end a
  // little later, use only the session's own members.
  Connection& connection_;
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

Http2Session::Http2Session(Connection& connection)
    : connection_(connection),
      executor_(connection.executor()),
      handler_(connection.handler()),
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

Http2Session::~Http2Session() { nghttp2_session_del(session_); }

void Http2Session::shutdown() {
  if (goaway_sent_) return;
  goaway_sent_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  kick();
}

int Http2Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Session*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto stream = std::make_shared<Stream>(frame->hd.stream_id, self->executor_);
    stream->request.version = 20;
    self->streams_[frame->hd.stream_id] = std::move(stream);
  }
  return 0;
}

int Http2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                            std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                            void* user) {
  auto* self = static_cast<Http2Session*>(user);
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

int Http2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Http2Session*>(user);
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

int Http2Session::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user) {
  auto* self = static_cast<Http2Session*>(user);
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

int Http2Session::on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t, void* user) {
  auto* self = static_cast<Http2Session*>(user);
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

ssize_t Http2Session::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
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

Task<std::size_t> Http2Session::StreamBody::read_some(asio::mutable_buffer out) {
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

void Http2Session::start_stream(const std::shared_ptr<Stream>& stream) {
  stream->handler_running = true;
  auto signal = stream->cancel;
  asio::co_spawn(executor_, run_stream(stream),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
}

Task<void> Http2Session::run_stream(std::shared_ptr<Stream> stream) {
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

void Http2Session::resume(Stream& stream) {
  if (stream.deferred) {
    stream.deferred = false;
    nghttp2_session_resume_data(session_, stream.id);
  }
  kick();
}

Task<void> Http2Session::send_response(Stream& stream, Response& response) {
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
Task<void> Http2Session::read_loop() {
  tcp::socket& socket = connection_.socket();
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) throw system_error(ec);
  while (!writer_done_ && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_))) {
    co_await socket.async_wait(tcp::socket::wait_read, redirect_error(use_awaitable, ec));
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

Task<void> Http2Session::write_loop() {
  auto self = shared_from_this();
  tcp::socket& socket = connection_.socket();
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

Task<void> Http2Session::serve(beast::flat_buffer& received) {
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

Task<void> Connection::run() {
  beast::flat_buffer buffer;
  // Tell HTTP/2 with prior knowledge from HTTP/1 by the connection preface:
  // read until the bytes differ from it or all 24 of it have come.
  for (;;) {
    std::string_view seen(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::size_t n = std::min(seen.size(), kHttp2Preface.size());
    if (seen.substr(0, n) != kHttp2Preface.substr(0, n)) break;
    if (n == kHttp2Preface.size()) {
      idle_ = false;
      http2_ = std::make_shared<Http2Session>(*this);
      co_await http2_->serve(buffer);
      co_return;
    }
    if (shutdown_requested_) co_return;
    error_code ec;
    std::size_t got = co_await socket_.async_read_some(buffer.prepare(4096), redirect_error(use_awaitable, ec));
    buffer.commit(got);
    if (ec) {
      if (buffer.size() == 0 && is_disconnect(ec)) co_return;
      throw system_error(ec);
    }
  }
  co_await serve_http1(buffer);
}

void Connection::request_shutdown() {
  trace("signal received in task, starting graceful shutdown");
  shutdown_requested_ = true;
  if (http2_) {
    http2_->shutdown();
  } else if (idle_) {
    error_code ignored;
    socket_.cancel(ignored);
  }
}

Task<void> Connection::serve_http1(beast::flat_buffer& buffer) {
  for (;;) {
    RequestParser parser;
    parser.header_limit(kMaxRequestHead);
    parser.body_limit(boost::none);
    idle_ = true;
    if (shutdown_requested_) co_return;
    error_code ec = co_await read_head(socket_, buffer, parser);
    idle_ = false;
    if (ec) {
      if (is_disconnect(ec) && (buffer.size() == 0 || shutdown_requested_)) co_return;
      if (ec.category() == make_error_code(http::error::bad_target).category() && ec != http::error::partial_message) {
        // A request that cannot be read: answer it, then close.
        error_code ignored;
        co_await asio::async_write(socket_, asio::buffer(http1_error_answer(ec)), redirect_error(use_awaitable, ignored));
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
      }
      throw system_error(ec);
    }

    Request request;
    request.method = std::move(parser.method);
    request.target = std::move(parser.target);
    request.version = parser.version == 10 ? 10 : 11;
    request.headers = std::move(parser.headers);
    if (auto length = parser.content_length()) request.content_length = *length;
    request.has_body = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
    bool client_keep_alive = parser.keep_alive();
    bool send_continue = request.version == 11 && request.has_body &&
                         iequals(find_header(request.headers, "expect").value_or(""), "100-continue");
    Http1BodyReader body(socket_, buffer, parser, send_continue);
    request.body = &body;

    Response response = co_await server_->handler(request);
    bool keep_alive = co_await write_http1_response(response, request, client_keep_alive);
    if (response.status == 101 && response.on_upgrade) {
      // The connection now belongs to the upgrade: hand over the socket with
      // whatever the client sent past the request's head.
      std::string rest(static_cast<const char*>(buffer.data().data()), buffer.size());
      untrack();
      response.on_upgrade(UpgradedConnection{std::move(socket_), std::move(rest)});
      co_return;
    }

    // Read and drop a short rest of the request body: the connection can then
    // serve the next request, and a close does not reset it under the answer
    // with unread bytes. A long rest, or one the client holds back for
    // "100 Continue", ends the connection.
    if (!parser.is_done()) {
      if (!body.continue_pending()) {
        auto scratch = std::make_unique_for_overwrite<char[]>(kBodyChunk);
        std::size_t drained = 0;
        while (!parser.is_done() && drained <= kMaxDrain) {
          drained += co_await body.read_some(asio::buffer(scratch.get(), kBodyChunk));
        }
      }
      keep_alive = keep_alive && parser.is_done();
    }
    if (!keep_alive || shutdown_requested_) {
      error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

Task<bool> Connection::write_http1_response(Response& response, const Request& request, bool keep_alive) {
  unsigned version = (request.version == 10 || response.version == 10) ? 10 : 11;
  Headers& headers = response.headers;
  // A success answer to CONNECT has no body; it would start a tunnel, which
  // this server does not carry, so the connection closes after it.
  bool connect_success = request.method == "CONNECT" && response.status >= 200 && response.status < 300;
  bool head_only = request.method == "HEAD" || status_has_no_body(response.status) || connect_success;
  if (connect_success) keep_alive = false;
  if (shutdown_requested_ || header_lists(headers, "connection", "close")) keep_alive = false;

  enum class Framing { None, Length, Chunked, UntilClose };
  Framing framing;
  if (head_only) {
    framing = Framing::None;
  } else if (!response.body.is_stream()) {
    framing = Framing::Length;
    if (!has_header(headers, "content-length")) {
      headers.push_back({"content-length", std::to_string(response.body.data().size())});
    }
  } else if (is_chunked(headers)) {
    if (version == 11) {
      framing = Framing::Chunked;
    } else {
      // An HTTP/1.0 client knows no chunks: send the body as it is and
      // end it by closing.
      remove_headers(headers, "transfer-encoding");
      framing = Framing::UntilClose;
    }
  } else if (has_header(headers, "content-length")) {
    framing = Framing::Length;
  } else {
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
    if (auto ec = co_await write_all(socket_, asio::buffer(head))) throw system_error(ec);
    co_return keep_alive;
  }
  if (!response.body.is_stream()) {
    auto data = response.body.data();
    std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(data.data(), data.size())};
    error_code ec;
    const std::size_t sent = send_some_now(socket_, parts, ec);
    if (!ec && sent < asio::buffer_size(parts)) ec = co_await write_rest(socket_, parts, sent);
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
        if (auto ec = co_await write_all(socket_, asio::buffer(prefix))) throw system_error(ec);
        co_return keep_alive;
      }
      prefix += fmt::format("{:x}\r\n", n);
      std::array<asio::const_buffer, 3> parts{asio::buffer(prefix), asio::buffer(chunk, n), asio::buffer("\r\n", 2)};
      if (auto ec = co_await write_all(socket_, parts)) throw system_error(ec);
    } else {
      if (n > 0 || !prefix.empty()) {
        std::array<asio::const_buffer, 2> parts{asio::buffer(prefix), asio::buffer(chunk, n)};
        error_code ec;
        const std::size_t sent = send_some_now(socket_, parts, ec);
        if (!ec && sent < asio::buffer_size(parts)) ec = co_await write_rest(socket_, parts, sent);
        if (ec) throw system_error(ec);
      }
      if (n == 0 || left == std::optional<std::uint64_t>(0)) co_return keep_alive;
    }
  }
}

// ---------------------------------------------------------------------------
// The server

namespace {

Task<void> accept_loop(std::shared_ptr<HttpServer::State> state) {
  for (;;) {
    tcp::socket socket(state->next_connection_executor());
    error_code ec;
    co_await state->acceptor.async_accept(socket, redirect_error(use_awaitable, ec));
    if (state->stopping) co_return;
    if (ec) {
      // A connection that died in the backlog says nothing about the listener.
      if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
          ec == asio::error::connection_aborted) {
        continue;
      }
      karvel::log::Record(karvel::log::Level::Error, kServerLogTarget)
          .message(fmt::format("accept error: {}", io_error_text(ec)))
          .emit();
      state->retry_timer.expires_after(std::chrono::seconds(1));
      co_await state->retry_timer.async_wait(redirect_error(use_awaitable, ec));
      if (state->stopping) co_return;
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (karvel::log::enabled(karvel::log::Level::Trace)) {
      auto peer = socket.remote_endpoint(ignored);
      trace(fmt::format("connection {}:{} accepted",
                        peer.address().is_v6() ? "[" + peer.address().to_string() + "]" : peer.address().to_string(),
                        peer.port()));
    }
    auto connection = std::make_shared<Connection>(std::move(socket), state);
    state->connections.insert(connection);
    asio::co_spawn(
        connection->executor(),
        [connection]() -> Task<void> {
          try {
            co_await connection->run();
          } catch (const system_error& e) {
            trace(fmt::format("failed to serve connection: {}", io_error_text(e.code())));
          } catch (const std::exception& e) {
            trace(fmt::format("failed to serve connection: {}", e.what()));
          }
          error_code ignored;
          connection->socket().close(ignored);
          connection->untrack();
        },
        asio::detached);
  }
}

Task<void> wind_down(std::shared_ptr<HttpServer::State> state) {
  trace("received graceful shutdown signal. Telling tasks to shutdown");
  trace("signal received, not accepting new connections");
  state->stopping = true;
  error_code ignored;
  state->acceptor.close(ignored);
  state->retry_timer.cancel();
  for (const auto& connection : state->connections) {
    asio::post(connection->executor(), [connection] { connection->request_shutdown(); });
  }
  trace(fmt::format("waiting for {} task(s) to finish", state->connections.size()));
  while (!state->connections.empty()) co_await state->all_closed.wait();
}

}  // namespace

HttpServer::HttpServer(tcp::acceptor acceptor, Handler handler,
                       std::vector<asio::any_io_executor> connection_executors, ServerSettings settings)
    : state_(std::make_shared<State>(std::move(acceptor), std::move(handler), std::move(connection_executors),
                                     settings)) {}

HttpServer::~HttpServer() = default;

tcp::endpoint HttpServer::local_endpoint() const { return state_->acceptor.local_endpoint(); }

Task<void> HttpServer::serve(std::function<Task<void>()> shutdown_signal) {
  auto state = state_;
  // Should this task be dropped before its graceful stop, the listener still
  // closes and no further connection is accepted.
  struct CloseListener {
    std::shared_ptr<State> state;
    ~CloseListener() {
      asio::post(state->strand, [state = state] {
        state->stopping = true;
        error_code ignored;
        state->acceptor.close(ignored);
        state->retry_timer.cancel();
      });
    }
  } close_listener{state};
  asio::co_spawn(state->strand, accept_loop(state), asio::detached);
  co_await shutdown_signal();
  // Built outside the co_await: GCC 12 may destroy temporaries of a
  // co_await expression twice. The wind-down runs on the server's strand and
  // is not bound to this task's cancellation slot: an abort of this task
  // would otherwise be forwarded across strands to an operation that may
  // already be gone. An aborted serve task thus ends with its wind-down.
  auto stop = asio::co_spawn(state->strand, wind_down(state),
                             asio::bind_cancellation_slot(asio::cancellation_slot(), use_awaitable));
  co_await std::move(stop);
}

}  // namespace karvel_bridge::codesys_visu_proxy
