/*
 * Checks the frame reader, the frame size guard and the relay's own control frames against byte
 * streams built by hand. One helper encodes a frame, valid or not; another cuts a stream into
 * pieces, feeds them to a fresh reader and gathers what it passes on, its control frames and the
 * first error. The tests compare that with the input or with the expected error. Most streams run
 * at several piece sizes, since the result must not depend on where the bytes are cut.
 */
#include "codesys_visu_proxy/websocket/frames.hpp"
#include "codesys_visu_proxy/names.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/beast/websocket/error.hpp>
#include <gtest/gtest.h>

namespace karvel_bridge::codesys_visu_proxy {
namespace {

namespace websocket = boost::beast::websocket;

// A frame with the given first byte; masked with `key` when `masked`.
std::string frame(unsigned char first, const std::string& payload, bool masked = true,
                  std::string key = std::string("\x12\x34\x56\x78", 4)) {
  // The first byte goes out as given, so callers can also build forbidden heads: 0x01 is text
  // without FIN, 0xc2 is binary with FIN and a reserved bit.
  std::string out{static_cast<char>(first)};
  const std::size_t n = payload.size();
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  // The shortest length form is chosen: 5 fits the second byte, while 300 becomes 126 followed by
  // 01 2c.
  if (n < 126) {
    out.push_back(static_cast<char>(mask_bit | static_cast<char>(n)));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    // Eight bytes, highest first: 70000 ends in 01 11 70 after five zero bytes.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  if (!masked) return out + payload;
  out += key;
  // The key's four bytes repeat over the payload, so `key` must hold at least four.
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
  return out;
}

// The span only views the string, which must outlive it.
std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// After an error this still holds whatever was passed on before it.
struct Outcome {
  std::string passed;  // forwarded bytes and control frames, in order
  std::vector<std::pair<ControlKind, std::string>> controls;
  error_code ec;
};

// Feeds `stream` to a reader in pieces of `piece` bytes.
Outcome read_all(const std::string& stream, bool from_client, std::size_t piece) {
  FrameReader reader(from_client);
  Outcome outcome;
  // `piece` must not be 0, or the loop would never advance. substr shortens the last piece.
  for (std::size_t pos = 0; pos < stream.size() && !outcome.ec; pos += piece) {
    // An event's spans may point into this chunk, so their bytes are copied out before it goes
    // away.
    std::string chunk = stream.substr(pos, piece);
    std::span<const unsigned char> input = bytes_of(chunk);
    while (auto event = reader.next(input, outcome.ec)) {
      outcome.passed.append(reinterpret_cast<const char*>(event->bytes.data()), event->bytes.size());
      if (event->kind == FrameEvent::Kind::Control) {
        // The payload is unmasked here, while the same event's `bytes` keep the mask they came
        // with.
        outcome.controls.emplace_back(event->control,
                                      std::string(reinterpret_cast<const char*>(event->payload.data()),
                                                  event->payload.size()));
      }
    }
  }
  return outcome;
}

TEST(WebSocketFrames, PassesEveryFrameOnUnchangedInAnyPieces) {
  // This length needs the eight-byte form. In the stream below, the character c3 a9 is split over
  // two text fragments, so the UTF-8 check has to carry its state across the Ping between them.
  const std::string big(70000, 'b');
  for (bool from_client : {true, false}) {
    // A text message in two fragments with a Ping between them, lengths of
    // all three encodings, an empty frame, a Pong and a Close.
    const std::string stream = frame(0x01, "h\xc3", from_client) + frame(0x89, "are you there", from_client) +
                               frame(0x80, "\xa9llo", from_client) + frame(0x82, std::string(300, 'a'), from_client) +
                               frame(0x82, big, from_client) + frame(0x82, "", from_client) +
                               frame(0x8a, "yes", from_client) + frame(0x88, "\x03\xe8" "bye", from_client);
    // Single bytes cut every head and mask key apart; the full size puts all the frames into one
    // input.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{1000}, stream.size()}) {
      Outcome outcome = read_all(stream, from_client, piece);
      ASSERT_FALSE(outcome.ec) << outcome.ec.message() << " piece " << piece;
      EXPECT_EQ(outcome.passed, stream) << "piece " << piece;
      const std::vector<std::pair<ControlKind, std::string>> controls{
          {ControlKind::Ping, "are you there"}, {ControlKind::Pong, "yes"}, {ControlKind::Close, "\x03\xe8" "bye"}};
      EXPECT_EQ(outcome.controls, controls) << "piece " << piece;
    }
  }
}

TEST(WebSocketFrames, RefusesWhatTheProtocolAndTheLimitsForbid) {
  struct Case {
    const char* name;
    std::string stream;
    bool from_client;
    error_code expected;
  };
  // Announces 0x01000001 bytes, one over 16 MiB, and carries no payload, so the head alone must
  // bring the error. Explicit sizes keep the zero bytes in the strings.
  std::string huge_head("\x82\xff", 2);
  huge_head += std::string("\x00\x00\x00\x00\x01\x00\x00\x01", 8) + std::string(4, '\0');
  const Case cases[] = {
      {"reserved bit", frame(0xc2, "x"), true, websocket::error::bad_reserved_bits},
      {"unknown data opcode", frame(0x83, "x"), true, websocket::error::bad_opcode},
      {"unknown control opcode", frame(0x8b, "x"), true, websocket::error::bad_opcode},
      {"fragmented Ping", frame(0x09, "x"), true, websocket::error::bad_control_fragment},
      {"Ping over 125 bytes", frame(0x89, std::string(126, 'p')), true, websocket::error::bad_control_size},
      {"continuation first", frame(0x80, "x"), true, websocket::error::bad_continuation},
      {"new message inside one", frame(0x01, "a") + frame(0x82, "b"), true, websocket::error::bad_data_frame},
      {"unmasked from the client", frame(0x82, "x", false), true, websocket::error::bad_unmasked_frame},
      {"masked from the server", frame(0x82, "x", true), false, websocket::error::bad_masked_frame},
      {"length not in its shortest form", std::string("\x82\xfe\x00\x05", 4) + std::string(4, '\0'), true,
       websocket::error::bad_size},
      {"frame over 16 MiB", huge_head, true, websocket_frame_too_big()},
      {"overlong UTF-8 in text", frame(0x81, "a\xc0\x80"), true, websocket::error::bad_frame_payload},
      {"text ending inside a character", frame(0x01, "a") + frame(0x80, "\xe2\x82"), true,
       websocket::error::bad_frame_payload},
      {"Close with one byte", frame(0x88, "\x03"), true, websocket::error::bad_close_size},
      {"Close with code 1005", frame(0x88, "\x03\xed", false), false, websocket::error::bad_close_code},
      {"Close reason not UTF-8", frame(0x88, "\x03\xe8\xff"), true, websocket::error::bad_close_payload},
  };
  for (const Case& c : cases) {
    // Only the error is compared, because frames ahead of the bad one may already have been passed
    // on.
    for (std::size_t piece : {std::size_t{1}, c.stream.size()}) {
      EXPECT_EQ(read_all(c.stream, c.from_client, piece).ec, c.expected) << c.name << ", piece " << piece;
    }
  }
}

TEST(WebSocketFrames, MessageLimitCountsEveryFragment) {
  // Four frames of 16 MiB make a message at the limit; one byte more is over.
  FrameReader reader(false);
  // Unmasked binary without FIN, announcing 0x01000000 bytes, exactly 16 MiB.
  std::string head("\x02\x7f", 2);
  head += std::string("\x00\x00\x00\x00\x01\x00\x00\x00", 8);
  error_code ec;
  std::string payload(16u << 20, 'm');
  for (int i = 0; i < 4; ++i) {
    std::string piece = head + payload;
    std::span<const unsigned char> input = bytes_of(piece);
    // The events are dropped; draining them is what moves the reader through the payload.
    while (reader.next(input, ec)) {
    }
    ASSERT_FALSE(ec) << i;
    // Later frames are continuations, still without FIN, so the message stays open and its size
    // adds up to 64 MiB.
    head[0] = 0x00;
  }
  std::string last = frame(0x80, "m", false);
  std::span<const unsigned char> input = bytes_of(last);
  // The size is refused at the head, before any byte of this frame is forwarded.
  EXPECT_FALSE(reader.next(input, ec));
  EXPECT_EQ(ec, websocket::error::message_too_big);
}

// The guard of the engine's streams: the frame limit, whatever the pieces
// the bytes come in, and whatever frames they hold (compressed payloads, for
// the guard only skips them).
TEST(WebSocketFrames, SizeGuardStopsAtTheFirstFrameOverTheLimit) {
  const std::string at_limit = frame(0x02, std::string(16u << 20, 'm'), false);
  // The first frame has a reserved bit set and a payload that is not UTF-8; the guard must accept
  // it, as it looks at lengths only.
  const std::string stream = frame(0xc1, "\xff\xfe", false) + frame(0x89, "ping", false) + at_limit +
                             frame(0x80, std::string(70000, 'b'), false);
  // Only the first byte, 0x82, is kept; the length that follows is written by hand.
  std::string over(frame(0x82, "", false).substr(0, 1));
  over += std::string("\x7f\x00\x00\x00\x00\x01\x00\x00\x01", 9);
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{4096}, stream.size()}) {
    FrameSizeGuard guard;
    bool fine = true;
    for (std::size_t pos = 0; pos < stream.size(); pos += piece) {
      // Once feed has returned false, `&&` stops further calls, so a later true cannot hide it.
      fine = fine && guard.feed(reinterpret_cast<const unsigned char*>(stream.data()) + pos,
                                std::min(piece, stream.size() - pos));
    }
    EXPECT_TRUE(fine) << "piece " << piece;
    // A head announcing one byte over the limit, in two pieces.
    EXPECT_TRUE(guard.feed(reinterpret_cast<const unsigned char*>(over.data()), 4)) << "piece " << piece;
    // The first four bytes stopped inside the length, so nothing could be decided; these six
    // complete the ten-byte head.
    EXPECT_FALSE(guard.feed(reinterpret_cast<const unsigned char*>(over.data()) + 4, over.size() - 4))
        << "piece " << piece;
  }
}

TEST(WebSocketFrames, OwnControlFramesAreMaskedOnlyForTheServer) {
  const std::string payload = "\x03\xe8";
  EXPECT_EQ(control_frame(ControlKind::Close, bytes_of(payload), false), std::string("\x88\x02\x03\xe8", 4));
  // The mask key is random, so the bytes cannot be compared with a fixed string; the size is
  // checked and a reader decodes the frame.
  const std::string masked = control_frame(ControlKind::Pong, bytes_of(std::string("abc")), true);
  ASSERT_EQ(masked.size(), 2u + 4u + 3u);
  // A server reads it back as a masked Pong with the payload.
  Outcome outcome = read_all(masked, true, masked.size());
  ASSERT_FALSE(outcome.ec);
  ASSERT_EQ(outcome.controls.size(), 1u);
  EXPECT_EQ(outcome.controls[0], (std::pair<ControlKind, std::string>{ControlKind::Pong, "abc"}));
  EXPECT_EQ(outcome.passed, masked);
}

}  // namespace
}  // namespace karvel_bridge::codesys_visu_proxy
