#include "codesys_visu_proxy/websocket/frame_relay.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <optional>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codesys_visu_proxy/websocket/frames.hpp"
#include "codesys_visu_proxy/names.hpp"

namespace karvel_bridge::codesys_visu_proxy {

namespace {

// A connection whose upstream accepted no extension: the frames of both sides
// pass through unchanged (see websocket_frames.hpp), and the relay answers
// the Pings and Closes it receives itself, as the protocol requires of each
// endpoint it stands in for.
class FrameRelay final : public RelayedConnection {
 public:
  FrameRelay(tcp::socket client, std::string client_read, UpstreamConnection upstream)
      : client_(std::move(client), std::move(client_read), true),
        upstream_(std::move(upstream.socket), std::move(upstream.already_read), false),
        closing_(client_.socket.get_executor()) {}

 private:
  static constexpr std::size_t kReadBuffer = 4096;

  // One side of the connection: its socket, the frames read from it, and the
  // state of what is written to it.
  struct Side {
    Side(tcp::socket s, std::string read, bool is_client)
        : socket(std::move(s)),
          already_read(std::move(read)),
          reader(is_client),
          masks_output(!is_client),
          idle(socket.get_executor()) {}
    tcp::socket socket;
    std::string already_read;  // sent by the peer before the relay began
    std::size_t already_taken = 0;
    FrameReader reader;
    std::array<unsigned char, kReadBuffer> input{};
    // Frames of the relay's own to a server are masked.
    const bool masks_output;
    bool busy = false;        // a write to the socket is under way
    bool in_frame = false;    // a forwarded frame is written in part
    bool close_sent = false;  // a Close went out, or the side ended: nothing more goes there
    // Frames of the relay's own waiting for the end of a forwarded frame.
    std::deque<std::string> own;
    Wakeup idle;  // wakes the forwarding relay when `busy` clears
  };

  // Forwarded bytes of one read, gathered into as few pieces as they allow.
  struct Gather {
    std::array<asio::const_buffer, 8> parts;
    std::size_t count = 0;
    bool ends_frame = false;
    bool add(std::span<const unsigned char> bytes) {
      if (count > 0) {
        asio::const_buffer& last = parts[count - 1];
        if (static_cast<const unsigned char*>(last.data()) + last.size() == bytes.data()) {
          last = asio::const_buffer(last.data(), last.size() + bytes.size());
          return true;
        }
      }
      if (count == parts.size()) return false;
      parts[count++] = asio::buffer(bytes.data(), bytes.size());
      return true;
    }
    // Drops the first `n` bytes, which went out.
    void consume(std::size_t n) {
      std::size_t first = 0;
      while (first < count && n >= parts[first].size()) n -= parts[first++].size();
      if (first < count) parts[first] += n;
      std::copy(parts.begin() + static_cast<std::ptrdiff_t>(first), parts.begin() + static_cast<std::ptrdiff_t>(count),
                parts.begin());
      count -= first;
    }
  };

  Task<error_code> relay(Direction direction) override {
    return direction == Direction::ClientToUpstream ? pass(client_, upstream_) : pass(upstream_, client_);
  }

  void close_sockets() override {
    closing_.cancel();
    error_code ignored;
    client_.socket.close(ignored);
    upstream_.socket.close(ignored);
  }

  void relay_ended() override { closing_.cancel(); }

  // The next bytes of `from`: what its peer sent before the relay began,
  // then reads of the socket.
  static Task<std::size_t> read(Side& from, error_code& ec) {
    ec = {};
    if (from.already_taken < from.already_read.size()) {
      const std::size_t n = std::min(kReadBuffer, from.already_read.size() - from.already_taken);
      std::memcpy(from.input.data(), from.already_read.data() + from.already_taken, n);
      from.already_taken += n;
      if (from.already_taken == from.already_read.size()) from.already_read = std::string();
      co_return n;
    }
    auto [read_ec, n] =
        co_await from.socket.async_read_some(asio::buffer(from.input), asio::as_tuple(asio::use_awaitable));
    ec = read_ec;
    co_return n;
  }

  // Frames from `from` go to `to` as they came, piece by piece as they
  // arrive. A Close, or the end of `from`, becomes a Close without code or
  // reason on `to`.
  Task<error_code> pass(Side& from, Side& to) {
    Gather out;
    bool dropping = false;  // the frame being read goes nowhere: `to` is closed
    for (;;) {
      error_code read_ec;
      const std::size_t n = co_await read(from, read_ec);
      if (read_ec == asio::error::eof) {
        from.close_sent = true;  // the peer is gone: nothing goes there any more
        error_code ec = co_await close_toward(to);
        co_return ec;
      }
      // The source closed because the connection ends.
      if (read_ec == asio::error::operation_aborted) co_return error_code{};
      if (read_ec) co_return read_ec;

      std::span<const unsigned char> input(from.input.data(), n);
      for (;;) {
        error_code ec;
        std::optional<FrameEvent> event = from.reader.next(input, ec);
        if (ec) {
          fail_toward(from, ec);
          co_return ec;
        }
        if (!event) break;
        if (event->kind == FrameEvent::Kind::Forward) {
          if (event->begins_frame) dropping = to.close_sent;
          if (dropping) continue;
          if (!out.add(event->bytes)) {
            // Full: what it holds goes first (its frame state is the last
            // event's).
            if (!forward_now(to, out, ec)) ec = co_await forward(to, out);
            if (ec) co_return ec;
            out.add(event->bytes);
          }
          out.ends_frame = event->ends_frame;
          continue;
        }
        // A control frame: the bytes before it go first.
        if (!forward_now(to, out, ec)) ec = co_await forward(to, out);
        if (ec) co_return ec;
        if (event->control == ControlKind::Close) {
          // A Close that answers one of ours ends this direction; any other
          // is answered with its code and goes on without code or reason.
          if (from.close_sent) co_return error_code{};
          std::span<const unsigned char> code = event->payload.first(std::min<std::size_t>(event->payload.size(), 2));
          std::string answer = control_frame(ControlKind::Close, code, from.masks_output);
          co_await send_own(from, std::move(answer));
          from.close_sent = true;
          ec = co_await close_toward(to);
          co_return ec;
        }
        if (!to.close_sent) {
          out.add(event->bytes);
          out.ends_frame = true;
          if (!forward_now(to, out, ec)) ec = co_await forward(to, out);
          if (ec) co_return ec;
        }
        if (event->control == ControlKind::Ping) {
          std::string pong = control_frame(ControlKind::Pong, event->payload, from.masks_output);
          co_await send_own(from, std::move(pong));
        }
      }
      error_code ec;
      if (!forward_now(to, out, ec)) ec = co_await forward(to, out);
      if (ec) co_return ec;
    }
  }

  // Sends the gathered bytes to `to` at once when nothing else is being
  // written there and the socket takes them all: true when that is done (or
  // failed, with `ec` set). Otherwise what went out is dropped from `out`,
  // and forward() must send the rest.
  static bool forward_now(Side& to, Gather& out, error_code& ec) {
    ec = {};
    if (out.count == 0) return true;
    if (to.busy || out.count > 4) return false;
    const std::size_t sent = send_now(to.socket, std::span<const asio::const_buffer>(out.parts.data(), out.count), ec);
    if (ec == asio::error::would_block) {
      ec = {};
      return false;
    }
    if (ec) return true;
    out.consume(sent);
    if (out.count > 0) return false;
    to.in_frame = !out.ends_frame;
    // Frames of the relay's own that waited for the end of this frame.
    return to.in_frame || to.own.empty();
  }

  // Writes the gathered bytes to `to`, after a frame of the relay's own that
  // is being written, and then the relay's own frames that waited for the
  // end of a forwarded frame.
  static Task<error_code> forward(Side& to, Gather& out) {
    while (to.busy) co_await to.idle.wait();
    to.busy = true;
    error_code ec;
    if (out.count > 0) {
      ec = co_await write_all(to.socket, std::span<const asio::const_buffer>(out.parts.data(), out.count));
      out.count = 0;
      to.in_frame = !out.ends_frame;
    }
    if (!ec && !to.in_frame) ec = co_await write_own(to);
    to.busy = false;
    co_return ec;
  }

  // Writes the queued frames of the relay's own; the caller holds `busy`.
  static Task<error_code> write_own(Side& to) {
    while (!to.own.empty()) {
      std::string frame = std::move(to.own.front());
      to.own.pop_front();
      error_code ec = co_await write_all(to.socket, asio::buffer(frame));
      if (ec) {
        to.own.clear();
        co_return ec;
      }
    }
    co_return error_code{};
  }

  // Sends a frame of the relay's own to `side` now, or queues it when a
  // forwarded frame is written to it in part. A peer that sends Pings faster
  // than it takes the answers loses the surplus. A failed write is left to
  // the relay that forwards to `side`, which meets the broken socket too.
  static Task<void> send_own(Side& side, std::string frame) {
    if (side.close_sent || side.own.size() >= kMaxPendingControl) co_return;
    side.own.push_back(std::move(frame));
    if (side.busy || side.in_frame) co_return;
    side.busy = true;
    co_await write_own(side);
    side.busy = false;
    side.idle.notify();
  }

  // Fails the connection toward a peer that broke the protocol: it gets a
  // Close with the code for `ec` first, unless a Close went there before or
  // something else is being written to it (a forwarded frame may be in
  // progress).
  static void fail_toward(Side& side, const error_code& ec) {
    if (side.close_sent || side.in_frame || side.busy) return;
    side.close_sent = true;
    send_failure_close(side.socket, close_code_for(ec), side.masks_output);
  }

  // Sends `to` a Close without code or reason, unless one went there before
  // or a forwarded frame was cut off in the middle (the source ended inside
  // it), and then waits up to kCloseTimeout for `to` to answer: the relay
  // reading it ends on its Close or on its end.
  Task<error_code> close_toward(Side& to) {
    if (to.close_sent || to.in_frame) co_return error_code{};
    to.close_sent = true;
    while (to.busy) co_await to.idle.wait();
    to.own.push_back(control_frame(ControlKind::Close, {}, to.masks_output));
    to.busy = true;
    error_code ec = co_await write_own(to);
    to.busy = false;
    to.idle.notify();
    if (ec) co_return ec;
    const std::size_t ended_before = ended_relays_;
    closing_.expires_after(kCloseTimeout);
    while (ended_relays_ == ended_before && !stopping_) {
      auto [wait_ec] = co_await closing_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!wait_ec) break;  // no answer in time
    }
    co_return error_code{};
  }

  Side client_;
  Side upstream_;
  asio::steady_timer closing_;
};

}  // namespace

std::shared_ptr<RelayedConnection> make_frame_relay(tcp::socket client, std::string client_read,
                                                    UpstreamConnection upstream) {
  return std::make_shared<FrameRelay>(std::move(client), std::move(client_read), std::move(upstream));
}

}  // namespace karvel_bridge::codesys_visu_proxy
