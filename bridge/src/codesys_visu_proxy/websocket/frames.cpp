/*
 * Reads WebSocket frames incrementally, checks them against the protocol, and builds control
 * frames. FrameReader::next is a state machine: it gathers a head, lets finish_head judge it, then
 * hands out data payload piece by piece, or a control frame once it is whole. Forwarded bytes keep
 * their masking; unmasking goes into separate buffers, for checks and for reading control
 * payloads. Position, message size and UTF-8 state live in the reader, so input may be cut
 * anywhere. An error does not resynchronise the reader, so the caller must stop feeding it.
 */
#include "codesys_visu_proxy/websocket/frames.hpp"
#include "codesys_visu_proxy/names.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <random>

#include <boost/beast/websocket/error.hpp>

namespace karvel_bridge::codesys_visu_proxy {

namespace websocket = boost::beast::websocket;

namespace {

// Holds a single condition, so message() ignores the value.
class RelayErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "websocket_relay"; }
  std::string message(int) const override { return "WebSocket frame larger than the 16 MiB limit"; }
};

bool is_control(unsigned opcode) { return opcode >= 8; }

// The close codes a peer may send (RFC 6455 section 7.4 and the IANA
// registry); 1004, 1005, 1006 and 1015 are never sent.
bool valid_close_code(unsigned code) {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000: case 1001: case 1002: case 1003:
    case 1007: case 1008: case 1009: case 1010: case 1011: case 1012: case 1013: case 1014:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The category is static because an error_code keeps only a pointer to it. The value is 1 because
// 0 would test as success.
const error_code& websocket_frame_too_big() {
  static const RelayErrorCategory category;
  static const error_code ec(1, category);
  return ec;
}

// The answer can grow as bytes arrive: it is 2 until the length byte is there, then the full size.
// A second byte of 0xFE (masked, length 126) gives 2 + 2 + 4 = 8.
std::size_t frame_head_size(const unsigned char* head, std::size_t have) {
  if (have < 2) return 2;
  const unsigned length = head[1] & 0x7f;
  const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
  return 2 + extended + ((head[1] & 0x80) ? 4 : 0);
}

// Needs the extended length bytes to be present already. They are big-endian: 126 followed by 0x01
// 0x00 gives 256.
std::uint64_t frame_payload_length(const unsigned char* head) {
  const unsigned length = head[1] & 0x7f;
  if (length < 126) return length;
  const std::size_t extended = length == 126 ? 2 : 8;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < extended; ++i) value = (value << 8) | head[2 + i];
  return value;
}

// Follows frame boundaries without looking at payload, across calls that may split a head or
// payload anywhere. It returns false as soon as a head announces too large a length, before that
// payload arrives; the guard must not be fed after that, since the head is not reset.
bool FrameSizeGuard::feed(const unsigned char* data, std::size_t size) {
  while (size > 0) {
    if (payload_left_ > 0) {
      const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, size));
      data += skip;
      size -= skip;
      payload_left_ -= skip;
      continue;
    }
    head_[head_size_++] = *data++;
    --size;
    // Asked again after each byte, because the second byte may raise the size needed.
    if (head_size_ < frame_head_size(head_.data(), head_size_)) continue;
    const std::uint64_t length = frame_payload_length(head_.data());
    if (length > kMaxWebSocketFrame) return false;
    payload_left_ = length;
    head_size_ = 0;
  }
  return true;
}

std::size_t FrameReader::head_size_needed() const { return frame_head_size(head_.data(), head_size_); }

// mask_offset_ carries the key position from piece to piece: after a first piece of 5 bytes, the
// next byte uses key byte 1.
void FrameReader::unmask(const unsigned char* in, unsigned char* out, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) out[i] = in[i] ^ mask_[(mask_offset_ + i) & 3];
  mask_offset_ += size;
}

// Decodes masked text through a small scratch buffer, so the bytes to forward stay as received.
// The checker keeps its state between calls, which lets a character straddle two pieces.
bool FrameReader::check_text(const unsigned char* data, std::size_t size) {
  if (!masked_) return utf8_.feed(data, size);
  std::array<unsigned char, 256> plain;
  while (size > 0) {
    const std::size_t part = std::min(size, plain.size());
    unmask(data, plain.data(), part);
    if (!utf8_.feed(plain.data(), part)) return false;
    data += part;
    size -= part;
  }
  return true;
}

// Without FIN the message stays open, and finish_head then accepts only a continuation as the next
// data frame. Control frames do not come through here, so a Ping between fragments leaves the
// message open.
void FrameReader::end_frame() {
  state_ = State::Head;
  if (fin_) {
    in_message_ = false;
    text_ = false;
  }
}

// An empty payload is valid, but a single byte cannot hold the two-byte code. 0x03 0xE8 reads as
// 1000; what follows must be complete UTF-8.
bool FrameReader::check_close(std::span<const unsigned char> payload, error_code& ec) const {
  if (payload.empty()) return true;
  if (payload.size() == 1) {
    ec = websocket::error::bad_close_size;
    return false;
  }
  if (!valid_close_code((static_cast<unsigned>(payload[0]) << 8) | payload[1])) {
    ec = websocket::error::bad_close_code;
    return false;
  }
  karvel::utf8::Checker reason;
  if (!reason.feed(payload.data() + 2, payload.size() - 2) || !reason.complete()) {
    ec = websocket::error::bad_close_payload;
    return false;
  }
  return true;
}

// Takes the complete head and sets up the state for its payload. No event and no error means a
// control frame, whose payload next() must still collect.
std::optional<FrameEvent> FrameReader::finish_head(std::span<const unsigned char> head_bytes, error_code& ec) {
  const unsigned char first = head_[0];
  const unsigned char second = head_[1];
  fin_ = (first & 0x80) != 0;
  opcode_ = first & 0x0f;
  masked_ = (second & 0x80) != 0;
  const std::uint64_t length = frame_payload_length(head_.data());
  // The length in its shortest form, and below 2^63.
  const unsigned short_length = second & 0x7f;
  if ((short_length == 126 && length < 126) || (short_length == 127 && (length < 65536 || (length >> 63) != 0))) {
    ec = websocket::error::bad_size;
  }
  // The key is the last four bytes of a masked head, whatever the length form.
  if (masked_) std::copy_n(head_bytes.end() - 4, 4, mask_.begin());
  mask_offset_ = 0;
  remaining_ = length;

  // The first broken rule decides the error. For the message limit only a continuation adds
  // message_size_, which at the start of a new message still holds the previous total.
  if (ec) {
  } else if (first & 0x70) {
    ec = websocket::error::bad_reserved_bits;
  } else if (opcode_ > 2 && !is_control(opcode_)) {
    ec = websocket::error::bad_opcode;
  } else if (opcode_ > 10) {
    ec = websocket::error::bad_opcode;
  } else if (is_control(opcode_) && !fin_) {
    ec = websocket::error::bad_control_fragment;
  } else if (is_control(opcode_) && length > 125) {
    ec = websocket::error::bad_control_size;
  } else if (opcode_ == 0 && !in_message_) {
    ec = websocket::error::bad_continuation;
  } else if (!is_control(opcode_) && opcode_ != 0 && in_message_) {
    ec = websocket::error::bad_data_frame;
  } else if (from_client_ && !masked_) {
    ec = websocket::error::bad_unmasked_frame;
  } else if (!from_client_ && masked_) {
    ec = websocket::error::bad_masked_frame;
  } else if (length > kMaxWebSocketFrame) {
    ec = websocket_frame_too_big();
  } else if (!is_control(opcode_) && (opcode_ == 0 ? message_size_ : 0) + length > kMaxWebSocketMessage) {
    ec = websocket::error::message_too_big;
  }
  if (ec) return std::nullopt;

  if (is_control(opcode_)) {
    std::copy(head_bytes.begin(), head_bytes.end(), control_.begin());
    control_head_ = head_bytes.size();
    control_size_ = 0;
    state_ = State::ControlPayload;
    return std::nullopt;
  }
  if (opcode_ != 0) {
    in_message_ = true;
    text_ = opcode_ == 1;
    message_size_ = 0;
    // Reset per message, not per frame, since a character may be split between fragments.
    utf8_ = karvel::utf8::Checker();
  }
  message_size_ += length;
  FrameEvent event;
  event.bytes = head_bytes;
  event.begins_frame = true;
  event.ends_frame = length == 0;
  state_ = State::Payload;
  // An empty frame has no payload to wait for, so it ends here; if it is the last of a text
  // message, the text must be complete.
  if (length == 0) {
    if (fin_ && text_ && !utf8_.complete()) {
      ec = websocket::error::bad_frame_payload;
      return std::nullopt;
    }
    end_frame();
  }
  return event;
}

// Advances `input` past what it used. No event and no error means the input is used up: call again
// with more. Event bytes are views into the input or the reader's own buffers, so they must be
// used before either is overwritten.
std::optional<FrameEvent> FrameReader::next(std::span<const unsigned char>& input, error_code& ec) {
  ec = {};
  for (;;) {
    switch (state_) {
      case State::Head: {
        if (input.empty()) return std::nullopt;
        const bool began_here = head_size_ == 0;
        const unsigned char* start = input.data();
        while (!input.empty() && head_size_ < head_size_needed()) {
          head_[head_size_++] = input.front();
          input = input.subspan(1);
        }
        if (head_size_ < head_size_needed()) return std::nullopt;
        std::span<const unsigned char> head_bytes(start, head_size_);
        // A head begun in an earlier input is not contiguous in this one. It is copied to carried_
        // because head_ is overwritten by the next head, perhaps while the caller still gathers
        // this event. Only the first head of an input can need this.
        if (!began_here) {
          std::copy_n(head_.begin(), head_size_, carried_.begin());
          head_bytes = std::span<const unsigned char>(carried_.data(), head_size_);
        }
        head_size_ = 0;
        auto event = finish_head(head_bytes, ec);
        if (event || ec) return event;
        continue;  // a control frame: its payload comes next
      }
      case State::Payload: {
        if (input.empty()) return std::nullopt;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
        FrameEvent event;
        event.bytes = input.first(take);
        input = input.subspan(take);
        remaining_ -= take;
        event.ends_frame = remaining_ == 0;
        if (text_ && !check_text(event.bytes.data(), take)) {
          ec = websocket::error::bad_frame_payload;
          return std::nullopt;
        }
        if (event.ends_frame) {
          if (fin_ && text_ && !utf8_.complete()) {
            ec = websocket::error::bad_frame_payload;
            return std::nullopt;
          }
          end_frame();
        }
        return event;
      }
      case State::ControlPayload: {
        // Empty input is not turned away here: a control frame without payload must complete even
        // when its head was the last thing received.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size()));
        std::copy_n(input.begin(), take, control_.begin() + static_cast<std::ptrdiff_t>(control_head_ + control_size_));
        input = input.subspan(take);
        control_size_ += take;
        remaining_ -= take;
        if (remaining_ > 0) return std::nullopt;
        const unsigned char* received = control_.data() + control_head_;
        if (masked_) {
          unmask(received, control_payload_.data(), control_size_);
        } else {
          std::copy_n(received, control_size_, control_payload_.begin());
        }
        std::span<const unsigned char> payload(control_payload_.data(), control_size_);
        // in_message_, text_ and utf8_ are left alone, so an interrupted message resumes where it
        // was.
        state_ = State::Head;
        if (opcode_ == 8 && !check_close(payload, ec)) return std::nullopt;
        FrameEvent event;
        event.kind = FrameEvent::Kind::Control;
        event.bytes = std::span<const unsigned char>(control_.data(), control_head_ + control_size_);
        // finish_head let only opcodes 8 to 10 through as control frames.
        event.control = static_cast<ControlKind>(opcode_);
        event.payload = payload;
        return event;
      }
    }
  }
}

// Payload past 125 bytes is cut, so the length fits the second byte without an extended form. An
// unmasked Close with code 1000 becomes 0x88 0x02 0x03 0xE8.
std::string control_frame(ControlKind kind, std::span<const unsigned char> payload, bool masked) {
  const std::size_t size = std::min<std::size_t>(payload.size(), 125);
  std::string frame;
  frame.reserve(6 + size);
  frame.push_back(static_cast<char>(0x80 | static_cast<unsigned char>(kind)));
  frame.push_back(static_cast<char>((masked ? 0x80 : 0) | size));
  if (!masked) {
    frame.append(reinterpret_cast<const char*>(payload.data()), size);
    return frame;
  }
  std::array<unsigned char, 4> key;
  // A failed or short read falls back to filling all four bytes again.
  if (::getrandom(key.data(), key.size(), 0) != static_cast<ssize_t>(key.size())) {
    std::random_device device;
    for (unsigned char& byte : key) byte = static_cast<unsigned char>(device());
  }
  frame.append(reinterpret_cast<const char*>(key.data()), key.size());
  for (std::size_t i = 0; i < size; ++i) frame.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
  return frame;
}

}  // namespace karvel_bridge::codesys_visu_proxy
