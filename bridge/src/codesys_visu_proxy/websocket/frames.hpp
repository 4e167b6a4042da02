// WebSocket frames as the relay passes them on: a reader that follows the
// frames of one stream as its bytes arrive, checks them against the protocol
// and the relay's limits, and tells which bytes go on unchanged and which
// control frames the relay must act on; and the few frames the relay writes
// itself (Pong and Close answers, the Close it forwards).
//
// Frames from the browser are masked and go upstream with their own masks;
// frames from the upstream are unmasked and go to the browser as they are. So
// data frames pass through byte for byte, without being unmasked, copied or
// masked again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/system/error_code.hpp>

#include "utf8/utf8.hpp"

namespace karvel_bridge::codesys_visu_proxy {

inline constexpr std::uint64_t kMaxWebSocketFrame = 16u << 20;
inline constexpr std::uint64_t kMaxWebSocketMessage = 64u << 20;

// The error for a frame that announces more than kMaxWebSocketFrame bytes.
const boost::system::error_code& websocket_frame_too_big();

// The size of a frame head of which the first `have` bytes are at `head`:
// its first two bytes tell it, so with fewer than two the answer is 2.
std::size_t frame_head_size(const unsigned char* head, std::size_t have);
// The payload length that a whole frame head announces.
std::uint64_t frame_payload_length(const unsigned char* head);

// Follows the frame heads in the bytes a peer sends, in pieces of any size,
// and tells when one announces a payload over kMaxWebSocketFrame: for a stream
// that the WebSocket engine reads, which itself limits only whole messages.
class FrameSizeGuard {
 public:
  // False once a frame head over the limit has been seen.
  bool feed(const unsigned char* data, std::size_t size);

 private:
  std::array<unsigned char, 14> head_{};
  std::size_t head_size_ = 0;
  std::uint64_t payload_left_ = 0;
};

enum class ControlKind : unsigned char { Close = 8, Ping = 9, Pong = 10 };

// One step of a stream's frames.
struct FrameEvent {
  enum class Kind { Forward, Control } kind = Kind::Forward;
  // Forward: bytes of a data frame (head or payload) to pass on unchanged.
  // Control: the whole control frame as it was received.
  std::span<const unsigned char> bytes;
  bool begins_frame = false;  // Forward: the bytes start with a frame's head
  bool ends_frame = false;    // Forward: the bytes end that frame
  // Control only.
  ControlKind control = ControlKind::Close;
  std::span<const unsigned char> payload;  // unmasked
};

class FrameReader {
 public:
  // Frames from a WebSocket client must be masked, frames from a server must
  // not be.
  explicit FrameReader(bool from_client) : from_client_(from_client) {}

  // Takes bytes from the front of `input` until it has the next event, which
  // it returns; nullopt when all of `input` was taken without one, or on a
  // protocol error (then `ec` is set). The spans of an event stay valid until
  // the next call, or for bytes of `input` as long as `input` does.
  std::optional<FrameEvent> next(std::span<const unsigned char>& input, boost::system::error_code& ec);

 private:
  enum class State { Head, Payload, ControlPayload };

  std::size_t head_size_needed() const;
  std::optional<FrameEvent> finish_head(std::span<const unsigned char> head_bytes, boost::system::error_code& ec);
  void unmask(const unsigned char* in, unsigned char* out, std::size_t size);
  bool check_text(const unsigned char* data, std::size_t size);
  void end_frame();
  bool check_close(std::span<const unsigned char> payload, boost::system::error_code& ec) const;

  const bool from_client_;
  State state_ = State::Head;
  // The head being read; a head that began in an earlier input is handed
  // on from carried_, which stays unchanged until the next input.
  std::array<unsigned char, 14> head_{};
  std::size_t head_size_ = 0;
  std::array<unsigned char, 14> carried_{};
  // The frame being read.
  bool fin_ = false;
  unsigned opcode_ = 0;
  std::uint64_t remaining_ = 0;
  std::array<unsigned char, 4> mask_{};
  bool masked_ = false;
  std::size_t mask_offset_ = 0;
  // The message being read.
  bool in_message_ = false;
  bool text_ = false;
  std::uint64_t message_size_ = 0;
  karvel::utf8::Checker utf8_;
  // A control frame is gathered whole: head, payload as received, payload
  // unmasked.
  std::array<unsigned char, 6 + 125> control_{};
  std::size_t control_size_ = 0;
  std::size_t control_head_ = 0;
  std::array<unsigned char, 125> control_payload_{};
};

// A frame of the relay's own: FIN set, at most 125 bytes of payload, masked
// with a fresh random key when it goes to a server.
std::string control_frame(ControlKind kind, std::span<const unsigned char> payload, bool masked);

}  // namespace karvel_bridge::codesys_visu_proxy
