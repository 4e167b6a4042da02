#include "codesys_visu_proxy/server/http2_server_session.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "log/log.hpp"

namespace karvel_bridge::codesys_visu_proxy::http2 {

ServerSession::ServerSession(tcp::socket socket, const Handler& handler, const ServerSettings& settings)
    : socket_(std::move(socket)),
      executor_(socket_.get_executor()),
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
// The connection

// What the client sends is read once it has arrived, into a buffer taken
// for that read alone, and handed to the session at once: a waiting session
// holds no read buffer, and neither does a worker once its clients are gone.
Task<void> ServerSession::read_loop() {
  tcp::socket& socket = socket_;
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) throw system_error(ec);
  while (!writer_done_ && (nghttp2_session_want_read(session_) || nghttp2_session_want_write(session_))) {
    co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kHttp2ReadBuffer);
    std::size_t n = 0;
    if (!ec) n = socket.read_some(asio::buffer(buffer.get(), kHttp2ReadBuffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      if (!is_disconnect(ec) && !writer_done_) throw system_error(ec);
      co_return;
    }
    receive(buffer.get(), n);
    kick();
  }
}

Task<void> ServerSession::write_loop() {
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
Task<void> ServerSession::watch_idle() {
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

Task<void> ServerSession::serve(boost::beast::flat_buffer& received) {
  receive(static_cast<const std::uint8_t*>(received.data().data()), received.size());
  received.consume(received.size());
  asio::co_spawn(executor_, [self = shared_from_this()] { return self->write_loop(); }, asio::detached);
  asio::co_spawn(executor_, [self = shared_from_this()] { return self->watch_idle(); }, asio::detached);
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
  error_code ignored;
  socket_.close(ignored);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace karvel_bridge::codesys_visu_proxy::http2

namespace karvel_bridge::codesys_visu_proxy {

std::shared_ptr<Http2Session> make_http2_session(asio::ip::tcp::socket socket, const Handler& handler,
                                                 const ServerSettings& settings) {
  return std::make_shared<http2::ServerSession>(std::move(socket), handler, settings);
}

}  // namespace karvel_bridge::codesys_visu_proxy
