// The HTTP/2 session of one connection of the proxy's server, as its three
// parts see it: nghttp2's callbacks (http2_callbacks.cpp), the stream tasks
// that run the handler (http2_streams.cpp) and the connection's loops
// (http2_session.cpp).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <nghttp2/nghttp2.h>

#include "codesys_visu_proxy/http/message.hpp"
#include "codesys_visu_proxy/http/socket_io.hpp"
#include "codesys_visu_proxy/server/http2_session.hpp"
#include "codesys_visu_proxy/server/http_server.hpp"
#include "codesys_visu_proxy/names.hpp"

namespace karvel_bridge::codesys_visu_proxy::http2 {

using boost::system::system_error;
using Clock = std::chrono::steady_clock;

// What one read from the client takes in, and the answer body piece a
// stream hands to the session at a time.
inline constexpr std::size_t kHttp2ReadBuffer = 16 * 1024;
inline constexpr std::size_t kHttp2Piece = 16 * 1024;
inline constexpr std::size_t kHttp2WriteBatch = 16 * 1024;
// Windows: per stream and per connection. Data is acknowledged only when the
// handler has taken it, so these bound what a client can queue.
inline constexpr std::int32_t kHttp2StreamWindow = 1 << 20;
inline constexpr std::int32_t kHttp2ConnectionWindow = 4 << 20;
inline constexpr std::uint32_t kHttp2MaxStreams = 256;
// An answer body waits for the connection to send once this much is queued
// for its stream.
inline constexpr std::size_t kHttp2StreamQueue = 64 * 1024;
// A request's header list may take kMaxRequestHead decoded bytes, counted as
// SETTINGS_MAX_HEADER_LIST_SIZE counts them: name, value and 32 bytes for
// each field. A longer one is refused; a header block that goes on past this
// many times the limit ends the connection.
inline constexpr std::size_t kHeaderFieldOverhead = 32;
inline constexpr std::size_t kHeaderFloodFactor = 4;
inline constexpr std::size_t kMaxContinuations = 8;
// How many of the client's most recent stream ids the session remembers
// after they closed, to tell a frame on a closed stream from one on a stream
// that never was.
inline constexpr std::int32_t kRememberedStreams = 64;
// The client's connection preface and a frame header, in bytes.
inline constexpr std::size_t kConnectionPreface = 24;
inline constexpr std::size_t kFrameHeader = 9;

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
  ServerSession(asio::ip::tcp::socket socket, const Handler& handler, const ServerSettings& settings);
  ~ServerSession() override;
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  Task<void> serve(boost::beast::flat_buffer& received) override;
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

  // The request body as the stream's task reads it. It lives in that task,
  // whose spawn holds the session and the stream.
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
  Task<void> watch_idle();
  void kick() { write_wakeup_.notify(); }

  // Taken over from the connection. The loops and the stream tasks are each
  // spawned holding the session, so the socket outlives all of them; serve()
  // closes it once the loops have ended.
  asio::ip::tcp::socket socket_;
  asio::any_io_executor executor_;
  Handler handler_;
  const ServerSettings settings_;
  nghttp2_session* session_ = nullptr;
  // The streams nghttp2 has open, owned here; nghttp2's stream user data
  // points at each.
  std::list<std::shared_ptr<Stream>> open_streams_;
  // Since when no stream has been open.
  std::chrono::steady_clock::time_point idle_since_ = std::chrono::steady_clock::now();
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

}  // namespace karvel_bridge::codesys_visu_proxy::http2
