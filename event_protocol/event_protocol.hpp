// Records exchanged with the CODESYS runtime extension over its events socket,
// and their byte encodings.
//
// One connection carries, in this order: one EventRegisterRequest (written by
// us), one EventRegisterResponse, then event messages, each either a 76-byte
// RawEventMessage or an 8-byte short message. Every record is a fixed sequence
// of little-endian 32-bit fields (plus the 64-byte name field of an event
// message); there is no framing, so the kind of a record follows from the
// stage of the exchange and, for event messages, from the number of bytes.
//
// All functions are stateless and may be called from any thread at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "error/error.hpp"

namespace event_protocol {

using karvel::platform::Error;
using karvel::platform::Result;

// ---------------------------------------------------------------------------
// Enumerations

// A subscribable runtime event. Closed set: every value in the program comes
// from these constants, never from received bytes.
enum class EventId : std::uint32_t {
  CmpDeviceEvtCmpDeviceInteractiveLogin = 0x10001,
  CmpAppEvtStartDone = 0x10002,
  CmpAppEvtStopDone = 0x10004,
  CmpAppEvtResetDone = 0x10006,
  CmpAppEvtExitDone = 0x1000F,
  CmpAppEvtAllBootprojectsLoaded = 0x10019,
  CmpAppEvtStateChanged = 0x1002B,
  CmpAppEvtCmpAppException = 0x8001C,
};

inline constexpr std::array<EventId, 8> kAllEventIds = {
    EventId::CmpDeviceEvtCmpDeviceInteractiveLogin,
    EventId::CmpAppEvtStartDone,
    EventId::CmpAppEvtStopDone,
    EventId::CmpAppEvtResetDone,
    EventId::CmpAppEvtExitDone,
    EventId::CmpAppEvtAllBootprojectsLoaded,
    EventId::CmpAppEvtStateChanged,
    EventId::CmpAppEvtCmpAppException,
};

// The text form of an event id, e.g. "CmpAppEvtExitDone". Its debug and its
// display form are both this name.
std::string_view name(EventId id) noexcept;

// The runtime component that raises the event.
inline constexpr std::uint32_t DEVICE_COMPONENT_ID = 14;
inline constexpr std::uint32_t APP_COMPONENT_ID = 2;
constexpr std::uint32_t component_id(EventId id) noexcept {
  return id == EventId::CmpDeviceEvtCmpDeviceInteractiveLogin ? DEVICE_COMPONENT_ID
                                                              : APP_COMPONENT_ID;
}

// State of a CODESYS application.
enum class ApplicationState : std::uint32_t {
  None = 0,
  Run = 1,
  Stop = 2,
  DebugHaltOnBp = 3,
  AsDebugStep = 4,
  SingleCycle = 5,
};

// Debug form of a state: its name ("Run"). A value outside the enumeration
// (never produced by the decoder) is shown as "ApplicationState(<n>)".
std::string debug_form(ApplicationState state);

// Kind of a message. The protocol gives the four valid values no names; they
// are numbered here. Signed on the wire: any value outside 0..3 is invalid.
enum class MessageType : std::int32_t {
  Type0 = 0,
  Type1 = 1,
  Type2 = 2,
  Type3 = 3,
};

inline constexpr MessageType REGISTER_MESSAGE_TYPE = MessageType::Type1;

// The extension's answer to a registration. The declaration order (and so the
// order of the values in an invalid-value error) is 0, 17, 16.
enum class RegisterResult : std::uint32_t {
  Success = 0,
  NoMoreConnections = 17,
  NoSuchEvent = 16,
};

// ---------------------------------------------------------------------------
// Records and their sizes

inline constexpr std::size_t REQUEST_SIZE = 16;
inline constexpr std::size_t kResponseSize = 12;
inline constexpr std::size_t SHORT_MESSAGE_SIZE = 8;
inline constexpr std::size_t APPLICATION_NAME_SIZE = 64;
inline constexpr std::size_t EVENT_MESSAGE_SIZE = 76;

// Registration request for one event, 16 bytes on the wire.
struct EventRegisterRequest {
  std::uint32_t request_id = 0;
  MessageType message_type = REGISTER_MESSAGE_TYPE;
  std::uint32_t component_id = APP_COMPONENT_ID;
  EventId event_id = EventId::CmpAppEvtStateChanged;

  // The request that registers for `id`: request id 0, message type 1 and the
  // component that raises the event.
  static EventRegisterRequest for_event(EventId id) noexcept {
    return {0, REGISTER_MESSAGE_TYPE, event_protocol::component_id(id), id};
  }

  friend bool operator==(const EventRegisterRequest&, const EventRegisterRequest&) = default;
};

// Answer to a registration, 12 bytes on the wire.
struct EventRegisterResponse {
  std::uint32_t response_id = 0;
  MessageType message_type = MessageType::Type0;
  RegisterResult result = RegisterResult::Success;

  friend bool operator==(const EventRegisterResponse&, const EventRegisterResponse&) = default;
};

// Full event message, 76 bytes on the wire. `event_id` is carried as received
// and never checked; the name stays raw bytes until application_name() is
// asked for.
struct RawEventMessage {
  std::uint32_t event_id = 0;
  MessageType message_type = MessageType::Type0;
  std::array<std::uint8_t, APPLICATION_NAME_SIZE> application_name{};
  ApplicationState application_state = ApplicationState::None;

  friend bool operator==(const RawEventMessage&, const RawEventMessage&) = default;
};

// Short event message, 8 bytes on the wire.
struct ShortEventMessage {
  std::uint32_t event_id = 0;
  MessageType message_type = MessageType::Type0;

  friend bool operator==(const ShortEventMessage&, const ShortEventMessage&) = default;
};

// One decoded event message: Full or Short.
class EventMessage {
 public:
  using Full = RawEventMessage;
  using Short = ShortEventMessage;

  EventMessage(Full full) : v_(full) {}    // NOLINT(google-explicit-constructor)
  EventMessage(Short short_form) : v_(short_form) {}  // NOLINT(google-explicit-constructor)

  bool is_full() const noexcept { return v_.index() == 0; }
  bool is_short() const noexcept { return v_.index() == 1; }
  // The variant's record, or nullptr when the message is of the other kind.
  const Full* full() const noexcept { return std::get_if<Full>(&v_); }
  const Short* short_form() const noexcept { return std::get_if<Short>(&v_); }
  const std::variant<Full, Short>& variant() const noexcept { return v_; }

  std::uint32_t event_id() const noexcept;
  MessageType message_type() const noexcept;

  // The name field of a Full message as text: lossy UTF-8 (each invalid or
  // cut-off sequence becomes U+FFFD), with trailing NULs removed and inner
  // NULs kept. Only meaningful for Full messages; on a Short one it throws
  // std::logic_error, as that is a fault of the caller.
  std::string application_name() const;

  friend bool operator==(const EventMessage&, const EventMessage&) = default;

 private:
  std::variant<Full, Short> v_;
};

// ---------------------------------------------------------------------------
// Codec

// Appends the 16 bytes of `request` to `out` in wire order.
void serialize_event_register_request(const EventRegisterRequest& request,
                                      std::vector<std::uint8_t>& out);

// A new buffer of exactly 16 bytes holding `request`. Writing into memory
// cannot fail; the Result lets callers treat encoding like every other step.
Result<std::vector<std::uint8_t>> encode_event_register_request(
    const EventRegisterRequest& request);

// Reads a response from the front of `bytes`; anything after the 12th byte is
// ignored. Errors: "io error: failed to fill whole buffer" when a field is
// cut short, or the invalid-value error of the first bad field.
Result<EventRegisterResponse> deserialize_event_register_response(
    std::span<const std::uint8_t> bytes);

// Checks the message type (0..3) and then the application state (0..5).
Result<void> validate_raw_event_message(const RawEventMessage& message);

// Decodes one event message from all of `bytes`: 8 bytes give a Short, 76 a
// Full message, every other length fails with "Invalid message size".
Result<EventMessage> decode_event_message(std::span<const std::uint8_t> bytes);

// Lossy UTF-8 of `bytes` without its trailing NULs; the conversion behind
// EventMessage::application_name.
std::string application_name_text(std::span<const std::uint8_t> bytes);

}  // namespace event_protocol

// "{}" and "{:?}" of an EventId both give its name; same for ApplicationState.
template <>
struct fmt::formatter<event_protocol::EventId> {
  constexpr auto parse(format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') ++it;
    if (it != ctx.end() && *it != '}') throw format_error("invalid format for EventId");
    return it;
  }
  template <class FormatContext>
  auto format(event_protocol::EventId id, FormatContext& ctx) const -> decltype(ctx.out()) {
    const std::string_view text = event_protocol::name(id);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};

template <>
struct fmt::formatter<event_protocol::ApplicationState> : fmt::formatter<event_protocol::EventId> {
  template <class FormatContext>
  auto format(event_protocol::ApplicationState state, FormatContext& ctx) const
      -> decltype(ctx.out()) {
    const std::string text = event_protocol::debug_form(state);
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
